#pragma once

// Bandwidth limits as the user types them after /limit (and as /set limits
// value) and as the client writes them back. Rates are bytes per second;
// 0 means no limit. Pure functions; no state.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plumtrove::limits {

enum class Preset : std::uint8_t { Unlimited, Light, Medium, Turtle };

// Both directions' rate for a preset: 0, 1 MB/s, 5 MB/s, 200 KB/s.
std::uint64_t preset_rate(Preset p);

struct LimitShow {
    bool operator==(const LimitShow&) const = default;
};
// A present field is the new limit of that direction (0 = unlimited); an
// absent one leaves the direction as it is.
struct LimitSet {
    std::optional<std::uint64_t> up;
    std::optional<std::uint64_t> down;
    bool operator==(const LimitSet&) const = default;
};
struct LimitPreset {
    Preset preset;
    bool operator==(const LimitPreset&) const = default;
};

struct LimitArg {
    using Show = LimitShow;
    using Set = LimitSet;
    using Preset = LimitPreset;
    std::variant<Show, Set, Preset> value;

    LimitArg(Show v) : value(v) {}
    LimitArg(Set v) : value(v) {}
    LimitArg(Preset v) : value(v) {}
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const LimitArg&) const = default;
};

// Accepted rates: 0, or 1 KB/s to 100 GB/s.
inline constexpr std::uint64_t kMinRate = 1000;
inline constexpr std::uint64_t kMaxRate = 100'000'000'000ull;

// The argument text of /limit as a LimitArg, or the one sentence that tells
// the user what to type instead. Only a literal zero or an off-word gives
// "no limit": any other rate below 1 KB/s is refused as too slow, even one
// that rounds to 0 bytes.
std::expected<LimitArg, std::string> parse_limit_args(std::string_view text);

// "unlimited", "2 MB/s", "1 GB/s", "200 KB/s"; rates that are no whole
// number of KB in binary units ("1.5 KiB/s").
std::string format_rate(std::uint64_t bytes_per_sec);

// Log form: "Show", "Set { up: Some(1000), down: None }", "Preset(Light)".
std::string debug(const LimitArg& arg);
std::ostream& operator<<(std::ostream& os, const LimitArg& arg);

}  // namespace plumtrove::limits

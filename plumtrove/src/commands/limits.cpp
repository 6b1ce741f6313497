/*
 * Turns the text typed after /limit into a LimitArg, and rates back into text. parse_limit_args()
 * reads the first word as a preset or a direction and hands the remainder to parse_rate(), which
 * rewrites bit and byte spellings, splits the number from the unit, multiplies the two and checks
 * the range. A failure travels back as a finished sentence for the user. Since 0 stands for no
 * limit in both directions of the conversion, a rate that is merely too small must be refused and
 * never returned as 0.
 */
#include "commands/limits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ostream>

#include "commands/command.hpp"
#include "props.hpp"
#include "text/ascii_case.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::limits {
namespace {

constexpr std::string_view kHint = "Try something like 2MB, 500KB, 10Mbit, or off.";

struct Unit {
    std::string_view name;
    std::uint64_t bytes;
};
// Names are in lower case because parse_rate() lowers the text before the lookup, so "10Mb" and
// "10MB" both mean 10,000,000 bytes. Only units spelled with "bit" count bits, at an eighth of the
// decimal size: mbit is 1,000,000 / 8 = 125,000.
constexpr std::array<Unit, 18> kUnits{{
    {"b", 1},
    {"byte", 1},
    {"bytes", 1},
    {"k", 1000},
    {"kb", 1000},
    {"m", 1'000'000},
    {"mb", 1'000'000},
    {"g", 1'000'000'000},
    {"gb", 1'000'000'000},
    {"kib", 1024},
    {"mib", 1'048'576},
    {"gib", 1'073'741'824},
    {"kbit", 125},
    {"kbits", 125},
    {"mbit", 125'000},
    {"mbits", 125'000},
    {"gbit", 125'000'000},
    {"gbits", 125'000'000},
}};

std::optional<std::uint64_t> unit_bytes(std::string_view unit) {
    for (const auto& u : kUnits)
        if (u.name == unit)
            return u.bytes;
    return std::nullopt;
}

// The rate of one typed value, or the sentence saying what is wrong with it.
std::expected<std::uint64_t, std::string> parse_rate(std::string_view typed) {
    // The "Bps" test depends on the typed capitals, so it has to run before ascii_lower(). "2MBps"
    // becomes "2Mb" and ends as 2,000,000 bytes per second, while "10Mbps" becomes "10Mbit" and
    // ends as 10 * 125,000 = 1,250,000.
    std::string text(typed);
    // "Bps" is bytes, any other spelling of "bps" is bits.
    if (text.size() > 2 && text.ends_with("Bps"))
        text.replace(text.size() - 3, 3, "b");
    else if (ends_with_ci(text, "bps"))
        text.replace(text.size() - 3, 3, "bit");
    text = ascii_lower(text);

    for (std::string_view off : {"off", "no", "none", "inf", "infinity", "unlimited"})
        if (text == off)
            return 0;

    std::string_view rest = text;
    if (rest.ends_with("/s"))
        rest.remove_suffix(2);
    rest = pt_text::trim_white_space(rest);
    std::size_t n = 0;
    // Only digits and dots go into the number. A leading sign leaves it empty, which is refused
    // below, and "1e6kb" splits into "1" and the unknown unit "e6kb".
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.'))
        ++n;
    const std::string_view number = rest.substr(0, n);
    const std::string_view unit = pt_text::trim_white_space(rest.substr(n));

    double value = 0;
    bool ok = !number.empty() && number.size() <= 12 && number != "." &&
              std::count(number.begin(), number.end(), '.') <= 1;
    if (ok) {
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::fixed);
        ok = ec == std::errc{} && ptr == number.data() + number.size();
    }
    if (!ok)
        return std::unexpected(str::cat("I didn't understand \"",
                                        safe::safe(typed, safe::kWordClusters), "\". ", kHint));

    std::uint64_t mult = 1;
    if (unit.empty()) {
        // Zero is the same in every unit, so a bare "0" passes; a bare "5" is refused rather than
        // guessed, with 5MB and 5KB offered instead.
        if (value != 0)
            return std::unexpected(
                str::cat("Add a unit, like ", number, "MB or ", number, "KB. ", kHint));
    } else if (auto m = unit_bytes(unit)) {
        mult = *m;
    } else {
        return std::unexpected(str::cat("I don't know the unit \"", safe::safe(unit, 12),
                                        "\". Use KB, MB, KiB, MiB, kbit or Mbit."));
    }

    // A literal zero means no limit; anything else that comes out below the
    // minimum (0.4b rounds to 0) is a mistake, not a wish for no limit.
    if (value == 0)
        return 0;
    // Rounding to whole bytes comes before both range checks: 999.6b becomes 1000 and passes,
    // 999.4b becomes 999 and is too slow.
    const double rate = std::round(value * static_cast<double>(mult));
    if (!std::isfinite(rate) || rate > static_cast<double>(kMaxRate))
        return std::unexpected(std::string(
            "That is faster than any connection. Try a smaller number, or off for no limit."));
    if (rate < static_cast<double>(kMinRate))
        return std::unexpected(std::string(
            "That is too slow to be useful (the minimum is 1 KB/s). Use off for no limit."));
    return static_cast<std::uint64_t>(rate);
}

}  // namespace

std::uint64_t preset_rate(Preset p) {
    switch (p) {
        case Preset::Unlimited:
            return 0;
        case Preset::Light:
            return 1'000'000;
        case Preset::Medium:
            return 5'000'000;
        case Preset::Turtle:
            return 200'000;
    }
    return 0;
}

std::expected<LimitArg, std::string> parse_limit_args(std::string_view text) {
    text = pt_text::trim_white_space(text);
    if (text.empty())
        return LimitArg(LimitArg::Show{});
    const auto [word_typed, rest] = command::first_word(text);
    const std::string word = ascii_lower(word_typed);

    // A preset counts only when nothing follows it. "light 2MB" skips this block, fails the
    // direction test below and gets that sentence as its answer.
    if (rest.empty()) {
        if (word == "unlimited")
            return LimitArg(LimitArg::Preset{Preset::Unlimited});
        if (word == "light")
            return LimitArg(LimitArg::Preset{Preset::Light});
        if (word == "medium")
            return LimitArg(LimitArg::Preset{Preset::Medium});
        if (word == "turtle")
            return LimitArg(LimitArg::Preset{Preset::Turtle});
    }

    bool up = false;
    bool down = false;
    if (word == "up" || word == "upload" || word == "uploads")
        up = true;
    else if (word == "down" || word == "download" || word == "downloads")
        down = true;
    else if (word == "both" || word == "all")
        up = down = true;
    else
        return std::unexpected(std::string(
            "Say which direction: /limit up 2MB, /limit down 10MB, /limit both 5MB (or a preset: "
            "unlimited, light, medium, turtle)."));

    if (rest.empty())
        return std::unexpected(
            str::cat("How much? For example /limit ", word, " 2MB, or /limit ", word, " off."));

    auto rate = parse_rate(rest);
    if (!rate)
        return std::unexpected(std::move(rate.error()));
    LimitArg::Set set;
    if (up)
        set.up = *rate;
    if (down)
        set.down = *rate;
    return LimitArg(set);
}

// Tries units from large to small and takes the first that divides evenly, so no digits are lost:
// 1,500,000 is no whole number of MB and gives "1500 KB/s". Zero has to be handled first, because
// it divides evenly by everything and would come out as "0 GB/s".
std::string format_rate(std::uint64_t r) {
    if (r == 0)
        return "unlimited";
    if (r % 1'000'000'000 == 0)
        return str::cat(r / 1'000'000'000, " GB/s");
    if (r % 1'000'000 == 0)
        return str::cat(r / 1'000'000, " MB/s");
    if (r % 1000 == 0)
        return str::cat(r / 1000, " KB/s");
    return fmt::human_size(r) + "/s";
}

namespace {
std::string opt_debug(const std::optional<std::uint64_t>& v) {
    return v ? str::cat("Some(", *v, ")") : std::string("None");
}
// Indexed by the numeric value of Preset, so the order must follow the enum.
constexpr std::array<std::string_view, 4> kPresetNames{"Unlimited", "Light", "Medium", "Turtle"};
}  // namespace

std::string debug(const LimitArg& arg) {
    if (arg.get<LimitArg::Show>())
        return "Show";
    if (const auto* s = arg.get<LimitArg::Set>())
        return str::cat("Set { up: ", opt_debug(s->up), ", down: ", opt_debug(s->down), " }");
    // Show and Set are ruled out above, which leaves the preset as the one alternative the variant
    // can hold.
    const auto* p = arg.get<LimitArg::Preset>();
    return str::cat("Preset(", kPresetNames[static_cast<std::size_t>(p->preset)], ")");
}

std::ostream& operator<<(std::ostream& os, const LimitArg& arg) {
    return os << debug(arg);
}

}  // namespace plumtrove::limits

// Structured logging for every Plumtrove program.
//
// An event has a level, a target (the module path of the code that logs it,
// such as "pt_node::translog", or a named target such as "audit" or "panic"),
// a message and named fields in the order the code names them:
//
//     PT_INFO("pt_node::core", "connection established", {"peer", short_key}, {"member", true});
//
// The macros ask the filter in force first and build nothing when it refuses
// the event: each call site keeps the last answer and asks again only after
// the filter was replaced, so a refused event costs a couple of loads.
// Admitted events go to the one process-wide Dispatch (dispatch.hpp), which
// formats them and hands the lines to background writer threads.
//
// Never log an invite code, an invite secret, a knock or key material, not
// even at trace level: log tails are copied into the diagnostics report that
// users send to others. Log peers by their short form.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "clock.hpp"

namespace pt_log {

// Lower values are more severe; an event passes a directive of level L when
// its level is at most L. Off admits nothing.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);
// Case-insensitive "error", "warn", "info", "debug", "trace" or "off".
std::optional<Level> parse_level(std::string_view text);

// A field value: numbers and booleans stay typed so that formatters can write
// them as such; everything else is text. Text values are views: they must
// outlive the logging call, which every temporary in the call's arguments does.
using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view>;

struct Field {
    std::string_view name;
    Value value;

    template <typename T>
    Field(std::string_view n, const T& v) : name(n), value(to_value(v)) {}

  private:
    template <typename T>
    static Value to_value(const T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            return v;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<std::uint64_t>(v);
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<double>(v);
        } else {
            return std::string_view(v);
        }
    }
};

struct Event {
    TimePoint time;
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

class Dispatch;

// Installs the process's one dispatch. Returns false, changing nothing, when
// one is installed already. Never removed again.
bool install(std::shared_ptr<Dispatch> dispatch);
// The installed dispatch, or null.
Dispatch* installed();

// Whether the installed dispatch would admit an event; false when none is
// installed. Asks the filter every time: call sites use Callsite instead.
bool enabled(Level level, std::string_view target);

// Bumped whenever the filter in force changes, so that call sites re-ask.
std::uint64_t filter_generation();
void bump_filter_generation();

// One logging statement's cached answer. Lives in a function-local static
// created by the macros; the target must be a literal (or otherwise outlive
// the process).
class Callsite {
  public:
    constexpr Callsite(Level level, std::string_view target) : level_(level), target_(target) {}

    bool enabled() const {
        const std::uint64_t gen = filter_generation();
        const std::uint64_t cached = cache_.load(std::memory_order_relaxed);
        if ((cached >> 1) == gen)
            return (cached & 1) != 0;
        return refresh(gen);
    }
    Level level() const { return level_; }
    std::string_view target() const { return target_; }

  private:
    bool refresh(std::uint64_t gen) const;
    Level level_;
    std::string_view target_;
    // (generation << 1) | admitted; generation 0 is never current.
    mutable std::atomic<std::uint64_t> cache_{0};
};

// Hands an event to the installed dispatch (stamped with its clock); does
// nothing when none is installed. Call after the filter admitted it.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// The same, for callers that checked with a Callsite.
inline void emit(const Callsite& site, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(site.level(), site.target(), message, fields);
}

// A bug the program cannot go on from: records the message and the caller's
// place for the fatal-error handler a program installs, then calls
// std::terminate.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

struct PanicInfo {
    std::string message;
    std::string file;
    unsigned line = 0;
};
// What panic() recorded on this thread, or null when it was not called here.
const PanicInfo* thread_panic();

}  // namespace pt_log

#define PT_LOG(level, target, message, ...)                              \
    do {                                                                 \
        static const ::pt_log::Callsite pt_log_site_((level), (target)); \
        if (pt_log_site_.enabled())                                      \
            ::pt_log::emit(pt_log_site_, (message), {__VA_ARGS__});      \
    } while (0)

#define PT_ERROR(target, message, ...) PT_LOG(::pt_log::Level::Error, target, message, __VA_ARGS__)
#define PT_WARN(target, message, ...) PT_LOG(::pt_log::Level::Warn, target, message, __VA_ARGS__)
#define PT_INFO(target, message, ...) PT_LOG(::pt_log::Level::Info, target, message, __VA_ARGS__)
#define PT_DEBUG(target, message, ...) PT_LOG(::pt_log::Level::Debug, target, message, __VA_ARGS__)
#define PT_TRACE(target, message, ...) PT_LOG(::pt_log::Level::Trace, target, message, __VA_ARGS__)

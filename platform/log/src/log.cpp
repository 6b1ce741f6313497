/*
 * Holds the process-wide logging state: an atomic pointer to the installed dispatch and a
 * generation counter that tells call sites when their cached answers are stale. A Callsite whose
 * cached generation differs from the counter goes through refresh(), and an admitted event reaches
 * the dispatch through emit(). Readers take no lock, so install() publishes the pointer before it
 * bumps the counter.
 */
#include "log.hpp"

#include <exception>
#include <mutex>

#include "dispatch.hpp"

namespace pt_log {

namespace {

// Generation 0 marks an empty call-site cache, so counting starts at 1.
std::atomic<std::uint64_t> g_generation{1};
std::atomic<Dispatch*> g_dispatch{nullptr};

// Keeps the installed dispatch alive for the rest of the process.
std::shared_ptr<Dispatch>& installed_owner() {
    // Never deleted, so code that logs during static destruction still finds a live dispatch
    // behind the raw pointer.
    static auto* owner = new std::shared_ptr<Dispatch>();
    return *owner;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : kNames) {
        // Equal lengths keep text[i] in range below and rule out prefixes: "warning" has 7 letters
        // and "warn" 4, so they do not match.
        if (name.size() != text.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            same = c == name[i];
        }
        if (same)
            return level;
    }
    return std::nullopt;
}

bool install(std::shared_ptr<Dispatch> dispatch) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (!dispatch || g_dispatch.load(std::memory_order_acquire) != nullptr)
        return false;
    installed_owner() = dispatch;
    g_dispatch.store(dispatch.get(), std::memory_order_release);
    // Refusals cached while nothing was installed carry the old generation; without this bump
    // those call sites would stay silent.
    bump_filter_generation();
    return true;
}

Dispatch* installed() {
    return g_dispatch.load(std::memory_order_acquire);
}

bool enabled(Level level, std::string_view target) {
    Dispatch* d = installed();
    return d != nullptr && d->enabled(level, target);
}

std::uint64_t filter_generation() {
    return g_generation.load(std::memory_order_acquire);
}

void bump_filter_generation() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool Callsite::refresh(std::uint64_t gen) const {
    const bool ok = pt_log::enabled(level_, target_);
    // gen was read before the filter was asked, so if the filter changes in between, the answer is
    // filed under the old generation and the next call asks again. At generation 2, admitted is
    // stored as 5 and refused as 4.
    cache_.store((gen << 1) | (ok ? 1 : 0), std::memory_order_relaxed);
    return ok;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    Dispatch* d = installed();
    if (d == nullptr)
        return;
    d->log(Event{.time = d->clock().now(),
                 .level = level,
                 .target = target,
                 .message = message,
                 .fields = std::span<const Field>(fields.begin(), fields.size())});
}

namespace {
thread_local std::unique_ptr<PanicInfo> t_panic;
}

void panic(std::string_view message, std::source_location where) {
    t_panic = std::make_unique<PanicInfo>(
        PanicInfo{std::string(message), std::string(where.file_name()), where.line()});
    // The terminate handler runs on this same thread, so thread_panic() finds the record there.
    std::terminate();
}

const PanicInfo* thread_panic() {
    return t_panic.get();
}

}  // namespace pt_log

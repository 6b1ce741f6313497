#include "dispatch.hpp"

namespace pt_log {

Dispatch::Dispatch(Filter filter, std::vector<Sink> sinks, std::shared_ptr<const Clock> clock)
    : filter_(std::make_shared<const Filter>(std::move(filter))),
      sinks_(std::move(sinks)),
      clock_(std::move(clock)) {}

std::shared_ptr<const Filter> Dispatch::filter() const {
    std::lock_guard lock(filter_mu_);
    return filter_;
}

bool Dispatch::enabled(Level level, std::string_view target) const {
    return filter()->enabled(level, target);
}

void Dispatch::set_filter(Filter filter) {
    auto next = std::make_shared<const Filter>(std::move(filter));
    {
        std::lock_guard lock(filter_mu_);
        filter_.swap(next);
    }
    // Only after the new filter is visible, so that no call site caches an
    // answer of the old one under the new generation.
    if (installed() == this)
        bump_filter_generation();
}

void Dispatch::log(const Event& event) {
    // Sinks of the same format share one formatted line, built in a buffer
    // each thread keeps.
    thread_local std::string lines[2];
    bool made[2] = {false, false};
    for (const auto& sink : sinks_) {
        if (!sink.only_target.empty() && sink.only_target != event.target)
            continue;
        const auto k = static_cast<std::size_t>(sink.format);
        if (!made[k]) {
            lines[k].clear();
            format_event(lines[k], sink.format, event);
            made[k] = true;
        }
        sink.writer->push(lines[k], event.level == Level::Error);
    }
    // Keep a huge event's buffer from staying with the thread.
    for (auto& l : lines) {
        if (l.capacity() > (64u << 10))
            std::string().swap(l);
    }
}

bool Dispatch::flush(std::chrono::milliseconds limit) {
    bool ok = true;
    for (const auto& sink : sinks_)
        ok = sink.writer->flush(limit) && ok;
    return ok;
}

}  // namespace pt_log

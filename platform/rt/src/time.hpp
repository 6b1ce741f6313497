// Sleeps, intervals, deadline branches and time limits around any awaitable.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "clock.hpp"
#include "select.hpp"
#include "spawned.hpp"

namespace pt_rt {

// What a time limit gives when it runs out first.
struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};
template <typename T>
using Timed = std::expected<T, TimedOut>;

// Branch: ready once the clock reaches `at`; gives `at`.
class Until {
  public:
    using value_type = Instant;
    Until(Instant at, Clock& clock) : clock_(&clock), at_(at) {}
    std::optional<Instant> try_take() {
        if (clock_->now() >= at_)
            return at_;
        return std::nullopt;
    }
    void subscribe(const std::shared_ptr<detail::Waker>& w) { timer_ = clock_->wake_at(at_, w); }
    void unsubscribe(detail::Waker*) { timer_.reset(); }

  private:
    Clock* clock_;
    Instant at_;
    std::unique_ptr<TimerHandle> timer_;
};

inline Until until(Instant at, Clock& clock = steady_clock()) {
    return Until(at, clock);
}
inline Until after(Duration d, Clock& clock = steady_clock()) {
    return Until(clock.now() + d, clock);
}

inline boost::asio::awaitable<void> sleep_until(Instant at, Clock& clock = steady_clock()) {
    co_await wait_one(until(at, clock));
}
inline boost::asio::awaitable<void> sleep(Duration d, Clock& clock = steady_clock()) {
    co_await wait_one(after(d, clock));
}

// Ticks every `period`: the first tick comes at once, and ticks that were
// missed (the owner was busy) are delivered at once, one per call, until the
// schedule has caught up. Not shared between tasks.
class Interval {
  public:
    explicit Interval(Duration period, Clock& clock = steady_clock())
        : clock_(&clock), period_(period), next_(clock.now()) {}

    class Tick {
      public:
        using value_type = Instant;
        explicit Tick(Interval* iv) : iv_(iv), until_(iv->next_, *iv->clock_) {}
        std::optional<Instant> try_take() {
            auto r = until_.try_take();
            if (r)
                iv_->next_ += iv_->period_;
            return r;
        }
        void subscribe(const std::shared_ptr<detail::Waker>& w) { until_.subscribe(w); }
        void unsubscribe(detail::Waker* w) { until_.unsubscribe(w); }

      private:
        Interval* iv_;
        Until until_;
    };

    // Branch for select; gives the scheduled instant of the tick.
    Tick on_tick() { return Tick(this); }
    boost::asio::awaitable<Instant> tick() { co_return co_await wait_one(on_tick()); }
    // Restarts the schedule: the next tick is one period from now.
    void reset() { next_ = clock_->now() + period_; }

  private:
    Clock* clock_;
    Duration period_;
    Instant next_;
};

// A time limit around one branch: its value, or TimedOut. Nothing is taken
// from the branch when the time runs out.
template <Branch B>
boost::asio::awaitable<Timed<typename B::value_type>> deadline(Instant at, B b,
                                                               Clock& clock = steady_clock()) {
    auto r = co_await select(std::move(b), until(at, clock));
    if (r.index() == 0)
        co_return std::move(std::get<0>(r));
    co_return std::unexpected(TimedOut{});
}
template <Branch B>
boost::asio::awaitable<Timed<typename B::value_type>> timeout(Duration d, B b,
                                                              Clock& clock = steady_clock()) {
    co_return co_await deadline(clock.now() + d, std::move(b), clock);
}

// A time limit around any awaitable. The operation runs as a child; when the
// time runs out it is cancelled and awaited, so its RAII resources are
// released before this returns. If it completed anyway (it won the race
// against the cancellation) its value is returned rather than lost.
// Exceptions of the operation other than its cancellation propagate.
template <typename T>
boost::asio::awaitable<Timed<T>> deadline(Instant at, boost::asio::awaitable<T> op,
                                          Clock& clock = steady_clock()) {
    auto child =
        detail::Spawned<T>::start(co_await boost::asio::this_coro::executor, std::move(op));
    detail::AbortUnlessDone guard(child);
    auto r = co_await select(child->on_done(), until(at, clock));
    const bool expired = r.index() == 1;
    if (expired) {
        child->abort();
        co_await wait_one(child->on_done());
    }
    auto out = child->take();
    if (!out.error) {
        if constexpr (std::is_void_v<T>) {
            co_return Timed<void>{};
        } else {
            co_return std::move(*out.value);
        }
    }
    if (expired && detail::is_cancellation(out.error))
        co_return std::unexpected(TimedOut{});
    std::rethrow_exception(out.error);
}
template <typename T>
boost::asio::awaitable<Timed<T>> timeout(Duration d, boost::asio::awaitable<T> op,
                                         Clock& clock = steady_clock()) {
    co_return co_await deadline(clock.now() + d, std::move(op), clock);
}

}  // namespace pt_rt

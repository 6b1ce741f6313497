/*
 * Implements a real and a hand-driven time source for timed waits. The real one gives each wait an
 * Asio timer on the waiter's own executor. The manual one keeps wakers in a multimap ordered by
 * deadline under one mutex, and advance() removes and wakes those that have come due. In both, the
 * handle from wake_at() owns the wait; a manual handle keeps a plain pointer to its clock, so the
 * clock must outlive it.
 */
#include "clock.hpp"

#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "waker.hpp"

namespace pt_rt {

namespace asio = boost::asio;

namespace {

class SteadyHandle final : public TimerHandle {
  public:
    // The executor is read here, before the body moves `w` into the handler, which then keeps the
    // waker alive until the wait ends.
    SteadyHandle(Instant at, std::shared_ptr<detail::Waker> w) : timer_(w->executor(), at) {
        timer_.async_wait([w = std::move(w)](boost::system::error_code ec) {
            if (!ec)
                w->wake();
        });
    }
    // The timer's destructor cancels the wait; its handler then sees an error.
    ~SteadyHandle() override = default;

  private:
    asio::steady_timer timer_;
};

class SteadyClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<TimerHandle> wake_at(Instant at, std::shared_ptr<detail::Waker> w) override {
        return std::make_unique<SteadyHandle>(at, std::move(w));
    }
};

}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

class ManualClock::Handle final : public TimerHandle {
  public:
    Handle(ManualClock* c, Instant at, std::uint64_t id) : clock_(c), at_(at), id_(id) {}
    ~Handle() override {
        std::lock_guard lk(clock_->mu_);
        auto [lo, hi] = clock_->timers_.equal_range(at_);
        // Timers may share a deadline, so the id picks out this one. If advance() has already
        // removed it, nothing matches and the change is not counted twice.
        for (auto it = lo; it != hi; ++it) {
            if (it->second.first == id_) {
                clock_->timers_.erase(it);
                ++clock_->changes_;
                break;
            }
        }
    }

  private:
    ManualClock* clock_;
    Instant at_;
    std::uint64_t id_;
};

Instant ManualClock::now() const {
    std::lock_guard lk(mu_);
    return now_;
}

std::unique_ptr<TimerHandle> ManualClock::wake_at(Instant at, std::shared_ptr<detail::Waker> w) {
    std::unique_lock lk(mu_);
    // A deadline already reached wakes at once, outside the lock, and is never stored; the plain
    // handle has nothing to cancel.
    if (at <= now_) {
        lk.unlock();
        w->wake();
        return std::make_unique<TimerHandle>();
    }
    auto id = next_id_++;
    ++changes_;
    timers_.emplace(at, std::make_pair(id, std::move(w)));
    return std::make_unique<Handle>(this, at, id);
}

void ManualClock::advance(Duration d) {
    std::vector<std::shared_ptr<detail::Waker>> due;
    {
        std::lock_guard lk(mu_);
        now_ += d;
        // The bound includes deadlines equal to the new time: moving to 10 s fires timers at 5 s
        // and 10 s but leaves one at 11 s.
        auto end = timers_.upper_bound(now_);
        for (auto it = timers_.begin(); it != end;) {
            due.push_back(it->second.second);
            it = timers_.erase(it);
            ++changes_;
        }
    }
    // Waking happens after the lock is released, so code it leads to can use this clock without
    // deadlocking.
    for (auto& w : due)
        w->wake();
}

bool ManualClock::advance_to_next() {
    Duration d{};
    {
        std::lock_guard lk(mu_);
        if (timers_.empty())
            return false;
        if (timers_.begin()->first > now_)
            d = timers_.begin()->first - now_;
    }
    // advance() takes the same non-recursive mutex, so the scope above had to end first.
    advance(d);
    return true;
}

std::size_t ManualClock::pending() const {
    std::lock_guard lk(mu_);
    return timers_.size();
}

std::optional<Instant> ManualClock::next_deadline() const {
    std::lock_guard lk(mu_);
    if (timers_.empty())
        return std::nullopt;
    return timers_.begin()->first;
}

std::vector<Instant> ManualClock::deadlines() const {
    std::lock_guard lk(mu_);
    std::vector<Instant> out;
    out.reserve(timers_.size());
    for (const auto& t : timers_)
        out.push_back(t.first);
    return out;
}

std::uint64_t ManualClock::changes() const {
    std::lock_guard lk(mu_);
    return changes_;
}

}  // namespace pt_rt

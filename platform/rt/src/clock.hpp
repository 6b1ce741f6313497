// Time source for every timed wait of this library. Timers take a Clock so
// that tests of timed behaviour (presence beats, back-off ladders, leashes)
// run in virtual time with ManualClock; production code uses steady_clock().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pt_rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

namespace detail {
class Waker;
}

// A pending timed wake-up; destroying it cancels the wake-up.
class TimerHandle {
  public:
    virtual ~TimerHandle() = default;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Arranges for `w` to be woken once now() >= at. The wake-up is dropped
    // when the returned handle is destroyed first.
    virtual std::unique_ptr<TimerHandle> wake_at(Instant at, std::shared_ptr<detail::Waker> w) = 0;
};

// The process-wide real clock (std::chrono::steady_clock, Asio timers).
Clock& steady_clock();

// A clock that moves only when told to. Thread-safe; waiters whose deadline
// is reached by advance() are woken on their own executors.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}

    Instant now() const override;
    std::unique_ptr<TimerHandle> wake_at(Instant at, std::shared_ptr<detail::Waker> w) override;

    // Moves the clock forward and wakes every timer that is now due.
    void advance(Duration d);
    // Moves to the earliest pending deadline (if later than now) and wakes
    // what is due there; returns false when no timer is pending.
    bool advance_to_next();
    // Number of timers armed and not yet fired or cancelled: tests use it to
    // know that a task has reached its timed wait.
    std::size_t pending() const;
    // The earliest pending deadline; nullopt when no timer is pending.
    std::optional<Instant> next_deadline() const;
    // Every pending deadline, earliest first (one per timer).
    std::vector<Instant> deadlines() const;
    // Counts every timer armed, cancelled or fired so far: a count that stays
    // the same tells a test that no task started or ended a timed wait.
    std::uint64_t changes() const;

  private:
    class Handle;
    mutable std::mutex mu_;
    Instant now_;
    std::uint64_t next_id_ = 0;
    std::uint64_t changes_ = 0;
    std::multimap<Instant, std::pair<std::uint64_t, std::shared_ptr<detail::Waker>>> timers_;
};

}  // namespace pt_rt

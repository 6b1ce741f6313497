// Virtual time in tests: the one way to move a ManualClock while the code
// under test waits on it, and to wait for what that code does.
//
// The clock moves only when the code is idle: for a quiet spell of real time
// no timer was armed, cancelled or fired, no blocking-pool job was queued or
// ran, the test's own `activity` count stayed the same, none of its `pending`
// work (a dial in flight) was under way, and a probe posted
// to each of the code's executors has run (so nothing queued before it was
// still waiting for a thread). It then moves to the next pending deadline,
// never past it (or by `step` at most), so a task sees exactly the time it
// waited for, however slow the machine. Every wait has a real-time limit and
// fails the test with a message naming what did not happen.
//
//     pt_rt::testing::VirtualTime vt(clock, {.executors = ...});
//     vt.advance(29s);                        // once the code is parked
//     EXPECT_TRUE(vt.idle() && !closed());    // nothing happened meanwhile
//     vt.run_until([&] { return closed(); }, "the leash closing the stranger");
//
// Blocking forms are for a test thread; the co_ forms for a test body that
// runs as a coroutine beside the code under test (they wait on the real
// clock, so the other handlers run meanwhile, and probe their own executor).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "blocking.hpp"
#include "time.hpp"  // and the run time's clock.hpp, whatever the include order

namespace pt_rt::testing {

using RealTime = std::chrono::milliseconds;

// Waits until `cond` holds, in real time (work on other threads, real
// sockets); after `limit` the test fails naming `what`.
inline bool wait_for(const std::function<bool()>& cond, const std::string& what,
                     RealTime limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "timed out waiting for " << what << " (" << limit.count()
                          << " ms of real time)";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
// The same for a test body that runs as a coroutine beside the code under
// test: the other handlers run while it waits.
inline boost::asio::awaitable<bool> co_wait_for(std::function<bool()> cond, std::string what,
                                                RealTime limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "timed out waiting for " << what << " (" << limit.count()
                          << " ms of real time)";
            co_return false;
        }
        co_await pt_rt::sleep(std::chrono::milliseconds(1));
    }
    co_return true;
}

// How a wait moves the clock.
struct Drive {
    // The most the clock moves at once; a nearer pending deadline is moved
    // to exactly. Keep it below the time limits of the network waits under
    // way, so that a reply still in flight is not timed out by one move.
    Duration step = Duration::max();
    // The most virtual time the wait may use: the clock stops there, and
    // the wait goes on in real time until `limit`.
    Duration horizon = Duration::max();
    // Real-time limit of the whole wait.
    RealTime limit = std::chrono::seconds(60);
    // Whether blocking-pool work keeps the clock still: off where the code
    // waits on the clock for such work, with a time limit for it.
    bool watch_pool = true;
    // Off for a best-effort wait: running out of time is then no failure.
    bool required = true;
};

class VirtualTime {
  public:
    using Executors = std::vector<boost::asio::any_io_executor>;
    struct Options {
        // Real time the code must stay idle before the clock moves.
        RealTime quiet = std::chrono::milliseconds(20);
        // More signs of work than the timers and the blocking pool (events
        // emitted, frames received): any change restarts the quiet spell.
        std::function<std::uint64_t()> activity = {};
        // Work under way that the clock must not overtake (dials whose
        // handshake runs in real time, say): while it is not 0, no spell
        // is quiet.
        std::function<std::size_t()> pending = {};
        // The executors the code under test runs on, probed once a spell.
        std::function<Executors()> executors = {};
        // Appended to every failure (the events recorded so far, say).
        std::function<std::string()> detail = {};
    };

    explicit VirtualTime(ManualClock& clock) : VirtualTime(clock, Options{}) {}
    VirtualTime(ManualClock& clock, Options options)
        : clock_(clock), options_(std::move(options)) {}

    ManualClock& clock() { return clock_; }

    // Whether a timer due exactly at `at` is pending: a task whose wait
    // started at a known time has reached it.
    bool armed(Instant at) const {
        const auto all = clock_.deadlines();
        return std::find(all.begin(), all.end(), at) != all.end();
    }

    // Waits, without moving the clock, until the code is idle (with
    // `watch_pool` off, blocking-pool work does not count).
    bool idle(RealTime limit = std::chrono::seconds(30), bool watch_pool = true) {
        Quiet q(*this, watch_pool, {});
        const auto end = real_now() + limit;
        while (!q.spell_over()) {
            if (real_now() >= end)
                return fail("the code under test to go idle", limit);
            std::this_thread::sleep_for(kPoll);
        }
        return true;
    }
    // Once the code is idle, moves the clock by `d` (waking what is due).
    bool advance(Duration d, RealTime limit = std::chrono::seconds(30)) {
        if (!idle(limit))
            return false;
        clock_.advance(d);
        return true;
    }
    // Once the code is idle, moves the clock to `at` (if it is later).
    bool advance_to(Instant at, RealTime limit = std::chrono::seconds(30)) {
        if (!idle(limit))
            return false;
        if (const auto now = clock_.now(); at > now)
            clock_.advance(at - now);
        return true;
    }
    // Waits until `cond` holds, moving the clock as described above.
    bool run_until(const std::function<bool()>& cond, const std::string& what, Drive drive = {}) {
        const auto start = clock_.now();
        const auto end = real_now() + drive.limit;
        Quiet q(*this, drive.watch_pool, {});
        for (;;) {
            if (cond())
                return true;
            if (real_now() >= end)
                return drive.required && fail(what, drive.limit, clock_.now() - start);
            if (q.spell_over())
                move(start, drive);
            std::this_thread::sleep_for(kPoll);
        }
    }
    // Lets `d` of virtual time pass, deadline by deadline (by `drive.step`
    // at most), each move once the code is idle; then waits until it is
    // idle again. For checks that something does not happen in that time.
    bool run_for(Duration d, Drive drive = {}) {
        const auto start = clock_.now();
        const auto end = real_now() + drive.limit;
        drive.horizon = d;
        Quiet q(*this, drive.watch_pool, {});
        while (clock_.now() - start < d) {
            if (real_now() >= end)
                return fail(text(d) + " of virtual time to pass", drive.limit,
                            clock_.now() - start);
            if (q.spell_over())
                move(start, drive);
            std::this_thread::sleep_for(kPoll);
        }
        return idle(drive.limit, drive.watch_pool);
    }
    // Waits until `cond` holds without moving the clock.
    bool wait_for(const std::function<bool()>& cond, const std::string& what,
                  RealTime limit = std::chrono::seconds(20)) {
        const auto end = real_now() + limit;
        while (!cond()) {
            if (real_now() >= end)
                return fail(what, limit);
            std::this_thread::sleep_for(kPoll);
        }
        return true;
    }

    // The coroutine forms. (No co_await inside a condition in these member
    // coroutines: g++ 12 loses `this` for one there.)
    boost::asio::awaitable<bool> co_idle(RealTime limit = std::chrono::seconds(30),
                                         bool watch_pool = true) {
        Quiet q(*this, watch_pool, co_await boost::asio::this_coro::executor);
        const auto end = real_now() + limit;
        for (;;) {
            if (q.spell_over())
                co_return true;
            if (real_now() >= end)
                co_return fail("the code under test to go idle", limit);
            co_await pt_rt::sleep(kPoll);
        }
    }
    boost::asio::awaitable<bool> co_advance(Duration d, RealTime limit = std::chrono::seconds(30)) {
        const bool ready = co_await co_idle(limit);
        if (ready)
            clock_.advance(d);
        co_return ready;
    }
    boost::asio::awaitable<bool> co_run_until(std::function<bool()> cond, std::string what,
                                              Drive drive = {}) {
        const auto start = clock_.now();
        const auto end = real_now() + drive.limit;
        Quiet q(*this, drive.watch_pool, co_await boost::asio::this_coro::executor);
        for (;;) {
            if (cond())
                co_return true;
            if (real_now() >= end)
                co_return drive.required&& fail(what, drive.limit, clock_.now() - start);
            if (q.spell_over())
                move(start, drive);
            co_await pt_rt::sleep(kPoll);
        }
    }
    boost::asio::awaitable<bool> co_run_for(Duration d, Drive drive = {}) {
        const auto start = clock_.now();
        const auto end = real_now() + drive.limit;
        drive.horizon = d;
        Quiet q(*this, drive.watch_pool, co_await boost::asio::this_coro::executor);
        for (;;) {
            if (clock_.now() - start >= d)
                break;
            if (real_now() >= end)
                co_return fail(text(d) + " of virtual time to pass", drive.limit,
                               clock_.now() - start);
            if (q.spell_over())
                move(start, drive);
            co_await pt_rt::sleep(kPoll);
        }
        const bool ready = co_await co_idle(drive.limit, drive.watch_pool);
        co_return ready;
    }
    boost::asio::awaitable<bool> co_wait_for(std::function<bool()> cond, std::string what,
                                             RealTime limit = std::chrono::seconds(20)) {
        const auto end = real_now() + limit;
        for (;;) {
            if (cond())
                co_return true;
            if (real_now() >= end)
                co_return fail(what, limit);
            co_await pt_rt::sleep(kPoll);
        }
    }

  private:
    static constexpr RealTime kPoll{1};
    // A poll this late means this thread was not run for a while, and likely
    // nor were the others: that time does not count as quiet.
    static constexpr RealTime kLatePoll{10};
    // Timer changes, busy pool threads, pool jobs queued, the test's
    // activity, pending work.
    using Sample =
        std::tuple<std::uint64_t, std::size_t, std::uint64_t, std::uint64_t, std::size_t>;

    static std::chrono::steady_clock::time_point real_now() {
        return std::chrono::steady_clock::now();
    }
    static std::string text(Duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
               " ms";
    }

    // Tracks how long the signs of work have stayed the same.
    class Quiet {
      public:
        Quiet(VirtualTime& vt, bool watch_pool, std::optional<boost::asio::any_io_executor> self)
            : vt_(vt), watch_pool_(watch_pool), self_(std::move(self)) {
            last_ = vt_.sample(watch_pool_);
            restart(real_now());
        }
        bool spell_over() {
            const auto t = real_now();
            const bool late = t - polled_ > kLatePoll;
            polled_ = t;
            const auto now = vt_.sample(watch_pool_);
            if (late || now != last_ || std::get<1>(now) != 0 || std::get<4>(now) != 0) {
                last_ = now;
                restart(t);
                return false;
            }
            if (t - since_ < vt_.options_.quiet || probes_->load() != 0)
                return false;
            restart(t);  // the next move needs a spell of its own
            return true;
        }

      private:
        void restart(std::chrono::steady_clock::time_point t) {
            since_ = t;
            polled_ = t;
            probes_ = std::make_shared<std::atomic<int>>(0);
            Executors all = vt_.options_.executors ? vt_.options_.executors() : Executors{};
            if (self_)
                all.push_back(*self_);
            for (const auto& ex : all) {
                probes_->fetch_add(1);
                boost::asio::post(ex, [p = probes_] { p->fetch_sub(1); });
            }
        }

        VirtualTime& vt_;
        bool watch_pool_;
        std::optional<boost::asio::any_io_executor> self_;
        Sample last_{};
        std::chrono::steady_clock::time_point since_{}, polled_{};
        std::shared_ptr<std::atomic<int>> probes_;
    };

    Sample sample(bool watch_pool) const {
        auto& pool = default_blocking_pool();
        const auto activity = options_.activity ? options_.activity() : 0;
        const auto pending = options_.pending ? options_.pending() : 0;
        if (!watch_pool)
            return {clock_.changes(), 0, 0, activity, pending};
        return {clock_.changes(), pool.busy(), pool.submitted(), activity, pending};
    }

    // One move towards the next deadline, never past the horizon; with
    // nothing pending, straight to the horizon (if there is one).
    void move(Instant start, const Drive& drive) {
        const auto now = clock_.now();
        const bool bounded = drive.horizon != Duration::max();
        auto next = clock_.next_deadline();
        if (!next && !bounded)
            return;
        Duration d = next ? (*next > now ? *next - now : Duration::zero()) : drive.horizon;
        if (drive.step < d)
            d = drive.step;
        if (bounded && now + d - start > drive.horizon)
            d = start + drive.horizon - now;
        if (d > Duration::zero())
            clock_.advance(d);
    }

    bool fail(const std::string& what, RealTime limit,
              std::optional<Duration> moved = std::nullopt) {
        ADD_FAILURE() << "timed out waiting for " << what << " (" << limit.count()
                      << " ms of real time"
                      << (moved ? ", " + text(*moved) + " of virtual time" : std::string()) << ")"
                      << (options_.detail ? "\n" + options_.detail() : std::string());
        return false;
    }

    ManualClock& clock_;
    Options options_;
};

}  // namespace pt_rt::testing

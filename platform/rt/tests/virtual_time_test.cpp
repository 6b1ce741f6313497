// The test helper that moves a ManualClock while the code under test is idle.
#include "virtual_time.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "task.hpp"

namespace {

using namespace pt_rt;
using namespace std::chrono_literals;
using pt_rt::testing::VirtualTime;
namespace asio = boost::asio;

// An executor with one thread of its own, for tasks that wait on the clock
// while the test thread moves it.
struct Runner {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Runner() {
        guard.reset();
        thread.join();
    }
    VirtualTime time(ManualClock& clock) {
        VirtualTime::Options o;
        o.executors = [this] { return VirtualTime::Executors{io.get_executor()}; };
        return VirtualTime(clock, std::move(o));
    }
};

// Two sleeps one after the other: the clock reaches each deadline exactly,
// whatever the longest move, and the wake-ups see the times they asked for.
TEST(VirtualTime, MovesToEachDeadlineExactly) {
    for (const Duration step : {Duration::max(), Duration(1s), Duration(700ms)}) {
        ManualClock clock;
        const Instant start = clock.now();
        std::vector<Instant> woke;
        std::atomic<bool> done = false;
        // Named, so that its captures outlive the coroutine.
        auto body = [&]() -> asio::awaitable<void> {
            co_await sleep(3s, clock);
            woke.push_back(clock.now());
            co_await sleep(2500ms, clock);
            woke.push_back(clock.now());
            done = true;
        };
        {
            Runner r;
            auto vt = r.time(clock);
            spawn_detached(r.io.get_executor(), body());
            ASSERT_TRUE(vt.run_until([&] { return done.load(); }, "both sleeps", {.step = step}));
        }
        EXPECT_EQ(woke, (std::vector<Instant>{start + 3s, start + 5500ms}));
        EXPECT_EQ(clock.now(), start + 5500ms);
    }
}

// The clock stops at the horizon; the wait then fails by its real-time
// limit, naming what did not happen.
TEST(VirtualTime, HorizonHoldsTheClockAndTheFailureSaysWhat) {
    ManualClock clock;
    const Instant start = clock.now();
    Runner r;
    auto vt = r.time(clock);
    auto sleeper = spawn(r.io.get_executor(), sleep(10s, clock));
    EXPECT_NONFATAL_FAILURE(
        (void)vt.run_until([&] { return sleeper.is_finished(); }, "the ten-second sleep",
                           {.horizon = 4s, .limit = 300ms}),
        "timed out waiting for the ten-second sleep");
    EXPECT_EQ(clock.now(), start + 4s);
    EXPECT_FALSE(sleeper.is_finished());
    clock.advance(6s);
    EXPECT_TRUE(vt.wait_for([&] { return sleeper.is_finished(); }, "the sleep's end"));
}

// Work keeps the clock still: a task that has yet to run, or that hashes on
// the blocking pool, before it arms its timer is not passed by a move made
// meanwhile to a farther deadline.
TEST(VirtualTime, QueuedAndBlockingWorkKeepTheClockStill) {
    for (int round = 0; round < 20; ++round) {
        ManualClock clock;
        const Instant start = clock.now();
        std::atomic<bool> done = false;
        Instant woke{};
        auto body = [&]() -> asio::awaitable<void> {
            (void)co_await spawn_blocking([] { std::this_thread::sleep_for(30ms); });
            co_await sleep(1s, clock);
            woke = clock.now();
            done = true;
        };
        Runner r;
        auto vt = r.time(clock);
        // A timer already pending that a careless move would jump to.
        auto far = spawn(r.io.get_executor(), sleep(1h, clock));
        spawn_detached(r.io.get_executor(), body());
        ASSERT_TRUE(vt.run_until([&] { return done.load(); }, "the sleep after the blocking job"));
        EXPECT_EQ(woke, start + 1s) << "round " << round;
        far.abort();
    }
}

// Pending work (a handshake in flight) holds the clock however long it
// lasts; the move comes once it is over.
TEST(VirtualTime, PendingWorkHoldsTheClock) {
    ManualClock clock;
    const Instant start = clock.now();
    std::atomic<std::size_t> dials = 1;
    Runner r;
    VirtualTime vt(clock,
                   {.pending = [&] { return dials.load(); },
                    .executors = [&] { return VirtualTime::Executors{r.io.get_executor()}; }});
    auto sleeper = spawn(r.io.get_executor(), sleep(15s, clock));
    EXPECT_NONFATAL_FAILURE((void)vt.run_until([&] { return sleeper.is_finished(); },
                                               "the limit of the dial", {.limit = 300ms}),
                            "timed out waiting for the limit of the dial");
    EXPECT_EQ(clock.now(), start);
    dials = 0;
    EXPECT_TRUE(vt.run_until([&] { return sleeper.is_finished(); }, "the limit of the dial"));
    EXPECT_EQ(clock.now(), start + 15s);
}

// run_for lets a span pass deadline by deadline; advance waits until the
// code is parked first.
TEST(VirtualTime, RunForAndAdvance) {
    ManualClock clock;
    const Instant start = clock.now();
    std::atomic<int> ticks = 0;
    auto body = [&]() -> asio::awaitable<void> {
        for (;;) {
            co_await sleep(1s, clock);
            ++ticks;
        }
    };
    Runner r;
    auto vt = r.time(clock);
    auto ticker = spawn(r.io.get_executor(), body());
    ASSERT_TRUE(vt.run_for(5500ms));
    EXPECT_EQ(ticks.load(), 5);
    EXPECT_EQ(clock.now(), start + 5500ms);
    ASSERT_TRUE(vt.advance(500ms));
    EXPECT_TRUE(vt.wait_for([&] { return ticks.load() == 6; }, "the sixth tick"));
    ticker.abort();
}

}  // namespace

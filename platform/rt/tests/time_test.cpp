/*
 * Checks sleeps, intervals, time-outs and select, mostly on a ManualClock that the test moves by
 * hand. The usual path is to spawn a waiter, settle until the clock's pending count shows its
 * timers armed, advance, then join. That order matters, since a relative wait counts from the
 * clock's reading when it starts. Calls without a clock argument run in real time and use short
 * waits.
 */
#include "time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "notify.hpp"
#include "task.hpp"
#include "test_util.hpp"

namespace {

using namespace pt_rt;
using namespace pt_rt_test;
using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(RtSleep, EndsWhenTheVirtualClockReachesTheDeadline) {
    ManualClock clock;
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        const Instant start = clock.now();
        auto sleeper = spawn(ex, [](ManualClock& c) -> awaitable<Instant> {
            co_await sleep(20s, c);
            co_return c.now();
        }(clock));
        EXPECT_TRUE(co_await settle([&] { return clock.pending() == 1; }));
        clock.advance(19s);
        // Gives a sleeper woken too early the chance to run; without this turn is_finished could
        // be false merely because its handler was still queued.
        co_await yield();
        EXPECT_FALSE(sleeper.is_finished());
        clock.advance(1s);
        EXPECT_EQ(co_await sleeper.join(), pt_base::Result<Instant>(start + 20s));
        EXPECT_EQ(clock.pending(), 0u);
        co_return 0;
    });
}

TEST(RtSleep, RealClockSleepsAtLeastTheDuration) {
    run<int>([&]() -> awaitable<int> {
        auto t0 = std::chrono::steady_clock::now();
        co_await sleep(2ms);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 2ms);
        co_return 0;
    });
}

TEST(RtInterval, FirstTickAtOnceThenMissedTicksAtOnceUntilCaughtUp) {
    ManualClock clock;
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        const Instant t0 = clock.now();
        Interval iv(30s, clock);
        EXPECT_EQ(co_await iv.tick(), t0);
        // The owner was busy for 100 s: ticks due at 30, 60 and 90 s come at
        // once, the one at 120 s waits.
        clock.advance(100s);
        // A tick returns the time it was due, not the current time: with the clock at 100 s these
        // give 30, 60 and 90 s, and none of them parks.
        for (int k = 1; k <= 3; ++k)
            EXPECT_EQ(co_await iv.tick(), t0 + k * 30s);
        auto next =
            spawn(ex, [](Interval& iv) -> awaitable<Instant> { co_return co_await iv.tick(); }(iv));
        EXPECT_TRUE(co_await settle([&] { return clock.pending() == 1; }));
        EXPECT_FALSE(next.is_finished());
        clock.advance(20s);
        EXPECT_EQ(co_await next.join(), pt_base::Result<Instant>(t0 + 120s));
        co_return 0;
    });
}

// A resource whose release the tests can observe.
struct Held {
    std::atomic<int>* live;
    explicit Held(std::atomic<int>* l) : live(l) { ++*live; }
    ~Held() { --*live; }
};

TEST(RtTimeout, AbandonsTheInnerOperationAndReleasesItsResources) {
    ManualClock clock;
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::atomic<int> live = 0;
        auto slow = [&](Duration d) -> awaitable<int> {
            Held h(&live);
            co_await sleep(d, clock);
            co_return 42;
        };
        // The closure is passed by value so that it lives in the spawned frame: the inner
        // coroutine reaches live and clock through it, and a closure destroyed earlier would leave
        // those captures dangling.
        auto limited = spawn(ex, [](auto slow, ManualClock& c) -> awaitable<Timed<int>> {
            co_return co_await timeout(5s, slow(10s), c);
        }(slow, clock));
        // Two timers are armed, the limit at 5 s and the inner sleep at 10 s. Moving by 5 s fires
        // only the limit, and the inner timer must then be cancelled for the count to drop to 0.
        EXPECT_TRUE(co_await settle([&] { return clock.pending() == 2; }));
        EXPECT_EQ(live.load(), 1);
        clock.advance(5s);
        auto r = co_await limited.join();
        EXPECT_TRUE(r && !r->has_value());
        EXPECT_EQ(live.load(), 0);  // released before the time-out was reported
        EXPECT_EQ(clock.pending(), 0u);

        // Finishing in time gives the value.
        auto in_time = spawn(ex, [](auto slow, ManualClock& c) -> awaitable<Timed<int>> {
            co_return co_await deadline(c.now() + 5s, slow(3s), c);
        }(slow, clock));
        // The clock now stands at 5 s, so the inner sleep is due at 8 s and the deadline at 10 s;
        // a move of 3 s ends the sleep alone.
        EXPECT_TRUE(co_await settle([&] { return clock.pending() == 2; }));
        clock.advance(3s);
        EXPECT_EQ(co_await in_time.join(), pt_base::Result<Timed<int>>(42));
        co_return 0;
    });
}

TEST(RtTimeout, InnerFailuresPassThroughAndVoidWorks) {
    run<int>([&]() -> awaitable<int> {
        auto failing = []() -> awaitable<int> {
            throw std::runtime_error("inner failed");
            co_return 0;
        };
        bool caught = false;
        try {
            (void)co_await timeout(1s, failing());
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "inner failed";
        }
        EXPECT_TRUE(caught);
        auto quick = []() -> awaitable<void> { co_return; };
        EXPECT_TRUE(co_await timeout(1s, quick()));
        auto never = []() -> awaitable<void> {
            Notify n;
            co_await n.notified();
        };
        EXPECT_FALSE(co_await timeout(1ms, never()));
        co_return 0;
    });
}

TEST(RtSelect, ATimerBranchAndADeadlineInThePast) {
    ManualClock clock;
    run<int>([&]() -> awaitable<int> {
        Notify n;
        // No permit has been stored yet, so the timer is the only branch that can win.
        auto r = co_await select(n.on_notified(), until(clock.now() - 1s, clock));
        EXPECT_EQ(r.index(), 1u);
        n.notify_one();
        // Both ready: the choice varies, and the notify permit is never lost.
        int picks[2] = {0, 0};
        for (int i = 0; i < 200; ++i) {
            auto r2 = co_await select(n.on_notified(), after(0s, clock));
            ++picks[r2.index()];
            // Only a win of branch 0 uses up the permit, so each round starts with one, and one is
            // left for try_take after the loop.
            if (r2.index() == 0)
                n.notify_one();  // put it back for the next round
        }
        // Loose on purpose: an even choice would give about 100 of 200 to each branch, so only a
        // strong bias fails.
        EXPECT_GT(picks[0], 20);
        EXPECT_GT(picks[1], 20);
        EXPECT_TRUE(n.on_notified().try_take());
        co_return 0;
    });
}

}  // namespace

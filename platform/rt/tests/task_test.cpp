/*
 * Drives spawned tasks and the blocking pool through joins, aborts, time-outs and failures. A test
 * body runs as a coroutine inside run, spawns tasks on its own executor and reads their outcome
 * through join, as a value or an error text; the last test owns its io_context instead, to destroy
 * it under parked tasks. Locals shared by reference with tasks and jobs must outlast them.
 */
#include "task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "blocking.hpp"
#include "channel.hpp"
#include "notify.hpp"
#include "test_util.hpp"
#include "time.hpp"

namespace {

using namespace pt_rt;
using namespace pt_rt_test;
using namespace std::chrono_literals;
using boost::asio::awaitable;

// Makes the life of a coroutine frame visible: as a local there it keeps the counter raised until
// the frame unwinds or is destroyed while parked. The counter must outlive it.
struct Held {
    std::atomic<int>* live;
    explicit Held(std::atomic<int>* l) : live(l) { ++*live; }
    ~Held() { --*live; }
};

TEST(RtTask, JoinGivesTheValueOrTheFailure) {
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto ok = spawn(ex, []() -> awaitable<std::string> { co_return "done"; }());
        EXPECT_EQ(co_await ok.join(), pt_base::Result<std::string>("done"));
        EXPECT_EQ((co_await ok.join()).error().message(), "task result already taken");
        auto bad = spawn(ex, []() -> awaitable<void> {
            co_await yield();
            throw std::logic_error("broken invariant");
        }());
        EXPECT_EQ((co_await bad.join()).error().message(), "task failed: broken invariant");
        co_return 0;
    });
}

TEST(RtTask, AbortCancelsTheWaitAndReleasesResources) {
    run<int>(
        [&]() -> awaitable<int> {
            auto ex = co_await boost::asio::this_coro::executor;
            std::atomic<int> live = 0;
            auto [tx, rx] = channel<int>();
            // The receiver and the counter are parameters, not captures: the closure is a
            // temporary gone at the end of this statement, while the coroutine frame keeps its
            // parameters across suspensions.
            auto t = spawn(ex, [](Receiver<int>& rx, std::atomic<int>& live) -> awaitable<int> {
                Held h(&live);
                auto v = co_await rx.recv();
                co_return v.value_or(-1);
            }(rx, live));
            EXPECT_TRUE(co_await settle([&] { return live.load() == 1; }));
            t.abort();
            t.abort();  // idempotent
            auto r = co_await t.join();
            EXPECT_EQ(r.error().message(), "task aborted");
            // Checked without settling: join must not complete before the aborted frame has
            // released its locals.
            EXPECT_EQ(live.load(), 0);
            // The aborted receive took nothing.
            EXPECT_TRUE(tx.send(5));
            EXPECT_EQ(co_await rx.recv(), std::optional<int>(5));
            t.abort();  // after the end: nothing happens
            co_return 0;
        },
        3);
}

TEST(RtTask, AbortBeforeTheFirstWaitAndAbortAfterAWaitCatchesTheCancellation) {
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        Notify never;
        // No co_await stands between this spawn and the abort, and run has a single thread here,
        // so no queued handler can get in between.
        auto t = spawn(ex, [](Notify& n) -> awaitable<void> { co_await n.notified(); }(never));
        t.abort();  // before it has even started
        EXPECT_EQ((co_await t.join()).error().message(), "task aborted");

        // A task that swallows the cancellation still cannot wait again.
        auto stubborn = spawn(ex, [](Notify& n) -> awaitable<int> {
            try {
                co_await n.notified();
            } catch (const std::exception&) {
            }
            // Has to fail by itself, as nothing ever notifies `never`: if this wait could park,
            // the join below would not end.
            co_await n.notified();
            co_return 1;
        }(never));
        co_await yield();
        stubborn.abort();
        EXPECT_EQ((co_await stubborn.join()).error().message(), "task aborted");
        co_return 0;
    });
}

TEST(RtTask, JoinWithATimeLimitThenAbortAsShutdownDoes) {
    ManualClock clock;
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        Notify never;
        auto worker = spawn(ex, [](Notify& n) -> awaitable<void> { co_await n.notified(); }(never));
        // The handle is copied, and both copies refer to one task. A time-out ends only the wait
        // on on_join, so the worker is aborted explicitly; the last join then turns the abort
        // error into false.
        auto waited = spawn(ex, [](Task<void> w, ManualClock& c) -> awaitable<bool> {
            auto r = co_await timeout(3s, w.on_join(), c);
            if (!r)
                w.abort();
            co_return (co_await w.join()).has_value();
        }(worker, clock));
        // The 3 s limit must be armed before the clock moves. Advanced too early, the clock would
        // stand at 3 s, the limit would fall due at 6 s, and nothing would take the clock there.
        EXPECT_TRUE(co_await settle([&] { return clock.pending() == 1; }));
        clock.advance(3s);
        EXPECT_EQ(co_await waited.join(), pt_base::Result<bool>(false));
        co_return 0;
    });
}

TEST(RtTask, DetachedFailuresAreReportedNotFatal) {
    std::mutex mu;
    std::vector<std::string> seen;
    set_detached_failure_hook([&](const std::string& what) {
        std::lock_guard lk(mu);
        seen.push_back(what);
    });
    // The body waits for neither detached task; run still covers them, because ctx.run() returns
    // only when the context has no work left.
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        spawn_detached(ex, []() -> awaitable<void> {
            throw std::runtime_error("detached boom");
            // Unreachable, yet it makes the lambda a coroutine: without it the exception would
            // leave the call itself, before spawn_detached had anything to run.
            co_return;
        }());
        spawn_detached(ex, []() -> awaitable<void> { co_return; }());
        co_return 0;
    });
    // The hook refers to mu and seen, so it is removed before they go.
    set_detached_failure_hook(nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"detached boom"});
}

TEST(RtBlockingPool, RunsOnItsOwnThreadsAndCarriesExceptionText) {
    std::set<std::thread::id> runtime_threads;
    std::mutex mu;
    run<int>(
        [&]() -> awaitable<int> {
            {
                // The block ends the lock before the next co_await: the body may resume on the
                // other thread, and a std::mutex must be unlocked by the thread that locked it.
                std::lock_guard lk(mu);
                runtime_threads.insert(std::this_thread::get_id());
            }
            auto id = co_await spawn_blocking([] { return std::this_thread::get_id(); });
            EXPECT_TRUE(id);
            if (id) {
                std::lock_guard lk(mu);
                EXPECT_FALSE(runtime_threads.count(*id));
            }
            auto v = co_await spawn_blocking([] { return 6 * 7; });
            EXPECT_EQ(v, pt_base::Result<int>(42));
            auto failed =
                co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
            EXPECT_EQ(failed.error().message(), "disk on fire");
            auto nothing = co_await spawn_blocking([] {});
            EXPECT_TRUE(nothing);
            co_return 0;
        },
        2);
}

TEST(RtBlockingPool, JobsThatWaitForEachOtherGetThreadsOfTheirOwn) {
    BlockingPool pool(8);
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::atomic<int> arrived = 0;
        std::vector<Task<pt_base::Result<int>>> ts;
        for (int i = 0; i < 4; ++i)
            ts.push_back(spawn(
                ex,
                [](BlockingPool& p, std::atomic<int>& a, int i) -> awaitable<pt_base::Result<int>> {
                    // Each job spins until all four have arrived, so a job queued behind another
                    // on the same thread would never start and the one ahead would never stop.
                    co_return co_await spawn_blocking(p, [&a, i] {
                        ++a;
                        while (a.load() < 4)
                            std::this_thread::yield();  // a barrier
                        return i;
                    });
                }(pool, arrived, i)));
        for (int i = 0; i < 4; ++i) {
            auto r = co_await ts[i].join();
            EXPECT_TRUE(r && *r && **r == i);
        }
        EXPECT_GE(pool.threads(), 4u);
        co_return 0;
    });
}

// ... and the pool is not idle until it has ended.
TEST(RtBlockingPool, AWaiterThatGivesUpLeavesTheJobRunning) {
    BlockingPool pool(2);
    EXPECT_EQ(pool.busy(), 0u);
    std::atomic<bool> release = false, finished = false;
    run<int>([&]() -> awaitable<int> {
        // The job cannot end before release is set, so the 1 ms limit is sure to expire first.
        auto r = co_await timeout(1ms, spawn_blocking(pool, [&] {
                                      while (!release)
                                          std::this_thread::yield();
                                      finished = true;
                                      return 1;
                                  }));
        EXPECT_FALSE(r);
        EXPECT_GT(pool.busy(), 0u);
        release = true;
        co_return 0;
    });
    while (!finished)
        std::this_thread::yield();
    // finished is set inside the job, before the pool can count its thread as free; hence a
    // second, bounded wait.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pool.busy() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(pool.busy(), 0u);
}

}  // namespace

namespace {

// A task parked in a wait nothing will ever end (a notify never sent, a sleep
// on a clock nobody moves) is destroyed with its context, and so is what it
// owns: otherwise the task and its waker would keep each other alive.
TEST(RtTask, TasksParkedWhenTheirContextGoesAreDestroyed) {
    std::atomic<int> live = 0;
    auto notify = std::make_shared<Notify>();
    ManualClock clock;
    {
        boost::asio::io_context ctx;
        spawn_detached(ctx.get_executor(),
                       [](std::shared_ptr<Notify> n, std::atomic<int>& live) -> awaitable<void> {
                           Held h(&live);
                           co_await n->notified();
                       }(notify, live));
        spawn_detached(ctx.get_executor(), [](ManualClock& c, std::atomic<int>& live) -> awaitable<void> {
            Held h(&live);
            co_await sleep(1h, c);
        }(clock, live));
        ctx.run_for(50ms);
        // A context that ran out of work is stopped and poll would do nothing; restart clears
        // that, so leftover handlers still get their turn.
        ctx.restart();
        ctx.poll();
        EXPECT_EQ(live.load(), 2);
        EXPECT_EQ(notify.use_count(), 2);
    }
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(notify.use_count(), 1);
    EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace

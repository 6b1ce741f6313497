/*
 * Checks the primitives that tasks wait on: notify, semaphore, async mutex, keyed locks and once
 * cell, plus one-shot, watch and task join under time limits. The race_ functions share one
 * contract, returning how many items a timed wait lost, and a table runs them all. The other tests
 * bring spawned tasks to a known point with yield() or settle(), then release, abort or join them
 * and look at what is left. Objects handed to tasks by reference live in the test's frame, so the
 * tasks are joined before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mutex.hpp"
#include "notify.hpp"
#include "once_cell.hpp"
#include "oneshot.hpp"
#include "semaphore.hpp"
#include "task.hpp"
#include "test_util.hpp"
#include "time.hpp"
#include "watch.hpp"

namespace {

using namespace pt_rt;
using namespace pt_rt_test;
using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(RtNotify, ManyNotificationsLeaveOnePermit) {
    run<int>([&]() -> awaitable<int> {
        Notify n;
        n.notify_one();
        n.notify_one();
        n.notify_one();
        co_await n.notified();  // the stored permit
        // Three notifications merged into one permit, which the wait above used up, so a zero
        // limit finds nothing.
        EXPECT_FALSE(co_await timeout(0s, n.on_notified()));
        co_return 0;
    });
}

TEST(RtNotify, WakesAWaiter) {
    run<int>(
        [&]() -> awaitable<int> {
            auto ex = co_await boost::asio::this_coro::executor;
            Notify n;
            std::atomic<int> woken = 0;
            std::vector<Task<void>> ts;
            for (int i = 0; i < 3; ++i)
                ts.push_back(spawn(ex, [](Notify& n, std::atomic<int>& w) -> awaitable<void> {
                    co_await n.notified();
                    ++w;
                }(n, woken)));
            for (int i = 1; i <= 3; ++i) {
                // Sent only after the previous notification was consumed; two in a row could merge
                // into one permit and leave a waiter stranded.
                n.notify_one();
                EXPECT_TRUE(co_await settle([&] { return woken.load() == i; }));
                // Gives a second waiter, had it been woken by mistake, a chance to run before the
                // count is checked again.
                co_await yield();
                EXPECT_EQ(woken.load(), i);  // one waiter per notification
            }
            for (auto& t : ts)
                EXPECT_TRUE(co_await t.join());
            co_return 0;
        },
        3);
}

// For every primitive that waits: a wait that loses a race against a time
// limit must not consume what it waited for. Each round releases one item
// from another thread while a timed wait races it; afterwards the item is
// either held by the waiter or still available, never gone.
struct RaceCase {
    const char* name;
    // Runs `rounds` races and returns how many items were lost.
    std::function<awaitable<int>(int rounds)> body;
};

// Races notify_one() on a real thread against a timed wait and checks both directions: a permit
// that vanished and a permit that appeared twice.
awaitable<int> race_notify(int rounds) {
    Notify n;
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        std::thread t([&] { n.notify_one(); });
        // Limits cycle through 0 to 4 microseconds, for example 2 for i = 7, to move the expiry
        // around the moment of the notification.
        auto r = co_await timeout(std::chrono::microseconds(i % 5), n.on_notified());
        // After the join the notification has certainly happened, so a missing permit is lost and
        // not merely late.
        t.join();
        // try_take() is also the clean-up: it removes the permit a timed-out wait left behind, so
        // the next round starts with none.
        if (!r && !n.on_notified().try_take())
            ++lost;
        if (r && n.on_notified().try_take())
            ++lost;  // one notification, one permit
    }
    co_return lost;
}

awaitable<int> race_semaphore(int rounds) {
    Semaphore sem(0);
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        std::thread t([&] { sem.add_permits(1); });
        auto r = co_await timeout(std::chrono::microseconds(i % 5), sem.on_acquire());
        t.join();
        // Whoever won, one permit must now be free: a winner gives its permit back here, and a
        // loser never took it.
        if (r)
            r->release();
        if (sem.available() != 1)
            ++lost;
        // forget() drops the permit without returning it, taking the count from 1 to 0; otherwise
        // permits would pile up from round to round.
        if (auto p = sem.try_acquire())
            p->forget();  // back to zero for the next round
    }
    co_return lost;
}

awaitable<int> race_mutex(int rounds) {
    AsyncMutex m;
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        auto held = m.try_lock();
        // The guard is released from another thread than the one that took it, so the lock belongs
        // to the guard and not to a thread.
        std::thread t([&] { held->unlock(); });
        // Here the time limit covers the whole lock() coroutine instead of a branch, so expiry has
        // to cancel a coroutine that may be about to own the lock.
        auto r = co_await timeout(std::chrono::microseconds(i % 5), m.lock());
        t.join();
        r = Timed<AsyncMutex::Guard>(std::unexpect);  // drops the guard if won
        // No guard holds the lock any more, so a locked mutex means that ownership went to a wait
        // that was cancelled.
        if (m.is_locked())
            ++lost;
    }
    co_return lost;
}

awaitable<int> race_oneshot(int rounds) {
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        auto [tx, rx] = oneshot<int>();
        // The closure owns the sender, so it goes away with the thread's work; the value has to
        // outlast it.
        std::thread t([&, tx = std::move(tx)]() mutable { (void)tx.send(i); });
        auto r = co_await timeout(std::chrono::microseconds(i % 5), rx.on_recv());
        t.join();
        // The thread has been joined, so the value is already there and one second is ample.
        // Running out of time again means the first wait swallowed it.
        if (!r)
            r = co_await timeout(1s, rx.on_recv());
        // A time-out, a report that the sender is gone and a wrong value all count as a loss.
        if (!r || !r->has_value() || **r != i)
            ++lost;
    }
    co_return lost;
}

awaitable<int> race_watch(int rounds) {
    auto [tx, rx] = watch<int>(0);
    int lost = 0;
    for (int i = 1; i <= rounds; ++i) {
        std::thread t([&] { tx.send(i); });
        auto r = co_await timeout(std::chrono::microseconds(i % 5), rx.on_changed());
        t.join();
        // A timed-out wait must leave the new version unseen. The try_take() below then marks it
        // seen, so a change cannot be carried into the next round.
        if (!r && !rx.has_changed())
            ++lost;
        (void)rx.on_changed().try_take();
    }
    co_return lost;
}

awaitable<int> race_join(int rounds) {
    auto ex = co_await boost::asio::this_coro::executor;
    int lost = 0;
    for (int i = 0; i < rounds; ++i) {
        // No thread is needed: the task's own completion is what races the limit.
        auto task = spawn(ex, [](int i) -> awaitable<int> { co_return i; }(i));
        auto r = co_await timeout(std::chrono::microseconds(i % 5), task.on_join());
        // The task handle must still hold the result after a join that timed out.
        if (!r)
            r = co_await timeout(1s, task.on_join());
        if (!r || !r->has_value() || **r != i)
            ++lost;
    }
    co_return lost;
}

TEST(RtCancelledWaits, LosingARaceAgainstATimeLimitConsumesNothing) {
    const RaceCase cases[] = {
        {"notify", race_notify},   {"semaphore", race_semaphore}, {"mutex", race_mutex},
        {"oneshot", race_oneshot}, {"watch", race_watch},         {"task join", race_join},
    };
    for (const auto& c : cases) {
        // 300 rounds try each of the five limits 60 times.
        int lost = run<int>([&]() -> awaitable<int> { co_return co_await c.body(300); }, 3);
        EXPECT_EQ(lost, 0) << c.name;
    }
}

TEST(RtSemaphore, PermitsAreOwnedMovableAndReturnedOnEveryExit) {
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        Semaphore sem(2);
        auto a = sem.try_acquire();
        auto b = sem.try_acquire();
        EXPECT_TRUE(a && b);
        // Stands in for a fatal assertion, which cannot return from a coroutine; the code below
        // dereferences both.
        if (!(a && b))
            co_return 0;
        EXPECT_FALSE(sem.try_acquire());
        // The optional a stays engaged but its permit is now empty. A move must not free anything,
        // so the count remains 0.
        Permit moved = std::move(*a);
        EXPECT_FALSE(a->holds());
        EXPECT_TRUE(moved.holds());
        EXPECT_EQ(sem.available(), 0u);

        // A waiter blocks until a permit comes back.
        auto waiter = spawn(
            ex, [](Semaphore sem) -> awaitable<Permit> { co_return co_await sem.acquire(); }(sem));
        co_await yield();
        EXPECT_FALSE(waiter.is_finished());
        // Assigning an empty permit gives back the one held before, and that lets the waiter
        // finish.
        moved = Permit();
        // The waiter's permit travels out as the task's result, so it remains in use for the rest
        // of the test.
        auto got = co_await waiter.join();
        EXPECT_TRUE(got);
        if (!(got))
            co_return 0;
        EXPECT_TRUE(got->holds());

        // A task that fails or is aborted while holding a permit gives it back.
        auto failing = spawn(ex, [](Semaphore sem) -> awaitable<void> {
            // Both permits are out, in got and b, so this waits until b is emptied below.
            auto p = co_await sem.acquire();
            // Unwinding destroys p and returns the permit; the hanging task further down could not
            // acquire otherwise.
            throw std::runtime_error("boom");
        }(sem));
        *b = Permit();
        EXPECT_EQ((co_await failing.join()).error().message(), "task failed: boom");
        auto hanging = spawn(ex, [](Semaphore sem) -> awaitable<void> {
            auto p = co_await sem.acquire();
            Notify never;
            co_await never.notified();
        }(sem));
        // The abort has to hit the task while it holds the permit, so wait until the count shows
        // that it was taken.
        co_await settle([&] { return sem.available() == 0; });
        EXPECT_EQ(sem.available(), 0u);
        hanging.abort();
        EXPECT_EQ((co_await hanging.join()).error().message(), "task aborted");
        // One and not two: got still holds the other permit.
        EXPECT_EQ(sem.available(), 1u);
        co_return 0;
    });
}

TEST(RtAsyncMutex, ExcludesAcrossThreadsAndCancelledWaitersLeaveItFree) {
    int counter = 0;  // guarded only by the async mutex
    run<int>(
        [&]() -> awaitable<int> {
            auto ex = co_await boost::asio::this_coro::executor;
            AsyncMutex m;
            std::vector<Task<void>> ts;
            for (int i = 0; i < 8; ++i)
                ts.push_back(spawn(ex, [](AsyncMutex m, int& c) -> awaitable<void> {
                    for (int k = 0; k < 200; ++k) {
                        auto g = co_await m.lock();
                        // Read, suspend, write back: if two tasks were inside at once, both could
                        // read the same value and one increment would vanish, leaving the total
                        // under 1600.
                        int v = c;
                        co_await yield();  // held across a suspension
                        c = v + 1;
                    }
                }(m, counter)));
            for (auto& t : ts)
                EXPECT_TRUE(co_await t.join());

            auto g = co_await m.lock();
            // The lock is not recursive: this coroutine already holds it through g, so its own
            // second attempt can only time out.
            EXPECT_FALSE(co_await timeout(1ms, m.lock()));
            auto waiter =
                spawn(ex, [](AsyncMutex m) -> awaitable<void> { auto g = co_await m.lock(); }(m));
            co_await yield();
            waiter.abort();
            EXPECT_FALSE(co_await waiter.join());
            g.unlock();
            // Two waiters were cancelled, one by the limit and one by abort. Had either stayed in
            // line, the unlock could have passed the lock to it.
            EXPECT_FALSE(m.is_locked());
            co_return 0;
        },
        4);
    EXPECT_EQ(counter, 8 * 200);
}

TEST(RtKeyedLocks, SerialisePerKeyAndDropEntriesNobodyHolds) {
    run<int>(
        [&]() -> awaitable<int> {
            auto ex = co_await boost::asio::this_coro::executor;
            KeyedLocks<std::string> locks;
            auto a = co_await locks.lock("a");
            auto b = locks.try_lock("b");  // another key is free
            EXPECT_TRUE(b);
            EXPECT_FALSE(locks.try_lock("a"));
            // Entries for "a" and "b"; the failed attempt on "a" added none.
            EXPECT_EQ(locks.size(), 2u);

            std::atomic<bool> got = false;
            auto waiter = spawn(
                ex, [](KeyedLocks<std::string>& l, std::atomic<bool>& got) -> awaitable<void> {
                    auto g = co_await l.lock("a");
                    got = true;
                }(locks, got));
            // Despite its name this task runs to completion: it takes the free key "c" and
            // releases it on return.
            auto cancelled = spawn(ex, [](KeyedLocks<std::string>& l) -> awaitable<void> {
                auto g = co_await l.lock("c");
            }(locks));
            co_await yield();
            EXPECT_FALSE(got.load());
            a.unlock();
            EXPECT_TRUE(co_await waiter.join());
            EXPECT_TRUE(got.load());
            b.reset();
            EXPECT_TRUE(co_await cancelled.join());  // "c" was free
            // "a" was released when the waiter ended, "b" by the reset and "c" with its task, so
            // each entry must have gone with its last holder.
            EXPECT_EQ(locks.size(), 0u);

            // A waiter cancelled by a time limit leaves no entry behind.
            auto held = co_await locks.lock("d");
            // The time-out must drop the waiter's share of the entry without removing it from
            // under held, which still owns the key.
            EXPECT_FALSE(co_await timeout(1ms, locks.lock("d")));
            held.unlock();
            EXPECT_EQ(locks.size(), 0u);

            // Many tasks on a few keys from several threads.
            std::vector<Task<void>> ts;
            int counters[3] = {0, 0, 0};
            for (int i = 0; i < 12; ++i)
                ts.push_back(
                    spawn(ex, [](KeyedLocks<std::string>& l, int* c, int key) -> awaitable<void> {
                        for (int k = 0; k < 100; ++k) {
                            auto g = co_await l.lock(std::to_string(key));
                            // Plain ints, guarded by the key's lock alone. Four tasks share each
                            // key, so 4 * 100 gives the 400 expected below.
                            int v = c[key];
                            co_await yield();
                            c[key] = v + 1;
                        }
                    }(locks, counters, i % 3)));
            for (auto& t : ts)
                EXPECT_TRUE(co_await t.join());
            for (int c : counters)
                EXPECT_EQ(c, 400);
            EXPECT_EQ(locks.size(), 0u);
            co_return 0;
        },
        4);
}

TEST(RtOnceCell, ConcurrentCallersShareOneBuild) {
    run<int>(
        [&]() -> awaitable<int> {
            auto ex = co_await boost::asio::this_coro::executor;
            OnceCell<std::string> cell;
            std::atomic<int> builds = 0;
            std::vector<Task<std::string*>> ts;
            for (int i = 0; i < 8; ++i)
                ts.push_back(spawn(
                    ex,
                    [](OnceCell<std::string>& c, std::atomic<int>& b) -> awaitable<std::string*> {
                        co_return co_await c.get_or_init([&]() -> awaitable<std::string> {
                            ++b;
                            // Keeps the build unfinished across a suspension, so other callers can
                            // arrive while it is running.
                            co_await yield();
                            co_return "built";
                        });
                    }(cell, builds)));
            std::string* first = nullptr;
            for (auto& t : ts) {
                auto p = co_await t.join();
                EXPECT_TRUE(p);
                if (!(p))
                    co_return 0;
                if (!first)
                    first = *p;
                // Compares addresses, not text: every caller must get the same object inside the
                // cell.
                EXPECT_EQ(*p, first);
            }
            EXPECT_EQ(*first, "built");
            EXPECT_EQ(builds.load(), 1);
            EXPECT_EQ(cell.get(), first);
            co_return 0;
        },
        4);
}

TEST(RtOnceCell, AFailedOrCancelledBuildLetsTheNextCallerBuild) {
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        OnceCell<int> cell;
        // The error goes to this caller and is not stored, so the cell stays empty and can be
        // built again.
        auto failed = co_await cell.get_or_try_init(
            []() -> awaitable<pt_base::Result<int>> { co_return pt_base::fail("no network"); });
        EXPECT_EQ(failed.error().message(), "no network");
        EXPECT_EQ(cell.get(), nullptr);

        std::atomic<bool> building = false;
        // This build waits on a notification that never comes, so it occupies the cell until the
        // abort.
        auto stuck = spawn(ex, [](OnceCell<int>& c, std::atomic<bool>& b) -> awaitable<int> {
            co_return *co_await c.get_or_init([&]() -> awaitable<int> {
                b = true;
                Notify never;
                co_await never.notified();
                co_return 1;
            });
        }(cell, building));
        // Makes sure the stuck task owns the build before the second caller starts; otherwise that
        // caller could build at once and wait for nobody.
        EXPECT_TRUE(co_await settle([&] { return building.load(); }));
        auto waiting = spawn(ex, [](OnceCell<int>& c) -> awaitable<int> {
            co_return *co_await c.get_or_init([]() -> awaitable<int> { co_return 2; });
        }(cell));
        co_await yield();
        EXPECT_FALSE(waiting.is_finished());  // waits for the running build
        stuck.abort();
        EXPECT_FALSE(co_await stuck.join());
        // The 2 comes from the second caller's own initialiser, which shows that the aborted build
        // passed the turn on.
        EXPECT_EQ(co_await waiting.join(), pt_base::Result<int>(2));
        co_return 0;
    });
}

}  // namespace

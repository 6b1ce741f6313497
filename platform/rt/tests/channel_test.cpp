/*
 * Drives channels, select, one-shots and watches through their public ends, checking values, order
 * and how each side learns that the other has gone. Tests that wait run a coroutine under run(),
 * whose result feeds the assertions outside it. Inside, a test spawns tasks or polls a branch by
 * hand with try_take(), which shows readiness without suspending. Two rules recur: a wait that
 * loses a race leaves the item in its source, and letting go of an end, by destruction or by
 * moving another over it, is seen by its peer.
 */
#include "channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "oneshot.hpp"
#include "task.hpp"
#include "test_util.hpp"
#include "time.hpp"
#include "watch.hpp"

namespace {

using namespace pt_rt;
using namespace pt_rt_test;
using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(RtChannel, ManySendersAcrossThreadsKeepPerSenderOrderAndEndWhenAllAreGone) {
    constexpr int senders = 6, per_sender = 5000;
    auto got = run<std::map<int, std::vector<int>>>(
        [&]() -> awaitable<std::map<int, std::vector<int>>> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto [tx, rx] = channel<std::pair<int, int>>();
            for (int s = 0; s < senders; ++s) {
                // The lambda captures nothing, because the closure dies at the end of this
                // statement while the coroutine lives on. Its parameters are kept in the coroutine
                // frame, including this task's own copy of the sender.
                spawn_detached(ex, [](Sender<std::pair<int, int>> tx, int s) -> awaitable<void> {
                    for (int i = 0; i < per_sender; ++i) {
                        // EXPECT rather than ASSERT: the fatal macros use a plain return, which a
                        // coroutine may not contain.
                        EXPECT_TRUE(tx.send({s, i}));
                        // Suspends at i = 0, 512, up to 4608, ten times per task, so the senders
                        // interleave instead of each running straight through.
                        if (i % 512 == 0)
                            co_await yield();
                    }
                }(tx, s));
            }
            // The loop below ends when no sender is left, so keeping this handle open would make
            // it wait forever.
            tx.close();  // only the tasks' copies remain
            std::map<int, std::vector<int>> out;
            while (auto v = co_await rx.recv())
                out[v->first].push_back(v->second);
            co_return out;
        },
        4);
    ASSERT_EQ(got.size(), std::size_t(senders));
    for (auto& [s, seq] : got) {
        ASSERT_EQ(seq.size(), std::size_t(per_sender)) << "sender " << s;
        // Each sequence must be exactly 0 to 4999, so a lost, repeated or reordered value fails
        // here. Order between different senders is left unchecked.
        for (int i = 0; i < per_sender; ++i)
            ASSERT_EQ(seq[i], i) << "sender " << s;
    }
}

TEST(RtChannel, SendFailsAndGivesTheValueBackOnceTheReceiverIsGone) {
    auto [tx, rx] = channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // The receiver was moved into a local that has already been destroyed, so nobody can take this
    // value and send() has to hand it back.
    auto r = tx.send("kept");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "kept");
    EXPECT_TRUE(tx.is_closed());
}

TEST(RtChannel, ClosingLetsTheReceiverDrainWhatIsQueued) {
    struct Case {
        const char* name;
        bool receiver_closes;  // else the last sender goes away
    };
    for (Case c : {Case{"receiver closes", true}, Case{"last sender dropped", false}}) {
        auto got = run<std::vector<int>>([&]() -> awaitable<std::vector<int>> {
            auto [tx, rx] = channel<int>();
            // With two senders, the second case ends the channel only after both handles have let
            // go.
            auto tx2 = tx;
            EXPECT_TRUE(tx.send(1));
            EXPECT_TRUE(tx2.send(2));
            if (c.receiver_closes) {
                // Closing refuses new values but keeps the queue, so 3 is rejected while 1 and 2
                // can still be received.
                rx.close();
                EXPECT_FALSE(tx.send(3)) << c.name;
            } else {
                // The two handles let go in different ways, one by close() and one by having an
                // empty sender assigned over it; both must count.
                tx.close();
                tx2 = Sender<int>();
            }
            std::vector<int> out;
            while (auto v = co_await rx.recv())
                out.push_back(*v);
            auto again = co_await rx.recv();  // the end is sticky
            EXPECT_FALSE(again) << c.name;
            co_return out;
        });
        EXPECT_EQ(got, (std::vector<int>{1, 2})) << c.name;
    }
}

TEST(RtChannel, RecvWithATimeLimitTimesOutWithoutTakingAnything) {
    ManualClock clock;
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = channel<int>();
        auto waiter = spawn(ex, [](Receiver<int>& rx, ManualClock& clock) -> awaitable<bool> {
            auto r = co_await rx.recv_for(5s, clock);
            co_return !r.has_value();
        }(rx, clock));
        // The clock may move only once the waiter's timer is pending. Advanced earlier, the limit
        // could be counted from a later start and the join below would hang.
        EXPECT_TRUE(co_await settle([&] { return clock.pending() == 1; }));
        clock.advance(4s);
        co_await yield();
        EXPECT_FALSE(waiter.is_finished());
        // 4s + 1s lands exactly on the 5s limit, which must already count as expired.
        clock.advance(1s);
        auto timed_out = co_await waiter.join();
        EXPECT_TRUE(timed_out.value());
        EXPECT_TRUE(tx.send(7));
        auto r = co_await rx.recv_for(5s, clock);
        // Two layers: the outer one says whether the receive beat the limit, the inner optional
        // holds the value or is empty at the end of the channel.
        EXPECT_EQ(r, Timed<std::optional<int>>(7));
        co_return 0;
    });
}

// The rule that matters most: a receive that loses a race against a time
// limit takes nothing. Values sent at the instant the limit expires must all
// arrive, either through the timed receive or through the next one.
TEST(RtChannel, TimedReceivesRacingSendsAcrossThreadsLoseNothing) {
    constexpr int rounds = 3000;
    auto received = run<int>(
        [&]() -> awaitable<int> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto [tx, rx] = channel<int>();
            // The task owns the sole sender, so the channel ends when it returns, and that is what
            // breaks the receive loop.
            spawn_detached(ex, [](Sender<int> tx) -> awaitable<void> {
                for (int i = 0; i < rounds; ++i) {
                    (void)tx.send(i);
                    if (i % 3 == 0)
                        co_await yield();
                }
            }(std::move(tx)));
            int next = 0;
            for (;;) {
                // Limits cycle from 0 to 6 microseconds, so expiry falls before, during and after
                // a send. A time-out leaves next unchanged and the same value is awaited again.
                auto r = co_await rx.recv_for(std::chrono::microseconds(next % 7));
                if (!r)
                    continue;
                if (!*r)
                    break;
                // One sender sends in order, so a value swallowed by an expired receive shows up
                // here as a jump. The final count catches a loss at the tail.
                EXPECT_EQ(**r, next);
                ++next;
            }
            co_return next;
        },
        4);
    EXPECT_EQ(received, rounds);
}

TEST(RtSelect, LosingBranchesTakeNothingAndReadyBranchesRotate) {
    run<int>([&]() -> awaitable<int> {
        auto [tx1, rx1] = channel<int>();
        auto [tx2, rx2] = channel<int>();
        int picks[2] = {0, 0};
        for (int i = 0; i < 400; ++i) {
            (void)tx1.send(i);
            (void)tx2.send(i);
            // Both channels hold exactly one value here, so both branches are ready and the choice
            // is select's own.
            auto r = co_await select(rx1.on_recv(), rx2.on_recv());
            ++picks[r.index()];
            // The loser's value is still queued; take it so both stay level.
            auto& other = r.index() == 0 ? rx2 : rx1;
            auto v = other.try_recv();
            EXPECT_EQ(v, std::optional<int>(i));
        }
        // An even rotation gives about 200 of the 400 rounds to each branch; 100 leaves slack but
        // fails a select that favours one side.
        EXPECT_GT(picks[0], 100);
        EXPECT_GT(picks[1], 100);
        co_return 0;
    });
}

TEST(RtSelect, OrderedSelectServesTheFirstReadyBranch) {
    run<int>([&]() -> awaitable<int> {
        auto [tx1, rx1] = channel<int>();
        auto [tx2, rx2] = channel<int>();
        for (int i = 0; i < 100; ++i) {
            (void)tx2.send(i);
            (void)tx1.send(i);
            // The second channel was filled first, so the result shows that argument order
            // decides, not order of arrival.
            auto r = co_await select_ordered(rx1.on_recv(), rx2.on_recv());
            EXPECT_EQ(r.index(), 0u);
            // The later branch lost and took nothing.
            EXPECT_EQ(rx2.try_recv(), std::optional<int>(i));
        }
        // With only the later branch ready, it is served.
        (void)tx2.send(7);
        auto r = co_await select_ordered(rx1.on_recv(), rx2.on_recv());
        EXPECT_EQ(r.index(), 1u);
        co_return 0;
    });
}

TEST(RtOneshot, DeliversAValueOrReportsTheDroppedSender) {
    run<int>([&]() -> awaitable<int> {
        {
            auto [tx, rx] = oneshot<std::string>();
            EXPECT_TRUE(tx.send("hi"));
            EXPECT_EQ((co_await rx.recv()).value(), "hi");
        }
        {
            auto [tx, rx] = oneshot<int>();
            { auto gone = std::move(tx); }
            EXPECT_FALSE(co_await rx.recv());
        }
        {
            auto [tx, rx] = oneshot<int>();
            EXPECT_FALSE(tx.is_closed());
            { auto gone = std::move(rx); }
            EXPECT_TRUE(tx.is_closed());
            EXPECT_EQ(tx.send(3).error(), 3);
        }
        {
            // A receive cut short by a time limit leaves the value for later.
            ManualClock clock;
            auto [tx, rx] = oneshot<int>();
            auto pending = rx.on_recv();
            EXPECT_FALSE(pending.try_take());
            clock.advance(1s);
            // Nothing has been sent, so the zero limit expires at once. The value sent afterwards
            // must still reach a later receive.
            auto r = co_await timeout(0s, rx.on_recv(), clock);
            EXPECT_FALSE(r);
            EXPECT_TRUE(tx.send(9));
            EXPECT_EQ((co_await rx.recv()).value(), 9);
        }
        co_return 0;
    });
}

TEST(RtOneshot, AnEndMovedOverIsGone) {
    // Moving another end over a live one lets the live one go, as destroying
    // it would; the end moved from is empty and lets nothing go.
    auto [tx1, rx1] = oneshot<int>();
    auto [tx2, rx2] = oneshot<int>();
    // The first channel loses its receiver here, while the second one's receiver lives on in rx1,
    // so tx2 stays open.
    rx1 = std::move(rx2);
    EXPECT_TRUE(tx1.is_closed());
    EXPECT_FALSE(tx2.is_closed());
    tx1 = std::move(tx2);
    EXPECT_TRUE(tx1.send(4));
    EXPECT_EQ(rx1.on_recv().try_take(), std::optional(std::expected<int, Closed>(4)));

    auto [tx3, rx3] = oneshot<int>();
    auto [tx4, rx4] = oneshot<int>();
    tx3 = std::move(tx4);
    // The outer optional says the branch is ready and the inner Closed says why; an empty outer
    // one, as for rx4 below, means still waiting on a live sender.
    EXPECT_EQ(rx3.on_recv().try_take(), std::optional(std::expected<int, Closed>(std::unexpect)));
    EXPECT_FALSE(rx4.on_recv().try_take());
}

TEST(RtChannel, AReceiverMovedOverIsGone) {
    auto [tx1, rx1] = channel<int>();
    auto [tx2, rx2] = channel<int>();
    EXPECT_TRUE(tx1.send(1));
    rx1 = std::move(rx2);
    EXPECT_TRUE(tx1.is_closed());
    EXPECT_EQ(tx1.send(2).error(), 2);
    EXPECT_TRUE(tx2.send(3));
    // The 1 queued in the first channel does not carry over: rx1 now reads the second channel,
    // whose first value is 3.
    EXPECT_EQ(rx1.try_recv(), std::optional(3));
}

TEST(RtWatch, ASenderMovedOverIsGone) {
    auto [tx1, rx1] = watch<int>(1);
    auto [tx2, rx2] = watch<int>(2);
    // The move assignment releases the old state first, which clears its sender flag. rx1 has no
    // unseen version, so it reports Closed rather than a change.
    tx1 = std::move(tx2);
    EXPECT_EQ(rx1.on_changed().try_take(),
              std::optional(std::expected<void, Closed>(std::unexpect)));
    EXPECT_TRUE(tx1.send(5));
    EXPECT_EQ(rx2.borrow(), 5);
}

TEST(RtWatch, SetWithoutSubscribersDoesNothing) {
    auto [tx, rx] = watch<int>(1);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    // With a receiver count of zero, send() returns before it touches the value or the version, so
    // the 1 stays.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(tx.borrow(), 1);
    auto sub = tx.subscribe();
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(sub.borrow(), 3);
}

TEST(RtWatch, EachSubscriberSeesTheNextChangeAndTheSenderGoing) {
    run<int>([&]() -> awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx0] = watch<bool>(false);
        std::vector<Task<int>> tasks;
        for (int i = 0; i < 3; ++i) {
            // Each subscription is made before the sends and starts with version 0 as seen, so a
            // task that starts late still finds the change.
            tasks.push_back(spawn(ex, [](WatchReceiver<bool> rx) -> awaitable<int> {
                int changes = 0;
                while (co_await rx.changed()) {
                    ++changes;
                    EXPECT_TRUE(rx.borrow());
                }
                co_return changes;
            }(tx.subscribe())));
        }
        co_await yield();
        EXPECT_TRUE(tx.send(true));
        EXPECT_TRUE(tx.send(true));  // coalesced into the one change if unseen
        EXPECT_TRUE(rx0.has_changed());
        { auto gone = std::move(tx); }
        for (auto& t : tasks) {
            auto n = co_await t.join();
            EXPECT_TRUE(n);
            if (!(n))
                co_return 0;
            // The version goes from 0 to 2. A task that runs after both sends sees one change; one
            // that runs between them sees two.
            EXPECT_GE(*n, 1);
            EXPECT_LE(*n, 2);
        }
        // A change left unseen is still reported before the end.
        EXPECT_TRUE(co_await rx0.changed());
        // The call above moved the seen version from 0 straight to 2, so nothing new is left and
        // the missing sender is reported.
        EXPECT_FALSE(co_await rx0.changed());
        co_return 0;
    });
}

TEST(RtWatch, AChangedWaitThatTimesOutLeavesTheChangeUnseen) {
    ManualClock clock;
    run<int>([&]() -> awaitable<int> {
        auto [tx, rx] = watch<int>(0);
        EXPECT_FALSE(co_await timeout(0s, rx.on_changed(), clock));
        EXPECT_TRUE(tx.send(5));
        // Version 1 differs from the seen 0, so this is ready at once; it also records 1 as seen,
        // which has_changed() confirms below.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.borrow(), 5);
        EXPECT_FALSE(rx.has_changed());
        co_return 0;
    });
}

}  // namespace

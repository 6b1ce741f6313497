// The queue engine's choices and commands, on a node without network: the
// pump's pick over tables of queues, and the commands' effects on items,
// part files and events. The node is marked as stopping where a command
// pumps, so nothing starts downloading behind the test's back.
#include "transfer/queue/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "core_fixture.hpp"
#include "node_testing.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/saver.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::transfer::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sharer's byte fills both `from` and `share`, so items with the same number count against one
// sharer's limit and belong to one share. An index of 0 means "use the id", which gives each item
// its own file; a test that needs two items for one file passes the same nonzero index to both.
// The size of 1000 is what the progress test is measured against.
QItem item(std::uint64_t id, std::uint8_t sharer, QS state, std::uint32_t index = 0) {
    QItem i;
    i.id = id;
    i.from.fill(sharer);
    i.share.fill(sharer);
    i.index = index ? index : static_cast<std::uint32_t>(id);
    i.size = 1000;
    i.state = std::move(state);
    return i;
}

// Gives one letter per item in queue order, so a single string comparison checks both the states
// and their places: "ZPA" is a paused, a parked and an active item.
std::string states(const Queue& q) {
    std::string out;
    for (const auto& i : q.items) {
        // The letters are looked up by the variant's index, so they must stand in the order of the
        // alternatives in QS. A state added or moved there needs the same change here.
        static const char* names[] = {"W", "A", "P", "Z", "D", "F", "C"};
        out += names[i.state.value.index()];
    }
    return out;
}

// W waiting, A active, P waiting for its peer (WaitingPeer), Z paused.
TEST(Pump, PickTable) {
    const pt_rt::Instant now{std::chrono::hours(10)};
    struct Case {
        const char* name;
        std::vector<QItem> items;
        std::string want_states;
        std::vector<std::uint64_t> want_started;
    };
    // Sits exactly on the boundary: a retry time equal to now already counts as due, while the one
    // a second later below does not.
    QItem due = item(6, 3, QS::WaitingPeer{});
    due.retry_at = now;
    QItem later = item(6, 3, QS::WaitingPeer{});
    later.retry_at = now + 1s;
    // Active, but busy placing its finished file, so it must not count towards the running limits.
    QItem placing = item(1, 1, QS::Active{});
    placing.placing = true;
    // In the first case items 1 and 2 use up sharer 1's two places, 3 and 4 are passed over, and 5
    // takes the third place. In the second the walk ends at waiting item 4, so the due item behind
    // it is never reached and stays P. In the third, item 7 has no retry time and is due at once.
    // In the last, item 1 is not counted, so item 3 starts as sharer 1's second and item 4 has to
    // wait.
    const std::vector<Case> cases = {
        {"three at once, two per sharer",
         {item(1, 1, QS::Waiting{}), item(2, 1, QS::Waiting{}), item(3, 1, QS::Waiting{}),
          item(4, 1, QS::Waiting{}), item(5, 2, QS::Waiting{})},
         "AAWWA",
         {1, 2, 5}},
        {"nothing while three run; a due parked item behind a waiting one stays",
         {item(1, 1, QS::Active{}), item(2, 2, QS::Active{}), item(3, 3, QS::Active{}),
          item(4, 4, QS::Waiting{}), due},
         "AAAWP",
         {}},
        {"a parked item becomes waiting only when due",
         {item(1, 1, QS::Paused{}), later, item(7, 4, QS::WaitingPeer{})},
         "ZPA",
         {7}},
        {"a due parked item starts", {item(1, 1, QS::Done{"x"}), due}, "DA", {6}},
        {"an item placing its file leaves its place to the next",
         {placing, item(2, 1, QS::Active{}), item(3, 1, QS::Waiting{}), item(4, 1, QS::Waiting{})},
         "AAAW",
         {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        q.items = c.items;
        // The pick changes the states inside the queue as well as returning the started ids, so
        // both results are checked.
        const auto pick = pick_to_start(q, now);
        EXPECT_EQ(states(q), c.want_states);
        EXPECT_EQ(pick.started, c.want_started);
    }
}

// Holds a node core over a temporary download folder. Tests fill the queue with set_queue, run
// commands through act and look at the result through queue, a copy.
class EngineTest : public ::testing::Test {
  protected:
    // The stopping mark is set before any test body runs, so a command that pumps finds it already
    // there and an item made Waiting stays Waiting.
    EngineTest() : f(options()) { f.core->stopping.store(true); }

    testing::CoreFixture::Options options() {
        testing::CoreFixture::Options o;
        o.no_endpoint = true;
        o.download_override = downloads.path();
        return o;
    }

    // Replaces the items behind the engine's back, so the index built over the old ones is dropped
    // under the same lock. The next id of 100 lies above each id the tests use, the highest being
    // 80.
    void set_queue(std::vector<QItem> items) {
        auto q = f.core->transfer.queue.lock();
        q->items = std::move(items);
        q->index.drop();
        q->next_id = 100;
    }
    // Returns a copy made under the lock, which is released on return. Changing the copy does not
    // reach the engine, and each call takes a fresh snapshot.
    Queue queue() { return *f.core->transfer.queue.lock(); }

    // Runs an engine operation with an executor at hand.
    template <typename Op>
    void act(Op op) {
        testing::run_co([&]() -> boost::asio::awaitable<void> {
            op(co_await boost::asio::this_coro::executor);
        });
    }

    // A part file for the item's key, as a download would leave it.
    fs::path part_of(const QItem& i) {
        // The path depends on the share and the index alone, so two items with both in common get
        // the same part file.
        const auto dir = transfer::partial_folder(downloads.path());
        fs::create_directories(dir);
        const auto p = dir / (transfer::long_key(partial_key(i.share, i.index)) + ".part");
        std::ofstream(p) << "x";
        return p;
    }

    // Must stay declared before `f`: members are built in declaration order and options() reads
    // this folder's path while `f` is being built. Destruction runs in reverse, so the folder
    // outlives the core.
    pt_test::TempDir downloads;
    testing::CoreFixture f;
};

TEST_F(EngineTest, MoveToFrontStaysBehindRunningItems) {
    set_queue({item(1, 1, QS::Active{}), item(2, 1, QS::Done{"d"}), item(3, 1, QS::Paused{}),
               item(4, 1, QS::Waiting{}), item(5, 1, QS::Waiting{})});
    // Item 5 goes ahead of the paused and waiting items, but not ahead of active item 1 or of
    // finished item 2, which stands before the first movable one.
    act([&](const Ex& ex) { queue_move(f.core, ex, 5, true); });
    std::vector<std::uint64_t> ids;
    for (const auto& i : queue().items)
        ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 5, 3, 4}));
    act([&](const Ex& ex) { queue_move(f.core, ex, 2, false); });  // finished: not moved
    EXPECT_EQ(queue().items[1].id, 2u);
}

// Cancelling discards the part file unless another unfinished item wants
// the same file; retrying is refused while the file is queued again.
TEST_F(EngineTest, CancelDiscardsUnneededPartsAndRetryChecksTwins) {
    // The twins share index 8 and share 1, hence one part file; index 7 belongs to this item
    // alone.
    auto paused = item(1, 1, QS::Paused{}, 7);
    auto twin_paused = item(2, 1, QS::Paused{}, 8);
    auto twin_waiting = item(3, 1, QS::Waiting{}, 8);
    set_queue({paused, twin_paused, twin_waiting});
    const auto lone = part_of(paused);
    const auto shared = part_of(twin_paused);
    act([&](const Ex& ex) {
        queue_cancel(f.core, ex, 1);
        queue_cancel(f.core, ex, 2);
    });
    EXPECT_TRUE(queue().items[0].state.is<QS::Cancelled>());
    EXPECT_TRUE(queue().items[1].state.is<QS::Cancelled>());
    // The part file may still be there when queue_cancel returns, so this polls for up to 500
    // rounds of 2 ms, about a second, and leaves early once it is gone. The shared file is checked
    // after the wait, when a wrong removal has had time to show.
    testing::run_co([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 500 && fs::exists(lone); ++i)
            co_await pt_rt::sleep(2ms);
    });
    EXPECT_FALSE(fs::exists(lone));
    EXPECT_TRUE(fs::exists(shared));

    act([&](const Ex& ex) {
        queue_retry(f.core, ex, 2);  // item 3 still wants that file
        queue_retry(f.core, ex, 1);
    });
    EXPECT_TRUE(queue().items[1].state.is<QS::Cancelled>());
    EXPECT_TRUE(queue().items[0].state.is<QS::Waiting>());
}

TEST_F(EngineTest, PauseResumeAndClear) {
    set_queue({item(1, 1, QS::Waiting{}), item(2, 1, QS::WaitingPeer{}),
               item(3, 1, QS::Failed{"no"}), item(4, 1, QS::Done{"d"}),
               item(5, 1, QS::Cancelled{})});
    // No id means the whole queue. Waiting and parked items become paused; failed, done and
    // cancelled ones keep their state.
    act([&](const Ex& ex) { queue_pause(f.core, ex, std::nullopt); });
    EXPECT_EQ(states(queue()), "ZZFDC");
    set_queue({item(1, 1, QS::Paused{}), item(2, 1, QS::WaitingPeer{}),
               item(3, 1, QS::Failed{"no"}), item(4, 1, QS::Done{"d"})});
    // Resuming turns only the paused item to waiting; the parked one goes on waiting for its peer.
    act([&](const Ex& ex) { queue_resume(f.core, ex, std::nullopt); });
    EXPECT_EQ(states(queue()), "WPFD");
    act([&](const Ex& ex) { queue_clear_finished(f.core, ex); });
    EXPECT_EQ(states(queue()), "WP");
}

TEST_F(EngineTest, DropForShareKeepsDoneAndCancelsRunning) {
    auto running = item(1, 1, QS::Active{});
    running.xfer = 42;
    auto ctl = transfer::Ctl::make();
    // Registered under the number in the item's `xfer`, which ties the queue item to its running
    // transfer; the drop has to reach this control to cancel it.
    f.core->transfer.xfer.ctls.lock()->insert_or_assign(42, ctl);
    set_queue(
        {running, item(2, 1, QS::Done{"d"}), item(3, 1, QS::Waiting{}), item(4, 2, QS::Waiting{})});
    ShareId share;
    share.fill(1);
    act([&](const Ex& ex) { drop_queue_for_share(f.core, ex, share); });
    std::vector<std::uint64_t> ids;
    for (const auto& i : queue().items)
        ids.push_back(i.id);
    // Items 1 and 3 go with their share. Item 2 stays because it is done, item 4 because it
    // belongs to share 2.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(ctl->mode(), transfer::kModeCancel);
    // The done item still counts as queued for its share; its index equals its id, 2.
    EXPECT_EQ(queued_indices(*f.core, share), (std::set<std::uint32_t>{2}));
}

// The place in line is announced once per change; progress never shows
// more than the size.
TEST_F(EngineTest, RankAndProgressEvents) {
    auto running = item(1, 1, QS::Active{});
    running.xfer = 9;
    set_queue({running});
    (void)f.drain();
    // Transfer 9 is the item's `xfer`, not its id. Of the three rank calls the second repeats the
    // first and announces nothing, so with the progress call three events are expected.
    note_rank(*f.core, 9, 3);
    note_rank(*f.core, 9, 3);
    note_rank(*f.core, 9, std::nullopt);
    queue_progress(*f.core, 9, 5000, 77);
    std::vector<api::QueueEntry> seen;
    // Events of other kinds are passed over, so the count below covers queue entries alone.
    for (const auto& e : f.drain())
        if (const auto* qi = e.as<api::Event::QueueItem>())
            seen.push_back(qi->entry);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].line_place, 3u);
    EXPECT_EQ(seen[1].line_place, std::nullopt);
    // The reported 5000 bytes are cut to the item's size of 1000, while the rate passes unchanged.
    EXPECT_EQ(seen[2].done, 1000u);
    EXPECT_EQ(seen[2].rate, 77u);
}

// The pump's walk as the queue's rules state it, straight over the items:
// the model the engine's indexed walk must agree with.
PumpPick walk_every_item(Queue& q, pt_rt::Instant now) {
    PumpPick pick;
    std::size_t active = 0;
    std::map<KeyBytes, std::size_t> per_sharer;
    // Running items are counted in a pass of their own first, since one standing late in the queue
    // takes a place just as well. Items placing their file are left out.
    for (const auto& i : q.items)
        if (i.state.is<QS::Active>() && !i.placing) {
            ++active;
            ++per_sharer[i.from];
        }
    for (auto& i : q.items) {
        // Waking comes before the limit checks, so a due item whose sharer is full still turns
        // Waiting and is listed as woken, though it is not started.
        if (i.state.is<QS::WaitingPeer>() && (!i.retry_at || *i.retry_at <= now)) {
            i.state = QS::Waiting{};
            pick.woken.push_back(i.id);
        }
        if (!i.state.is<QS::Waiting>())
            continue;
        // The total limit ends the walk, leaving later parked items unwoken; the sharer's limit
        // below only skips this item, as another sharer's may still fit.
        if (active >= kMaxRunning)
            break;
        auto& n = per_sharer[i.from];
        if (n >= kMaxPerSharer)
            continue;
        ++n;
        ++active;
        i.state = QS::Active{};
        pick.started.push_back(i.id);
    }
    return pick;
}

// Over a long run of the engine's own changes (items finishing, parked,
// paused, resumed, moved, retried, cancelled) the pump starts exactly what a
// walk over every item in order starts, and its index keeps up.
TEST_F(EngineTest, StartOrderFollowsTheQueueThroughChanges) {
    // The trace prints the seed with a failure, so the same run can be repeated.
    const std::uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Read once and used for each pick, so a retry time one second ahead does not come due merely
    // because the run takes a while.
    const pt_rt::Instant now = f.clock.now();
    std::vector<QItem> items;
    for (std::uint64_t id = 1; id <= 80; ++id) {
        QItem i = item(id, static_cast<std::uint8_t>(1 + rng() % 4), QS::Waiting{});
        if (rng() % 6 == 0) {
            i.state = QS::WaitingPeer{};
            if (rng() % 2)
                i.retry_at = now + 1s;
        } else if (rng() % 8 == 0) {
            i.state = QS::Paused{};
        }
        items.push_back(std::move(i));
    }
    set_queue(std::move(items));
    const auto pick = [&] {
        auto q = f.core->transfer.queue.lock();
        Queue model;
        // The model copies the items before the engine's pick changes them, under the same lock,
        // so both walks start from one state.
        model.items = q->items;
        const PumpPick want = walk_every_item(model, now);
        const PumpPick got = pick_to_start(*q, now);
        EXPECT_EQ(got.started, want.started);
        EXPECT_EQ(got.woken, want.woken);
        EXPECT_EQ(states(*q), states(model));
        for (auto id : got.started)
            for (auto& i : q->items)
                if (i.id == id)
                    i.xfer = id + 1000;  // as the pump does, without the index
        // The transfer ids were written straight into the items, so the index is dropped rather
        // than left describing the old values.
        q->index.drop();
    };
    pick();
    // Stops at the first failure, because once the two walks differ the later steps say nothing
    // new.
    for (int step = 0; step < 300 && !::testing::Test::HasFailure(); ++step) {
        std::vector<std::uint64_t> active, other;
        for (const auto& i : queue().items)
            (i.state.is<QS::Active>() ? active : other).push_back(i.id);
        const std::uint32_t op = rng() % 8;
        const auto any = [&](const std::vector<std::uint64_t>& ids) {
            // Ids start at 1, so 0 stands for "none" and the guarded branches below skip it.
            return ids.empty() ? std::uint64_t{0} : ids[rng() % ids.size()];
        };
        act([&](const Ex& ex) {
            switch (op) {
                case 0:
                case 1:
                    if (auto id = any(active))
                        finish_item(f.core, ex, id, QS::Done{"d"});
                    break;
                case 2:
                    if (auto id = any(active))
                        set_waiting_peer(f.core, ex, id);
                    break;
                case 7:
                    if (auto id = any(active))
                        (void)start_placing(*f.core, id);
                    break;
                case 3:
                    if (auto id = any(other))
                        queue_pause(f.core, ex, id);
                    break;
                case 4:
                    // With no candidate this passes 0, an id no item has, and not the empty
                    // optional that would resume the whole queue.
                    queue_resume(f.core, ex, any(other));
                    break;
                case 5:
                    queue_move(f.core, ex, any(other), rng() % 2 == 0);
                    break;
                default:
                    // Retrying straight after cancelling brings the item back. Each item has a
                    // file of its own here, so no twin stands in the way of the retry.
                    if (auto id = any(other)) {
                        queue_cancel(f.core, ex, id);
                        queue_retry(f.core, ex, id);
                    }
                    break;
            }
        });
        pick();
    }
}

}  // namespace
}  // namespace pt_node::transfer::queue

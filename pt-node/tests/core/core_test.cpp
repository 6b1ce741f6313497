/*
 * Exercises a node's core through fixtures that are built without a network endpoint. Tests change
 * the saved or live state directly, call the core, then judge it by the events drained from its
 * channel or by the state file on disk. The snapshot tests fix the order of events, and the save
 * tests cover merged requests, stopping, and failure followed by recovery. Others check nickname
 * and folder precedence, time conversion and the order in which locks may be taken. Threads are
 * joined before their results are counted.
 */
#include "core/core.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "conn/conn_state.hpp"
#include "core_fixture.hpp"
#include "ids.hpp"
#include "node_testing.hpp"
#include "test_env.hpp"
#include "rooms/rooms_state.hpp"
#include "shares/shares_state.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::core {
namespace {

using testing::CoreFixture;
namespace fs = std::filesystem;

// Fills the whole key with one byte, so different values of n give different keys. No secret key
// stands behind them; they serve as lookup keys only.
PeerKey key_of(std::uint8_t n) {
    PeerKey k;
    k.bytes.fill(n);
    return k;
}

TEST(Core, StartsWithItsCountersAndIdentity) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    // fetch_add returns the value before the addition, so 1 here means that the first id handed
    // out is 1. The check itself uses that id up.
    EXPECT_EQ(c.rooms.next_id.fetch_add(1), 1u);
    EXPECT_EQ(c.transfer.next_xfer.fetch_add(1), 1u);
    EXPECT_EQ(c.shares.alive_seq.load(), 0u);
    EXPECT_EQ(c.public_key, c.secret_key.public_key());
    EXPECT_EQ(c.conn.up_limit.rate(), 0u);
    EXPECT_EQ(c.conn.down_limit.rate(), 0u);
    EXPECT_EQ(c.conn.inbound_sem.available(), 512u);
    EXPECT_EQ(c.conn.dial_sem.available(), 24u);
    EXPECT_FALSE(c.shutdown.borrow());
}

// The snapshot of an empty node, while another thread emits notices: the
// snapshot's own events keep their order, and so do the other thread's.
TEST(CoreSnapshot, EmptyNodeInOrderWhileOthersEmit) {
    CoreFixture f({.no_endpoint = true});
    // The other thread spins on this flag, so its notices start close to the snapshot and not as
    // soon as the thread exists. How the two streams interleave is left open; the checks hold for
    // any mix.
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 200; ++i)
            f.core->sys(std::nullopt, api::kNoticeInfo, std::to_string(i));
    });
    go = true;
    f.core->snapshot();
    // Joined before draining, so all 200 notices have been emitted by the time the events are
    // read.
    other.join();
    auto events = f.drain();
    std::vector<std::string_view> mine;
    // Serves as both the count and the expected text: notices must read 0, 1, 2 and so on, and a
    // lost or swapped one breaks the comparison.
    int next_notice = 0;
    for (const auto& e : events) {
        if (auto* n = e.as<api::Event::Notice>()) {
            EXPECT_EQ(n->text, std::to_string(next_notice++));
            continue;
        }
        mine.push_back(api::name_of(e));
    }
    EXPECT_EQ(next_notice, 200);
    EXPECT_EQ(mine, (std::vector<std::string_view>{"Identity", "Queue", "Limits", "DirStatus",
                                                   "Blocklist", "Relays", "RelayOnly"}))
        << CoreFixture::show(events);
    // A payload check is skipped when its event is absent; the list of names above is what proves
    // that each one came.
    for (const auto& e : events) {
        if (auto* i = e.as<api::Event::Identity>()) {
            EXPECT_EQ(i->id, f.core->public_key);
            EXPECT_EQ(i->nick, "ann");
            EXPECT_EQ(i->fingerprint, pt_proto::ids::fingerprint_string(f.core->public_key));
            EXPECT_EQ(i->download_dir, f.root.path() / "incoming");
        }
        if (auto* r = e.as<api::Event::Relays>()) {
            EXPECT_EQ(*r, (api::Event::Relays{{}, true}));
        }
        if (auto* r = e.as<api::Event::RelayOnly>()) {
            EXPECT_EQ(*r, (api::Event::RelayOnly{false, false}));
        }
        if (auto* l = e.as<api::Event::Limits>()) {
            EXPECT_EQ(*l, (api::Event::Limits{0, 0}));
        }
        if (auto* q = e.as<api::Event::Queue>()) {
            EXPECT_TRUE(q->entries.empty());
        }
        if (auto* d = e.as<api::Event::DirStatus>()) {
            EXPECT_EQ(*d, (api::Event::DirStatus{std::nullopt, {}}));
        }
        if (auto* b = e.as<api::Event::Blocklist>()) {
            EXPECT_TRUE(b->blocked.empty());
        }
    }

    // With logging active, LogInfo closes the snapshot.
    CoreFixture g({.no_endpoint = true,
                   .log = std::make_shared<obs::logging::LogHandle>(
                       f.root.path(), nullptr, "debug",
                       std::vector<std::shared_ptr<pt_log::BackgroundWriter>>{})});
    // A saved offer and a queued file come in their own steps.
    store::OfferRec offer;
    offer.id.fill(3);
    offer.from = g.core->public_key.bytes;
    offer.name = "a.txt";
    offer.mine = true;
    // Written straight into the saved state, which leaves the snapshot to find the offer there.
    g.core->state.with([&](core::State& s) { s.persist.offers.push_back(offer); });
    transfer::queue::QItem item;
    item.id = 1;
    item.from = g.core->public_key.bytes;
    item.size = 10;
    // The queue belongs to the transfer state, not the saved state. A Queue event comes for an
    // empty queue too, so the list of names gains only Offer and LogInfo over the first snapshot.
    g.core->transfer.queue.lock()->items.push_back(item);
    g.core->snapshot();
    events = g.drain();
    mine.clear();
    for (const auto& e : events)
        mine.push_back(api::name_of(e));
    EXPECT_EQ(mine,
              (std::vector<std::string_view>{"Identity", "Offer", "Queue", "Limits", "DirStatus",
                                             "Blocklist", "Relays", "RelayOnly", "LogInfo"}))
        << CoreFixture::show(events);
    EXPECT_EQ(events.back(), api::Event(api::Event::LogInfo{
                                 f.root.path(), f.root.path() / "plumtrove.log", "debug"}));
}

// The same with rooms: right after the identity, one RoomJoined per held
// room in the order of the saved records; a saved room that was not rebuilt
// has no summary and is left out.
TEST(CoreSnapshot, RoomsFollowTheIdentityInSavedOrder) {
    CoreFixture f({.no_endpoint = true});
    std::vector<RoomId> ids;
    f.core->state.with([&](State& s) {
        // The ids are deliberately out of numeric order. Rooms 3 and 1 are rebuilt, so the
        // snapshot must list 3 then 1, where an order sorted by id would give 1 then 3.
        for (std::uint8_t n : {3, 1, 2}) {
            RoomId id;
            id.bytes.fill(n);
            store::RoomRec rec;
            rec.id = id.bytes;
            rec.name = "room " + std::to_string(n);
            rec.owner = f.core->public_key.bytes;
            s.persist.rooms.push_back(rec);
            // Room 2 gets a saved record but no live state, the case that must be left out.
            if (n != 2) {
                s.rooms.insert_or_assign(id, pt_proto::room::RoomState(id, f.core->public_key));
                ids.push_back(id);
            }
        }
    });
    f.core->snapshot();
    const auto events = f.drain();
    std::vector<std::string_view> names;
    std::vector<RoomId> joined;
    for (const auto& e : events) {
        names.push_back(api::name_of(e));
        if (auto* j = e.as<api::Event::RoomJoined>())
            joined.push_back(j->info.id);
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"Identity", "RoomJoined", "RoomJoined", "Queue",
                                                    "Limits", "DirStatus", "Blocklist", "Relays",
                                                    "RelayOnly"}))
        << CoreFixture::show(events);
    EXPECT_EQ(joined, ids);
}

// Once the interface has gone, events are dropped: no exception, nothing
// logged about them, and the node goes on (its saves still work).
TEST(CoreEmit, ClosedChannelDropsSilently) {
    auto* log = testing::LogCapture::get();
    CoreFixture f({.no_endpoint = true});
    // Replacing the fixture's receiving end closes the channel that the core still sends to.
    f.events = {};  // the interface has gone
    EXPECT_NO_THROW(f.core->sys(std::nullopt, api::kNoticeProblem, "nobody listens"));
    EXPECT_NO_THROW(f.core->snapshot());
    f.core->state.with([](State& s) { s.persist.nick = "still here"; });
    f.core->save();
    auto saved = f.core->store->load_state();
    // Two checks in one: that loading succeeded, and that it found a saved state.
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->nick, "still here");
    // The capture may be null, in which case the log check is skipped.
    if (log) {
        EXPECT_FALSE(log->has_line({"nobody listens"}));
    }
}

// Counts the renames onto state.json; the first one can be held until the
// test lets it go, so a save is "running" while requests come in.
class HoldingOps : public store::testing::FaultOps {
  public:
    // Counts the rename before waiting, so the test can see 1 while the file is not yet in place.
    // The wait releases mu, which lets the test read the count and clear hold. The lock's scope
    // ends before the real rename, and renames to other names pass straight through.
    int rename(const char* from, const char* to) override {
        if (fs::path(to).filename() == "state.json") {
            std::unique_lock lk(mu);
            ++renames;
            entered.notify_all();
            cv.wait(lk, [&] { return !hold; });
        }
        return FaultOps::rename(from, to);
    }
    int state_renames() {
        std::lock_guard lk(mu);
        return renames;
    }

    // Guards hold and renames once the saver thread is running.
    std::mutex mu;
    // One condition for each direction: entered tells the test that a save has reached its rename,
    // and cv tells the saver that it may go on.
    std::condition_variable cv, entered;
    bool hold = false;
    int renames = 0;
};

// Traces the write count: the held save is the first rename, the two requests made meanwhile merge
// into a second, and the last flush finds nothing left to write, which gives 2.
TEST(CoreSave, RequestsDuringASaveGiveExactlyOneMoreWrite) {
    auto ops = std::make_shared<HoldingOps>();
    CoreFixture f({.ops = ops, .no_endpoint = true});
    Core& c = *f.core;

    c.flush_state();  // nothing asked for: nothing written
    EXPECT_EQ(ops->state_renames(), 0);
    EXPECT_FALSE(fs::exists(f.data_dir() / "state.json"));

    // Set before the thread starts, so the saver's first rename finds it true.
    ops->hold = true;
    std::thread saver([&] { c.save(); });
    {
        std::unique_lock lk(ops->mu);
        // Waits until the save is inside its rename; otherwise the requests below might come
        // before the save had begun.
        ops->entered.wait(lk, [&] { return ops->renames == 1; });
    }
    c.request_save();
    c.request_save();
    {
        // Changed under the mutex so that the saver cannot test hold, miss the notification and
        // then sleep on.
        std::lock_guard lk(ops->mu);
        ops->hold = false;
    }
    ops->cv.notify_all();
    saver.join();

    c.flush_state();
    c.flush_state();
    EXPECT_EQ(ops->state_renames(), 2);
    EXPECT_TRUE(f.drain().empty());
}

TEST(CoreSave, StoppingLeavesTheFileAlone) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    c.save();
    const fs::path file = f.data_dir() / "state.json";
    // The bytes and the modification time are both kept: the time also reveals a rewrite with the
    // same content.
    const std::string before = pt_test::read_file(file);
    const auto mtime = fs::last_write_time(file);
    ASSERT_NE(before.find("\"ann\""), std::string::npos);

    // The nickname changes before stopping is set, so there is a real difference that a stray
    // write would put into the file. Request, save and flush are then each tried.
    c.state.with([](State& s) { s.persist.nick = "bob"; });
    c.stopping = true;
    c.request_save();
    c.save();
    c.flush_state();
    EXPECT_EQ(pt_test::read_file(file), before);
    EXPECT_EQ(fs::last_write_time(file), mtime);
}

TEST(CoreSave, FailedWriteIsANoticeAndTheNextSaveWorks) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    // Makes fsync fail with EIO until it is set back to 0. The save must not throw; it reports one
    // notice and leaves no state.json behind.
    f.ops->fail_fsync = EIO;
    c.save();
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u) << CoreFixture::show(events);
    auto* n = events[0].as<api::Event::Notice>();
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->text.starts_with("could not save state: ")) << n->text;
    EXPECT_EQ(n->level, api::kNoticeProblem);
    EXPECT_EQ(n->room, std::nullopt);
    EXPECT_FALSE(fs::exists(f.data_dir() / "state.json"));

    f.ops->fail_fsync = 0;
    c.save();
    // The first write that works after failures says so, once.
    events = f.drain();
    ASSERT_EQ(events.size(), 1u) << CoreFixture::show(events);
    n = events[0].as<api::Event::Notice>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->text, "state saved again: nothing was lost");
    EXPECT_EQ(n->level, api::kNoticeInfo);
    EXPECT_NE(pt_test::read_file(f.data_dir() / "state.json").find("\"ann\""), std::string::npos);
    // A save that follows a successful one is silent, so the recovery notice is tied to the change
    // from failing to working.
    c.save();
    EXPECT_TRUE(f.drain().empty());
}

// Shows the order of lookup: the node's own nickname, then learned nicknames, then saved contacts,
// then "anon". The own key ignores the contact "not me", key 3 gives "dave" over the saved "old
// dave", and of two contacts with the same key the earlier, "carol", wins.
TEST(CoreNickOf, FirstMatchWins) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    const PeerKey learned = key_of(1), saved = key_of(2), both = key_of(3), nobody = key_of(4);
    c.state.with([&](State& s) {
        s.persist.contacts = {
            {c.public_key.bytes, "not me", false, {}},
            {saved.bytes, "carol", false, {}},
            {saved.bytes, "carol again", false, {}},
            {both.bytes, "old dave", false, {}},
        };
    });
    c.conn.nicks.with([&](auto& m) {
        m[learned] = "bob";
        m[both] = "dave";
    });
    struct Case {
        PeerKey key;
        std::string nick;
    } cases[] = {
        {c.public_key, "ann"}, {learned, "bob"}, {saved, "carol"}, {both, "dave"}, {nobody, "anon"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(c.nick_of(k.key), k.nick);
}

TEST(CoreDownloadDir, OverrideWins) {
    CoreFixture plain({.no_endpoint = true});
    plain.core->state.with([](State& s) { s.persist.download_dir = "/saved"; });
    EXPECT_EQ(plain.core->download_dir(), fs::path("/saved"));

    // The override is given when the node is built and beats the saved folder, even though that is
    // set later.
    CoreFixture over({.download_override = fs::path("/out"), .no_endpoint = true});
    over.core->state.with([](State& s) { s.persist.download_dir = "/saved"; });
    EXPECT_EQ(over.core->download_dir(), fs::path("/out"));
}

TEST(CoreTime, WallClockInUnixUnitsAndZeroBefore1970) {
    CoreFixture f({.no_endpoint = true});
    EXPECT_EQ(f.core->now_ms(), 1'704'067'200'000u);
    EXPECT_EQ(f.core->now_unix(), 1'704'067'200u);
    // Five seconds before the epoch must give 0: converting a negative count to unsigned would
    // wrap to a huge value.
    f.wall->set(pt_log::TimePoint(std::chrono::seconds(-5)));
    EXPECT_EQ(f.core->now_ms(), 0u);
    EXPECT_EQ(f.core->now_unix(), 0u);
    // Part milliseconds are cut off: 1500 microseconds give 1 ms.
    EXPECT_EQ(unix_ms(pt_log::TimePoint(std::chrono::microseconds(1'500))), 1u);
}

#ifndef NDEBUG
// Built only without NDEBUG. The first block must run through; each later one must abort with a
// message that names the lock being taken and the lock already held.
TEST(CoreLockRankDeathTest, WrongOrderAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each death check runs this test again in a child process, which dies
    // with its own fixture's folder in place: those folders go below one
    // that this process removes.
    pt_test::TempDir children("pt_core_children_");
    // Set before the fixture is made and undone after it is destroyed, as locals go in reverse
    // order.
    const pt_test::ScopedEnv tmp("TMPDIR", children.path().c_str());
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    // The documented orders pass.
    {
        // All seven are held together in the permitted order, then released at the brace, so the
        // checks below start with none held.
        std::lock_guard a(c.conn.limits_lock);
        std::lock_guard b(c.save_lock);
        auto conns = c.conn.conns.lock();
        auto st = c.state.lock();
        auto h = c.conn.addr_hints.lock();
        auto r = c.conn.relay_hints.lock();
        auto leaf = c.conn.nicks.lock();
    }
    // The reverse of the conns, then state order above. The statement runs in the child process,
    // so its locks are not left held in this one.
    EXPECT_DEATH(
        {
            auto st = c.state.lock();
            auto conns = c.conn.conns.lock();
        },
        "lock order violated: taking conns .* while holding state");
    EXPECT_DEATH(
        {
            auto a = c.conn.nicks.lock();
            auto b = c.conn.dial_failed.lock();
        },
        "taking dial_failed .* while holding nicks");
    // save() takes save_lock itself, so it must be called after the state lock is released, not
    // from inside state.with().
    EXPECT_DEATH(
        {
            auto st = c.state.lock();
            c.save();
        },
        "taking save_lock .* while holding state");
}
#endif

}  // namespace
}  // namespace pt_node::core

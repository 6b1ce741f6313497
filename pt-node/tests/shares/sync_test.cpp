// Digests, manifest sync choices and presence on one node's Core.
#include <gtest/gtest.h>

#include "node_testing.hpp"
#include "conn/heard.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms.hpp"
#include "rooms/rooms_state.hpp"
#include "shares/presence.hpp"
#include "shares/records.hpp"
#include "shares/sets.hpp"
#include "shares/shares_state.hpp"
#include "shares/sync.hpp"
#include "shares_testing.hpp"
#include "transfer/queue/queue.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::shares::sets {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;
using testing::manifest_of;
using testing::rec_of;
using testing::room_id;
namespace share = pt_proto::share;
using pt_proto::PeerKey;

// A room the node owns with two room-mates.
struct Room : ::testing::Test {
    CoreFixture f{{.no_endpoint = true}};
    api::RoomId room = room_id(5);
    pt_proto::sign::SecretKey bob = testing::key_of(90);
    pt_proto::sign::SecretKey cat = testing::key_of(91);

    Room() {
        testing::join_own_room(f, room);
        for (auto* k : {&bob, &cat}) {
            auto cert =
                pt_proto::room::make_cert(f.core->secret_key, room, k->public_key(), 0).value();
            f.core->state.with([&](core::State& st) { (void)st.rooms.at(room).apply(cert); });
        }
    }
    void hold_set(const pt_proto::sign::SecretKey& who, std::uint64_t seq) {
        share::ShareSet set;
        set.room = room;
        set.owner = who.public_key();
        set.seq = seq;
        auto s = pt_proto::sign::sign_value(who, pt_proto::sign::RecordKind::ShareSet, set).value();
        f.core->shares.sets.with([&](auto& m) {
            m[{room, who.public_key()}] = core::HeldSet{seq, s};
        });
    }
    void seen(const pt_proto::sign::SecretKey& who) {
        f.core->shares.presence.with([&](auto& p) {
            p[{room, who.public_key()}].seen = f.core->clock.now();
        });
    }
    void add_rec(std::uint8_t tag, const api::PeerKey& from, std::uint64_t manifest_size = 100) {
        auto r = rec_of(manifest_of({"f" + std::to_string(tag)}), tag, room, from);
        r.searchable = true;
        r.manifest_size = manifest_size;
        f.core->shares.records.with([&](auto& l) { l.push_back(r); });
    }
};

TEST_F(Room, DigestAnswersWhatThePeerLacksFromOnlineSharersOnly) {
    hold_set(bob, 10);
    hold_set(cat, 20);
    seen(bob);
    seen(cat);
    using Entry = pt_proto::msg::SetDigestEntry;
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::size_t sent;
    };
    const Case cases[] = {
        {"empty digest: every set", {}, 2},
        {"equal seq: nothing of that one", {{room, bob.public_key(), 10}}, 1},
        {"lower seq: sent", {{room, bob.public_key(), 9}, {room, cat.public_key(), 20}}, 1},
        {"newer there: nothing", {{room, bob.public_key(), 11}, {room, cat.public_key(), 21}}, 0},
    };
    for (const auto& c : cases) {
        pt_proto::msg::SetDigest d{c.entries};
        EXPECT_EQ(answer_digest(*f.core, bob.public_key(), d).size(), c.sent) << c.what;
    }
    // A sharer seen 75 s ago (no connection) is offline: neither listed nor sent.
    f.core->shares.presence.with([&](auto& p) {
        p[{room, cat.public_key()}].seen = f.core->clock.now() - 75s;
    });
    EXPECT_EQ(answer_digest(*f.core, bob.public_key(), {}).size(), 1u);
    EXPECT_EQ(digest_for(*f.core, bob.public_key()).entries.size(), 1u);
    f.core->shares.presence.with([&](auto& p) {
        p[{room, cat.public_key()}].seen = f.core->clock.now() - 74s;
    });
    EXPECT_EQ(digest_for(*f.core, bob.public_key()).entries.size(), 2u);
    // Someone outside the room gets nothing.
    EXPECT_TRUE(answer_digest(*f.core, testing::key_of(99).public_key(), {}).empty());
}

TEST(Backoffs, Tables) {
    const std::pair<std::uint32_t, std::int64_t> sync[] = {{1, 4}, {2, 8}, {3, 16}, {4, 32}, {5, 60}, {9, 60}};
    for (auto [n, s] : sync)
        EXPECT_EQ(sync_backoff(n).count(), s) << n;
    const std::pair<std::uint32_t, std::int64_t> dial[] = {{1, 15}, {2, 30}, {3, 60}, {4, 120},
                                                           {5, 240}, {6, 300}, {40, 300}};
    for (auto [n, s] : dial)
        EXPECT_EQ(reconnect_backoff(n).count(), s) << n;
}

// Who the reconnect sweep keeps in reach, by room size and owner: every
// member of a small room, only the owner of a large one.
TEST(Reconnect, KeepsSmallRoomsWholeAndLargeOnesThroughTheirOwner) {
    CoreFixture f{{.no_endpoint = true}};
    const auto me = f.core->public_key;
    // A room founded by `owner` (a key seed) with `members` further ones
    // (seeds from `first`), the node among them.
    auto room_of = [&](std::uint8_t tag, std::uint8_t owner, std::uint8_t first,
                       std::size_t members) {
        const auto owner_key = testing::key_of(owner);
        pt_proto::room::RoomState rs(room_id(tag), owner_key.public_key());
        std::vector<PeerKey> keys{me};
        for (std::size_t i = 0; keys.size() < members; ++i)
            keys.push_back(testing::key_of(static_cast<std::uint8_t>(first + i)).public_key());
        for (const auto& k : keys)
            (void)rs.apply(pt_proto::room::make_cert(owner_key, room_id(tag), k, 0).value());
        f.core->state.with([&](core::State& st) { st.rooms.insert_or_assign(room_id(tag), rs); });
    };
    auto has = [](const std::set<PeerKey>& s, std::uint8_t seed) {
        return s.contains(testing::key_of(seed).public_key());
    };
    // 16 members with the owner: all 15 others are dialled.
    room_of(1, 10, 20, 15);
    auto got = reconnect_targets(*f.core);
    EXPECT_EQ(got.size(), 15u);
    EXPECT_TRUE(has(got, 10) && has(got, 20) && has(got, 33));
    EXPECT_FALSE(got.contains(me));
    // 17 members: only the owner.
    room_of(1, 10, 20, 16);
    got = reconnect_targets(*f.core);
    EXPECT_EQ(got, std::set<PeerKey>{testing::key_of(10).public_key()});
    // A small room shared with one member of the large one counts that
    // member once; a large room this node owns adds nobody.
    room_of(2, 20, 40, 2);
    got = reconnect_targets(*f.core);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_TRUE(has(got, 20) && has(got, 40));
    pt_proto::room::RoomState mine(room_id(3), me);
    for (std::uint8_t i = 0; i < 20; ++i)
        (void)mine.apply(pt_proto::room::make_cert(
                             f.core->secret_key, room_id(3),
                             testing::key_of(static_cast<std::uint8_t>(60 + i)).public_key(), 0)
                             .value());
    f.core->state.with([&](core::State& st) { st.rooms.insert_or_assign(room_id(3), mine); });
    EXPECT_EQ(reconnect_targets(*f.core).size(), 3u);
}

TEST_F(Room, SyncChoosesEightInOrderWithinBudgetAndBackOff) {
    for (std::uint8_t i = 1; i <= 20; ++i)
        add_rec(i, bob.public_key());
    auto pick = choose_for_sync(*f.core);
    ASSERT_EQ(pick.chosen.size(), 8u);
    EXPECT_TRUE(pick.left_over);
    EXPECT_EQ(pick.chosen[0].id[0], 1);
    EXPECT_EQ(pick.chosen[7].id[0], 8);

    // In flight, bad roots and fresh failures are skipped.
    auto id_of = [](std::uint8_t t) { core::ShareId id; id.fill(t); return id; };
    f.core->shares.manifest_inflight.with([&](auto& s) { s.insert(id_of(1)); });
    const auto root2 = pick.chosen[1].manifest_root;
    f.core->shares.bad_manifests.with([&](auto& s) { s.emplace(root2, InvalidManifest{}); });
    f.core->shares.manifest_failures.with([&](auto& m) {
        m[id_of(3)] = core::Strikes{f.core->clock.now(), 2};
    });
    pick = choose_for_sync(*f.core);
    EXPECT_EQ(pick.chosen[0].id[0], 4);
    // Two failures hold a share back 8 s.
    f.clock.advance(7s);
    EXPECT_EQ(choose_for_sync(*f.core).chosen[0].id[0], 4);
    f.clock.advance(1s);
    EXPECT_EQ(choose_for_sync(*f.core).chosen[0].id[0], 3);
}

TEST_F(Room, SyncSkipsWhatPassesTheBudgetButTakesSmallerOnes) {
    add_rec(1, bob.public_key(), kSyncBudget - 50);
    add_rec(2, bob.public_key(), 100);  // more than is left
    add_rec(3, bob.public_key(), 50);
    auto pick = choose_for_sync(*f.core);
    ASSERT_EQ(pick.chosen.size(), 2u);
    EXPECT_EQ(pick.chosen[1].id[0], 3);
    EXPECT_FALSE(pick.left_over);
}

TEST_F(Room, PresenceWindowGoodbyeAndSequence) {
    add_rec(1, bob.public_key());
    add_rec(2, bob.public_key());
    add_rec(3, cat.public_key());
    hold_set(bob, 4);
    auto alive = [&](std::uint64_t seq, bool leaving) {
        share::Alive a{room, bob.public_key(), 4, seq, leaving};
        auto s = pt_proto::sign::sign_value(bob, pt_proto::sign::RecordKind::Alive, a).value();
        on_alive(f.core, bob.public_key(), s, a);
    };
    alive(10, false);
    EXPECT_TRUE(sharer_online(*f.core, room, bob.public_key()));
    EXPECT_TRUE(sharer_online(*f.core, room, f.core->public_key));
    EXPECT_FALSE(sharer_online(*f.core, room, cat.public_key()));
    f.clock.advance(74s);
    EXPECT_TRUE(sharer_online(*f.core, room, bob.public_key()));
    // An older heartbeat changes nothing.
    alive(9, false);
    f.clock.advance(1s);
    EXPECT_FALSE(sharer_online(*f.core, room, bob.public_key()));
    alive(11, false);
    EXPECT_TRUE(sharer_online(*f.core, room, bob.public_key()));
    // The sweep takes cat's share (never seen) out of view, not bob's.
    (void)f.drain();
    evict_offline_tick(*f.core);
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].as<api::Event::ShareGone>());
    // A goodbye evicts at once, the held set with it.
    alive(12, true);
    EXPECT_FALSE(sharer_online(*f.core, room, bob.public_key()));
    EXPECT_EQ(f.drain().size(), 2u);
    EXPECT_TRUE(f.core->shares.records.with([](auto& l) { return l.empty(); }));
    EXPECT_FALSE(f.core->shares.sets.with([&](auto& m) {
        return m.contains({room, bob.public_key()});
    }));
}

// In a room of more than 16 members, where this node is connected to few of
// the others, a member it has no connection to is shown online while it
// was heard from lately (here a heartbeat that the owner passed on), by no
// known path; offline once the window runs out, or at its goodbye. In a
// small room the row stays what the connection says.
TEST(LargeRoom, AMemberHeardFromLatelyIsOnlineWithoutAConnection) {
    CoreFixture f{{.no_endpoint = true}};
    const auto owner = testing::key_of(10);
    const auto bob = testing::key_of(20);
    // A room of `size` members founded by the owner, the node and bob among
    // them, with its saved record.
    auto room_of = [&](std::uint8_t tag, std::size_t size) {
        const auto id = room_id(tag);
        pt_proto::room::RoomState rs(id, owner.public_key());
        std::vector<PeerKey> keys{owner.public_key(), f.core->public_key, bob.public_key()};
        for (std::uint8_t i = 0; keys.size() < size; ++i)
            keys.push_back(testing::key_of(static_cast<std::uint8_t>(30 + i)).public_key());
        for (const auto& k : keys)
            (void)rs.apply(pt_proto::room::make_cert(owner, id, k, 0).value());
        f.core->state.with([&](core::State& st) {
            st.rooms.insert_or_assign(id, rs);
            store::RoomRec rec;
            rec.id = id.bytes;
            rec.name = "room";
            rec.owner = owner.public_key().bytes;
            st.persist.rooms.push_back(std::move(rec));
        });
        return id;
    };
    const auto large = room_of(1, rooms::kSmallRoom + 1);
    const auto small = room_of(2, rooms::kSmallRoom);
    auto bob_row = [&](const api::RoomId& room) {
        const auto info = rooms::room_info(*f.core, room).value();
        for (const auto& m : info.members)
            if (m.id == bob.public_key())
                return m;
        ADD_FAILURE() << "bob is not listed";
        return api::PeerInfo{};
    };
    // The rooms of the RoomUpdated events since the last call.
    auto updated = [&] {
        std::vector<api::RoomId> out;
        for (const auto& e : f.drain())
            if (const auto* u = e.as<api::Event::RoomUpdated>())
                out.push_back(u->info.id);
        return out;
    };
    const std::vector<api::RoomId> just_large{large};
    std::uint64_t seq = 0;
    auto heartbeat = [&](bool leaving) {
        share::Alive a{large, bob.public_key(), 0, ++seq, leaving};
        auto s = pt_proto::sign::sign_value(bob, pt_proto::sign::RecordKind::Alive, a).value();
        on_alive(f.core, owner.public_key(), s, a);
    };

    EXPECT_FALSE(bob_row(large).online);
    heartbeat(false);
    EXPECT_EQ(updated(), just_large);
    EXPECT_TRUE(bob_row(large).online);
    EXPECT_EQ(bob_row(large).path, api::kPathNone);
    EXPECT_FALSE(bob_row(small).online);

    // Through the window nothing changes; past it the sweep shows him offline.
    f.clock.advance(conn::kHeardWindow);
    evict_offline_tick(*f.core);
    EXPECT_TRUE(updated().empty());
    EXPECT_TRUE(bob_row(large).online);
    f.clock.advance(1s);
    evict_offline_tick(*f.core);
    EXPECT_EQ(updated(), just_large);
    EXPECT_FALSE(bob_row(large).online);

    // Heard from again, then his goodbye: offline at once.
    heartbeat(false);
    EXPECT_EQ(updated(), just_large);
    heartbeat(true);
    EXPECT_EQ(updated(), just_large);
    EXPECT_FALSE(bob_row(large).online);
}

TEST_F(Room, AliveOnlyWhereTheNodeSharesAndSequencesNeverRepeat) {
    EXPECT_FALSE(alive_for(*f.core, room, false));
    add_rec(1, f.core->public_key);
    f.core->shares.records.with([](auto& l) { l.back().mine = true; });
    EXPECT_FALSE(alive_for(*f.core, room, false));  // no own set yet
    ASSERT_TRUE(rebuild_my_set(*f.core, room));
    std::uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        auto rec = alive_for(*f.core, room, i == 2);
        ASSERT_TRUE(rec);
        auto a = rec->open<share::Alive>(pt_proto::sign::RecordKind::Alive).value().record;
        EXPECT_GT(a.seq, last);
        EXPECT_GE(a.seq, f.core->now_ms());
        EXPECT_EQ(a.leaving, i == 2);
        last = a.seq;
    }
}

TEST_F(Room, PruningDropsFormerMembersAndSavesOnlyWhenARecordWent) {
    add_rec(1, bob.public_key());
    add_rec(2, cat.public_key());
    hold_set(bob, 3);
    seen(bob);
    const auto shares_file = f.data_dir() / "shares.v2.json";
    std::filesystem::remove(shares_file);
    prune_non_members(f.core, room);  // everybody is still a member
    EXPECT_EQ(f.core->shares.records.with([](auto& l) { return l.size(); }), 2u);
    EXPECT_FALSE(std::filesystem::exists(shares_file));

    f.core->shares.addr_book.with([&](addrs::AddrBook& b) { b.notes[bob.public_key()] = {1, {}}; });
    // Lanes of people who are no longer room-mates: the idle one goes, one
    // with a delivery running stays.
    const auto idle = testing::key_of(7).public_key();
    f.core->rooms.dm_lanes.with([&](auto& m) {
        m[idle] = rooms::dm::DmLane{};
        m[bob.public_key()].running = true;
    });
    // A queued download from each share: bob's goes with his share.
    for (std::uint8_t tag : {1, 2}) {
        transfer::queue::QItem item;
        item.id = tag;
        item.share.fill(tag);
        item.room = room;
        item.state = transfer::queue::QS::Paused{};
        f.core->transfer.queue.lock()->items.push_back(item);
    }
    // bob leaves the member list: the room is rebuilt without him.
    f.core->state.with([&](core::State& st) {
        pt_proto::room::RoomState fresh(room, f.core->public_key);
        auto cert = pt_proto::room::make_cert(f.core->secret_key, room, cat.public_key(), 0).value();
        (void)fresh.apply(cert);
        st.rooms.insert_or_assign(room, std::move(fresh));
    });
    (void)f.drain();
    // What the node does when a room lost members: the rooms floor forgets
    // its part, then the shares floor prunes.
    rooms::forget_members_gone(*f.core, room);
    prune_non_members(f.core, room);
    const auto left = f.core->shares.records.with([](auto& l) { return l; });
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].from, cat.public_key().bytes);
    EXPECT_FALSE(f.core->shares.sets.with([&](auto& m) {
        return m.contains({room, bob.public_key()});
    }));
    EXPECT_FALSE(f.core->shares.presence.with([&](auto& m) {
        return m.contains({room, bob.public_key()});
    }));
    EXPECT_FALSE(f.core->shares.addr_book.with(
        [&](addrs::AddrBook& b) { return b.has_note_for(bob.public_key()); }));
    EXPECT_TRUE(std::filesystem::exists(shares_file));
    EXPECT_FALSE(f.core->rooms.dm_lanes.with([&](auto& m) { return m.contains(idle); }));
    EXPECT_TRUE(f.core->rooms.dm_lanes.with([&](auto& m) { return m.contains(bob.public_key()); }));
    ASSERT_EQ(f.core->transfer.queue.lock()->items.size(), 1u);
    EXPECT_EQ(f.core->transfer.queue.lock()->items[0].id, 2u);
    auto events = f.drain();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const api::Event& e) { return e.as<api::Event::ShareGone>(); }));
}

}  // namespace
}  // namespace pt_node::shares::sets

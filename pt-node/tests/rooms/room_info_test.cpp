// Room summaries, their events, MarkVerified and Whois.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/hello.hpp"
#include "ids.hpp"
#include "room_records.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/rooms_state.hpp"
#include "rooms_testing.hpp"
#include "test_net.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;
using testing::TestNet;
using testing::TestNode;
namespace room = pt_proto::room;

// A room held by the node, owned by `owner`, with the node and `others` as
// members; without the saved record when `with_record` is false.
RoomId add_room(Core& c, const pt_proto::sign::SecretKey& owner, const std::vector<PeerKey>& others,
                bool with_record = true, std::uint8_t fill = 0x42) {
    // The owner needs no membership cert of its own: only `others` and the node get one, and the
    // owner still turns up in the summary's member list.
    RoomId id;
    // The whole id is one repeated byte. Two rooms in the same test need different fills, or the
    // second replaces the first in `s.rooms`.
    id.bytes.fill(fill);
    room::RoomState rs(id, owner.public_key());
    auto members = others;
    members.push_back(c.public_key);
    for (const auto& m : members)
        EXPECT_TRUE(rs.apply(*room::make_cert(owner, id, m, 0)));
    c.state.with([&](core::State& s) {
        s.rooms.insert_or_assign(id, rs);
        // Summaries depend on this record as well as the room state: the name and topic come from
        // it, and without it the room has no summary at all.
        if (with_record) {
            store::RoomRec rec;
            rec.id = id.bytes;
            rec.name = "den";
            rec.topic = "tea";
            rec.owner = owner.public_key().bytes;
            s.persist.rooms.push_back(rec);
        }
    });
    return id;
}

// Expects a room that is already held, since `at` throws otherwise. The ASSERT sits inside the
// lambda, so a refused record fails the test but only leaves the lambda; the caller carries on.
void apply(Core& c, const RoomId& id, const pt_proto::sign::Signed& rec) {
    c.state.with([&](core::State& s) { ASSERT_TRUE(s.rooms.at(id).apply(rec)); });
}

// Appends without looking for an existing record, so two calls for one key leave two contacts. The
// tests rely on that to check how duplicates are treated.
void contact(Core& c, const PeerKey& k, std::string nick, bool verified) {
    c.state.with([&](core::State& s) {
        store::ContactRec r;
        r.id = k.bytes;
        r.nick = std::move(nick);
        r.verified = verified;
        s.persist.contacts.push_back(std::move(r));
    });
}

// Returns a copy of the member's row. A missing key is a non-fatal failure and yields a default
// row, so inside a wait predicate even one summary without the member fails the test, whatever
// event follows.
api::PeerInfo member(const api::RoomInfo& info, const PeerKey& key) {
    for (const auto& p : info.members)
        if (p.id == key)
            return p;
    ADD_FAILURE() << "not a member";
    return {};
}

TEST(RoomInfo, MembersOwnerFirstNicksAndSortedBans) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    // The owner's key sorts after every member's.
    auto [owner, low, mid] = testing::keys_sorted_owner_last();
    // The admin gets the higher of the two keys, so a list that put admins ahead of plain members
    // would break the ascending order checked below.
    const auto admin = mid;
    const auto plain = low;
    const auto b_owner = testing::test_key(50), b_admin = testing::test_key(51),
               b_anon = testing::test_key(52);
    // Everyone to be banned starts out as a member: five others, the node and the owner make
    // seven, and the three bans bring the list down to four.
    const auto id = add_room(c, owner,
                             {admin.public_key(), plain.public_key(), b_owner.public_key(),
                              b_admin.public_key(), b_anon.public_key()});
    apply(c, id, *room::make_admin_role(owner, id, admin.public_key(), 1, true));
    apply(c, id, *room::make_ban(owner, id, b_owner.public_key(), 2, true));
    apply(c, id, *room::make_ban(owner, id, b_anon.public_key(), 3, true));
    // The admin role has to be applied before this point, because the proof is dereferenced
    // without a check.
    const auto proof = c.state.with(
        [&](core::State& s) { return *s.rooms.at(id).admin_proof_for(admin.public_key()); });
    // Signed with the admin's key and backed by the proof, unlike the two bans before it; this is
    // the entry expected to have `by_owner` false.
    apply(c, id, *room::make_admin_ban(admin, id, b_admin.public_key(), 4, true, proof));

    // Live nick beats the contact's; a later contact record wins in the summary.
    contact(c, admin.public_key(), "old", false);
    contact(c, admin.public_key(), "older", true);
    c.conn.nicks.lock()->insert_or_assign(admin.public_key(), "zed");
    // This banned peer has a contact but no live nick, so the saved name should show. The next one
    // has only a live nick, and `b_anon` has neither.
    contact(c, b_owner.public_key(), "bob", false);
    c.conn.nicks.lock()->insert_or_assign(b_admin.public_key(), "Alice");

    auto info = room_info(c, id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "den");
    EXPECT_EQ(info->topic, "tea");
    EXPECT_EQ(info->owner, owner.public_key());
    ASSERT_EQ(info->members.size(), 4u);
    EXPECT_EQ(info->members[0].id, owner.public_key());
    EXPECT_TRUE(info->members[0].owner);
    EXPECT_EQ(info->members[0].nick, "anon");
    // Compares the pairs (1,2) and (2,3). Index 0 is left out because the owner stands first
    // whatever its key, here one that sorts after the admin's and the plain member's.
    for (std::size_t i = 2; i < info->members.size(); ++i)
        EXPECT_LT(info->members[i - 1].id, info->members[i].id);
    for (const auto& p : info->members) {
        EXPECT_EQ(p.tag, pt_proto::ids::peer_tag(p.id));
        EXPECT_EQ(p.color, pt_proto::ids::nick_color_slot(p.id, 12));
        if (p.id == c.public_key) {
            // The node's own row has no connection behind it, so it counts as online while its
            // path stays `kPathNone`.
            EXPECT_TRUE(p.me);
            EXPECT_TRUE(p.online);
            EXPECT_EQ(p.path, kPathNone);
            EXPECT_EQ(p.nick, "ann");
        } else {
            EXPECT_FALSE(p.me);
            EXPECT_FALSE(p.online);
        }
        if (p.id == admin.public_key()) {
            EXPECT_EQ(p.nick, "zed");
            EXPECT_TRUE(p.admin);
            // The older contact record says false and the later one true.
            EXPECT_TRUE(p.verified);
        }
        if (p.id == plain.public_key()) {
            EXPECT_EQ(p.nick, "anon");
            EXPECT_FALSE(p.admin || p.verified || p.owner);
        }
    }
    // Bans are listed by nick, not in the order they were made: they were applied as bob, anon,
    // Alice and come out as Alice, anon, bob.
    ASSERT_EQ(info->banned.size(), 3u);
    EXPECT_EQ(info->banned[0].nick, "Alice");
    EXPECT_FALSE(info->banned[0].by_owner);
    EXPECT_EQ(info->banned[1].nick, "anon");
    EXPECT_TRUE(info->banned[1].by_owner);
    EXPECT_EQ(info->banned[2].nick, "bob");
    EXPECT_EQ(info->banned[2].id, b_owner.public_key());

    // Empties the queue of anything the setup caused, so the count below covers the one emit
    // alone.
    f.drain();
    emit_room_updated(c, id);
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as<api::Event::RoomUpdated>()->info, *info);
}

TEST(RoomInfo, NoSavedRecordNoSummaryNoEvent) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    const auto owner = testing::test_key(9);
    const auto id = add_room(c, owner, {}, /*with_record=*/false);
    EXPECT_FALSE(room_info(c, id));
    // Never added to the node, so this covers a room that is not held, next to the one above that
    // is held but has no saved record.
    RoomId unknown;
    EXPECT_FALSE(room_info(c, unknown));
    f.drain();
    emit_room_joined(c, id);
    emit_room_updated(c, id);
    emit_room_updated(c, unknown);
    EXPECT_TRUE(f.drain().empty());
}

TEST(RoomInfo, MarkVerifiedAndWhois) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    const auto owner = testing::test_key(9);
    const auto twice = testing::test_key(10), fresh = testing::test_key(11),
               stranger = testing::test_key(12);
    const auto id = add_room(c, owner, {twice.public_key(), fresh.public_key()});
    contact(c, twice.public_key(), "first", false);
    contact(c, twice.public_key(), "second", false);
    // Known by a live nick only, with no contact record, so marking this peer has to create one
    // and take the name from here.
    c.conn.nicks.lock()->insert_or_assign(fresh.public_key(), "fresh");
    f.drain();

    mark_verified(c, twice.public_key());
    mark_verified(c, fresh.public_key());
    mark_verified(c, stranger.public_key());
    auto contacts = c.state.with([](core::State& s) { return s.persist.contacts; });
    // Two records existed for `twice`; `fresh` and `stranger` each gain one, appended in the order
    // they were marked. Of the duplicates only the first gets the flag.
    ASSERT_EQ(contacts.size(), 4u);
    EXPECT_TRUE(contacts[0].verified);
    EXPECT_FALSE(contacts[1].verified);
    EXPECT_EQ(contacts[2].nick, "fresh");
    EXPECT_TRUE(contacts[2].verified);
    EXPECT_TRUE(contacts[2].addrs.empty());
    EXPECT_EQ(contacts[3].nick, "anon");
    // Saved: the folder holds the verified flags.
    auto saved = c.store->load_state();
    // Two layers to check: that the load succeeded, and that it found a state. Both must hold
    // before the contacts are read.
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->contacts, contacts);
    // One RoomUpdated per shared room; none for the stranger.
    auto events = f.drain();
    ASSERT_EQ(events.size(), 2u) << CoreFixture::show(events);
    for (const auto& e : events)
        ASSERT_TRUE(e.as<api::Event::RoomUpdated>());
    // Refers into `events`, which is assigned again further down, so it must not be used after
    // that. The second event belongs to the second mark, the one for `fresh`.
    const auto& last = events[1].as<api::Event::RoomUpdated>()->info.members;
    EXPECT_TRUE(std::any_of(last.begin(), last.end(), [&](const api::PeerInfo& p) {
        return p.id == fresh.public_key() && p.verified;
    }));

    whois(c, fresh.public_key());
    whois(c, stranger.public_key());
    events = f.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(*events[0].as<api::Event::PeerDetails>(),
              (api::Event::PeerDetails{fresh.public_key(),
                                       "fresh",
                                       pt_proto::ids::fingerprint_string(fresh.public_key()),
                                       {"den"},
                                       true,
                                       kPathNone}));
    const auto& s = *events[1].as<api::Event::PeerDetails>();
    // Sharing no room leaves the list empty, but the contact made by `mark_verified` still
    // supplies the flag and the nick.
    EXPECT_TRUE(s.rooms.empty());
    EXPECT_TRUE(s.verified);
    EXPECT_EQ(s.nick, "anon");
}

TEST(RoomInfo, SnapshotShowsEveryHeldRoom) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    // The first room added has the higher id (0x50 against 0x10), so sorting by id would give b, a
    // and fail the order check at the end.
    const auto a = add_room(c, testing::test_key(9), {}, true, 0x50);
    const auto b = add_room(c, testing::test_key(10), {}, true, 0x10);
    f.drain();
    c.snapshot();
    // These views outlive the drained events, so `name_of` must return text that is not stored
    // inside the event.
    std::vector<std::string_view> names;
    std::vector<RoomId> rooms;
    for (const auto& e : f.drain()) {
        names.push_back(api::name_of(e));
        if (auto* j = e.as<api::Event::RoomJoined>())
            rooms.push_back(j->info.id);
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"Identity", "RoomJoined", "RoomJoined", "Queue",
                                                    "Limits", "DirStatus", "Blocklist", "Relays",
                                                    "RelayOnly"}));
    EXPECT_EQ(rooms, (std::vector<RoomId>{a, b}));  // in the order of the saved records
}

// Room events are built and sent under the room-event lock, so a summary
// built before a change can never be sent after that change's event: while
// the lock is held elsewhere, no emitter gets through, and what it sends
// afterwards describes the room as it is then.
TEST(RoomInfo, RoomEventsWaitForTheRoomEventLock) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    const auto peer = testing::test_key(1);
    const auto id = add_room(c, testing::test_key(99), {peer.public_key()});
    f.drain();
    // Leaving comes last because it removes the room, which the two emitters before it still need.
    const std::function<void()> emitters[] = {
        [&] { emit_room_joined(c, id); },
        [&] { emit_room_updated(c, id); },
        [&] { leave_room(c, id); },
    };
    // Leaving also shows the queue (no room event, not under the lock).
    auto room_events = [&] {
        auto events = f.drain();
        std::erase_if(events, [](const api::Event& e) { return e.is<api::Event::Queue>(); });
        return events;
    };
    for (const auto& emit : emitters) {
        // Taken before the thread starts, so the emitter cannot slip through first.
        std::unique_lock held(c.rooms.room_event_lock);
        std::thread t(emit);
        // Gives the thread time to reach the lock; the emptiness check says little if the emitter
        // has not run by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(room_events().empty());
        // A change made meanwhile shows in the event that follows.
        c.conn.nicks.lock()->insert_or_assign(peer.public_key(), "late");
        // Must come before the join: the thread is waiting for this lock, and joining first would
        // hang the test.
        held.unlock();
        t.join();
        auto events = room_events();
        // For the leave this is neither of the two types below, so only the count is checked.
        ASSERT_EQ(events.size(), 1u);
        if (auto* u = events[0].as<api::Event::RoomUpdated>()) {
            EXPECT_EQ(member(u->info, peer.public_key()).nick, "late");
        }
        if (auto* j = events[0].as<api::Event::RoomJoined>()) {
            EXPECT_EQ(member(j->info, peer.public_key()).nick, "late");
        }
        // Without this the next round could find "late" left over from this one, rather than from
        // its own change.
        c.conn.nicks.lock()->clear();
    }
    // After RoomLeft the room has no summary: no RoomUpdated follows.
    emit_room_updated(c, id);
    EXPECT_TRUE(f.drain().empty());
}

// ann and bob share a room; carol holds a room with ann in it, but ann does
// not hold it: for ann, carol is no room-mate.
TEST(RoomInfo, ConnectionsShowOnlineAndNickChangesReachRoomMatesOnly) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& carol = net.add("carol");
    const auto id = net.make_roommates({&ann, &bob});
    const auto other = net.make_roommates({&carol, &ann});
    // Both the live room and its saved record go, on ann's side only. Carol's copy still lists ann
    // as a member.
    ann.core->state.with([&](core::State& s) {
        s.rooms.erase(other);
        std::erase_if(s.persist.rooms,
                      [&](const store::RoomRec& r) { return r.id == other.bytes; });
    });
    net.give_hints(ann, bob);
    net.give_hints(ann, carol);
    ASSERT_TRUE(ann.run(ensure_conn(ann.core, bob.key)));
    ASSERT_TRUE(ann.run(ensure_conn(ann.core, carol.key)));
    // Connecting updates both sides' rooms; bob learns ann's name from her Hello.
    ASSERT_TRUE(net.wait_event(bob, [&](const api::Event& e) {
        auto* u = e.as<api::Event::RoomUpdated>();
        return u && member(u->info, ann.key).nick == "ann";
    }));
    ASSERT_TRUE(net.wait_event(carol, [&](const api::Event& e) {
        auto* u = e.as<api::Event::RoomUpdated>();
        return u && member(u->info, ann.key).online;
    }));
    // The same connection seen from the dialling side: the summary must agree with `path_kind`
    // about how bob is reached.
    auto info = room_info(*ann.core, id);
    ASSERT_TRUE(info);
    EXPECT_TRUE(member(*info, bob.key).online);
    EXPECT_EQ(member(*info, bob.key).path, kPathDirect);
    EXPECT_EQ(path_kind(*ann.core, bob.key), kPathDirect);

    // The nick has to change before the broadcast, as the Hello carries the name bob is expected
    // to learn.
    ann.core->state.with([](core::State& s) { s.persist.nick = "annie"; });
    broadcast_hello(ann.executor(), ann.core);
    ASSERT_TRUE(net.wait_event(bob, [&](const api::Event& e) {
        auto* u = e.as<api::Event::RoomUpdated>();
        return u && u->info.id == id && member(u->info, ann.key).nick == "annie";
    }));
    // A Hello sent straight to carol would have been taken by the time
    // every node is idle again.
    ASSERT_TRUE(net.time.idle());
    // Carol is connected and has ann in a room of her own, so the new name stays away from her
    // only because ann goes by the rooms she herself holds.
    EXPECT_NE(carol.core->nick_of(ann.key), "annie");
}

}  // namespace
}  // namespace pt_node::rooms

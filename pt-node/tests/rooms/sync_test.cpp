// Room-state push, anti-entropy and digests between real nodes on loopback
// QUIC: every member ends with the owner's state hash.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "room_records.hpp"
#include "rooms/moderation.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms_state.hpp"
#include "test_net.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

using namespace std::chrono_literals;
using pt_proto::room::RoomState;
using pt_proto::sign::SecretKey;
using pt_proto::sign::Signed;
using testing::TestNet;
using testing::TestNode;
namespace room = pt_proto::room;

std::optional<Hash32> hash_of(TestNode& n, const RoomId& r) {
    if (!n.core)
        return std::nullopt;
    return n.core->state.with([&](core::State& s) -> std::optional<Hash32> {
        auto it = s.rooms.find(r);
        if (it == s.rooms.end())
            return std::nullopt;
        return it->second.state_hash();
    });
}

bool holds(TestNode& n, const RoomId& r) {
    return hash_of(n, r).has_value();
}

// Makes a record in the owner's (or admin's) current state and applies it
// there, as a moderation command would.
using Maker = std::function<pt_proto::ProtoResult<Signed>(const RoomState&, const SecretKey&)>;
void change(TestNode& by, const RoomId& r, const Maker& make) {
    by.core->state.with([&](core::State& s) {
        auto& st = s.rooms.at(r);
        auto rec = make(st, by.core->secret_key);
        ASSERT_TRUE(rec) << rec.error().to_string();
        auto applied = st.apply(*rec);
        ASSERT_TRUE(applied && *applied) << (applied ? "no change" : applied.error().to_string());
    });
}

Maker admit(const PeerKey& who) {
    return [who](const RoomState& st, const SecretKey& k) {
        return room::make_cert(k, st.room(), who, st.removal_epoch());
    };
}
Maker ban(const PeerKey& who) {
    return [who](const RoomState& st, const SecretKey& k) {
        return room::make_ban(k, st.room(), who, st.removal_epoch() + 1, true);
    };
}
Maker revoke(const PeerKey& who) {
    return [who](const RoomState& st, const SecretKey& k) {
        return room::make_revoke(k, st.room(), who, st.removal_epoch() + 1);
    };
}
Maker make_admin(const PeerKey& who) {
    return [who](const RoomState& st, const SecretKey& k) {
        return room::make_admin_role(k, st.room(), who, st.removal_epoch() + 1, true);
    };
}

PeerKey stranger_key() {
    static std::atomic<std::uint8_t> n{1};
    pt_proto::sign::Seed seed{};
    seed[0] = n.fetch_add(1);
    seed[1] = 0x5A;
    return SecretKey::from_seed(seed).public_key();
}

void mesh(TestNet& net, const std::vector<TestNode*>& nodes) {
    for (auto* a : nodes)
        for (auto* b : nodes)
            if (a != b && a->core && b->core)
                net.give_hints(*a, *b);
}

// Waits until every running node holds the owner's hash within `sweeps`
// anti-entropy periods (the clock moving while the nodes are idle).
bool converges(TestNet& net, TestNode& owner, const RoomId& r, const std::vector<TestNode*>& nodes,
               int sweeps = 2) {
    auto equal = [&] {
        auto want = hash_of(owner, r);
        for (auto* n : nodes)
            if (hash_of(*n, r) != want)
                return false;
        return true;
    };
    return net.run_until(equal, "every member holding " + owner.nick + "'s hash",
                         {.step = kAntiEntropyPeriod, .horizon = sweeps * kAntiEntropyPeriod});
}

struct Room4 {
    TestNet net;
    TestNode& o = net.add("owner");
    TestNode& a = net.add("ann");
    TestNode& b = net.add("bob");
    TestNode& c = net.add("cat");
    RoomId room;
    std::vector<TestNode*> all{&o, &a, &b, &c};
    Room4() {
        room = net.make_roommates(all);
        mesh(net, all);
    }
    void restart(TestNode& n) {
        net.restart(n);
        mesh(net, all);
    }
    // Connects n to every running room-mate, as its reconnects would.
    void connect(TestNode& n) {
        for (auto* m : all)
            if (m != &n && m->core)
                (void)n.run(ensure_conn(n.core, m->key));
    }
};

// Each row changes the room while the network is in some state and ends
// with every member holding the owner's hash.
TEST(RoomSync, ConvergenceTable) {
    struct Row {
        const char* name;
        std::function<void(Room4&)> act;
        bool cat_drops_room = false;
    };
    const Row rows[] = {
        {"a stopped member catches up on its first connection",
         [](Room4& t) {
             t.net.stop(t.c);
             change(t.o, t.room, admit(stranger_key()));
             change(t.o, t.room, ban(stranger_key()));
             push_sync(*t.o.core, t.room);
             t.restart(t.c);
             t.connect(t.c);
         }},
        {"a member kicked while stopped learns it from the removal proofs",
         [](Room4& t) {
             t.net.stop(t.c);
             change(t.o, t.room, revoke(t.c.key));
             push_sync(*t.o.core, t.room);
             t.restart(t.c);
             (void)t.c.run(ensure_conn(t.c.core, t.a.key));
         },
         true},
        {"owner and admin changed the room apart; both bans after healing",
         [](Room4& t) {
             change(t.o, t.room, make_admin(t.a.key));
             push_sync(*t.o.core, t.room);
             ASSERT_TRUE(
                 t.net.wait_until([&] { return hash_of(t.a, t.room) == hash_of(t.o, t.room); }, 10s,
                                  "the admin role"));
             // Apart: neither can reach the other.
             t.o.core->conn.addr_hints.lock()->erase(t.a.key);
             t.a.core->conn.addr_hints.lock()->erase(t.o.key);
             for (auto [x, y] : {std::pair{&t.o, &t.a}, std::pair{&t.a, &t.o}})
                 if (auto conn = live_conn(*x->core, y->key))
                     conn->close(0, "cut");
             const PeerKey x = stranger_key(), y = stranger_key();
             change(t.o, t.room, ban(x));
             Signed proof = t.a.core->state.with(
                 [&](core::State& s) { return *s.rooms.at(t.room).admin_role_proof_for(t.a.key); });
             change(t.a, t.room, [&](const RoomState& st, const SecretKey& k) {
                 return room::make_admin_ban(k, st.room(), y, st.removal_epoch() + 1, true, proof);
             });
             // Heal.
             t.net.give_hints(t.o, t.a);
             t.net.give_hints(t.a, t.o);
             (void)t.a.run(ensure_conn(t.a.core, t.o.key));
             ASSERT_TRUE(t.net.wait_until(
                 [&] {
                     return t.o.core->state.with([&](core::State& s) {
                         const auto& st = s.rooms.at(t.room);
                         return st.is_banned(x) && st.is_banned(y);
                     });
                 },
                 10s, "both bans at the owner"));
         }},
        {"an ownership transfer made while a member was stopped",
         [](Room4& t) {
             change(t.o, t.room, make_admin(t.a.key));
             push_sync(*t.o.core, t.room);
             ASSERT_TRUE(
                 t.net.wait_until([&] { return hash_of(t.a, t.room) == hash_of(t.o, t.room); }, 10s,
                                  "the admin role"));
             t.net.stop(t.c);
             Signed proof = t.o.core->state.with(
                 [&](core::State& s) { return *s.rooms.at(t.room).admin_role_proof_for(t.a.key); });
             change(t.o, t.room, [&](const RoomState& st, const SecretKey& k) {
                 return room::make_owner_transfer(k, st.room(), t.a.key, st.transfer_seq() + 1,
                                                  st.removal_epoch() + 1, proof);
             });
             push_sync(*t.o.core, t.room);
             t.restart(t.c);
             t.connect(t.c);
         }},
    };
    for (const auto& row : rows) {
        Room4 t;
        row.act(t);
        std::vector<TestNode*> members{&t.o, &t.a, &t.b};
        if (!row.cat_drops_room)
            members.push_back(&t.c);
        EXPECT_TRUE(converges(t.net, t.o, t.room, members)) << row.name;
        if (row.cat_drops_room) {
            EXPECT_TRUE(t.net.wait_until([&] { return !holds(t.c, t.room); }, 10s, "cat drops"))
                << row.name;
            auto ev = t.net.wait_event(t.c, [](const api::Event& e) {
                const auto* n = e.as<api::Event::Notice>();
                return n && n->text == "You were removed from #room.";
            });
            EXPECT_TRUE(ev) << row.name;
        }
    }
}

// A large room (17 members: five nodes and twelve members that are never
// online) whose owner is stopped: the admin's ban reaches the members it has
// no connection to through its fall-back, not the member it is connected to
// (in a large room that one waits for the owner); once the owner is back,
// everyone converges.
TEST(RoomSync, LargeRoomWithTheOwnerAway) {
    TestNet net;
    auto& o = net.add("owner");
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    auto& c = net.add("cat");
    auto& d = net.add("dan");
    std::vector<TestNode*> all{&o, &a, &b, &c, &d};
    const RoomId r = net.make_roommates(all);
    mesh(net, all);
    std::vector<PeerKey> ghosts;
    for (int i = 0; i < 12; ++i) {
        ghosts.push_back(stranger_key());
        change(o, r, admit(ghosts.back()));
    }
    change(o, r, make_admin(a.key));
    push_sync(*o.core, r);
    ASSERT_TRUE(converges(net, o, r, all));
    ASSERT_EQ(o.core->state.with([&](core::State& s) { return s.rooms.at(r).members().size(); }),
              17u);

    net.stop(o);
    // Ann is connected to Bob only.
    (void)a.run(ensure_conn(a.core, b.key));
    for (auto* n : {&c, &d})
        if (auto conn = live_conn(*a.core, n->key))
            conn->close(0, "cut");
    ASSERT_TRUE(live_conn(*a.core, b.key));
    Signed proof = a.core->state.with(
        [&](core::State& s) { return *s.rooms.at(r).admin_role_proof_for(a.key); });
    const PeerKey y = ghosts.front();
    change(a, r, [&](const RoomState& st, const SecretKey& k) {
        return room::make_admin_ban(k, st.room(), y, st.removal_epoch() + 1, true, proof);
    });
    push_sync(*a.core, r);
    // The send to the owner fails (its dials time out on the shared clock),
    // then the fall-back serves Cat and Dan: nobody else holds the ban, and
    // Ann's own sweep targets the owner alone.
    const auto want = hash_of(a, r);
    EXPECT_TRUE(net.run_until([&] { return hash_of(c, r) == want && hash_of(d, r) == want; },
                              "the ban reaching cat and dan by the fall-back", {.step = 1s}));

    net.restart(o);
    mesh(net, all);
    EXPECT_TRUE(converges(net, a, r, all, 3));
    EXPECT_TRUE(o.core->state.with([&](core::State& s) { return s.rooms.at(r).is_banned(y); }));
}

// A member that acknowledges while the room changed meanwhile gets the
// newer records in a second pass of the same send (the clock stands still,
// so no sweep can bring them).
TEST(RoomSync, AChangeDuringDeliveryMakesASecondPass) {
    TestNet net;
    auto& o = net.add("owner");
    auto& a = net.add("ann");
    const RoomId r = net.make_roommates({&o, &a});
    net.give_hints(o, a);
    const Hash32 first = *hash_of(o, r);
    auto records =
        o.core->state.with([&](core::State& s) { return s.rooms.at(r).export_records(); });
    auto bytes = std::make_shared<const Bytes>(*encode_room_records(records));
    // The room moves on after the export was taken, before it is delivered.
    change(o, r, ban(stranger_key()));
    ASSERT_NE(*hash_of(o, r), first);
    EXPECT_TRUE(o.run(send_room_sync_reliable(o.core, r, a.key, first, bytes, 1), 30s));
    EXPECT_TRUE(net.wait_until([&] { return hash_of(a, r) == hash_of(o, r); }, 10s, "the newer"));
}

// Each moderation step pushes the room on its own: the other members hold
// the owner's state without a sweep (the clock moves only past the 60 ms of
// the debounced push).
TEST(RoomSync, ModerationPushesTheRoom) {
    TestNet net;
    auto& o = net.add("owner");
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    const RoomId r = net.make_roommates({&o, &a, &b});
    mesh(net, {&o, &a, &b});
    const PeerKey x = stranger_key();
    struct Step {
        const char* name;
        std::function<pt_base::Status()> act;
        std::vector<TestNode*> told;
    };
    const Step steps[] = {
        {"ban", [&] { return o.run(ban_member(o.core, r, x)); }, {&a, &b}},
        {"unban", [&] { return o.run(unban_member(o.core, r, x)); }, {&a, &b}},
        {"admin", [&] { return o.run(set_admin(o.core, r, a.key, true)); }, {&a, &b}},
        {"kick", [&] { return o.run(kick_member(o.core, r, b.key)); }, {&a}},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.act()) << step.name;
        // The clock may pass the debounced push's 60 ms, never a sweep.
        for (auto* n : step.told)
            EXPECT_TRUE(net.run_until([&] { return hash_of(*n, r) == hash_of(o, r); },
                                      std::string(step.name) + " at " + n->nick,
                                      {.horizon = kSyncDebounce, .limit = 20s}));
    }
    // The kicked member is told directly; it drops the room once told.
    EXPECT_TRUE(net.wait_until([&] { return !holds(b, r); }, 20s, "bob dropping the room"));
}

TEST(RoomSync, DigestsRecordMembersAndKeepDifferingRoomsDirty) {
    TestNet net;
    auto& o = net.add("owner");
    auto& a = net.add("ann");
    const RoomId r = net.make_roommates({&o, &a});
    const Hash32 mine = *hash_of(o, r);
    Hash32 other = mine;
    other[0] ^= 1;
    on_room_digest(*o.core, a.key, r, mine);
    EXPECT_EQ(o.core->rooms.sync_sent.lock()->at({r, a.key}), mine);
    EXPECT_FALSE(o.core->rooms.dirty_rooms.lock()->contains(r));
    on_room_digest(*o.core, a.key, r, other);
    EXPECT_EQ(o.core->rooms.sync_sent.lock()->at({r, a.key}), other);
    EXPECT_TRUE(o.core->rooms.dirty_rooms.lock()->contains(r));
    // A digest from outside the room is ignored.
    const PeerKey outsider = stranger_key();
    on_room_digest(*o.core, outsider, r, other);
    EXPECT_FALSE(o.core->rooms.sync_sent.lock()->contains({r, outsider}));

    // Everyone holds the hash: the next sweep drops the room without a send.
    on_room_digest(*o.core, a.key, r, mine);
    sync_anti_entropy_tick(*o.core);
    EXPECT_FALSE(o.core->rooms.dirty_rooms.lock()->contains(r));
    EXPECT_TRUE(o.core->rooms.sync_inflight.lock()->empty());
}

TEST(RoomSync, TooManyRecordsAreRefused) {
    TestNet net;
    auto& o = net.add("owner");
    auto& a = net.add("ann");
    net.make_roommates({&o, &a});
    (*a.core->conn.nicks.lock())[o.key] = "owner";
    auto body = pt_proto::msg::to_body(std::vector<Signed>(kMaxRoomSyncRecords + 1));
    ASSERT_TRUE(body);
    dispatch_uni(*a.core, o.key, static_cast<std::uint16_t>(pt_proto::FrameKind::RoomSync), *body);
    auto ev = net.wait_event(a, [](const api::Event& e) { return e.is<api::Event::Notice>(); });
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->as<api::Event::Notice>()->text,
              "ignored a bad message from owner: room sync too large");
}

TEST(RoomSync, SweepDialsAtMostSixteenUnconnectedMembers) {
    TestNet net;
    auto& o = net.add("owner");
    auto& a = net.add("ann");
    const RoomId r = net.make_roommates({&o, &a});
    net.give_hints(o, a);
    (void)o.run(ensure_conn(o.core, a.key));
    // Twenty members behind one socket that never answers.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto addr = pt_net::SocketAddr::v4({127, 0, 0, 1}, silent.local_endpoint().port());
    std::vector<PeerKey> ghosts;
    for (int i = 0; i < 20; ++i) {
        ghosts.push_back(stranger_key());
        change(o, r, admit(ghosts.back()));
        (*o.core->conn.addr_hints.lock())[ghosts.back()] = {addr};
    }
    o.core->rooms.dirty_rooms.lock()->insert(r);
    sync_anti_entropy_tick(*o.core);
    // Sixteen of the twenty are being sent to (their dials hang); Ann, who
    // is connected, is served as well.
    auto ghost_sends = [&] {
        return o.core->rooms.sync_inflight.with([&](auto& f) {
            return std::count_if(f.begin(), f.end(),
                                 [&](const auto& e) { return e.second != a.key; });
        });
    };
    ASSERT_TRUE(net.wait_until([&] { return ghost_sends() >= 16; }, 10s, "the sends"));
    ASSERT_TRUE(net.time.idle());
    EXPECT_EQ(ghost_sends(), 16);
    EXPECT_TRUE(net.wait_until([&] { return hash_of(a, r) == hash_of(o, r); }, 10s, "ann"));

    // A second send of a pair already in flight returns at once.
    PeerKey busy = o.core->rooms.sync_inflight.with([&](auto& f) {
        for (const auto& [room_id, member] : f)
            if (member != a.key)
                return member;
        return a.key;
    });
    auto bytes = std::make_shared<const Bytes>();
    EXPECT_TRUE(o.run(send_room_sync_reliable(o.core, r, busy, *hash_of(o, r), bytes, 1), 5s));
}

}  // namespace
}  // namespace pt_node::rooms

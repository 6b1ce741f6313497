// Rooms, invites and joins between real nodes on loopback QUIC, plus the
// pure rules of invites, knocks and join replies.
#include <gtest/gtest.h>

#include <future>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "conn/net_settings.hpp"
#include "core_fixture.hpp"
#include "dir.hpp"
#include "ids.hpp"
#include "msg.hpp"
#include "node_testing.hpp"
#include "room_records.hpp"
#include "rooms/moderation.hpp"
#include "rooms/rooms.hpp"
#include "rooms/rooms_state.hpp"
#include "task.hpp"
#include "test_net.hpp"
#include "wire.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

using namespace std::chrono_literals;
using testing::TestNet;
using testing::TestNode;
using FK = pt_proto::FrameKind;
using pt_proto::msg::DenyReason;
using pt_proto::sign::RecordKind;
using pt_proto::sign::Signed;
using pt_proto::ticket::Ticket;
namespace msg = pt_proto::msg;
namespace room_ns = pt_proto::room;
namespace asio = boost::asio;

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

pt_proto::sign::SecretKey key_from(std::uint8_t a, std::uint8_t b = 0) {
    pt_proto::sign::Seed seed{};
    seed[0] = a;
    seed[1] = b;
    seed[31] = 0x5a;
    return pt_proto::sign::SecretKey::from_seed(seed);
}

std::string deny_text(DenyReason r) {
    return std::string(msg::deny_message(r));
}

std::vector<std::string> notice_texts(TestNode& n) {
    n.collect();
    std::vector<std::string> out;
    for (const auto& e : n.events)
        if (auto* x = e.as<api::Event::Notice>())
            out.push_back(x->text);
    return out;
}

template <typename E>
std::size_t count_events(TestNode& n) {
    n.collect();
    return static_cast<std::size_t>(std::count_if(n.events.begin(), n.events.end(),
                                                  [](const api::Event& e) { return e.is<E>(); }));
}

std::vector<PeerKey> members(TestNode& n, const RoomId& room) {
    return n.core->state.with([&](core::State& s) {
        auto it = s.rooms.find(room);
        return it == s.rooms.end() ? std::vector<PeerKey>{} : it->second.members();
    });
}

std::size_t open_invites(TestNode& n, const RoomId& room) {
    return n.core->state.with([&](core::State& s) {
        for (const auto& r : s.persist.rooms)
            if (r.id == room.bytes)
                return r.invites.size();
        return std::size_t{0};
    });
}

Ticket invite(TestNode& owner, const RoomId& room, std::uint64_t life = 3600) {
    auto code = owner.run(create_invite(owner.core, room, life));
    EXPECT_TRUE(code) << code.error().message();
    return *Ticket::decode(*code);
}

std::future<pt_base::Status> start_join(TestNode& n, Ticket t) {
    return std::async(std::launch::async,
                      [&n, t] { return n.run(join_with_ticket(n.core, t), 300s); });
}

// While a join runs the shared clock moves, whenever the nodes are idle, by
// the retry pause at most and 2 s in all (far below the join's own limits
// and a knock's 5 s gate): a first attempt that fails at once (a busy
// machine can make one) is retried after that pause on the clock.
constexpr pt_rt::testing::Drive kJoinDrive{.step = kJoinRetryPause, .horizon = 2s};

bool ready(std::future<pt_base::Status>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

// The result of a join started with start_join, once it has ended.
pt_base::Status finish_join(TestNet& net, std::future<pt_base::Status>& fut,
                            const std::string& what = "the join's end",
                            pt_rt::testing::Drive drive = kJoinDrive) {
    if (!net.run_until([&] { return ready(fut); }, what, drive))
        return pt_base::fail("the join did not end");
    return fut.get();
}

// A join expected to end by itself, with no question to the owner's user.
pt_base::Status join_moving_clock(TestNet& net, TestNode& n, const Ticket& t) {
    auto fut = start_join(n, t);
    return finish_join(net, fut);
}

// The owner's next join request not yet taken by a wait (the clock moving
// meanwhile as in finish_join).
std::optional<api::Event::JoinRequest> wait_request(TestNet& net, TestNode& owner) {
    std::optional<api::Event> e;
    (void)net.run_until(
        [&] {
            e = net.take_event(owner,
                               [](const api::Event& e) { return e.is<api::Event::JoinRequest>(); });
            return e.has_value();
        },
        "a join request at " + owner.nick, kJoinDrive);
    if (!e)
        return std::nullopt;
    return *e->as<api::Event::JoinRequest>();
}

// Signs `rec` as the room's owner and applies it to the owner's state.
void apply_as_owner(TestNode& owner, const RoomId& room, const pt_proto::ProtoResult<Signed>& rec) {
    ASSERT_TRUE(rec);
    owner.core->state.with([&](core::State& s) { ASSERT_TRUE(s.rooms.at(room).apply(*rec)); });
}

// ---- pure rules ----

TEST(Invite, LifetimeIsClamped) {
    struct Case {
        std::uint64_t asked, got;
    };
    for (const auto& c : {Case{0, 60}, Case{59, 60}, Case{3600, 3600}, Case{604'800, 604'800},
                          Case{10'000'000, 604'800}})
        EXPECT_EQ(clamp_invite_lifetime(c.asked), c.got) << c.asked;
}

TEST(Invite, HintsByMode) {
    const auto v4 = [](std::uint8_t last, std::uint16_t port) {
        return pt_net::SocketAddr::v4({10, 0, 0, last}, port);
    };
    const pt_net::OwnAddr rich{std::string("https://relay.example/"),
                               {v4(1, 1), v4(2, 2), v4(3, 3), v4(4, 4)}};
    const pt_net::OwnAddr bare{};
    const std::vector<pt_net::SocketAddr> bound{pt_net::SocketAddr::v6({}, 9),
                                                pt_net::SocketAddr::v4({0, 0, 0, 0}, 7000)};
    struct Case {
        const char* name;
        const pt_net::OwnAddr& own;
        bool relay_only;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"three direct, then the relay",
         rich,
         false,
         {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "https://relay.example/"}},
        {"relay-only: the relay alone", rich, true, {"https://relay.example/"}},
        {"nothing known: the bound IPv4 socket", bare, false, {"127.0.0.1:7000"}},
        {"nothing known, relay-only: nothing", bare, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(invite_hints(c.own, bound, c.relay_only), c.want) << c.name;
}

TEST(Knock, AdmissionOverTime) {
    const pt_rt::Instant t0{std::chrono::hours(1)};
    const PeerKey p = key_from(1).public_key();
    const PeerKey q = key_from(2).public_key();
    PeerMap<pt_rt::Instant> until;
    pt_rt::Instant gate = t0;
    struct Step {
        const char* name;
        PeerKey peer;
        std::chrono::seconds at;
        std::uint64_t waiting;
        bool admitted;
    };
    const Step steps[] = {
        {"first knock", p, 0s, 0, true},
        {"anyone within the 5 s gate", q, 4s, 1, false},
        {"after the gate", q, 5s, 1, true},
        {"two already waiting", key_from(3).public_key(), 11s, 2, false},
        {"same peer within 30 s", p, 29s, 0, false},
        {"same peer after 30 s", p, 30s, 0, true},
    };
    for (const auto& s : steps)
        EXPECT_EQ(admit_knock(until, gate, s.waiting, s.peer, t0 + s.at), s.admitted) << s.name;

    // A declined knock keeps its peer out for 600 s.
    until[q] = t0 + 40s + kKnockAfterDecline;
    EXPECT_FALSE(admit_knock(until, gate, 0, q, t0 + 639s));
    EXPECT_TRUE(admit_knock(until, gate, 0, q, t0 + 640s));

    // Past 1024 entries the lapsed ones go before the check.
    PeerMap<pt_rt::Instant> many;
    for (int i = 0; i < 1100; ++i)
        many[key_from(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8))
                 .public_key()] = t0 + (i < 1000 ? 0s : 60s);
    pt_rt::Instant open_gate = t0;
    EXPECT_TRUE(admit_knock(many, open_gate, 0, p, t0 + 1s));
    EXPECT_EQ(many.size(), 101u);
}

// Two joins through one owner: the owner stays counted until the last
// guard goes, however the guards are moved or released.
TEST(ApprovalGuardTest, CountsUntilTheLastGuardGoes) {
    ApprovalGuard::Map map{LockRank::leaf, "joins"};
    const PeerKey owner = key_from(8).public_key();
    const auto count = [&] {
        auto m = map.lock();
        auto it = m->find(owner);
        return it == m->end() ? -1 : static_cast<int>(it->second);
    };
    auto first = ApprovalGuard::take(map, owner);
    {
        auto second = ApprovalGuard::take(map, owner);
        EXPECT_EQ(count(), 2);
        ApprovalGuard moved = std::move(second);
        moved.release();
        moved.release();
        EXPECT_EQ(count(), 1);
    }
    EXPECT_EQ(count(), 1);
    first = ApprovalGuard{};
    EXPECT_EQ(count(), -1);  // the entry is gone, not left at zero
}

Signed offer_record(const pt_proto::sign::SecretKey& key, const RoomId& room, std::size_t name_len,
                    std::uint8_t n) {
    msg::OfferBody body{room, {n}, std::string(name_len, 'o'), msg::kMaxOfferSize, {}, UINT64_MAX};
    return *pt_proto::sign::sign_value(key, RecordKind::OfferBody, body);
}

// The worst legal reply: a room at every record bound with the largest
// records of each kind, the longest name and topic, and a full offer
// budget of the largest offers. It must fit one frame without dropping a
// single offer.
TEST(JoinReply, FullRoomAndOfferBudgetFitOneFrame) {
    const RoomId room{{7}};
    const auto owner = key_from(1);
    const auto admin = key_from(2);
    const PeerKey someone = key_from(3).public_key();
    auto role = *room_ns::make_admin_role(owner, room, admin.public_key(), 1, true);
    // The largest transfer carries an appointment as its proof; the largest
    // admin actions cite such a transfer.
    auto transfer =
        *room_ns::make_owner_transfer(owner, room, admin.public_key(), 200, UINT64_MAX, role);
    std::vector<Signed> certs;
    const auto add = [&](std::size_t n, auto make) {
        for (std::size_t i = 0; i < n; ++i)
            certs.push_back(make(i));
    };
    add(room_ns::kMaxTransfers, [&](std::size_t) { return transfer; });
    for (auto make : {room_ns::make_cert, room_ns::make_revoke})
        add(400, [&](std::size_t) { return *make(owner, room, someone, UINT64_MAX); });
    add(400, [&](std::size_t) {
        return *room_ns::make_admin_role(owner, room, someone, UINT64_MAX, true);
    });
    add(400,
        [&](std::size_t) { return *room_ns::make_ban(owner, room, someone, UINT64_MAX, true); });
    add(200, [&](std::size_t) {
        return *room_ns::make_admin_revoke(owner, room, someone, UINT64_MAX, transfer);
    });
    add(200, [&](std::size_t) {
        return *room_ns::make_admin_ban(owner, room, someone, UINT64_MAX, true, transfer);
    });
    ASSERT_EQ(certs.size(), room_ns::kMaxRoomRecords);

    // Offers as signed_offers_for bounds them.
    std::vector<Signed> offers;
    std::size_t total = 0;
    for (std::uint8_t i = 0; offers.size() < kMaxReplyOffers; ++i) {
        auto rec = offer_record(owner, room, msg::kMaxOfferNameBytes, i);
        total += rec.body.size() + kReplyOfferOverhead;
        if (total > kReplyOfferBudget)
            break;
        offers.push_back(std::move(rec));
    }
    const std::size_t n_offers = offers.size();
    auto body = encode_accept_reply(std::string(msg::kMaxRoomNameBytes, 'n'),
                                    std::string(msg::kMaxRoomTopicBytes, 't'), certs, offers);
    ASSERT_TRUE(body);
    EXPECT_LT(body->size(), pt_proto::wire::kMaxBody);
    auto back = msg::from_body<msg::JoinReply>(*body);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<msg::JoinAccept>(back->value).offers.size(), n_offers);
}

// Offers are halved (rounded down) until the body fits a frame's body,
// which is four bytes short of the frame; records are never dropped.
TEST(JoinReply, OffersAreHalvedUntilTheBodyFits) {
    const RoomId room{{9}};
    const auto owner = key_from(4);
    const std::vector<Signed> five(5, offer_record(owner, room, 200, 1));
    const std::vector<Signed> certs{*room_ns::make_cert(owner, room, owner.public_key(), 0)};
    std::string name;
    // The plain encoding, before any halving.
    const auto size5 = [&] {
        return msg::to_body(msg::JoinReply{msg::JoinAccept{name, "", certs, five}})->size();
    };
    // A name that makes the reply with five offers one byte too long for a
    // body, yet short enough for a whole frame.
    for (int i = 0; i < 4 && size5() != pt_proto::wire::kMaxBody + 1; ++i)
        name.resize(name.size() + pt_proto::wire::kMaxBody + 1 - size5(), 'x');
    ASSERT_EQ(size5(), pt_proto::wire::kMaxBody + 1);

    auto body = encode_accept_reply(name, "", certs, five);
    ASSERT_TRUE(body);
    EXPECT_LE(body->size(), pt_proto::wire::kMaxBody);
    auto back = msg::from_body<msg::JoinReply>(*body);
    ASSERT_TRUE(back);
    const auto& acc = std::get<msg::JoinAccept>(back->value);
    EXPECT_EQ(acc.offers.size(), 2u);  // five become two
    EXPECT_EQ(acc.certs, certs);

    // Too long without any offer: returned as it is, for the caller to refuse.
    name.append(5 * msg::to_body(five[0])->size(), 'x');
    auto huge = encode_accept_reply(name, "", certs, five);
    ASSERT_TRUE(huge);
    EXPECT_GT(huge->size(), pt_proto::wire::kMaxBody);
    EXPECT_TRUE(
        std::get<msg::JoinAccept>(msg::from_body<msg::JoinReply>(*huge)->value).offers.empty());
}

// ---- rooms and invites on a node ----

TEST(Rooms, CreateCleansTheName) {
    TestNet net;
    auto& a = net.add("ann");
    struct Case {
        std::string asked, stored;
    };
    const Case cases[] = {
        {"   ", "room"}, {"  den  ", "den"}, {std::string(100, 'x'), std::string(64, 'x')}};
    for (const auto& c : cases) {
        const RoomId id = a.run(create_room(a.core, c.asked));
        auto joined =
            net.wait_event(a, [](const api::Event& e) { return e.is<api::Event::RoomJoined>(); });
        ASSERT_TRUE(joined);
        const auto& info = joined->as<api::Event::RoomJoined>()->info;
        EXPECT_EQ(info.id, id);
        EXPECT_EQ(info.name, c.stored);
        EXPECT_EQ(info.owner, a.key);
        ASSERT_EQ(info.members.size(), 1u);
        EXPECT_TRUE(info.members[0].me);
        a.core->state.with([&](core::State& s) {
            const auto& rec = s.persist.rooms.back();
            EXPECT_EQ(rec.id, id.bytes);
            EXPECT_EQ(rec.name, c.stored);
            EXPECT_TRUE(rec.objects.empty());
            EXPECT_EQ(rec.owner, a.key.bytes);
        });
        EXPECT_TRUE(is_member_of(*a.core, id, a.key));
    }
    // Saved: the rooms are there after a restart.
    net.stop(a);
    net.restart(a);
    EXPECT_EQ(a.core->state.with([](core::State& s) { return s.persist.rooms.size(); }), 3u);
}

TEST(Rooms, InviteLimitsAndRefusals) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    const RoomId id = a.run(create_room(a.core, "den"));
    const std::uint64_t t0 = a.core->now_unix();

    for (std::uint64_t life : {0ull, 3600ull, 10'000'000ull}) {
        auto t = invite(a, id, life);
        EXPECT_EQ(t.expires, t0 + clamp_invite_lifetime(life)) << life;
        EXPECT_EQ(t.peer, a.key);
        EXPECT_EQ(t.room, id);
        // The node binds 127.0.0.1 only: its socket is the hint.
        EXPECT_EQ(t.hints, std::vector<std::string>{a.addr().to_string()});
    }
    auto ready =
        net.wait_event(a, [](const api::Event& e) { return e.is<api::Event::InviteReady>(); });
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->as<api::Event::InviteReady>()->expires_unix, t0 + 60);
    // Only the hash is kept.
    a.core->state.with([&](core::State& s) {
        for (const auto& i : s.persist.rooms.back().invites)
            EXPECT_EQ(i.secret_hash.size(), 32u);
    });

    for (int i = 3; i < 20; ++i)
        invite(a, id);
    auto refused = a.run(create_invite(a.core, id, 3600));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many open invites; wait for some to expire");
    // The 60 s one is open through its last second, then lapses: a slot
    // opens without anything else.
    a.fixture->wall->advance(60s);
    EXPECT_FALSE(a.run(create_invite(a.core, id, 3600)));
    a.fixture->wall->advance(1s);
    EXPECT_TRUE(a.run(create_invite(a.core, id, 3600)));
    EXPECT_EQ(open_invites(a, id), 20u);

    // Someone else's room, and a room not held.
    net.make_roommates({&b, &a});
    const RoomId bobs =
        b.core->state.with([](core::State& s) { return RoomId{s.persist.rooms.back().id}; });
    for (const RoomId& r : {bobs, RoomId{{0xee}}}) {
        auto no = a.run(create_invite(a.core, r, 3600));
        ASSERT_FALSE(no);
        EXPECT_EQ(no.error().message(), "only the room owner can create invites");
    }
}

TEST(Rooms, VerifiedAndKnownPeers) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    const PeerKey c = key_from(9).public_key();
    a.core->state.with([&](core::State& s) {
        s.persist.contacts.push_back({b.key.bytes, "bob", false, {}});
        s.persist.contacts.push_back({c.bytes, "cid", true, {}});
    });
    EXPECT_FALSE(is_verified(*a.core, b.key));
    EXPECT_TRUE(is_verified(*a.core, c));
    // A peer with an open connection but no shared room is not known.
    net.give_hints(a, b);
    ASSERT_TRUE(a.run(ensure_conn(a.core, b.key)));
    EXPECT_FALSE(is_known_peer(*a.core, b.key));
}

// ---- joins ----

TEST(Join, OwnerApprovesTwoJoiners) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    auto& c = net.add("cat");
    const RoomId room = a.run(create_room(a.core, "den"));

    // A verified contact of the owner already goes by "Cat".
    a.core->state.with([&](core::State& s) {
        s.persist.contacts.push_back({key_from(40).public_key().bytes, "Cat", true, {}});
    });
    std::vector<PeerKey> want{a.key};
    for (TestNode* joiner : {&b, &c}) {
        auto fut = start_join(*joiner, invite(a, room));
        auto req = wait_request(net, a);
        ASSERT_TRUE(req);
        // The look-alike is pointed out before the question.
        a.collect();
        std::vector<std::string> warned;
        for (const auto& e : a.events) {
            if (auto* kc = e.as<api::Event::KeyChanged>(); kc && kc->peer == joiner->key)
                warned.push_back(kc->nick);
            if (auto* jr = e.as<api::Event::JoinRequest>(); jr && jr->request == req->request)
                break;
        }
        EXPECT_EQ(warned,
                  joiner == &c ? std::vector<std::string>{"cat"} : std::vector<std::string>{});
        EXPECT_EQ(req->peer, joiner->key);
        EXPECT_EQ(req->room, room);
        EXPECT_EQ(req->nick, joiner->nick);
        EXPECT_EQ(req->fingerprint, pt_proto::ids::fingerprint_string(joiner->key));
        answer_join(*a.core, req->request, true);
        auto r = finish_join(net, fut);
        ASSERT_TRUE(r) << r.error().message() << "\n" << net.dump();
        want.push_back(joiner->key);
        std::sort(want.begin() + 1, want.end());
        const auto ids = [](const api::RoomInfo& info) {
            std::vector<PeerKey> out;
            for (const auto& m : info.members)
                out.push_back(m.id);
            return out;
        };
        // The owner's room update shows the new member online: that is
        // what announces the arrival. Generous: under the sanitizers with
        // every core busy the owner's side of the reply can trail the
        // joiner's by seconds.
        ASSERT_TRUE(net.wait_event(
            a,
            [&](const api::Event& e) {
                auto* u = e.as<api::Event::RoomUpdated>();
                if (!u || ids(u->info) != want)
                    return false;
                for (const auto& m : u->info.members)
                    if (m.id == joiner->key)
                        return m.online;
                return false;
            },
            30s));
        for (const auto& e : a.events) {
            if (auto* n = e.as<api::Event::Notice>()) {
                EXPECT_EQ(n->text.find("joined the room"), std::string::npos)
                    << "the arrival is said once, by the room update";
            }
        }
        auto joined = net.wait_event(
            *joiner, [&](const api::Event& e) { return e.is<api::Event::RoomJoined>(); });
        ASSERT_TRUE(joined);
        EXPECT_EQ(ids(joined->as<api::Event::RoomJoined>()->info), want);
        // The owner's greeting came before its reply: the room is first
        // shown with the owner's name, not the default one.
        EXPECT_EQ(joined->as<api::Event::RoomJoined>()->info.members.front().nick, "ann");
        EXPECT_EQ(members(*joiner, room), want);
        EXPECT_EQ(members(a, room), want);
        joiner->core->state.with([&](core::State& s) {
            const auto& rec = s.persist.rooms.back();
            EXPECT_EQ(rec.name, "den");
            EXPECT_EQ(rec.owner, a.key.bytes);
        });
        // The owner learnt the member's nick and keeps it as a contact.
        EXPECT_EQ(a.core->nick_of(joiner->key), joiner->nick);
        const auto texts = notice_texts(*joiner);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Contacting the room owner…"), 1);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Waiting for the owner to approve you…"),
                  1);
        EXPECT_TRUE(joiner->core->conn.joins_pending.lock()->empty());
        // The owner's request task clears its entries after the reply went.
        EXPECT_TRUE(net.wait_until(
            [&] {
                // One lock at a time.
                if (!a.core->conn.join_requests.lock()->empty())
                    return false;
                return a.core->rooms.approvals.lock()->empty();
            },
            "the owner's request task ending"));
    }
    // Joining again fails locally.
    auto again = b.run(join_with_ticket(b.core, invite(a, room)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "you are already in that room");
}

// Everything the joiner can be told, one case each; every case runs on a
// fresh joiner against the same owner.
TEST(Join, RefusalsSeenByTheJoiner) {
    TestNet net;
    auto& a = net.add("ann");
    const RoomId room = a.run(create_room(a.core, "den"));
    int joiners = 0;
    const auto joiner = [&]() -> TestNode& { return net.add("j" + std::to_string(++joiners)); };

    // Runs one join: `answer` is given to the owner's request when one
    // comes (nullopt: none may come); returns the joiner's result.
    const auto join = [&](TestNode& j, const Ticket& t, std::optional<std::optional<bool>> answer,
                          const char* name) -> pt_base::Status {
        const auto is_request = [](const api::Event& e) { return e.is<api::Event::JoinRequest>(); };
        auto fut = start_join(j, t);
        if (!answer) {
            // Refused before the owner's user is asked: a request would
            // wait for an answer nobody gives, so it is declined at once.
            std::optional<api::Event> asked;
            EXPECT_TRUE(net.run_until(
                [&] { return ready(fut) || (asked = net.take_event(a, is_request)).has_value(); },
                std::string(name) + ": the owner's refusal", kJoinDrive));
            if (asked) {
                ADD_FAILURE() << name << ": the owner's user was asked to approve the join";
                answer_join(*a.core, asked->as<api::Event::JoinRequest>()->request, false);
            }
            return finish_join(net, fut, std::string(name) + ": the join's end");
        }
        auto req = wait_request(net, a);
        EXPECT_TRUE(req) << name;
        if (!req)
            return pt_base::fail("no request");
        if (*answer)
            answer_join(*a.core, req->request, **answer);
        if (!*answer) {
            // Nobody answers: the owner gives up exactly when its 120 s have
            // passed on the shared clock (it set that deadline as it asked).
            // The clock jumps to a second before that at once: stepping
            // through the leash's checks (every 5 s from the connection,
            // made at the same virtual instant) would put one on the very
            // instant the owner gives up, and that check may close the
            // connection before the refusal has reached the joiner.
            const std::size_t closed = count_events<api::Event::JoinRequestClosed>(a);
            const auto asked_at = net.clock.now();
            EXPECT_TRUE(net.time.advance_to(asked_at + kApprovalWait - 1s));
            EXPECT_TRUE(net.run_until(
                [&] { return count_events<api::Event::JoinRequestClosed>(a) > closed; },
                std::string(name) + ": the owner giving up", {.horizon = 1s}));
            EXPECT_EQ(net.clock.now() - asked_at, kApprovalWait) << name;
        }
        return finish_join(net, fut, std::string(name) + ": the join's end");
    };
    const auto expect_text = [](const pt_base::Status& r, const std::string& want,
                                const char* name) {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), want) << name;
    };

    {  // used, after an admission and after a decline
        const auto t1 = invite(a, room);
        ASSERT_TRUE(join(joiner(), t1, true, "admitted"));
        expect_text(join(joiner(), t1, std::nullopt, "used"), deny_text(DenyReason::UnknownInvite),
                    "used");
        const auto t2 = invite(a, room);
        expect_text(join(joiner(), t2, false, "declined"), deny_text(DenyReason::Declined),
                    "declined");
        expect_text(join(joiner(), t2, std::nullopt, "used after a decline"),
                    deny_text(DenyReason::UnknownInvite), "used after a decline");
    }
    {  // no answer within 120 s
        expect_text(join(joiner(), invite(a, room), std::optional<bool>{}, "no answer"),
                    deny_text(DenyReason::Declined), "no answer");
        EXPECT_EQ(count_events<api::Event::JoinRequestClosed>(a), 1u);
    }
    {  // expiry by the owner's clock: 600 s late is still asked, 601 s is not
        const auto t1 = invite(a, room, 60);
        const auto t2 = invite(a, room, 60);
        a.fixture->wall->advance(60s + 600s);
        ASSERT_TRUE(join(joiner(), t1, true, "600 s late"));
        a.fixture->wall->advance(1s);
        expect_text(join(joiner(), t2, std::nullopt, "expired"),
                    deny_text(DenyReason::InviteExpired), "expired");
        EXPECT_EQ(open_invites(a, room), 0u);
    }
    {  // expired by an owner's clock that runs hours ahead of the joiner's
        const auto t = invite(a, room, 2 * 3600);
        a.fixture->wall->advance(3h);
        auto& j = joiner();
        const std::uint64_t left = t.expires - j.core->now_unix();
        ASSERT_TRUE(left > 5400 && left < 9000) << left;
        expect_text(join(j, t, std::nullopt, "owner ahead"),
                    "that invite has expired by the owner's clock, though by this computer's it "
                    "has about 2 hours left: the clocks of the two computers differ by at least "
                    "that much",
                    "owner ahead");
    }
    {  // five approvals pending: busy, and the invite stays usable
        const auto t = invite(a, room);
        std::vector<pt_rt::OneshotReceiver<bool>> keep;
        for (std::uint64_t n = 1000; n < 1005; ++n) {
            auto [tx, rx] = pt_rt::oneshot<bool>();
            a.core->rooms.approvals.lock()->emplace(n, std::move(tx));
            keep.push_back(std::move(rx));
        }
        auto& j = joiner();
        expect_text(join(j, t, std::nullopt, "busy"), deny_text(DenyReason::OwnerBusy), "busy");
        a.core->rooms.approvals.lock()->clear();
        ASSERT_TRUE(join(j, t, true, "no longer busy"));
    }
    {  // banned
        auto& j = joiner();
        const auto epoch =
            a.core->state.with([&](core::State& s) { return s.rooms.at(room).removal_epoch(); });
        apply_as_owner(a, room,
                       room_ns::make_ban(a.core->secret_key, room, j.key, epoch + 1, true));
        expect_text(join(j, invite(a, room), std::nullopt, "banned"), deny_text(DenyReason::Banned),
                    "banned");
    }
    {  // a full room refuses before the invite is used
        const std::size_t now = members(a, room).size();
        for (std::size_t i = now; i < room_ns::kMaxRoomMembers; ++i) {
            const auto epoch = a.core->state.with(
                [&](core::State& s) { return s.rooms.at(room).removal_epoch(); });
            apply_as_owner(a, room,
                           room_ns::make_cert(
                               a.core->secret_key, room,
                               key_from(200, static_cast<std::uint8_t>(i)).public_key(), epoch));
        }
        ASSERT_EQ(members(a, room).size(), room_ns::kMaxRoomMembers);
        const std::size_t before = open_invites(a, room);
        expect_text(join(joiner(), invite(a, room), std::nullopt, "full"),
                    deny_text(DenyReason::RoomFull), "full");
        EXPECT_EQ(open_invites(a, room), before + 1);
    }
    EXPECT_EQ(count_events<api::Event::JoinRequestClosed>(a), 1u);
    EXPECT_TRUE(a.core->conn.join_requests.lock()->empty());
}

// A member who asks again (having lost the room) is answered at once with
// the current records, and the owner's user is not asked.
TEST(Join, MemberAskingAgainIsAcceptedAtOnce) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    const RoomId room = net.make_roommates({&a, &b});
    const Ticket t = invite(a, room);
    b.core->state.with([&](core::State& s) {
        s.rooms.erase(room);
        s.persist.rooms.clear();
    });
    auto r = b.run(join_with_ticket(b.core, t));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(members(b, room).size(), 2u);
    EXPECT_EQ(count_events<api::Event::JoinRequest>(a), 0u);
    EXPECT_EQ(open_invites(a, room), 1u);  // not used
}

// Frames the owner sends while its user decides wait until the room is
// stored and are then handled in order; a failed join drops them. Each
// Hello here carries the nick of a verified contact, so handling it shows
// as a KeyChanged event, in order.
TEST(Join, OwnersFramesDuringApprovalAreHeldThenReplayedOrDropped) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    auto& c = net.add("cat");
    const RoomId room = a.run(create_room(a.core, "den"));
    net.give_hints(a, b);
    net.give_hints(a, c);
    const auto hello = [](std::string nick) {
        return *msg::to_body(msg::Hello{1, 1, std::move(nick)});
    };
    for (auto [joiner, accept] : {std::pair{&b, true}, std::pair{&c, false}}) {
        joiner->core->state.with([&](core::State& s) {
            s.persist.contacts.push_back({key_from(31).public_key().bytes, "first", true, {}});
            s.persist.contacts.push_back({key_from(32).public_key().bytes, "second", true, {}});
        });
        auto fut = start_join(*joiner, invite(a, room));
        auto req = wait_request(net, a);
        ASSERT_TRUE(req);
        for (const char* nick : {"first", "second"})
            ASSERT_TRUE(a.run(send_uni(a.core, joiner->key, k(FK::Hello), hello(nick))));
        ASSERT_TRUE(
            net.wait_until([&] { return joiner->core->conn.held_frames.lock()->size() == 2; }, 10s,
                           "parked frames"));
        answer_join(*a.core, req->request, accept);
        auto r = finish_join(net, fut);
        EXPECT_EQ(static_cast<bool>(r), accept);
        EXPECT_TRUE(joiner->core->conn.held_frames.lock()->empty());
        joiner->collect();
        std::vector<std::string> warned;
        for (const auto& e : joiner->events)
            if (auto* kc = e.as<api::Event::KeyChanged>(); kc && kc->peer == a.key)
                warned.push_back(kc->nick);
        const std::vector<std::string> want =
            accept ? std::vector<std::string>{"first", "second"} : std::vector<std::string>{};
        EXPECT_EQ(warned, want) << joiner->nick;
    }
}

// Above 100 owner-admitted people with fewer than 100 members, the owner
// revokes a member an admin removed (not a banned one) with the new
// certificate.
TEST(Join, CompactionRevokesAnAdminRemovedMember) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    const RoomId room = a.run(create_room(a.core, "den"));
    const auto admin = key_from(50);
    const auto kicked = key_from(51).public_key();
    const auto banned = key_from(52).public_key();
    for (std::uint8_t i = 0; i < 99; ++i) {
        const PeerKey m = i == 0   ? admin.public_key()
                          : i == 1 ? banned
                          : i == 2 ? kicked
                                   : key_from(60, i).public_key();
        apply_as_owner(a, room, room_ns::make_cert(a.core->secret_key, room, m, 0));
    }
    apply_as_owner(a, room,
                   room_ns::make_admin_role(a.core->secret_key, room, admin.public_key(), 1, true));
    const Signed role = a.core->state.with(
        [&](core::State& s) { return *s.rooms.at(room).admin_proof_for(admin.public_key()); });
    apply_as_owner(a, room, room_ns::make_admin_ban(admin, room, banned, 2, true, role));
    apply_as_owner(a, room, room_ns::make_admin_revoke(admin, room, kicked, 3, role));
    ASSERT_EQ(members(a, room).size(), 98u);

    auto fut = start_join(b, invite(a, room));
    auto req = wait_request(net, a);
    ASSERT_TRUE(req);
    answer_join(*a.core, req->request, true);
    auto r = finish_join(net, fut);
    ASSERT_TRUE(r) << r.error().message();
    for (TestNode* n : {&a, &b}) {
        n->core->state.with([&](core::State& s) {
            const auto& st = s.rooms.at(room);
            EXPECT_TRUE(st.is_member(b.key)) << n->nick;
            EXPECT_NE(st.revoke_for(kicked), nullptr) << n->nick;
            EXPECT_EQ(st.owner_revocations().count(banned), 0u) << n->nick;
        });
    }
}

// Signs, as the owner, that `n` people (keys from `tag`) joined the room and
// left again, one after another.
void churn(TestNode& owner, const RoomId& room, std::uint8_t tag, int n) {
    for (int i = 0; i < n; ++i) {
        const auto who = key_from(tag, static_cast<std::uint8_t>(i)).public_key();
        const auto epoch = owner.core->state.with(
            [&](core::State& s) { return s.rooms.at(room).removal_epoch(); });
        apply_as_owner(owner, room, room_ns::make_cert(owner.core->secret_key, room, who, epoch));
        apply_as_owner(owner, room,
                       room_ns::make_revoke(owner.core->secret_key, room, who, epoch + 1));
    }
}

// Only the people present count: after 400 have joined and left, the next
// one still gets in, the room's records shrink to its members plus a bounded
// history, both ends agree on them, and nobody who left comes back by an
// old certificate.
TEST(Join, PeopleWhoLeftNeverFillTheRoom) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    const RoomId room = a.run(create_room(a.core, "den"));
    churn(a, room, 70, 200);
    churn(a, room, 71, 200);
    const Signed old_cert = a.core->state.with([&](core::State& s) {
        return s.rooms.at(room).member_certs().at(key_from(70, 0).public_key()).record;
    });

    auto fut = start_join(b, invite(a, room));
    auto req = wait_request(net, a);
    ASSERT_TRUE(req);
    answer_join(*a.core, req->request, true);
    auto r = finish_join(net, fut);
    ASSERT_TRUE(r) << r.error().message();
    const auto records = [&](TestNode& n) {
        return n.core->state.with(
            [&](core::State& s) { return s.rooms.at(room).export_records().size(); });
    };
    const auto hash = [&](TestNode& n) {
        return n.core->state.with([&](core::State& s) { return s.rooms.at(room).state_hash(); });
    };
    EXPECT_LE(records(a), 3u);  // the floor and bob's certificate, at most one more
    EXPECT_EQ(hash(b), hash(a));

    // A departure recorded past the bound folds the history again, and the
    // member hears of it.
    churn(a, room, 72, static_cast<int>(kRoomHistoryMost / 2) + 1);
    const auto leaver = key_from(73).public_key();
    const auto now_epoch =
        a.core->state.with([&](core::State& s) { return s.rooms.at(room).removal_epoch(); });
    apply_as_owner(a, room, room_ns::make_cert(a.core->secret_key, room, leaver, now_epoch));
    ASSERT_TRUE(a.run(remove_member(a.core, room, leaver, false)));
    EXPECT_LE(records(a), 3u);
    ASSERT_TRUE(net.run_until([&] { return hash(b) == hash(a); }, "bob's copy of the records",
                              {.step = 1s}));
    for (TestNode* n : {&a, &b})
        n->core->state.with([&](core::State& s) {
            auto& st = s.rooms.at(room);
            (void)st.apply(old_cert);
            EXPECT_FALSE(st.is_member(key_from(70, 0).public_key())) << n->nick;
            EXPECT_TRUE(st.is_member(b.key)) << n->nick;
            EXPECT_EQ(st.members().size(), 2u) << n->nick;
        });
}

// A join refused because the room is full is news to its owner.
TEST(Join, TheOwnerHearsOfAJoinRefusedForAFullRoom) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    const RoomId room = a.run(create_room(a.core, "den"));
    for (std::uint8_t i = 0; i < room_ns::kMaxRoomMembers - 1; ++i)
        apply_as_owner(
            a, room, room_ns::make_cert(a.core->secret_key, room, key_from(80, i).public_key(), 0));
    auto refused = join_moving_clock(net, b, invite(a, room));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), deny_text(DenyReason::RoomFull));
    const std::string want =
        "bob asked to join, but the room is full (100 people; the limit is 100).";
    ASSERT_TRUE(net.wait_until(
        [&] {
            const auto texts = notice_texts(a);
            return std::find(texts.begin(), texts.end(), want) != texts.end();
        },
        10s, "the owner's notice"));
}

// Joins by the room's directory name present its knock value: admitted
// knocks are spaced 5 s apart, and a declined knocker waits 600 s.
TEST(Join, KnocksByTheRoomsDirectoryName) {
    TestNet net;
    auto& a = net.add("ann");
    const RoomId room = a.run(create_room(a.core, "den"));
    const pt_proto::dir::Knock knock{{0x6b, 1, 2, 3}};
    a.core->state.with([&](core::State& s) {
        s.persist.rooms.back().published = store::PubRec{"den", true, knock, 1, std::nullopt};
    });
    Ticket t{room, a.key, knock, 0, {a.addr().to_string()}};
    auto& b = net.add("bob");
    auto& c = net.add("cat");

    auto fb = start_join(b, t);
    auto req = wait_request(net, a);
    ASSERT_TRUE(req);
    EXPECT_EQ(a.core->rooms.knock_active.load(), 1u);
    // Within the 5 s gate of bob's admitted knock.
    auto rc = join_moving_clock(net, c, t);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error().message(), deny_text(DenyReason::OwnerBusy));
    answer_join(*a.core, req->request, false);
    auto rb = finish_join(net, fb);
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error().message(), deny_text(DenyReason::Declined));
    EXPECT_EQ(a.core->rooms.knock_active.load(), 0u);

    ASSERT_TRUE(net.time.advance(6s));
    // The declined knocker stays out; someone else gets through and is admitted.
    rb = join_moving_clock(net, b, t);
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error().message(), deny_text(DenyReason::OwnerBusy));
    auto fc = start_join(c, t);
    req = wait_request(net, a);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->peer, c.key);
    answer_join(*a.core, req->request, true);
    rc = finish_join(net, fc);
    ASSERT_TRUE(rc) << rc.error().message();
    EXPECT_EQ(members(a, room).size(), 2u);
}

// The owner's own offers travel with the reply: the first 200, within
// their byte budget.
TEST(Join, OwnOffersForTheReply) {
    testing::CoreFixture f({.no_endpoint = true});
    const RoomId room{{5}};
    const RoomId other{{6}};
    const auto add = [&](const RoomId& r, bool mine, std::size_t n, std::size_t name_len) {
        f.core->state.with([&](core::State& s) {
            for (std::size_t i = 0; i < n; ++i) {
                store::OfferRec o;
                o.id[0] = static_cast<std::uint8_t>(i);
                o.room = r.bytes;
                o.name = std::string(name_len, 'f');
                o.size = 10;
                o.mine = mine;
                s.persist.offers.push_back(std::move(o));
            }
        });
    };
    add(other, true, 3, 5);
    add(room, false, 3, 5);
    add(room, true, 250, 5);
    auto offers = signed_offers_for(*f.core, room);
    ASSERT_EQ(offers.size(), kMaxReplyOffers);
    for (const auto& rec : offers) {
        auto o = rec.open<msg::OfferBody>(RecordKind::OfferBody);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->signer, f.core->public_key);
        EXPECT_EQ(o->record.room, room);
        EXPECT_EQ(o->record.offered_ms, f.core->now_ms());
    }
    // Names longer than any file's: the byte budget ends the list first.
    f.core->state.with([](core::State& s) { s.persist.offers.clear(); });
    add(room, true, 200, 2000);
    offers = signed_offers_for(*f.core, room);
    std::size_t total = 0;
    for (const auto& rec : offers)
        total += rec.body.size() + kReplyOfferOverhead;
    EXPECT_LE(total, kReplyOfferBudget);
    EXPECT_GT(total + offers.front().body.size() + kReplyOfferOverhead, kReplyOfferBudget);
    EXPECT_LT(offers.size(), 200u);
}

// ---- a fake owner: crafted replies ----

struct FakeOwner {
    pt_proto::sign::SecretKey key = key_from(77);
    pt_net::Endpoint ep;
    std::function<std::optional<Bytes>(const msg::JoinRequest&)> reply;  // nullopt: silence
    std::uint16_t kind = k(FK::JoinReply);
    std::atomic<int> requests{0};
    std::atomic<int> connections{0};
    bool close_first = false;                // close the first connection at the first request
    std::optional<pt_net::Connection> last;  // the latest connection

    explicit FakeOwner(std::uint64_t bidi = 32) {
        pt_net::EndpointConfig c;
        c.secret = *to_net_secret(key);
        c.alpns = {"plumtrove/1"};
        c.transport = pt_net::node_transport_config();
        c.transport.max_streams_bidi = bidi;
        c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
        c.address_discovery = false;
        ep = *pt_net::Endpoint::bind(std::move(c));
    }
    PeerKey peer() const { return key.public_key(); }

    asio::awaitable<void> serve_conn(pt_net::Connection conn) {
        const int nth = ++connections;
        last = conn;
        for (;;) {
            auto bi = co_await conn.accept_bi();
            if (!bi)
                co_return;
            auto& [send, recv] = *bi;
            auto f = co_await conn::io::read_frame(recv, 10s);
            if (!f)
                continue;
            ++requests;
            if (close_first && nth == 1) {
                conn.close(0, "gone");
                co_return;
            }
            auto req = msg::from_body<msg::JoinRequest>(f->body);
            auto out = reply(*req);
            if (!out) {
                // Silence: the stream stays open until the connection goes.
                pt_net::SendStream keep = std::move(send);
                (void)co_await conn.closed();
                co_return;
            }
            (void)co_await conn::io::write_frame(send, kind, *out);
            (void)send.finish();
            (void)co_await send.stopped();
        }
    }
    // A greeting with `nick` on the latest connection.
    asio::awaitable<void> greet(std::string nick) {
        const Bytes hello = *msg::to_body(msg::Hello{1, 1, std::move(nick)});
        if (auto uni = co_await last->open_uni()) {
            (void)co_await conn::io::write_frame(*uni, k(FK::Hello), hello);
            (void)uni->finish();
        }
    }
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto in = co_await ep.accept();
            if (!in)
                co_return;
            auto c = co_await in->accept();
            if (!c)
                continue;
            pt_rt::spawn_detached(co_await asio::this_coro::executor, serve_conn(std::move(*c)));
        }
    }
};

Bytes accept_body(std::vector<Signed> certs, std::vector<Signed> offers = {}) {
    return *msg::to_body(
        msg::JoinReply{msg::JoinAccept{"den", "", std::move(certs), std::move(offers)}});
}

TEST(Join, CraftedRepliesFromAFakeOwner) {
    TestNet net;
    auto& b = net.add("bob");
    const RoomId room{{0x42}};
    const auto other = key_from(78);
    struct Case {
        const char* name;
        std::function<std::optional<Bytes>(FakeOwner&)> reply;
        std::string want;  // empty: joined
        std::uint16_t kind = k(FK::JoinReply);
        std::uint64_t bidi = 32;
        bool advance = false;  // push the shared clock until the join ends
    };
    const auto cert = [&](FakeOwner& o) { return *room_ns::make_cert(o.key, room, b.key, 0); };
    const Case cases[] = {
        {"admitted", [&](FakeOwner& o) { return accept_body({cert(o)}); }, ""},
        {"ownership moved",
         [&](FakeOwner& o) {
             auto role = *room_ns::make_admin_role(o.key, room, other.public_key(), 1, true);
             auto moved =
                 *room_ns::make_owner_transfer(o.key, room, other.public_key(), 1, 2, role);
             return accept_body({cert(o), role, moved});
         },
         "the owner's reply did not prove current room ownership — not joining"},
        {"not admitted", [&](FakeOwner&) { return accept_body({}); },
         "the owner's reply did not actually admit you — not joining"},
        {"another kind", [&](FakeOwner& o) { return accept_body({cert(o)}); },
         "unexpected reply from the owner", k(FK::Hello)},
        {"351 offers",
         [&](FakeOwner& o) {
             return accept_body({cert(o)},
                                std::vector<Signed>(351, offer_record(o.key, room, 4, 1)));
         },
         "too large: room offers"},
        {"undecodable",
         [&](FakeOwner&) {
             return Bytes{9, 9, 9};
         },
         "decode error"},
        {"denied", [&](FakeOwner&) { return *msg::to_body(msg::JoinReply{DenyReason::Banned}); },
         deny_text(DenyReason::Banned)},
        {"silence", [&](FakeOwner&) { return std::nullopt; },
         "no answer from the owner: timed out waiting for peer", k(FK::JoinReply), 32, true},
        {"no stream credit", [&](FakeOwner&) { return std::nullopt; },
         "could not send the join request to the owner (timed out)", k(FK::JoinReply), 0, true},
    };
    for (const auto& c : cases) {
        FakeOwner owner(c.bidi);
        owner.kind = c.kind;
        owner.reply = [&](const msg::JoinRequest&) { return c.reply(owner); };
        b.start(owner.accept_loop());
        b.core->state.with([&](core::State& s) {
            s.rooms.erase(room);
            s.persist.rooms.clear();
        });
        Ticket t{room, owner.peer(), {}, 0, {owner.ep.bound_sockets().at(0).to_string()}};
        auto fut = start_join(b, t);
        if (c.advance) {
            // The join's own limits run out on the clock once the owner is
            // reached (the dial has its own limit on the same clock).
            ASSERT_TRUE(net.wait_until([&] { return owner.connections.load() > 0; },
                                       std::string(c.name) + ": the dial"));
        }
        // Otherwise a first attempt that fails at once (the endpoint may
        // still hold the previous case's connection) is retried after a
        // pause on the shared clock.
        const pt_rt::testing::Drive drive =
            c.advance ? pt_rt::testing::Drive{.step = 1s} : kJoinDrive;
        auto r = finish_join(net, fut, std::string(c.name) + ": the join's end", drive);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(members(b, room).size(), 2u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
            EXPECT_TRUE(members(b, room).empty()) << c.name;
        }
        EXPECT_TRUE(b.core->conn.joins_pending.lock()->empty()) << c.name;
        // A failure after 3 s is not tried again.
        EXPECT_LE(owner.requests.load(), 1) << c.name;
        b.run([](FakeOwner& o) -> asio::awaitable<void> { co_await o.ep.close(); }(owner));
        b.core->conn.conns.lock()->clear();
    }
}

// A first attempt that fails at once is made again, once, on a fresh
// connection.
TEST(Join, FastFailureIsRetriedOnAFreshConnection) {
    TestNet net;
    auto& b = net.add("bob");
    const RoomId room{{0x43}};
    FakeOwner owner;
    owner.close_first = true;
    owner.reply = [&](const msg::JoinRequest&) {
        return accept_body({*room_ns::make_cert(owner.key, room, b.key, 0)});
    };
    b.start(owner.accept_loop());
    Ticket t{room, owner.peer(), {}, 0, {owner.ep.bound_sockets().at(0).to_string()}};
    auto fut = start_join(b, t);
    // The 100 ms pause runs on the shared clock.
    auto r = finish_join(net, fut);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(owner.requests.load(), 2);
    EXPECT_EQ(owner.connections.load(), 2);
    const auto texts = notice_texts(b);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Waiting for the owner to approve you…"), 1);
    b.run([](FakeOwner& o) -> asio::awaitable<void> { co_await o.ep.close(); }(owner));
}

// The owner's greeting leaves before its reply but on a stream of its own:
// read after the reply, it still names the owner in the room's first view.
TEST(Join, OwnersGreetingReadAfterTheReplyStillNamesItFirst) {
    TestNet net;
    auto& b = net.add("bob");
    const RoomId room{{0x44}};
    FakeOwner owner;
    owner.reply = [&](const msg::JoinRequest&) {
        return accept_body({*room_ns::make_cert(owner.key, room, b.key, 0)});
    };
    b.start(owner.accept_loop());
    Ticket t{room, owner.peer(), {}, 0, {owner.ep.bound_sockets().at(0).to_string()}};
    auto fut = start_join(b, t);
    // The reply is read and the room stored; then, with the clock still,
    // the greeting comes.
    ASSERT_TRUE(net.wait_until(
        [&] { return b.core->state.with([&](core::State& s) { return s.rooms.contains(room); }); },
        "the room stored"));
    ASSERT_TRUE(net.time.idle());
    b.run(owner.greet("olga"));
    auto r = finish_join(net, fut);
    ASSERT_TRUE(r) << r.error().message();
    b.collect();
    std::optional<std::string> shown;
    for (const auto& e : b.events)
        if (auto* j = e.as<api::Event::RoomJoined>())
            for (const auto& m : j->info.members)
                if (m.id == owner.peer())
                    shown = m.nick;
    EXPECT_EQ(shown, "olga");
    b.run([](FakeOwner& o) -> asio::awaitable<void> { co_await o.ep.close(); }(owner));
}

}  // namespace
}  // namespace pt_node::rooms

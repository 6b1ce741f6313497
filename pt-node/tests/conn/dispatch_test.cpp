// Checks and routing of one-way frames, the Hello, refusals, the leash and
// the network check, on real nodes of a TestNet.
#include <gtest/gtest.h>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "conn/hello.hpp"
#include "conn/io.hpp"
#include "conn/leash.hpp"
#include "conn/netcheck.hpp"
#include "conn/refuse.hpp"
#include "conn/serve.hpp"
#include "msg.hpp"
#include "node_testing.hpp"
#include "room_records.hpp"
#include "rooms/rooms.hpp"
#include "share.hpp"
#include "test_net.hpp"
#include "wire.hpp"

namespace pt_node::conn {
using namespace core;
using namespace rooms;

namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestNet;
using testing::TestNode;
using FK = pt_proto::FrameKind;
using pt_proto::sign::RecordKind;
namespace msg = pt_proto::msg;

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

pt_proto::sign::SecretKey key_from(std::uint8_t n) {
    pt_proto::sign::Seed seed{};
    seed.fill(n);
    return pt_proto::sign::SecretKey::from_seed(seed);
}

template <typename T>
Bytes body_of(const T& v) {
    return *msg::to_body(v);
}

template <typename T>
Bytes signed_body(const pt_proto::sign::SecretKey& key, RecordKind kind, const T& v) {
    return body_of(*pt_proto::sign::sign_value(key, kind, v));
}

std::vector<std::string> notices(TestNode& n) {
    n.collect();
    std::vector<std::string> out;
    for (const auto& e : n.events)
        if (auto* x = e.as<api::Event::Notice>())
            out.push_back(x->text);
    n.events.clear();
    return out;
}

// Two room-mates ann and bob; the frames come "from bob" straight into
// ann's dispatcher.
struct Mates {
    TestNet net;
    TestNode& ann = net.add("ann");
    TestNode& bob = net.add("bob");
    RoomId room = net.make_roommates({&ann, &bob});
};

TEST(Dispatch, BadFramesAreReportedOnceWithTheirReason) {
    Mates m;
    auto& bob_key = m.bob.core->secret_key;
    const auto stranger = key_from(9);
    std::vector<pt_proto::sign::Signed> many(2201);
    for (auto& s : many)
        s = *pt_proto::sign::sign_value(bob_key, RecordKind::LeaveNote, msg::LeaveNote{m.room, 1});
    std::vector<pt_proto::sign::Signed> notes(101, many[0]);
    msg::OfferBody offer{m.room, {}, std::string(1025, 'x'), 1, {}, 0};
    msg::OfferBody big = offer;
    big.name = "x";
    big.size = (1ull << 40) + 1;
    pt_proto::share::ShareSet set{m.room, m.ann.key, 1, "bob", {}, {}};
    pt_proto::share::Alive alive{m.room, m.ann.key, 0, 1, false};
    Bytes hello_extra = body_of(msg::Hello{1, 1, "bob"});
    hello_extra.push_back(0);
    struct Case {
        std::string name;
        std::uint16_t kind;
        Bytes body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"hello version 2", k(FK::Hello), body_of(msg::Hello{2, 1, "bob"}),
         "invalid input: unsupported protocol version"},
        {"129-byte nick", k(FK::Hello), body_of(msg::Hello{1, 1, std::string(129, 'b')}),
         "too large: nick"},
        {"hello with a trailing byte", k(FK::Hello), hello_extra, "decode error"},
        {"chat signed by another member", k(FK::Chat),
         signed_body(m.ann.core->secret_key, RecordKind::ChatBody,
                     msg::ChatBody{m.room, 1, 1, msg::ChatKind::Message, "hi"}),
         "event signer does not match the connection (relaying is not supported)"},
        {"chat from a non-member", k(FK::Chat),
         signed_body(stranger, RecordKind::ChatBody,
                     msg::ChatBody{m.room, 1, 1, msg::ChatKind::Message, "hi"}),
         "event signer does not match the connection (relaying is not supported)"},
        {"chat as a leave record", k(FK::Chat),
         signed_body(bob_key, RecordKind::LeaveNote, msg::LeaveNote{m.room, 1}),
         "invalid input: unexpected signed kind"},
        {"room sync of 2201", k(FK::RoomSync), body_of(many), "room sync too large"},
        {"101 address notes", k(FK::AddrNotes), body_of(notes),
         "too many address notes in one message"},
        {"1025-byte offer name", k(FK::Offer), signed_body(bob_key, RecordKind::OfferBody, offer),
         "too large: file name"},
        {"offer over 2^40", k(FK::Offer), signed_body(bob_key, RecordKind::OfferBody, big),
         "too large: file size"},
        {"share set of another owner", k(FK::ShareSet),
         signed_body(bob_key, RecordKind::ShareSet, set),
         "a share list must be signed by the member it describes"},
        {"heartbeat of another member", k(FK::Alive),
         signed_body(bob_key, RecordKind::Alive, alive),
         "a heartbeat must be signed by the member it describes"},
        {"leave signed by another", k(FK::Leave),
         signed_body(m.ann.core->secret_key, RecordKind::LeaveNote, msg::LeaveNote{m.room, 1}),
         "a leave notice must be signed by the member who is leaving"},
        {"digest not decodable", k(FK::RoomDigest), Bytes{1, 2, 3}, "decode error"},
    };
    auto* log = LogCapture::get();
    (*m.ann.core->conn.nicks.lock())[m.bob.key] = "bob";
    for (const auto& c : cases) {
        dispatch_uni(*m.ann.core, m.bob.key, c.kind, c.body);
        EXPECT_EQ(notices(m.ann),
                  std::vector<std::string>{"ignored a bad message from bob: " + c.error})
            << c.name;
        if (log) {
            EXPECT_TRUE(
                log->has_line({"message rejected", "\"kind\":" + std::to_string(c.kind), c.error}))
                << c.name;
        }
    }
    // Kinds that are no notification are dropped without a word.
    for (std::uint16_t kind : {0, 2, 17, 49, 67, 1000}) {
        dispatch_uni(*m.ann.core, m.bob.key, kind, Bytes{1});
        EXPECT_TRUE(notices(m.ann).empty()) << kind;
    }
}

TEST(Dispatch, FramesOfAnOwnerBeingJoinedAreParkedThenReplayedOrDropped) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& owner = net.add("olga");
    std::atomic<bool> flag{false};
    pt_net::Connection none;
    (*ann.core->conn.joins_pending.lock())[owner.key] = 1;
    auto hello = [](std::string nick) { return body_of(msg::Hello{1, 1, std::move(nick)}); };
    for (int i = 0; i < 257; ++i)
        EXPECT_EQ(admit_uni(*ann.core, none, owner.key, k(FK::Hello),
                            hello("olga" + std::to_string(i)), flag),
                  Admission::parked);
    EXPECT_EQ(ann.core->conn.held_frames.lock()->size(), 256u);
    // A digest is not parked: it is dispatched at once (and is bad here).
    EXPECT_EQ(admit_uni(*ann.core, none, owner.key, k(FK::RoomDigest), Bytes{1}, flag),
              Admission::dispatched);
    // Join done: the owner is a room-mate now; its frames replay in order.
    net.make_roommates({&owner, &ann});
    replay_held(*ann.core, owner.key);  // still pending: nothing yet
    EXPECT_EQ(ann.core->conn.held_frames.lock()->size(), 256u);
    ann.core->conn.joins_pending.lock()->erase(owner.key);
    replay_held(*ann.core, owner.key);
    EXPECT_TRUE(ann.core->conn.held_frames.lock()->empty());
    EXPECT_EQ(ann.core->nick_of(owner.key), "olga255");

    (*ann.core->conn.joins_pending.lock())[owner.key] = 1;
    admit_uni(*ann.core, none, owner.key, k(FK::Hello), hello("late"), flag);
    ann.core->conn.joins_pending.lock()->erase(owner.key);
    discard_held(*ann.core, owner.key);
    EXPECT_TRUE(ann.core->conn.held_frames.lock()->empty());
    EXPECT_EQ(ann.core->nick_of(owner.key), "olga255");
}

TEST(Hello, FirstRepeatedImpersonatingAndStrangers) {
    Mates m;
    Core& c = *m.ann.core;
    auto stranger = key_from(7).public_key();
    on_hello(c, stranger, msg::Hello{1, 1, "mallory"});
    EXPECT_EQ(c.nick_of(stranger), "anon");

    (*c.conn.conn_backoff.lock())[m.bob.key] = Backoff{c.clock.now(), 3};
    on_hello(c, m.bob.key, msg::Hello{1, 1, "  bob\u200b "});
    EXPECT_EQ(c.nick_of(m.bob.key), "bob");
    EXPECT_FALSE(c.conn.conn_backoff.lock()->contains(m.bob.key));
    EXPECT_EQ(c.conn.peer_features.lock()->at(m.bob.key), 1u);
    EXPECT_TRUE(c.save_pending.load());
    auto contacts = c.state.with([](core::State& s) { return s.persist.contacts; });
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].nick, "bob");
    EXPECT_FALSE(contacts[0].verified);

    c.save_pending = false;
    on_hello(c, m.bob.key, msg::Hello{1, 1, "bob"});
    EXPECT_FALSE(c.save_pending.load());

    // A verified contact named "Carol": bob taking that name is flagged.
    c.state.with([](core::State& s) {
        store::ContactRec carol;
        carol.id.fill(3);
        carol.nick = "Carol";
        carol.verified = true;
        s.persist.contacts.push_back(carol);
    });
    m.ann.events.clear();
    on_hello(c, m.bob.key, msg::Hello{1, 0, "carol"});
    m.ann.collect();
    // The nick change also refreshes the shared room; one key warning.
    std::vector<api::Event::KeyChanged> warnings;
    for (const auto& e : m.ann.events)
        if (auto* w = e.as<api::Event::KeyChanged>())
            warnings.push_back(*w);
    ASSERT_EQ(warnings.size(), 1u) << m.net.dump();
    EXPECT_EQ(warnings[0], (api::Event::KeyChanged{m.bob.key, "carol"}));
    EXPECT_EQ(c.conn.peer_features.lock()->at(m.bob.key), 0u);
}

TEST(Refuse, NinthRefusalClosesAndTheLogIsRateLimited) {
    TestNet net;
    auto& ann = net.add("ann");
    auto* log = LogCapture::get();
    auto stranger = testing::loopback_endpoint();
    ASSERT_TRUE(stranger);
    auto connect = [&] {
        auto c = ann.run(stranger->connect(pt_net::NodeAddr{to_net_key(ann.key), {ann.addr()}, {}},
                                           std::string(kAlpn)));
        EXPECT_TRUE(c);
        return *c;
    };
    auto conn = connect();
    // Refusals counted on ann's side of the stranger's connection.
    ASSERT_TRUE(net.wait_until([&] { return ann.core->conn.conn_sem.available() == 63; },
                               "ann serving the stranger"));
    for (int i = 1; i <= 8; ++i) {
        // Each stream is a chat line: a stranger may send no such frame.
        ann.run([](pt_net::Connection c) -> Co<void> {
            auto s = co_await c.open_uni();
            std::uint8_t frame[] = {0, 0, 0, 6, 0, 32, 0, 0, 1, 2};
            (void)co_await s->write_all(frame);
            (void)s->finish();
        }(conn));
        ASSERT_TRUE(net.wait_until(
            [&] {
                auto r = ann.core->conn.refusals.lock();
                auto it = r->find(from_net_key(stranger->key()));
                return it != r->end() && it->second.count == static_cast<std::uint32_t>(i);
            },
            "refusal " + std::to_string(i)));
    }
    EXPECT_FALSE(conn.close_reason());
    ann.run([](pt_net::Connection c) -> Co<void> {
        auto s = co_await c.open_uni();
        std::uint8_t frame[] = {0, 0, 0, 4, 0, 32, 0, 0};
        (void)co_await s->write_all(frame);
        (void)s->finish();
    }(conn));
    ASSERT_TRUE(net.wait_until([&] { return conn.close_reason().has_value(); },
                               "the ninth refusal closing"));
    EXPECT_EQ(conn.close_reason()->code, 1u);
    EXPECT_EQ(conn.close_reason()->reason, "not a member");
    // A new connection's first refused stream closes it at once.
    auto again = connect();
    ann.run([](pt_net::Connection c) -> Co<void> {
        auto s = co_await c.open_uni();
        std::uint8_t frame[] = {0, 0, 0, 4, 0, 48, 0, 0};
        (void)co_await s->write_all(frame);
        (void)s->finish();
    }(again));
    ASSERT_TRUE(net.wait_until([&] { return again.close_reason().has_value(); },
                               "the new connection closed at its first refusal"));
    EXPECT_EQ(again.close_reason()->reason, "not a member");
    if (log) {
        EXPECT_TRUE(log->has_line({"stream from a non-member refused", "\"refused\":8"}));
        EXPECT_TRUE(log->has_line(
            {"repeated streams from a non-member; connection closed", "\"refused\":10"}));
    }
}

// A stranger's two-way requests (fetches of a file, a shared file and a
// file list, a private message) are refused by the serving loop: no reply
// on the stream, each stream counted, and the ninth closes the connection.
// Each request comes once well formed (its body is over the stranger's cap)
// and once empty (within the cap, so only the frame kind tells).
TEST(Refuse, StrangersTwoWayRequestsAreCountedUnanswered) {
    TestNet net;
    auto& ann = net.add("ann");
    const RoomId room = ann.run(create_room(ann.core, "den"));
    auto stranger = testing::loopback_endpoint();
    ASSERT_TRUE(stranger);
    auto conn = ann.run(stranger->connect(pt_net::NodeAddr{to_net_key(ann.key), {ann.addr()}, {}},
                                          std::string(kAlpn)));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(net.wait_until([&] { return ann.core->conn.conn_sem.available() == 63; },
                               "ann serving the stranger"));
    const std::vector<msg::ByteRange> first_byte{{0, 1}};
    msg::DmBody dm;
    dm.to = ann.key;
    dm.id = 1;
    dm.sent = 1'704'067'200'000;
    dm.text = "hi";
    const struct {
        const char* name;
        FK kind;
        Bytes body;
    } requests[] = {
        {"fetch", FK::Fetch, body_of(msg::FetchRequest{room, {}, first_byte})},
        {"file fetch", FK::FetchFile, body_of(msg::FetchFileRequest{room, {}, 0, first_byte})},
        {"file-list fetch", FK::FetchManifest,
         body_of(msg::FetchManifestRequest{room, ann.key, {}, {}, first_byte})},
        {"private message", FK::Dm, body_of(dm)},
    };
    // Sends one request on a new two-way stream; the reply's frame, or the
    // error that ended the read.
    const auto ask = [&](FK kind, const Bytes& body) {
        return ann.run([](pt_net::Connection c, std::uint16_t kind,
                          Bytes body) -> Co<pt_base::Result<io::Frame>> {
            auto s = co_await c.open_bi();
            if (!s)
                co_return std::unexpected(s.error());
            (void)co_await io::write_frame(s->first, kind, body);
            (void)s->first.finish();
            co_return co_await io::read_frame(s->second, std::chrono::seconds(10));
        }(*conn, k(kind), body));
    };
    const auto refused = [&] {
        auto r = ann.core->conn.refusals.lock();
        auto it = r->find(from_net_key(stranger->key()));
        return it == r->end() ? 0u : it->second.count;
    };
    std::uint32_t sent = 0;
    for (const bool empty : {false, true}) {
        for (const auto& req : requests) {
            const std::string name = std::string(req.name) + (empty ? " (empty)" : "");
            auto reply = ask(req.kind, empty ? Bytes{} : req.body);
            EXPECT_FALSE(reply) << name << ": answered with a frame of kind " << reply->kind;
            ++sent;
            EXPECT_TRUE(net.wait_until([&] { return refused() == sent; }, name + " refused"));
        }
    }
    EXPECT_FALSE(conn->close_reason());
    (void)ask(FK::Fetch, requests[0].body);
    ASSERT_TRUE(net.wait_until([&] { return conn->close_reason().has_value(); },
                               "the stranger's connection closed"));
    EXPECT_EQ(conn->close_reason()->code, 1u);
    EXPECT_EQ(conn->close_reason()->reason, "not a member");
}

TEST(Refuse, LogWindowAndTableCap) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    net.give_hints(bob, ann);
    auto conn = bob.run(ensure_conn(bob.core, ann.key));
    ASSERT_TRUE(conn);
    auto* log = LogCapture::get();
    // Twelve refusals in one window (on bob's side: refusals only count
    // and log; closing bob's own dial does no harm here).
    net.clock.advance(11s);
    for (int i = 0; i < 12; ++i) {
        (*bob.core->conn.refusals.lock()).clear();
        conn::refuse(*bob.core, *conn, "stream");
    }
    {
        auto lg = bob.core->conn.refusal_log.lock();
        EXPECT_EQ(lg->logged, 10u);
        EXPECT_EQ(lg->suppressed, 2u);
    }
    net.clock.advance(10s);
    conn::refuse(*bob.core, *conn, "stream");
    if (log) {
        EXPECT_TRUE(log->has_line(
            {"additional non-member stream refusals were suppressed", "\"suppressed\":2"}));
    }
    // 1,025 young entries: the next refusal empties the table first.
    {
        auto r = bob.core->conn.refusals.lock();
        r->clear();
        for (int i = 0; i < 1025; ++i) {
            PeerKey p;
            p.bytes[0] = static_cast<std::uint8_t>(i);
            p.bytes[1] = static_cast<std::uint8_t>(i >> 8);
            p.bytes[2] = 1;
            (*r)[p] = Strikes{net.clock.now(), 5};
        }
        (*r)[ann.key] = Strikes{net.clock.now(), 5};
    }
    conn::refuse(*bob.core, *conn, "stream");
    auto r = bob.core->conn.refusals.lock();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(ann.key).count, 1u);
}

TEST(Leash, StrangerClosedAfter30sMembersAndJoiningOwnersKept) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& olga = net.add("olga");
    auto& sam = net.add("sam");
    net.make_roommates({&ann, &bob});
    for (auto* n : {&bob, &olga, &sam})
        net.give_hints(*n, ann);
    // ann joins through olga; sam joins through ann (each side as it would be).
    (*ann.core->conn.joins_pending.lock())[olga.key] = 1;
    (*olga.core->conn.join_requests.lock())[ann.key] = 1;
    (*ann.core->conn.join_requests.lock())[sam.key] = 1;
    (*sam.core->conn.joins_pending.lock())[ann.key] = 1;
    auto to_bob = bob.run(ensure_conn(bob.core, ann.key));
    auto to_olga = olga.run(ensure_conn(olga.core, ann.key));
    auto to_sam = sam.run(ensure_conn(sam.core, ann.key));
    ASSERT_TRUE(to_bob && to_olga && to_sam);
    auto stranger = testing::loopback_endpoint();
    auto lone = ann.run(stranger->connect(pt_net::NodeAddr{to_net_key(ann.key), {ann.addr()}, {}},
                                          std::string(kAlpn)));
    ASSERT_TRUE(lone);
    // Each connection's leash runs on ann's clock; the dialler's own leashes
    // (bob, olga, sam side) see ann as a stranger too, but they all wait 30 s.
    const auto start = net.clock.now();
    ASSERT_TRUE(net.run_until([&] { return lone->close_reason().has_value(); },
                              "the stranger's leash", {.horizon = kLeashGrace}));
    EXPECT_EQ(net.clock.now() - start, kLeashGrace);
    EXPECT_EQ(lone->close_reason()->code, 1u);
    EXPECT_EQ(lone->close_reason()->reason, "not a member");
    EXPECT_FALSE(to_bob->close_reason()) << to_bob->close_reason()->text();
    EXPECT_FALSE(to_olga->close_reason());
    // sam's join request is still being handled: checked again every 5 s.
    ASSERT_TRUE(net.time.advance(kLeashRecheck));
    ASSERT_TRUE(net.time.idle());
    EXPECT_FALSE(to_sam->close_reason());
    ann.core->conn.join_requests.lock()->erase(sam.key);
    ASSERT_TRUE(net.run_until([&] { return to_sam->close_reason().has_value(); },
                              "the leash closing sam once no join is under way",
                              {.horizon = kLeashRecheck}));
    EXPECT_EQ(to_sam->close_reason()->reason, "not a member");
}

TEST(NetCheck, RowsOfConnectedRoomMatesSortedByNick) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& zed = net.add("Zed");
    auto& bea = net.add("bea");
    auto& stranger = net.add("eve");
    net.make_roommates({&ann, &zed, &bea});
    for (auto* n : {&zed, &bea, &stranger})
        net.give_hints(ann, *n);
    for (auto* n : {&zed, &bea, &stranger})
        ASSERT_TRUE(ann.run(ensure_conn(ann.core, n->key)));
    ASSERT_TRUE(net.wait_until(
        [&] { return ann.core->nick_of(zed.key) == "Zed" && ann.core->nick_of(bea.key) == "bea"; },
        "the room-mates' nicks"));
    auto r = netcheck_report(*ann.core);
    ASSERT_EQ(r.peers.size(), 2u);
    EXPECT_EQ(r.peers[0].nick, "bea");
    EXPECT_EQ(r.peers[1].nick, "Zed");
    for (const auto& p : r.peers) {
        EXPECT_EQ(p.path, kPathDirect);
        EXPECT_TRUE(p.rtt_ms.has_value());
    }
    EXPECT_EQ(r.roommates, 2u);
    EXPECT_EQ(r.roommates_with_hints, 2u);
    EXPECT_EQ(r.roommates_connected, 2u);
    EXPECT_TRUE(r.offline);
    EXPECT_TRUE(r.no_discovery);
    EXPECT_FALSE(r.relay_only);
    EXPECT_TRUE(r.relays.empty());
    ASSERT_EQ(r.addrs.size(), 1u);
    EXPECT_TRUE(r.addrs[0].starts_with("127.0.0.1:"));
}

}  // namespace
}  // namespace pt_node::conn

namespace pt_node::conn {
using namespace core;
using namespace rooms;

namespace {

// A removed peer's registered connection is closed with code 2, unless it
// still shares a room, has a join request pending, or the connection named
// is not the registered one.
TEST(Leash, CloseRemovedConn) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    net.give_hints(ann, bob);
    auto conn = ann.run(ensure_conn(ann.core, bob.key));
    ASSERT_TRUE(conn);
    close_removed_conn(*ann.core, bob.key, conn->id() + 1, "removed from room");
    (*ann.core->conn.join_requests.lock())[bob.key] = 1;
    close_removed_conn(*ann.core, bob.key, std::nullopt, "removed from room");
    EXPECT_FALSE(conn->close_reason());
    ann.core->conn.join_requests.lock()->erase(bob.key);
    close_removed_conn(*ann.core, bob.key, conn->id(), "banned from room");
    auto r = conn->close_reason();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 2u);
    EXPECT_EQ(r->reason, "banned from room");
    EXPECT_FALSE(ann.core->conn.conns.lock()->contains(bob.key));
}

}  // namespace
}  // namespace pt_node::conn

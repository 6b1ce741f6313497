// Peer connections between real nodes on loopback QUIC: dialling, sending,
// serving and the stranger rules.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/hello.hpp"
#include "conn/io.hpp"
#include "conn/newcomer.hpp"
#include "conn/serve.hpp"
#include "msg.hpp"
#include "node_testing.hpp"
#include "rooms/rooms_state.hpp"
#include "test_net.hpp"
#include "wire.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestNet;
using testing::TestNode;
namespace asio = boost::asio;
using FK = pt_proto::FrameKind;

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

using Status = pt_base::Status;

Bytes hello_body(std::string nick) {
    return *pt_proto::msg::to_body(pt_proto::msg::Hello{1, 1, std::move(nick)});
}

// Sets the node's own nick, so that every Hello it sends carries it.
Bytes own_hello(TestNode& n, std::string nick) {
    n.core->state.with([&](core::State& s) { s.persist.nick = nick; });
    return hello_body(std::move(nick));
}

std::optional<ConnEntry> entry_of(TestNode& n, const PeerKey& peer) {
    auto conns = n.core->conn.conns.lock();
    auto it = conns->find(peer);
    if (it == conns->end())
        return std::nullopt;
    return it->second;
}

std::string describe(TestNode& n, const PeerKey& peer) {
    auto e = entry_of(n, peer);
    if (!e)
        return n.nick + ": no entry\n";
    auto r = e->conn.close_reason();
    return n.nick + ": dialled " + std::to_string(e->dialled) + ", " +
           (r ? r->text() : std::string("open")) + "\n";
}

bool open_entry(TestNode& n, const PeerKey& peer) {
    auto e = entry_of(n, peer);
    return e && !e->conn.close_reason();
}

std::optional<std::string> nick_seen(TestNode& n, const PeerKey& peer) {
    auto nicks = n.core->conn.nicks.lock();
    auto it = nicks->find(peer);
    if (it == nicks->end())
        return std::nullopt;
    return it->second;
}

// Both nodes dial each other at once, many times over: each ends with one
// and the same connection, both calls return it, and frames pass both ways
// on it. Of two dials that both went out, the smaller key's stays; a call
// that found the peer's connection already in place dials nothing.
TEST(Dial, SimultaneousDialsSettleOnTheSmallerKeysConnection) {
    for (int round = 0; round < 6; ++round) {
        TestNet net;
        auto& a = net.add("ann");
        auto& b = net.add("bob");
        net.make_roommates({&a, &b});
        net.give_hints(a, b);
        net.give_hints(b, a);
        auto fa = std::async(std::launch::async, [&] { return a.run(ensure_conn(a.core, b.key)); });
        auto fb = std::async(std::launch::async, [&] { return b.run(ensure_conn(b.core, a.key)); });
        auto ca = fa.get();
        auto cb = fb.get();
        ASSERT_TRUE(ca) << ca.error().message();
        ASSERT_TRUE(cb) << cb.error().message();
        TestNode& small = a.key < b.key ? a : b;
        TestNode& large = a.key < b.key ? b : a;
        const auto& c_small = &small == &a ? *ca : *cb;
        const auto& c_large = &small == &a ? *cb : *ca;
        // The larger key's call returned its own dial when the peer's
        // connection came in after that dial finished: that dial loses and
        // is closed as the duplicate once its 5 s of grace have passed on
        // the clock (each side's closer starts when it registers the second
        // connection). The clock moves at most 1 s at a time and stays below
        // the age that makes a connection stale.
        const auto start = net.clock.now();
        const auto settled = [&] {
            auto es = entry_of(small, large.key);
            auto el = entry_of(large, small.key);
            return es && el && es->conn == c_small && !es->conn.close_reason() &&
                   !el->conn.close_reason() && es->dialled != el->dialled &&
                   (el->conn == c_large || c_large.close_reason().has_value());
        };
        ASSERT_TRUE(net.run_until(settled, "one connection on both sides, the other one closed",
                                  {.step = 1s, .horizon = kStaleAfter - 1s}))
            << "round " << round << "\n"
            << describe(small, large.key) << describe(large, small.key);
        if (entry_of(large, small.key)->conn != c_large) {
            EXPECT_EQ(c_large.close_reason()->reason, "duplicate connection") << "round " << round;
            EXPECT_GE(net.clock.now() - start, kDuplicateGrace) << "round " << round;
            // Two dials went out: the smaller key's one stays.
            EXPECT_TRUE(entry_of(small, large.key)->dialled) << "round " << round;
        }
        ASSERT_TRUE(net.time.advance_to(start + kDuplicateGrace));
        ASSERT_TRUE(net.time.idle());
        EXPECT_TRUE(a.run(send_uni(a.core, b.key, k(FK::Hello), own_hello(a, "ann2"))));
        EXPECT_TRUE(b.run(send_uni(b.core, a.key, k(FK::Hello), own_hello(b, "bob2"))));
        EXPECT_TRUE(net.wait_until(
            [&] { return nick_seen(b, a.key) == "ann2" && nick_seen(a, b.key) == "bob2"; },
            "a frame each way"));
        // The survivor is still the only open one after the duplicate closers ran.
        EXPECT_TRUE(open_entry(a, b.key) && open_entry(b, a.key));
    }
}

// A second connection dialled by the same node replaces the first in the
// table, without closing it.
TEST(Dial, SameDiallersNewerConnectionReplacesTheOlder) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    net.make_roommates({&a, &b});
    net.give_hints(a, b);
    auto first = a.run(ensure_conn(a.core, b.key));
    ASSERT_TRUE(first);
    auto second = a.run(a.core->endpoint.connect(
        pt_net::NodeAddr{to_net_key(b.key), {b.addr()}, {}}, std::string(kAlpn)));
    ASSERT_TRUE(second);
    auto reg = register_conn(*a.core, b.key, *second, true);
    EXPECT_EQ(reg.winner, *second);
    EXPECT_FALSE(reg.loser);
    EXPECT_EQ(entry_of(a, b.key)->conn, *second);
    EXPECT_FALSE(first->close_reason());
}

// A peer that lost its connection without the other side noticing (it was
// killed and started again) dials afresh long after the old connection was
// made: whichever key is smaller, both keep the new connection, and the
// stale one is closed, so the two are not kept apart until it times out.
TEST(Dial, AFreshDialLongAfterTheOldConnectionReplacesIt) {
    for (const bool old_by_smaller : {true, false}) {
        TestNet net;
        auto& a = net.add("ann");
        auto& b = net.add("bob");
        net.make_roommates({&a, &b});
        net.give_hints(a, b);
        net.give_hints(b, a);
        TestNode& first = (a.key < b.key) == old_by_smaller ? a : b;  // dials the old one
        TestNode& again = &first == &a ? b : a;                       // dials afresh
        auto old = first.run(ensure_conn(first.core, again.key));
        ASSERT_TRUE(old) << old.error().message();
        ASSERT_TRUE(
            net.wait_until([&] { return open_entry(again, first.key); }, 10s, "the old one"));
        net.clock.advance(kStaleAfter);
        // `again` forgets the old connection as a killed node would.
        again.core->conn.conns.lock()->erase(first.key);
        auto fresh = again.run(ensure_conn(again.core, first.key));
        ASSERT_TRUE(fresh) << fresh.error().message();
        ASSERT_TRUE(net.wait_until(
            [&] {
                auto e = entry_of(first, again.key);
                return e && e->conn != *old && !e->dialled;
            },
            10s, "the fresh connection in the table"))
            << describe(first, again.key);
        // Both sides' duplicate closers run out (the clock moves at most
        // 1 s at a time, while the nodes are idle).
        const auto start = net.clock.now();
        ASSERT_TRUE(net.run_until([&] { return old->close_reason().has_value(); },
                                  "the stale connection's close", {.step = 1s, .horizon = 10s}));
        EXPECT_GE(net.clock.now() - start, kDuplicateGrace);
        ASSERT_TRUE(net.time.advance_to(start + kDuplicateGrace + 1s));
        ASSERT_TRUE(net.time.idle());
        EXPECT_FALSE(fresh->close_reason()) << "old by smaller key: " << old_by_smaller;
        EXPECT_TRUE(open_entry(first, again.key) && open_entry(again, first.key));
        EXPECT_TRUE(
            again.run(send_uni(again.core, first.key, k(FK::Hello), own_hello(again, "x2"))));
        EXPECT_TRUE(net.wait_until([&] { return nick_seen(first, again.key) == "x2"; }, 10s,
                                   "a frame on the fresh connection"));
    }
}

// Ten sends at once to a peer that does not answer: one dial, which times
// out; the nine others fail fast; 3 s later a send dials again.
TEST(Dial, TenSendsToAnOfflinePeerMakeOneDial) {
    TestNet net;
    auto& a = net.add("ann");
    asio::io_context io;
    asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = silent.local_endpoint().port();
    auto ghost = from_net_key(pt_net::SecretKey::generate().public_key());
    (*a.core->conn.addr_hints.lock())[ghost] = {pt_net::SocketAddr::v4({127, 0, 0, 1}, port)};
    const auto ready = [](std::future<pt_base::Status>& f) {
        return f.wait_for(0s) == std::future_status::ready;
    };
    std::vector<std::future<pt_base::Status>> sends;
    for (int i = 0; i < 10; ++i)
        sends.push_back(std::async(std::launch::async, [&]() -> Status {
            return a.run(send_uni(a.core, ghost, k(FK::Hello), hello_body("ann")));
        }));
    // The dial's limit is the first deadline; the nine others wait for the
    // dial and then see its failure a moment ago. The clock stays still
    // until the dial has set its limit: moved before that (the sends' own
    // threads are slow to start on a busy machine), the limit would lie
    // past the horizon, and the transport's handshake timeout would end
    // the dial in real time instead.
    const auto start = net.clock.now();
    ASSERT_TRUE(net.wait_until([&] { return net.time.armed(start + kDialLimit); },
                               "the dial setting its limit"));
    ASSERT_TRUE(net.run_until([&] { return std::all_of(sends.begin(), sends.end(), ready); },
                              "the ten sends", {.horizon = kDialLimit}));
    EXPECT_EQ(net.clock.now() - start, kDialLimit);
    int timed_out = 0, fast = 0;
    for (auto& f : sends) {
        auto r = f.get();
        ASSERT_FALSE(r);
        if (r.error().message() == "could not reach anon (timed out; are they online?)")
            ++timed_out;
        else if (r.error().message() == "could not reach anon (the attempt a moment ago failed)")
            ++fast;
        else
            ADD_FAILURE() << r.error().message();
    }
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(fast, 9);
    net.clock.advance(2999ms);
    auto again = a.run(send_uni(a.core, ghost, k(FK::Hello), hello_body("ann")));
    EXPECT_EQ(again.error().message(), "could not reach anon (the attempt a moment ago failed)");
    net.clock.advance(1ms);
    auto later = std::async(std::launch::async, [&]() -> Status {
        return a.run(send_uni(a.core, ghost, k(FK::Hello), hello_body("ann")));
    });
    ASSERT_TRUE(net.wait_until([&] { return net.time.armed(net.clock.now() + kDialLimit); },
                               "the new dial setting its limit"));
    ASSERT_TRUE(
        net.run_until([&] { return ready(later); }, "a new dial's limit", {.horizon = kDialLimit}));
    EXPECT_EQ(later.get().error().message(), "could not reach anon (timed out; are they online?)");
}

// A connection the peer closed with code 0 is dialled afresh by the next
// send; one it closed with a refusal code leaves a reconnect back-off.
TEST(Send, PeerClosesWithCodeZeroThenRefusal) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    net.make_roommates({&a, &b});
    net.give_hints(a, b);
    auto first = a.run(ensure_conn(a.core, b.key));
    ASSERT_TRUE(first);
    ASSERT_TRUE(net.wait_until([&] { return open_entry(b, a.key); }, 10s, "bob serving"));
    entry_of(b, a.key)->conn.close(0, "shutting down");
    ASSERT_TRUE(net.wait_until([&] { return first->close_reason().has_value(); },
                               "ann seeing bob's close"));
    ASSERT_TRUE(a.run(send_uni(a.core, b.key, k(FK::Hello), own_hello(a, "ann3"))));
    net.wait_until([&] { return nick_seen(b, a.key) == "ann3"; }, 10s,
                   "the frame on a new connection");
    EXPECT_FALSE(a.core->conn.conn_backoff.lock()->contains(b.key));

    auto second = live_conn(*a.core, b.key);
    ASSERT_TRUE(second);
    ASSERT_TRUE(net.wait_until([&] { return open_entry(b, a.key); }, "bob serving again"));
    entry_of(b, a.key)->conn.close(1, "not a member");
    ASSERT_TRUE(net.wait_until([&] { return a.core->conn.conn_backoff.lock()->contains(b.key); },
                               10s, "the back-off"));
    EXPECT_TRUE(is_remote_refusal(*second));
    auto backoff = a.core->conn.conn_backoff.lock()->at(b.key);
    EXPECT_EQ(backoff.failures, 1u);
    EXPECT_EQ(backoff.not_before, net.clock.now() + 5s);
    EXPECT_TRUE(a.core->conn.dial_failed.lock()->contains(b.key));
}

// An acknowledged send to a peer that hears nothing fails after its limit
// and keeps the connection; one whose connection closes during the wait
// drops it from the table.
TEST(Send, AckedSendTimesOutOrLosesItsConnection) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    net.make_roommates({&a, &b});
    net.give_hints(a, b);
    auto conn = a.run(ensure_conn(a.core, b.key));
    ASSERT_TRUE(conn);
    b.core->endpoint.test_block_direct(true);
    auto send = std::async(std::launch::async, [&] {
        return a.run(send_uni_acked(a.core, b.key, k(FK::Hello), hello_body("x"), 4s));
    });
    // Open and write are local: the first deadline is the ack's. The clock
    // stays still until the send waits for it.
    ASSERT_TRUE(net.wait_until([&] { return net.time.armed(net.clock.now() + 4s); },
                               "the acked send waiting"));
    ASSERT_TRUE(net.run_until([&] { return send.wait_for(0s) == std::future_status::ready; },
                              "the acked send's limit", {.horizon = 4s}));
    auto r = send.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not acknowledged within 4s");
    EXPECT_TRUE(open_entry(a, b.key));

    auto send2 = std::async(std::launch::async, [&] {
        return a.run(send_uni_acked(a.core, b.key, k(FK::Hello), hello_body("y"), 1500ms));
    });
    // Once the send is parked, it waits for the ack (open and write are local).
    ASSERT_TRUE(net.wait_until([&] { return net.time.armed(net.clock.now() + 1500ms); },
                               "the acked send waiting"));
    ASSERT_TRUE(net.time.idle());
    conn->close(0, "gone");
    auto r2 = send2.get();
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().message().starts_with("stream failed before it was acknowledged: "))
        << r2.error().message();
    EXPECT_FALSE(entry_of(a, b.key));
    b.core->endpoint.test_block_direct(false);
}

// A frame the peer acknowledged is still dispatched there when the sender
// closes the connection right after (as a removal would, with code 2).
TEST(Send, AcknowledgedFrameSurvivesAnImmediateClose) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    net.make_roommates({&a, &b});
    net.give_hints(a, b);
    for (int i = 0; i < 5; ++i) {
        const std::string nick = "late" + std::to_string(i);
        // The connection first, its own Hellos read by both (with the nick
        // from before): only the acknowledged frame brings the new one.
        ASSERT_TRUE(a.run(ensure_conn(a.core, b.key)));
        ASSERT_TRUE(net.time.idle());
        // Bob reading a stream shows as its read limit on the clock, which
        // stands still here.
        const auto reading = [&] {
            const auto all = net.clock.deadlines();
            return std::count(all.begin(), all.end(), net.clock.now() + kStreamReadLimit);
        };
        const auto before = reading();
        auto r = a.run(send_uni_acked(a.core, b.key, k(FK::Hello), own_hello(a, nick), 10s));
        ASSERT_TRUE(r) << r.error().message();
        // Once bob's side has taken the stream from the transport, the
        // close must not lose it: it is read and dispatched (streams not
        // taken yet: the test below).
        ASSERT_TRUE(
            net.wait_until([&] { return reading() > before || nick_seen(b, a.key) == nick; },
                           "bob taking the stream"));
        live_conn(*a.core, b.key)->close(2, "removed from room");
        EXPECT_TRUE(
            net.wait_until([&] { return nick_seen(b, a.key) == nick; }, "the hello " + nick));
    }
}

// One-way streams the peer saw acknowledged before it closed the connection
// are all served, although the close reached this node before its serving
// loop had taken any of them (its threads were busy meanwhile): one digest
// per room, each leaving its own mark.
TEST(Send, StreamsAcknowledgedBeforeACloseThatCameFirstAreServed) {
    TestNet net;
    auto& a = net.add("ann");
    auto& b = net.add("bob");
    std::vector<RoomId> rooms;
    for (const char* name : {"one", "two", "three"})
        rooms.push_back(net.make_roommates({&a, &b}, name));
    net.give_hints(a, b);
    auto conn = a.run(ensure_conn(a.core, b.key));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(net.wait_until([&] { return open_entry(b, a.key); }, "bob serving"));
    ASSERT_TRUE(net.time.idle());

    // Bob's transport runs on a thread of its own: it still acknowledges
    // and sees the close while every thread of his node is held.
    struct Release {
        std::promise<void> p;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true))
                p.set_value();
        }
        ~Release() { (*this)(); }
    } release;
    std::shared_future<void> held = release.p.get_future().share();
    std::atomic<int> holding{0};
    for (int i = 0; i < 2; ++i)
        asio::post(b.executor(), [&holding, held] {
            ++holding;
            held.wait();
        });
    ASSERT_TRUE(net.wait_until([&] { return holding == 2; }, "bob's threads held"));
    std::vector<Hash32> sent;
    for (std::size_t i = 0; i < rooms.size(); ++i) {
        Hash32 h{};
        h.fill(static_cast<std::uint8_t>(0xa0 + i));
        sent.push_back(h);
        auto body = pt_proto::msg::to_body(pt_proto::msg::RoomDigest{rooms[i], h});
        ASSERT_TRUE(body);
        auto r = a.run(send_uni_acked(a.core, b.key, k(FK::RoomDigest), *body, 10s));
        ASSERT_TRUE(r) << r.error().message();
    }
    conn->close(2, "removed from room");
    const auto seen_close = net.wait_until(
        [&] {
            auto e = entry_of(b, a.key);
            return e && e->conn.close_reason().has_value();
        },
        "bob's transport seeing the close");
    release();
    ASSERT_TRUE(seen_close);
    const auto marks = [&] {
        auto m = b.core->rooms.sync_sent.lock();
        std::vector<std::optional<Hash32>> out;
        for (const auto& r : rooms) {
            auto it = m->find({r, a.key});
            out.push_back(it == m->end() ? std::nullopt : std::optional(it->second));
        }
        return out;
    };
    const std::vector<std::optional<Hash32>> want(sent.begin(), sent.end());
    EXPECT_TRUE(net.wait_until([&] { return marks() == want; }, "the three digests served"));
}

TEST(Send, DurationTexts) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {4s, "4s"}, {15s, "15s"}, {1500ms, "1.5s"}, {200ms, "200ms"}, {1250us, "1.25ms"}})
        EXPECT_EQ(duration_text(c.d), c.text);
}

}  // namespace
}  // namespace pt_node::conn

namespace pt_node::conn {
using namespace core;

namespace {

// One raw frame on a new one-way stream of `conn`, finished. `announce`
// replaces the length field's body size (a peer lying about it).
Co<void> raw_uni(pt_net::Connection conn, std::uint16_t kind, Bytes body) {
    auto s = co_await conn.open_uni();
    if (!s)
        co_return;
    (void)co_await io::write_frame(*s, kind, body);
    (void)s->finish();
}

// A one-way stream that says one byte and then nothing.
Co<pt_net::SendStream> silent_uni(pt_net::Connection conn) {
    auto s = co_await conn.open_uni();
    std::uint8_t b[1] = {0};
    (void)co_await s->write_all(b);
    co_return std::move(*s);
}

pt_net::Connection stranger_conn(TestNode& to, const pt_net::Endpoint& from) {
    auto c = to.run(
        from.connect(pt_net::NodeAddr{to_net_key(to.key), {to.addr()}, {}}, std::string(kAlpn)));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
}

// 70 strangers at once: 64 are served, the rest closed with 1 "busy"; a
// member is served all the same.
TEST(Serve, StrangerConnectionsAreCappedMembersAreNot) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    net.make_roommates({&ann, &bob});
    net.give_hints(bob, ann);
    std::vector<pt_net::Endpoint> eps;
    std::vector<pt_net::Connection> conns;
    for (int e = 0; e < 7; ++e) {
        eps.push_back(*testing::loopback_endpoint());
        for (int i = 0; i < 10; ++i)
            conns.push_back(stranger_conn(ann, eps.back()));
    }
    auto busy = [&] {
        return std::count_if(conns.begin(), conns.end(), [](const pt_net::Connection& c) {
            auto r = c.close_reason();
            return r && r->code == 1 && r->reason == "busy";
        });
    };
    ASSERT_TRUE(net.wait_until([&] { return busy() == 6; }, 10s, "six busy closes"));
    EXPECT_EQ(std::count_if(conns.begin(), conns.end(),
                            [](const pt_net::Connection& c) { return !c.close_reason(); }),
              64);
    EXPECT_EQ(ann.core->conn.conn_sem.available(), 0u);
    ASSERT_TRUE(bob.run(ensure_conn(bob.core, ann.key)));
    EXPECT_TRUE(net.wait_until([&] { return live_conn(*ann.core, bob.key).has_value(); },
                               "the member served"));
}

// Caps by kind: a member's address notes may be 128 KiB, one byte more is
// not read; a stranger may send a Hello (once per connection) and nothing
// else, and what it sends is held for the room state to name it first.
TEST(Serve, SizeCapsByKindAndTheStrangersOneHello) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    // ann is a member, not the owner: she may not know a newcomer yet.
    net.make_roommates({&bob, &ann});
    net.give_hints(bob, ann);
    auto* log = LogCapture::get();
    auto conn = bob.run(ensure_conn(bob.core, ann.key));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(net.wait_until([&] { return live_conn(*ann.core, bob.key).has_value(); },
                               "ann serving bob"));
    (*ann.core->conn.nicks.lock())[bob.key] = "bob";
    bob.run(raw_uni(*conn, k(FK::AddrNotes), Bytes(131'073, 0)));
    bob.run(raw_uni(*conn, k(FK::AddrNotes), Bytes(131'072, 0)));
    // The body within the cap is read and then fails its decoding.
    ASSERT_TRUE(net.wait_event(ann, [](const api::Event& e) {
        auto* n = e.as<api::Event::Notice>();
        return n && n->text == "ignored a bad message from bob: decode error";
    }));
    if (log) {
        EXPECT_TRUE(net.wait_until(
            [&] {
                return log->has_line(
                    {"uni read: a message of kind 0x0013 is larger than allowed (131073 bytes)"});
            },
            "the oversized notes logged"));
    }

    auto ep = *testing::loopback_endpoint();
    auto stranger = stranger_conn(ann, ep);
    const auto skey = from_net_key(ep.key());
    auto refused = [&] {
        auto r = ann.core->conn.refusals.lock();
        auto it = r->find(skey);
        return it == r->end() ? 0u : it->second.count;
    };
    // A newcomer's frames may come before the room state names it: a
    // stranger's are read and held for kNewcomerHold first. Then one Hello
    // is ignored, and the other Hello and the chat line are refused.
    const auto start = net.clock.now();
    bob.run(raw_uni(stranger, k(FK::Hello), Bytes(4096, 0)));
    bob.run(raw_uni(stranger, k(FK::Hello), *pt_proto::msg::to_body(pt_proto::msg::Hello{})));
    bob.run(raw_uni(stranger, k(FK::Chat), Bytes(20, 0)));
    ASSERT_TRUE(net.time.idle());
    EXPECT_EQ(refused(), 0u);
    ASSERT_TRUE(net.run_until([&] { return refused() == 2; },
                              "the second hello and the chat refused after the hold",
                              {.horizon = kNewcomerHold + 1s}));
    EXPECT_GE(net.clock.now() - start, kNewcomerHold);
    // Past the cap of a held frame a stranger's stream is refused at once.
    bob.run(raw_uni(stranger, k(FK::Chat), Bytes(kHeldFrameCap + 1, 0)));
    ASSERT_TRUE(net.wait_until([&] { return refused() == 3; }, 10s, "a large frame refused"));
    // The owner let every member in itself: a stranger's line to it is
    // refused with no hold.
    auto ep2 = *testing::loopback_endpoint();
    auto to_owner = stranger_conn(bob, ep2);
    const auto before = net.clock.now();
    ann.run(raw_uni(to_owner, k(FK::Chat), Bytes(20, 0)));
    ASSERT_TRUE(net.wait_until(
        [&] {
            auto r = bob.core->conn.refusals.lock();
            auto it = r->find(from_net_key(ep2.key()));
            return it != r->end() && it->second.count == 1;
        },
        10s, "the owner refusing at once"));
    EXPECT_EQ(net.clock.now(), before);
}

// A silent stream is dropped after 15 s; while 64 one-way streams are being
// read a 65th waits (in the transport, whose limit is the same 64) until one
// of them ends. Two-way streams have their own permits.
TEST(Serve, StreamPermitsAndTheReadLimit) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    net.make_roommates({&ann, &bob});
    net.give_hints(bob, ann);
    auto* log = LogCapture::get();
    auto conn = bob.run(ensure_conn(bob.core, ann.key));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(net.wait_until([&] { return live_conn(*ann.core, bob.key).has_value(); },
                               "ann serving bob"));
    std::vector<pt_net::SendStream> quiet;
    for (int i = 0; i < 64; ++i)
        quiet.push_back(bob.run(silent_uni(*conn)));
    bob.core->state.with([](core::State& s) { s.persist.nick = "late"; });
    bob.start(
        raw_uni(*conn, k(FK::Hello), *pt_proto::msg::to_body(pt_proto::msg::Hello{1, 1, "late"})));
    auto oversize_dm = [](pt_net::Connection c) -> Co<void> {
        auto s = co_await c.open_bi();
        if (!s)
            co_return;
        (void)co_await io::write_frame(s->first, k(FK::Dm), Bytes(8193, 0));
        (void)s->first.finish();
        std::uint8_t b[1];
        (void)co_await s->second.read(b);
    };
    bob.start(oversize_dm(*conn));
    // The 64 silent streams time out after 15 s of ann's clock; the clock
    // moves only while both nodes are idle, so the 65th is still waiting
    // until then.
    const auto start = net.clock.now();
    ASSERT_TRUE(net.run_until([&] { return ann.core->nick_of(bob.key) == "late"; },
                              "the 65th stream served", {.horizon = kStreamReadLimit}));
    EXPECT_EQ(net.clock.now() - start, kStreamReadLimit);
    if (log) {
        EXPECT_TRUE(net.wait_until(
            [&] {
                return log->has_line(
                    {"bi read: a message of kind 0x0060 is larger than allowed (8193 bytes)"});
            },
            "the oversized private message logged"));
        EXPECT_TRUE(log->has_line({"uni read: timed out waiting for peer"}));
    }
}

}  // namespace
}  // namespace pt_node::conn

namespace pt_node::conn {
using namespace core;

namespace {

// At most 512 inbound connections are in handshake or served: the 513th
// attempt is refused before its handshake, and accepted again once one of
// the 512 has ended.
TEST(Serve, InboundConnectionLimit) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    net.make_roommates({&ann, &bob});
    const pt_net::NodeAddr to{to_net_key(ann.key), {ann.addr()}, {}};
    auto dial = [&] {
        auto connect = bob.core->endpoint.connect(to, std::string(kAlpn));
        return bob.run(std::move(connect));
    };
    std::vector<pt_net::Connection> conns;
    for (int i = 0; i < 512; ++i) {
        auto c = dial();
        ASSERT_TRUE(c) << i << ": " << c.error().message();
        conns.push_back(*c);
    }
    ASSERT_TRUE(net.wait_until([&] { return ann.core->conn.inbound_sem.available() == 0; },
                               "every inbound permit taken"));
    auto refused = dial();
    EXPECT_FALSE(refused);
    conns.front().close(0, "done");
    ASSERT_TRUE(net.wait_until([&] { return ann.core->conn.inbound_sem.available() == 1; },
                               "one inbound permit back"));
    auto next = dial();
    EXPECT_TRUE(next) << next.error().message();
}

}  // namespace
}  // namespace pt_node::conn

// Four real nodes on loopback QUIC living through one room: an owner O and
// members A, B and C who join by invite with approval, chat, get an admin,
// send private messages, block, go offline, get kicked, leave, and take the
// room over. Commands go through each node's command loop where the
// executor runs them; the room operations are called on Core.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "rooms/chat.hpp"
#include "rooms/moderation.hpp"
#include "rooms/rooms.hpp"
#include "rooms/rooms_state.hpp"
#include "test_net.hpp"
#include "ticket.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

using namespace std::chrono_literals;
using api::Command;
using api::Event;
using pt_proto::msg::ChatKind;
using testing::TestNet;
using testing::TestNode;

const std::string kTooFast = "You are sending too fast. Wait a moment and try again.";
const std::string kClosing = "Plumtrove was closing: this message was not sent.";

std::string offline_text(const std::string& nick) {
    return nick +
           " is offline or unreachable right now. Private messages are delivered only while you "
           "are both online, and nothing was stored: send it again later.";
}

template <typename E>
std::vector<E> all_of(TestNode& n) {
    n.collect();
    std::vector<E> out;
    for (const auto& e : n.events)
        if (const auto* x = e.template as<E>())
            out.push_back(*x);
    return out;
}

bool has_notice(TestNode& n, const std::string& text) {
    const auto all = all_of<Event::Notice>(n);
    return std::any_of(all.begin(), all.end(), [&](const auto& x) { return x.text == text; });
}

std::size_t chats_with(TestNode& n, const std::string& text) {
    const auto all = all_of<Event::Chat>(n);
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& c) { return c.text == text; }));
}

// The final outcomes (Delivered or the failure text) of private messages to
// `peer`, in the order they ended.
std::vector<std::string> outcomes(TestNode& n, const PeerKey& peer) {
    std::vector<std::string> out;
    for (const auto& d : all_of<Event::DmDelivery>(n)) {
        if (d.peer != peer || d.status.is<api::DeliveryState::Pending>())
            continue;
        const auto* f = d.status.as<api::DeliveryState::Failed>();
        out.push_back(f ? f->reason : "delivered");
    }
    return out;
}

std::vector<std::string> received_dms(TestNode& n, const PeerKey& from) {
    std::vector<std::string> out;
    for (const auto& l : all_of<Event::DmLine>(n))
        if (!l.outgoing && l.peer == from)
            out.push_back(l.text);
    return out;
}

struct Scenario {
    TestNet net;
    TestNode& o = net.add("owner");
    TestNode& a = net.add("ann");
    TestNode& b = net.add("bob");
    TestNode& c = net.add("cat");
    std::vector<TestNode*> all{&o, &a, &b, &c};
    RoomId room;

    // Every running node can dial every other one.
    void mesh() {
        for (auto* x : all)
            for (auto* y : all)
                if (x != y && x->core && y->core)
                    net.give_hints(*x, *y);
    }
    // Waits for `cond`, moving the shared clock (a second at most at once)
    // while the nodes are idle: debounced pushes, sweeps, reconnects and
    // dial limits wait on it.
    bool pump(const std::function<bool()>& cond, const std::string& what) {
        return net.run_until(cond, what, {.step = 1s});
    }
    std::vector<PeerKey> members(TestNode& n) {
        return n.core->state.with([&](core::State& s) {
            auto it = s.rooms.find(room);
            return it == s.rooms.end() ? std::vector<PeerKey>{} : it->second.members();
        });
    }
    bool holds_room(TestNode& n) {
        return n.core->state.with([&](core::State& s) { return s.rooms.contains(room); });
    }
    std::optional<Hash32> hash(TestNode& n) {
        return n.core->state.with([&](core::State& s) -> std::optional<Hash32> {
            auto it = s.rooms.find(room);
            if (it == s.rooms.end())
                return std::nullopt;
            return it->second.state_hash();
        });
    }
    bool equal_everywhere(const std::vector<TestNode*>& nodes) {
        const auto want = hash(o);
        return std::all_of(nodes.begin(), nodes.end(),
                           [&](TestNode* n) { return hash(*n) == want; });
    }
    void join(TestNode& joiner) {
        auto code = o.run(create_invite(o.core, room, 3600));
        ASSERT_TRUE(code) << code.error().message();
        auto ticket = pt_proto::ticket::Ticket::decode(*code);
        ASSERT_TRUE(ticket);
        auto fut = std::async(std::launch::async, [&joiner, t = *ticket] {
            return joiner.run(join_with_ticket(joiner.core, t), 120s);
        });
        // A first attempt that fails at once is retried after a short
        // pause on the shared clock: it moves, far below the join's limits.
        const pt_rt::testing::Drive drive{.step = 100ms, .horizon = 2s};
        std::optional<Event> req;
        ASSERT_TRUE(net.run_until(
            [&] {
                req = net.take_event(o, [&](const Event& e) {
                    const auto* r = e.as<Event::JoinRequest>();
                    return r && r->peer == joiner.key;
                });
                return req.has_value();
            },
            "the owner asked about " + joiner.nick, drive));
        answer_join(*o.core, req->as<Event::JoinRequest>()->request, true);
        ASSERT_TRUE(net.run_until([&] { return fut.wait_for(0s) == std::future_status::ready; },
                                  "the join of " + joiner.nick, drive));
        auto joined = fut.get();
        ASSERT_TRUE(joined) << joined.error().message() << "\n" << net.dump();
    }
};

TEST(RoomScenario, FourNodesLiveThroughOneRoom) {
    Scenario t;
    t.room = t.o.run(create_room(t.o.core, "den"));

    // Joins by invite code, each approved by the owner.
    for (auto* n : {&t.a, &t.b, &t.c}) {
        t.join(*n);
        if (HasFatalFailure())
            return;
    }
    t.mesh();
    ASSERT_TRUE(t.pump([&] { return t.equal_everywhere(t.all) && t.members(t.a).size() == 4; },
                       "every member holding the full room"));

    // A chat line reaches the other three exactly once.
    ASSERT_TRUE(t.o.commands.send(Command::Say{t.room, "hello all"}));
    for (auto* n : {&t.a, &t.b, &t.c})
        ASSERT_TRUE(t.net.wait_until([&] { return chats_with(*n, "hello all") >= 1; }, 10s,
                                     "the line on " + n->nick));
    ASSERT_TRUE(t.net.time.idle());
    for (auto* n : {&t.a, &t.b, &t.c})
        EXPECT_EQ(chats_with(*n, "hello all"), 1u) << n->nick;

    // A plain member may not set the topic.
    auto topic = t.b.run(say(t.b.core, t.room, ChatKind::Topic, "bob's room"));
    ASSERT_FALSE(topic);
    EXPECT_EQ(topic.error().message(), "only the room owner or an admin can change the topic");

    // A becomes an admin, everywhere.
    ASSERT_TRUE(t.o.run(set_admin(t.o.core, t.room, t.a.key, true)));
    ASSERT_TRUE(t.pump(
        [&] {
            return t.equal_everywhere(t.all) && t.a.core->state.with([&](core::State& s) {
                return s.rooms.at(t.room).is_admin(t.a.key);
            });
        },
        "the admin role everywhere"));

    // A private message from A to B.
    ASSERT_TRUE(t.a.commands.send(Command::SendDm{t.b.key, "psst", ChatKind::Message}));
    ASSERT_TRUE(t.net.wait_until([&] { return outcomes(t.a, t.b.key).size() == 1; }, 10s, "A→B"));
    EXPECT_EQ(outcomes(t.a, t.b.key), std::vector<std::string>{"delivered"});
    EXPECT_EQ(received_dms(t.b, t.a.key), std::vector<std::string>{"psst"});

    // Eleven at once from C (the wall clock stands still): the eleventh is
    // too fast.
    for (int i = 1; i <= 11; ++i)
        ASSERT_TRUE(t.c.commands.send(
            Command::SendDm{t.b.key, "m" + std::to_string(i), ChatKind::Message}));
    ASSERT_TRUE(
        t.net.wait_until([&] { return outcomes(t.c, t.b.key).size() == 11; }, 20s, "C's eleven"));
    std::vector<std::string> want(10, "delivered");
    want.push_back(kTooFast);
    EXPECT_EQ(outcomes(t.c, t.b.key), want);
    EXPECT_EQ(received_dms(t.b, t.c.key).size(), 10u);

    // B blocks A: A's message is accepted and never shown.
    ASSERT_TRUE(t.b.commands.send(Command::Block{t.a.key}));
    ASSERT_TRUE(t.net.wait_event(t.b, [&](const Event& e) {
        const auto* l = e.as<Event::Blocklist>();
        return l && l->blocked.size() == 1 && l->blocked[0].id == t.a.key;
    }));
    ASSERT_TRUE(t.a.commands.send(Command::SendDm{t.b.key, "hidden", ChatKind::Message}));
    ASSERT_TRUE(t.net.wait_until([&] { return outcomes(t.a, t.b.key).size() == 2; }, 10s, "A→B"));
    EXPECT_EQ(outcomes(t.a, t.b.key).back(), "delivered");
    EXPECT_EQ(received_dms(t.b, t.a.key), std::vector<std::string>{"psst"});

    // A message to a stopped node fails as offline; the next one within
    // 15 s fails at once, without a dial.
    t.net.stop(t.c);
    ASSERT_TRUE(t.a.commands.send(Command::SendDm{t.c.key, "there?", ChatKind::Message}));
    ASSERT_TRUE(t.pump([&] { return outcomes(t.a, t.c.key).size() == 1; }, "the offline failure"));
    const std::string offline = offline_text(t.a.core->nick_of(t.c.key));
    EXPECT_EQ(outcomes(t.a, t.c.key), std::vector<std::string>{offline});
    ASSERT_TRUE(t.a.commands.send(Command::SendDm{t.c.key, "still?", ChatKind::Message}));
    ASSERT_TRUE(t.net.wait_until([&] { return outcomes(t.a, t.c.key).size() == 2; }, 10s,
                                 "the second failure"));
    EXPECT_EQ(outcomes(t.a, t.c.key).back(), offline);

    // C comes back; its messages to a B that never answers are still
    // waiting when C shuts down: each fails with the closing text.
    // B's network is down meanwhile: neither C's reconnect at its start nor
    // a dial of B's own back to C gets through.
    t.b.core->endpoint.test_block_direct(true);
    t.net.restart(t.c);
    t.mesh();
    boost::asio::io_context io;
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    (*t.c.core->conn.addr_hints.lock())[t.b.key] = {
        pt_net::SocketAddr::v4({127, 0, 0, 1}, silent.local_endpoint().port())};
    if (auto conn = live_conn(*t.c.core, t.b.key))
        conn->close(0, "test");
    const std::size_t before = outcomes(t.c, t.b.key).size();  // the earlier run's
    for (const char* text : {"q1", "q2", "q3"})
        ASSERT_TRUE(t.c.commands.send(Command::SendDm{t.b.key, text, ChatKind::Message}));
    ASSERT_TRUE(t.net.wait_until(
        [&] {
            return t.c.core->rooms.dm_lanes.with([&](auto& lanes) {
                auto it = lanes.find(t.b.key);
                return it != lanes.end() && it->second.running && it->second.queue.size() == 2;
            });
        },
        10s, "C's lane dialling B"));
    t.net.stop(t.c);
    t.b.core->endpoint.test_block_direct(false);
    const auto ended = outcomes(t.c, t.b.key);
    ASSERT_EQ(ended.size(), before + 3);
    EXPECT_EQ(
        std::vector<std::string>(ended.begin() + static_cast<std::ptrdiff_t>(before), ended.end()),
        std::vector<std::string>(3, kClosing));

    // O kicks C (back again): C is told, drops the room and says so.
    t.net.restart(t.c);
    t.mesh();
    ASSERT_TRUE(t.pump([&] { return live_conn(*t.c.core, t.o.key).has_value(); },
                       "C reconnecting to the owner"));
    ASSERT_TRUE(t.o.run(kick_member(t.o.core, t.room, t.c.key)));
    ASSERT_TRUE(t.pump([&] { return !t.holds_room(t.c); }, "C dropping the room"));
    EXPECT_TRUE(t.net.wait_until([&] { return has_notice(t.c, "You were removed from #den."); },
                                 10s, "C's notice"));
    EXPECT_TRUE(t.net.wait_event(t.c, [&](const Event& e) {
        const auto* l = e.as<Event::RoomLeft>();
        return l && l->room == t.room;
    }));

    // B leaves; the owner records it.
    leave_and_tell_owner(*t.b.core, t.room);
    EXPECT_FALSE(t.holds_room(t.b));
    ASSERT_TRUE(t.pump([&] { return t.members(t.o).size() == 2 && t.equal_everywhere({&t.a}); },
                       "B's departure at the owner and A"));

    // Ownership goes to A.
    ASSERT_TRUE(t.o.run(transfer_owner(t.o.core, t.room, t.a.key)));
    ASSERT_TRUE(t.pump(
        [&] {
            return t.equal_everywhere({&t.a}) && t.a.core->state.with([&](core::State& s) {
                return s.rooms.at(t.room).owner() == t.a.key;
            });
        },
        "A owning the room"));
    EXPECT_EQ(t.members(t.a), t.members(t.o));
}

}  // namespace
}  // namespace pt_node::rooms

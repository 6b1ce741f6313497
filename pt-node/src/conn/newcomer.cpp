/*
 * Lets a coroutine wait until a peer becomes a member, greets this node or gets a name. The public
 * waits share one loop, wait_for, which tests a condition, sleeps until peers_news changes and
 * tests again. Greetings are kept per peer as a list of connection ids, so a greeting on one
 * connection says nothing about another. Whoever changes something a condition reads must make the
 * change first and call peers_changed after it, or the waiters sleep on.
 */
#include "conn/newcomer.hpp"

#include <algorithm>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "select.hpp"
#include "task.hpp"
#include "time.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

using FK = pt_proto::FrameKind;

// Waits until `ready` holds (true), or the connection closes, the node
// stops or `deadline` passes (then `ready` once more). Every change that
// can make it hold calls peers_changed.
template <typename Ready>
Co<bool> wait_for(Core& core, const pt_net::Connection& conn, pt_rt::Instant deadline,
                  Ready ready) {
    // Subscribed before the first test of ready: a change landing between the test and the sleep
    // would otherwise go unnoticed until the deadline.
    auto news = core.conn.peers_news.subscribe();
    auto shutdown = core.shutdown.subscribe();
    for (;;) {
        if (ready())
            co_return true;
        if (conn.close_reason() || core.stopping.load() || core.clock.now() >= deadline)
            co_return ready();
        // Only a shutdown wake-up returns from here; news and the deadline go round the loop,
        // where the checks above decide. A closing connection is not among the awaited events, so
        // it is noticed at the next news, which forget_greetings supplies.
        auto r = co_await pt_rt::select(news.on_changed(), shutdown.on_changed(),
                                        pt_rt::until(deadline, core.clock));
        if (r.index() == 1)
            co_return ready();
    }
}

}  // namespace

void peers_changed(Core& core) {
    // The atomic add gives concurrent callers different numbers: with the counter at 4, two calls
    // send 5 and 6. Waiters use only the fact that the value changed.
    core.conn.peers_news.send(core.conn.news_count.fetch_add(1) + 1);
}

std::optional<RoomId> room_of_frame(std::uint16_t kind, const Bytes& body) {
    if (kind != static_cast<std::uint16_t>(FK::Chat))
        return std::nullopt;
    // Not checked here: the handler verifies the record; this only says
    // which room's member list the stream waits for.
    auto rec = pt_proto::msg::from_body<pt_proto::sign::Signed>(body);
    if (!rec)
        return std::nullopt;
    // The chat body is nested inside the signed record, so two decodings are needed. When either
    // fails there is no room, and member_for falls back to asking whether the peer is known at
    // all.
    auto line = pt_proto::msg::from_body<pt_proto::msg::ChatBody>(rec->body);
    if (!line)
        return std::nullopt;
    return line->room;
}

bool member_for(Core& core, const PeerKey& peer, const std::optional<RoomId>& room) {
    if (!room)
        return is_known_peer(core, peer);
    // A room this node does not hold has no member list to wait for.
    return core.membership()
        .with_room(*room, [&](const core::Membership::Room& r) { return r.is_member(peer); })
        .value_or(true);
}

bool may_be_newcomer(Core& core, const std::optional<RoomId>& room) {
    const auto mate = [&](const core::Membership::Room& r) {
        return r.is_member(core.public_key) && !r.is_owner(core.public_key);
    };
    // A room that is not held gives false here but true in member_for: in both cases nothing is
    // left to wait for.
    if (room)
        return core.membership().with_room(*room, mate).value_or(false);
    bool any = false;
    core.membership().each_room(
        [&](const RoomId&, const core::Membership::Room& r) { any = any || mate(r); });
    return any;
}

Co<bool> until_ready(std::shared_ptr<Core> core, pt_net::Connection conn, pt_rt::Instant deadline,
                     std::function<bool()> ready) {
    // wait_for takes references, so core and conn are by-value parameters here: this coroutine's
    // frame keeps them alive through the wait.
    co_return co_await wait_for(*core, conn, deadline, ready);
}

Co<bool> until_member(std::shared_ptr<Core> core, PeerKey peer, std::optional<RoomId> room,
                      pt_net::Connection conn, pt_rt::Instant deadline) {
    co_return co_await wait_for(*core, conn, deadline,
                                [&] { return member_for(*core, peer, room); });
}

void record_greeting(Core& core, const PeerKey& peer, const pt_net::Connection& conn) {
    const bool fresh = core.conn.greeted.with([&](auto& g) {
        // A peer can have several connections at once, hence a list. A second Hello on the same
        // connection adds nothing and wakes nobody.
        auto& ids = g[peer];
        if (std::find(ids.begin(), ids.end(), conn.id()) != ids.end())
            return false;
        ids.push_back(conn.id());
        return true;
    });
    // Sent after the lock on greeted is released, since the woken waiters take that lock in
    // greeted_on.
    if (fresh)
        peers_changed(core);
}

void forget_greetings(Core& core, const PeerKey& peer, const pt_net::Connection& conn) {
    core.conn.greeted.with([&](auto& g) {
        auto it = g.find(peer);
        if (it == g.end())
            return;
        std::erase(it->second, conn.id());
        if (it->second.empty())
            g.erase(it);
    });
    // Sent even when no greeting was recorded, because waiters on this connection must still learn
    // that it ended.
    peers_changed(core);
}

bool greeted_on(Core& core, const PeerKey& peer, const pt_net::Connection& conn) {
    return core.conn.greeted.with([&](auto& g) {
        auto it = g.find(peer);
        return it != g.end() &&
               std::find(it->second.begin(), it->second.end(), conn.id()) != it->second.end();
    });
}

Co<bool> until_greeted(std::shared_ptr<Core> core, PeerKey peer, pt_net::Connection conn) {
    // Counted from this call: 10 s of hold plus 5 s, so 15 s in all.
    const auto deadline = core->clock.now() + kGreetingWait;
    co_return co_await wait_for(*core, conn, deadline,
                                [&] { return greeted_on(*core, peer, conn); });
}

Co<void> until_named(std::shared_ptr<Core> core, PeerKey peer, pt_net::Connection conn) {
    // A peer that is no longer a room-mate also ends the wait, as there is no name left to wait
    // for.
    const auto named = [&] {
        if (!is_known_peer(*core, peer))
            return true;
        if (core->conn.nicks.with([&](auto& n) { return n.contains(peer); }))
            return true;
        return greeted_on(*core, peer, conn);
    };
    if (named())
        co_return;
    PT_DEBUG("pt_node::conn", "a chat line waits for its sender's Hello",
             {"peer", short_key(peer)});
    (void)co_await wait_for(*core, conn, core->clock.now() + kNickWait, named);
}

}  // namespace pt_node::conn

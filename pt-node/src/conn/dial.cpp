// Dialling: one registered connection per peer, membership questions, and
// the bookkeeping of failed connections.
#include "conn/close_code.hpp"
#include "conn/conns.hpp"

#include <algorithm>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "conn/conn_state.hpp"
#include "conn/net_settings.hpp"
#include "conn/serve.hpp"
#include "log.hpp"
#include "select.hpp"
#include "task.hpp"
#include "time.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

constexpr std::string_view kTarget = "pt_node::conn";

bool is_open(const pt_net::Connection& c) {
    return !c.close_reason().has_value();
}

// The endpoint's reason for a failed dial without its own head, "could not
// connect to {short key}: ": the node names the peer by nick instead.
std::string dial_reason(const pt_base::Error& e, const pt_net::PeerKey& key) {
    const std::string& text = e.message();
    const std::string head = "could not connect to " + key.short_str() + ": ";
    return text.starts_with(head) ? text.substr(head.size()) : text;
}

}  // namespace

boost::asio::any_io_executor root_executor(const boost::asio::any_io_executor& ex) {
    if (auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
        return root_executor(s->get_inner_executor());
    return ex;
}

std::string short_key(const PeerKey& key) {
    return key.hex().substr(0, 10);
}

bool is_member_of(Core& core, const RoomId& room, const PeerKey& peer) {
    return core.membership().is_member(room, peer);
}

bool is_known_peer(Core& core, const PeerKey& peer) {
    bool known = false;
    core.membership().each_room([&](const RoomId&, const core::Membership::Room& room) {
        known = known || room.is_member(peer);
    });
    return known;
}

std::vector<RoomId> rooms_of(Core& core, const PeerKey& peer) {
    std::vector<RoomId> out;
    core.membership().each_room([&](const RoomId& id, const core::Membership::Room& room) {
        if (room.is_member(peer))
            out.push_back(id);
    });
    return out;
}

std::optional<pt_net::Connection> live_conn(Core& core, const PeerKey& peer) {
    auto conns = core.conn.conns.lock();
    auto it = conns->find(peer);
    if (it == conns->end() || !is_open(it->second.conn))
        return std::nullopt;
    return it->second.conn;
}

std::uint8_t path_kind_of(const pt_net::Connection& conn) {
    for (const auto& p : conn.paths())
        if (p.selected)
            return p.relay ? kPathRelay : kPathDirect;
    return kPathNone;
}

std::uint8_t path_kind(Core& core, const PeerKey& peer) {
    auto c = live_conn(core, peer);
    return c ? path_kind_of(*c) : kPathNone;
}

void record_conn_backoff(Core& core, const PeerKey& peer) {
    const auto now = core.clock.now();
    core.conn.dial_failed.lock()->insert_or_assign(peer, now);
    auto table = core.conn.conn_backoff.lock();
    auto it = table->find(peer);
    std::uint32_t n = 1;
    if (it != table->end())
        n = it->second.failures == UINT32_MAX ? UINT32_MAX : it->second.failures + 1;
    const auto shift = std::min<std::uint32_t>(n - 1, 6);
    const auto delay = std::min(std::chrono::seconds(5) * (1u << shift), std::chrono::seconds(300));
    (*table)[peer] = Backoff{now + delay, n};
}

Registration register_conn(Core& core, const PeerKey& peer, const pt_net::Connection& conn,
                           bool dialled) {
    const auto now = core.clock.now();
    auto conns = core.conn.conns.lock();
    auto it = conns->find(peer);
    if (it == conns->end() || !is_open(it->second.conn)) {
        (*conns)[peer] = ConnEntry{conn, dialled, now};
        return {conn, std::nullopt};
    }
    if (it->second.conn == conn)
        return {conn, std::nullopt};
    // Two open connections to one peer. Both nodes must settle on the same
    // one, or each could keep a different one for good: of two dialled by
    // different nodes at about the same time, the one dialled by the smaller
    // key stays. Of two dialled by the same node, that node evidently wants
    // the newer one.
    if (it->second.dialled == dialled) {
        it->second = ConnEntry{conn, dialled, now};
        return {conn, std::nullopt};
    }
    // A new connection long after the old one is no simultaneous dial: the
    // other side dialled or answered afresh because it no longer holds the
    // old one (it restarted, or lost it unnoticed here). Keeping the old one
    // by the key rule would close the only connection the peer has and
    // leave the two apart until the old one timed out. Both sides see the
    // same order of two connections this far apart, so both keep the newer.
    const bool stale = now - it->second.since >= kStaleAfter;
    const bool me_smaller = core.public_key < peer;
    const bool new_by_smaller = dialled ? me_smaller : !me_smaller;
    if (stale || new_by_smaller) {
        auto old = std::exchange(it->second, ConnEntry{conn, dialled, now});
        return {conn, old.conn};
    }
    return {it->second.conn, conn};
}

void close_duplicate_later(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
                           pt_net::Connection conn) {
    auto shutdown = core->shutdown.subscribe();
    auto wait = [](std::shared_ptr<Core> core, pt_net::Connection conn,
                   pt_rt::WatchReceiver<bool> shutdown) -> Co<void> {
        auto r = co_await pt_rt::select(pt_rt::after(kDuplicateGrace, core->clock),
                                        shutdown.on_changed());
        // On shutdown every connection is closed by the shutdown itself.
        if (r.index() == 0 && is_open(conn))
            close_conn(conn, CloseCode::ended, "duplicate connection");
    };
    pt_rt::spawn_detached(root_executor(ex),
                          wait(std::move(core), std::move(conn), std::move(shutdown)));
}

Co<pt_base::Result<pt_net::Connection>> ensure_conn(std::shared_ptr<Core> core, PeerKey peer) {
    if (auto c = live_conn(*core, peer))
        co_return *c;
    auto dial_guard = co_await core->conn.dial_locks.lock(peer);
    // A dial that finished while this call waited is reused.
    if (auto c = live_conn(*core, peer))
        co_return *c;
    const bool failed_just_now = core->conn.dial_failed.with([&](auto& failed) {
        auto it = failed.find(peer);
        return it != failed.end() && core->clock.now() - it->second < kDialRetryPause;
    });
    if (failed_just_now)
        co_return pt_base::fail("could not reach " + core->nick_of(peer) +
                                " (the attempt a moment ago failed)");
    auto permit = co_await core->conn.dial_sem.acquire();
    pt_net::NodeAddr addr{to_net_key(peer), {}, {}};
    {
        auto hints = core->conn.addr_hints.lock();
        if (auto it = hints->find(peer); it != hints->end())
            addr.direct = it->second;
    }
    {
        auto hints = core->conn.relay_hints.lock();
        if (auto it = hints->find(peer); it != hints->end())
            for (const auto& r : it->second)
                addr.relays.push_back(r.text());
    }
    auto connect = core->endpoint.connect(std::move(addr), std::string(kAlpn));
    const auto deadline = core->clock.now() + kDialLimit;
    auto r = co_await pt_rt::deadline(deadline, std::move(connect), core->clock);
    // A connect cut short by the limit ends with an error of its own.
    if (r && !*r && core->clock.now() >= deadline)
        r = std::unexpected(pt_rt::TimedOut{});
    if (!r || !*r) {
        core->conn.dial_failed.lock()->insert_or_assign(peer, core->clock.now());
        permit.release();
        if (!r)
            co_return pt_base::fail("could not reach " + core->nick_of(peer) +
                                    " (timed out; are they online?)");
        co_return pt_base::fail("could not connect to " + core->nick_of(peer) + ": " +
                                dial_reason((*r).error(), to_net_key(peer)));
    }
    pt_net::Connection conn = std::move(**r);
    core->conn.dial_failed.lock()->erase(peer);
    auto reg = register_conn(*core, peer, conn, true);
    PT_DEBUG(kTarget, "dialled", {"peer", short_key(peer)});
    // Served also when it lost to the peer's own dial: streams the peer
    // opens on it before the duplicate closer ends it still get an answer.
    const auto ex = co_await boost::asio::this_coro::executor;
    spawn_serve(ex, core, conn, peer, true);
    if (reg.loser)
        close_duplicate_later(ex, core, *reg.loser);
    co_return reg.winner;
}

}  // namespace pt_node::conn

/*
 * Runs a detached task for each leashed connection that closes it if its peer still has no reason
 * to stay after a wait, and takes the connections of removed peers out of the table. The task
 * looks at the shared state afresh after each wait, so a peer that becomes known meanwhile keeps
 * its connection. The table's lock is held only to pick or take out connections; tasks are started
 * and connections closed after its release.
 */
#include "conn/leash.hpp"
#include "conn/close_code.hpp"

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/net_settings.hpp"
#include "select.hpp"
#include "task.hpp"
#include "time.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

Co<void> leash_task(std::shared_ptr<Core> core, pt_net::Connection conn,
                    pt_rt::WatchReceiver<bool> shutdown) {
    const auto peer = from_net_key(conn.remote_key());
    auto wait = kLeashGrace;
    for (;;) {
        // Subscribed after the shutdown was raised: the receiver has already
        // seen it and would wait for a change that never comes.
        if (shutdown.borrow())
            co_return;
        // Index 0 is the timer, so any other result means the shutdown watch woke the task.
        auto r = co_await pt_rt::select(pt_rt::after(wait, core->clock), shutdown.on_changed());
        if (r.index() != 0)
            co_return;  // the shutdown closes every connection itself
        if (conn.close_reason() || is_known_peer(*core, peer))
            co_return;
        if (core->conn.joins_pending.lock()->contains(peer))
            co_return;
        // Without a pending request there is nothing left to wait for, and the loop ends in the
        // close below.
        if (!core->conn.join_requests.lock()->contains(peer))
            break;
        wait = kLeashRecheck;
    }
    close_conn(conn, CloseCode::refused, "not a member");
}

}  // namespace

void leash(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
           pt_net::Connection conn) {
    auto shutdown = core->shutdown.subscribe();
    pt_rt::spawn_detached(root_executor(ex),
                          leash_task(std::move(core), std::move(conn), std::move(shutdown)));
}

void leash_non_members(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core) {
    std::vector<pt_net::Connection> selected;
    {
        // Lock order: conns before the room state (is_known_peer).
        auto conns = core->conn.conns.lock();
        for (const auto& [peer, entry] : *conns)
            if (!entry.conn.close_reason() && !is_known_peer(*core, peer))
                selected.push_back(entry.conn);
    }
    for (auto& c : selected)
        leash(ex, core, std::move(c));
}

void close_removed_conn(Core& core, const PeerKey& peer, std::optional<std::uint64_t> conn_id,
                        std::string_view reason) {
    if (is_known_peer(core, peer))
        return;
    if (core.conn.join_requests.lock()->contains(peer))
        return;
    pt_net::Connection removed;
    {
        auto conns = core.conn.conns.lock();
        auto it = conns->find(peer);
        // With a conn_id, a newer connection that has replaced the intended one under the same
        // peer key is left alone.
        if (it == conns->end() || (conn_id && it->second.conn.id() != *conn_id))
            return;
        // Moved out before the erase, which would otherwise destroy the entry's handle before it
        // can be closed below.
        removed = std::move(it->second.conn);
        conns->erase(it);
    }
    if (!removed.close_reason())
        close_conn(removed, CloseCode::removed, reason);
}

}  // namespace pt_node::conn

/*
 * Gathers one network report on demand from the endpoint, the membership tables, the hint maps and
 * the connection table, and emits it as an event. The sources are read one after another, not
 * under one common lock, so the parts can differ slightly: a mate counted as connected may have
 * closed before its row is made.
 */
#include "conn/netcheck.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/net_settings.hpp"
#include "ids.hpp"
#include "transform.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

struct MateCounts {
    std::uint64_t mates = 0, with_hints = 0, connected = 0;
};

// Distinct room-mates (members of this node's rooms other than itself),
// how many have an address or relay hint, how many a live connection.
MateCounts count_mates(Core& core) {
    // A set, so a peer met in three shared rooms counts once.
    std::set<PeerKey> mates;
    core.membership().each_room([&](const RoomId&, const core::Membership::Room& room) {
        if (!room.is_member(core.public_key))
            return;
        for (const auto& m : room.members())
            if (m != core.public_key)
                mates.insert(m);
    });
    MateCounts out;
    out.mates = mates.size();
    for (const auto& m : mates) {
        const bool addr = core.conn.addr_hints.with([&](auto& h) {
            auto it = h.find(m);
            return it != h.end() && !it->second.empty();
        });
        // An entry with an empty list counts as no hint. The address map's lock is released before
        // the relay map's is taken, so the two are never nested here.
        const bool relay = !addr && core.conn.relay_hints.with([&](auto& h) {
            auto it = h.find(m);
            return it != h.end() && !it->second.empty();
        });
        if (addr || relay)
            ++out.with_hints;
        if (live_conn(core, m))
            ++out.connected;
    }
    return out;
}

}  // namespace

api::NetCheckReport netcheck_report(Core& core) {
    api::NetCheckReport r;
    const auto own = core.endpoint.own_addr();
    if (own.relay)
        r.relays.push_back(*own.relay);
    r.direct_addrs = own.direct.size();
    for (const auto& s : core.endpoint.bound_sockets())
        r.addrs.push_back(s.to_string());
    const auto counts = count_mates(core);
    r.roommates = counts.mates;
    r.roommates_with_hints = counts.with_hints;
    r.roommates_connected = counts.connected;

    // Handles are copied out so that the membership, name and path lookups below run without the
    // connection table's lock.
    std::vector<std::pair<PeerKey, pt_net::Connection>> open;
    {
        auto conns = core.conn.conns.lock();
        for (const auto& [peer, e] : *conns)
            if (!e.conn.close_reason())
                open.emplace_back(peer, e.conn);
    }
    std::vector<std::pair<std::string, api::NetCheckPeer>> rows;
    for (const auto& [peer, conn] : open) {
        if (!is_known_peer(core, peer))
            continue;
        api::NetCheckPeer row;
        row.nick = core.nick_of(peer);
        row.tag = pt_proto::ids::peer_tag(peer);
        row.peer = peer;
        // Without a selected path the row stays, with its path and round-trip time at their
        // defaults.
        for (const auto& p : conn.paths()) {
            if (!p.selected)
                continue;
            row.path = p.relay ? kPathRelay : kPathDirect;
            if (p.rtt) {
                // Rounds down: a count of 1,999 gives 1 ms and 999 gives 0. A value too big for 32
                // bits leaves rtt_ms untouched instead of wrapping.
                const auto ms = static_cast<std::uint64_t>(p.rtt->count()) / 1000;
                if (ms <= UINT32_MAX)
                    row.rtt_ms = static_cast<std::uint32_t>(ms);
            }
            break;
        }
        // std::move is only a cast here: the row is emptied inside emplace_back, after the sort
        // key has been made from its nick.
        rows.emplace_back(pt_text::to_lower(row.nick), std::move(row));
    }
    // "Anna" and "anna" have equal keys, so their tags decide the order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.tag < b.second.tag;
    });
    for (auto& [_, row] : rows)
        r.peers.push_back(std::move(row));
    r.custom_relays = core.relays;
    r.offline = core.offline;
    r.relay_only = core.relay_only;
    r.no_discovery = core.offline || env_flag(*core.env, "PT_NO_DISCOVERY");
    std::tie(r.refused_by, r.refusal) = relay_refusal(core);
    return r;
}

void emit_netcheck(Core& core) {
    core.emit(api::Event::NetCheck{netcheck_report(core)});
}

}  // namespace pt_node::conn

// Relayed paths: the links to relays, the home relay and own address, and
// QUIC packets carried as relay frames.
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cstring>

#include "endpoint_internal.hpp"
#include "relay_discovery.hpp"

namespace pt_net::detail {

SocketAddr synthetic_addr(const PeerKey& k) {
    std::array<std::uint8_t, 16> ip{};
    ip[0] = 0xfd;
    ip[1] = 0x70;
    std::memcpy(ip.data() + 2, k.bytes().data(), 14);
    return SocketAddr::v6(ip, static_cast<std::uint16_t>(k.bytes()[14] << 8 | k.bytes()[15]));
}

void EngineState::relay_send(std::uint32_t sock, const PeerKey& peer, const std::uint8_t* data,
                             std::size_t len, std::size_t seg) {
    std::size_t ri = sock - relay_sock_base;
    if (ri >= relays.size() || !relays[ri].link)
        return;
    if (seg == 0)
        seg = len;
    counters.relay_bytes_sent += len;
    // One frame per QUIC packet, a whole batch queued at once; a full link
    // queue drops, like a network.
    relays[ri].link->send_segments(peer, std::span<const std::uint8_t>(data, len), seg);
}

// ---- relays ----

std::size_t EngineState::add_link(const RelayUrl& url, bool configured) {
    std::size_t ri = relays.size();
    RelayPath rp;
    rp.url = url;
    rp.configured = configured;
    relay::LinkEvents ev;
    // The engine owns its links and stops them before it goes: plain
    // pointers, no cycle.
    ev.datagram = [self = this, ri](const PeerKey& from, std::span<const std::uint8_t> d) {
        self->on_relay_datagram(ri, from, d);
    };
    ev.batch_end = [self = this] {
        std::lock_guard lk(self->m);
        self->flush_dirty();
    };
    ev.peer_gone = [self = this, ri](const PeerKey& k) { self->on_peer_gone(ri, k); };
    ev.state = [self = this, ri](bool up, const std::string& why) {
        self->on_relay_state(ri, up, why);
    };
    ev.hello = [self = this, ri](const PeerKey& k, std::uint16_t port, const SocketAddr& tcp) {
        self->on_relay_hello(ri, k, port, tcp);
    };
    rp.link = relay::Link::start(ioc.get_executor(), url, cfg.secret, cfg.relay_tls, std::move(ev));
    relays.push_back(std::move(rp));
    return ri;
}

std::vector<std::size_t> EngineState::relays_for(const NodeAddr& a) {
    std::vector<std::size_t> out;
    for (auto& text : a.relays) {
        // Hints come from peers: only a relay URL that passes the same
        // checks as a configured one is ever dialled.
        auto u = RelayUrl::parse(text);
        if (!u)
            continue;
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < relays.size(); ++i)
            if (relays[i].url == *u)
                found = i;
        if (!found && relays.size() < max_relay_links)
            found = add_link(*u, false);
        if (found && std::find(out.begin(), out.end(), *found) == out.end())
            out.push_back(*found);
    }
    // Then our own relays: the peer may be connected there too, and a hint
    // may name a relay this node cannot reach.
    for (std::size_t i = 0; i < relays.size(); ++i)
        if (relays[i].configured && std::find(out.begin(), out.end(), i) == out.end())
            out.push_back(i);
    return out;
}

void EngineState::update_own() {
    OwnAddr n;
    std::optional<std::size_t> home;
    for (std::size_t ri = 0; ri < relays.size(); ++ri)
        if (relays[ri].configured && relays[ri].up && !relays[ri].restricted) {
            n.relay = relays[ri].url.text();
            home = ri;
            break;
        }
    // A new home relay tells again where our socket is seen from; its
    // answer comes back here.
    if (home && n.relay != own.relay)
        start_discovery(*home);
    if (!cfg.relay_only) {
        n.direct = base_direct;
        if (discovered &&
            std::find(n.direct.begin(), n.direct.end(), *discovered) == n.direct.end())
            n.direct.push_back(*discovered);
    }
    if (n != own) {
        bool direct_changed = n.direct != own.direct;
        own = std::move(n);
        wake(waiters);
        if (direct_changed)
            candidates_changed();
    }
}

void EngineState::on_relay_state(std::size_t ri, bool up, const std::string& why) {
    std::lock_guard lk(m);
    if (ri >= relays.size())
        return;
    relays[ri].up = up;
    relays[ri].restricted = up && relays[ri].link->restricted_to().has_value();
    relays[ri].error = why;
    update_own();
    wake(waiters);  // dials waiting for this link
}

void EngineState::on_relay_hello(std::size_t ri, const PeerKey& relay_key, std::uint16_t quic_port,
                                 const SocketAddr& tcp) {
    std::lock_guard lk(m);
    if (closed || ri >= relays.size())
        return;
    relays[ri].server = tcp;
    if (quic_port == 0)
        return;
    relays[ri].discovery = std::make_pair(relay_key, tcp.with_port(quic_port));
    start_discovery(ri);
}

// Asks relay `ri` (its challenge named its discovery address) where our
// QUIC socket is seen from. The caller holds the lock.
void EngineState::start_discovery(std::size_t ri) {
    if (closed || ri >= relays.size() || !relays[ri].configured || cfg.relay_only ||
        !cfg.address_discovery || !relays[ri].discovery || relays[ri].discovering)
        return;
    auto [relay_key, at] = *relays[ri].discovery;
    bool family = false;
    for (auto& s : socks)
        family |= s.local.is_v6() == at.is_v6();
    if (!family)
        return;
    relays[ri].discovering = true;
    // Posted: co_spawn would start the dial right here, under our lock.
    asio::post(ioc, [e = this, ri, relay_key, at] {
        auto self = e->shared_from_this();
        Endpoint ep = EndpointAccess::make(self);
        asio::co_spawn(self->ioc, discover_address(ep, relay_key, at),
                       [e = self.get(), ri](std::exception_ptr, pt_base::Result<SocketAddr> r) {
                           std::lock_guard lk(e->m);
                           if (ri < e->relays.size())
                               e->relays[ri].discovering = false;
                           if (r && !e->closed) {
                               e->discovered = *r;
                               e->update_own();
                           }
                       });
    });
}

void EngineState::on_peer_gone(std::size_t ri, const PeerKey& peer) {
    std::lock_guard lk(m);
    // A dial through this relay cannot succeed: end it now rather than at
    // the handshake time-out, so the dial can try the next relay.
    auto sock = relay_sock_base + static_cast<std::uint32_t>(ri);
    // Through a link the relay restricted, every other peer looks absent
    // whether it is there or not: the refusal is the whole reason.
    std::string why = relays[ri].restricted && !relays[ri].error.empty()
                          ? relays[ri].error
                          : "the peer is not connected to the relay " + relays[ri].url.text();
    auto all = conns;
    for (auto& c : all) {
        if (c->established || !c->q || !c->client)
            continue;
        auto p = c->q->path();
        auto it = remotes.find(p.remote);
        if (p.local == sock && it != remotes.end() && it->second.peer == peer)
            c->end({CloseKind::transport_error, 0, why});
    }
}

void EngineState::on_relay_datagram(std::size_t ri, const PeerKey& from,
                                    std::span<const std::uint8_t> data) {
    std::lock_guard lk(m);
    if (closed || ri >= relays.size())
        return;
    auto slot = relay_slot(ri, from);
    // Answered once the link has handed over all it read (batch_end).
    in_batch = true;
    route(relay_sock_base + static_cast<std::uint32_t>(ri), remotes[slot].addr, data.data(),
          data.size());
}

}  // namespace pt_net::detail

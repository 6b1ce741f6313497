// Direct paths for connections that started on a relay: candidate offers on
// the endpoint's own one-way stream, probes on the QUIC sockets, moving the
// dialler's connection to a direct path that answered, and back to the
// relay when the direct path falls silent. The rules are punch.hpp's; this
// is the glue, run under the engine lock.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "endpoint_internal.hpp"

namespace pt_net::detail {

namespace {

punch::Time steady_now() {
    return std::chrono::steady_clock::now();
}

punch::Time to_time(quic::Timestamp ts) {
    return punch::Time(std::chrono::nanoseconds(ts));
}

std::uint64_t tag_key(const punch::Tag& t) {
    std::uint64_t v = 0;
    std::memcpy(&v, t.data(), sizeof v);
    return v;
}

bool is_relayed(quic::PathIds p) {
    return p.local >= relay_sock_base;
}

}  // namespace

// ---- own candidates ----

std::vector<SocketAddr> EngineState::socket_addrs() const {
    std::vector<SocketAddr> out;
    for (const auto& s : socks)
        out.push_back(s.local);
    return out;
}

// The address the home relay saw goes first: across NATs it is the one
// that works.
std::vector<SocketAddr> EngineState::offer_candidates() const {
    std::vector<SocketAddr> out;
    if (cfg.relay_only)
        return out;
    if (discovered)
        out.push_back(*discovered);
    for (const auto& a : own.direct)
        if (std::find(out.begin(), out.end(), a) == out.end())
            out.push_back(a);
    if (out.size() > punch::max_candidates)
        out.resize(punch::max_candidates);
    return out;
}

void EngineState::candidates_changed() {
    if (cfg.relay_only)
        return;
    auto now = steady_now();
    auto all = conns;
    for (auto& c : all) {
        if (!c->paths || !c->q || c->reason)
            continue;
        c->send_offer();
        // Our own addresses filter the peer's list too.
        c->update_candidates();
        c->paths->puncher.own_changed(now);
        c->punch_tick();
    }
}

void EngineState::refresh_local_addrs() {
    if (closed)
        return;
    auto now_addrs = interface_addrs(socks);
    if (now_addrs == base_direct)
        return;
    base_direct = std::move(now_addrs);
    // Our address from outside may have changed with them.
    for (std::size_t ri = 0; ri < relays.size(); ++ri)
        if (relays[ri].configured && relays[ri].up && own.relay == relays[ri].url.text())
            start_discovery(ri);
    update_own();
}

void EngineState::arm_addr_timer() {
    if (closed)
        return;
    if (!addr_timer)
        addr_timer = std::make_unique<asio::steady_timer>(ioc);
    addr_timer->expires_after(local_addr_refresh);
    addr_timer->async_wait([self = this](boost::system::error_code ec) {
        if (ec)
            return;
        std::lock_guard lk(self->m);
        self->refresh_local_addrs();
        self->arm_addr_timer();
    });
}

// ---- per connection ----

void ConnState::after_read() {
    if (!q || reason || !established)
        return;
    if (!paths_checked) {
        paths_checked = true;
        if (!eng->cfg.relay_only && is_relayed(q->path()))
            start_paths();
    }
    if (peer_offer) {
        auto bytes = std::move(*peer_offer);
        peer_offer.reset();
        take_offer(bytes);
    }
    if (offer_pending)
        send_offer();
    if (paths && paths->on_direct != !is_relayed(q->path()))
        note_path();
}

void ConnState::start_paths() {
    paths = std::make_unique<ConnPaths>(client);
    do {
        randombytes_buf(paths->tag.data(), paths->tag.size());
    } while (eng->punch_tags.count(tag_key(paths->tag)));
    randombytes_buf(paths->key.data(), paths->key.size());
    paths->relay_home = q->path();
    eng->punch_tags[tag_key(paths->tag)] = weak_from_this();
    send_offer();
}

void ConnState::stop_paths() {
    if (!paths)
        return;
    auto it = eng->punch_tags.find(tag_key(paths->tag));
    if (it != eng->punch_tags.end() && it->second.lock().get() == this)
        eng->punch_tags.erase(it);
    paths->timer.reset();
}

// Our candidates go on a one-way stream of the endpoint's own, opened,
// written and finished at once; the peer's endpoint consumes it.
void ConnState::send_offer() {
    if (!paths || !q || reason || eng->cfg.relay_only)
        return;
    auto id = q->open_stream(false);
    if (!id) {
        offer_pending = true;  // sent when the peer gives stream credit
        return;
    }
    offer_pending = false;
    auto bytes = punch::encode_offer({paths->tag, paths->key, eng->offer_candidates()});
    auto s = std::make_shared<StreamState>();
    s->conn = shared_from_this();
    s->id = *id;
    s->local = true;
    s->can_send = true;
    s->internal = true;
    s->written = bytes.size();
    s->chunks.push_back(Chunk::copy_of(bytes));
    s->fin_queued = true;
    streams[*id] = s;
    ++eng->counters.offers_sent;
    kick();
}

void ConnState::take_offer(const std::vector<std::uint8_t>& bytes) {
    ++eng->counters.offers_received;
    // Relay-only, or a connection that started direct: nothing to do.
    if (!paths)
        return;
    auto o = punch::decode_offer(bytes);
    if (!o)
        return;
    paths->peer = std::move(*o);
    update_candidates();
    punch_tick();
}

void ConnState::update_candidates() {
    if (!paths || !paths->peer)
        return;
    auto socks = eng->socket_addrs();
    auto usable = punch::usable_candidates(paths->peer->candidates, socks, eng->own.direct);
    paths->puncher.peer_candidates(std::move(usable), steady_now());
}

void ConnState::note_path() {
    bool direct = !is_relayed(q->path());
    if (direct == paths->on_direct)
        return;
    paths->on_direct = direct;
    paths->moving_to.reset();
    paths->puncher.on_path(direct, steady_now());
    if (direct)
        ++eng->counters.moves;
    // path_change waiters look again.
    wake(waiters);
    punch_tick();
}

std::optional<punch::Nonce> ConnState::send_probe(std::uint32_t sock, const SocketAddr& to,
                                                  punch::ProbeKind kind, const punch::Nonce& echo) {
    if (!paths || !paths->peer || sock >= eng->socks.size())
        return std::nullopt;
    if (!eng->probe_limiter.allow(to, steady_now()))
        return std::nullopt;
    punch::Probe p;
    p.kind = kind;
    p.tag = paths->peer->tag;
    randombytes_buf(p.nonce.data(), p.nonce.size());
    p.echo = echo;
    auto d = punch::seal_probe(p, paths->peer->key);
    eng->send_raw(sock, to, d.data(), d.size(), d.size());
    ++eng->counters.probes_sent;
    return p.nonce;
}

void ConnState::punch_tick() {
    if (!paths || !q || reason || !close_pkt.empty())
        return;
    auto now = steady_now();
    auto& pu = paths->puncher;
    auto socks = eng->socket_addrs();
    for (const auto& to : pu.due(now)) {
        auto sock = punch::socket_for(to, socks);
        if (!sock)
            continue;
        if (auto n = send_probe(static_cast<std::uint32_t>(*sock), to, punch::ProbeKind::probe, {}))
            pu.sent(to, *n);
    }
    if (client) {
        // Move to a candidate that answered: QUIC checks the path once more
        // (its own challenge) and takes it when that answers too.
        if (auto to = pu.move_to()) {
            auto sock = punch::socket_for(*to, socks);
            std::string err = "no socket";
            quic::PathIds p;
            if (sock) {
                p = {static_cast<std::uint32_t>(*sock),
                     eng->remote_slot(static_cast<std::uint32_t>(*sock), *to)};
                err = q->migrate(p, true, quic::now());
            }
            if (err.empty()) {
                paths->moving_to = p;
                kick();
            } else {
                pu.move_result(false);
            }
        }
        if (pu.direct()) {
            switch (pu.direct_health(now, to_time(last_rx), q->pto_count())) {
                case punch::Puncher::Health::fine:
                    break;
                case punch::Puncher::Health::check: {
                    auto cur = q->path();
                    auto it = eng->remotes.find(cur.remote);
                    if (it != eng->remotes.end())
                        if (auto n =
                                send_probe(cur.local, it->second.addr, punch::ProbeKind::probe, {}))
                            pu.sent(it->second.addr, *n);
                    pu.checked(now);
                    break;
                }
                case punch::Puncher::Health::dead:
                    // Back to the relay at once; its path is checked after.
                    if (q->migrate(paths->relay_home, false, quic::now()).empty()) {
                        ++eng->counters.fallbacks;
                        kick();
                        note_path();
                        return;  // note_path ticked again
                    }
                    break;
            }
        }
    }
    arm_path_timer();
}

void ConnState::arm_path_timer() {
    if (!paths)
        return;
    auto d = paths->puncher.deadline(to_time(last_rx));
    if (!d) {
        if (paths->timer)
            paths->timer->cancel();
        paths->timer_at.reset();
        return;
    }
    // As with the transport's timer: keep a pending one that fires no later.
    if (paths->timer_at && *paths->timer_at <= *d && *paths->timer_at > steady_now())
        return;
    if (!paths->timer)
        paths->timer = std::make_unique<asio::steady_timer>(eng->ioc);
    paths->timer_at = *d;
    paths->timer->expires_at(*d);
    paths->timer->async_wait([w = weak_from_this(), at = *d](boost::system::error_code ec) {
        if (ec)
            return;
        auto self = w.lock();
        if (!self)
            return;
        std::lock_guard lk(self->eng->m);
        if (!self->paths || self->paths->timer_at != at)
            return;  // re-armed meanwhile
        self->paths->timer_at.reset();
        self->punch_tick();
    });
}

void ConnState::on_path_validation(quic::PathIds path, bool ok) {
    if (paths && client && paths->moving_to && path == *paths->moving_to) {
        paths->puncher.move_result(ok);
        if (!ok)
            paths->moving_to.reset();
    }
}

// ---- the endpoint's own streams ----

void ConnState::classify_stream(const std::shared_ptr<StreamState>& s) {
    std::array<std::uint8_t, punch::offer_magic.size()> head{};
    std::size_t n = 0;
    std::size_t off = s->rq_off;
    for (auto& ch : s->rq) {
        for (std::size_t i = off; i < ch.size() && n < head.size(); ++i)
            head[n++] = ch.data()[i];
        off = 0;
        if (n == head.size())
            break;
    }
    switch (punch::classify(std::span<const std::uint8_t>(head.data(), n), s->fin_recv)) {
        case punch::StreamKind::undecided:
            return;
        case punch::StreamKind::other:
            s->undecided = false;
            accept_uni.push_back(s);
            wake(waiters);
            return;
        case punch::StreamKind::offer: {
            s->undecided = false;
            s->internal = true;
            s->accepted = true;  // taken by the endpoint: its credit goes back once complete
            // What arrived so far moves out of the application's queue;
            // its connection credit goes back at once.
            if (s->rq_bytes)
                q->extend_conn_window(s->rq_bytes);
            std::vector<std::uint8_t> got;
            for (std::size_t i = 0; i < s->rq.size(); ++i)
                got.insert(got.end(), s->rq[i].data() + (i == 0 ? s->rq_off : 0),
                           s->rq[i].data() + s->rq[i].size());
            for (auto& ch : s->rq)
                eng->chunk_pool.give(std::move(ch));
            s->rq.clear();
            s->rq_off = 0;
            s->rq_bytes = 0;
            consume_internal(s, got.data(), got.size(), s->fin_recv);
            return;
        }
    }
}

// The bytes of an offer stream. Only a whole offer is used; a peer sending
// more than any offer is long is read and ignored (its credit still comes
// back, so the connection never stalls on it).
void ConnState::consume_internal(const std::shared_ptr<StreamState>& s, const std::uint8_t* data,
                                 std::size_t len, bool fin) {
    if (!s->internal_bad) {
        if (s->internal_buf.size() + len > punch::max_offer_len) {
            s->internal_bad = true;
            s->internal_buf.clear();
            s->internal_buf.shrink_to_fit();
        } else {
            s->internal_buf.insert(s->internal_buf.end(), data, data + len);
        }
    }
    if (fin) {
        if (!s->internal_bad)
            peer_offer = std::move(s->internal_buf);
        complete_remote_uni(s);
    }
}

// ---- probes arriving ----

void EngineState::on_probe(std::uint32_t idx, const SocketAddr& from, const std::uint8_t* data,
                           std::size_t len) {
    std::span<const std::uint8_t> d(data, len);
    auto p = punch::peek_probe(d);
    if (!p)
        return;  // neither QUIC nor a probe
    std::shared_ptr<ConnState> c;
    if (auto it = punch_tags.find(tag_key(p->tag)); it != punch_tags.end())
        c = it->second.lock();
    // Only the peer knows the key: anything else is dropped unanswered.
    if (!c || !c->paths || !c->q || c->reason || !punch::check_probe(d, c->paths->key)) {
        ++counters.probes_refused;
        return;
    }
    auto now = steady_now();
    auto& pu = c->paths->puncher;
    if (p->kind == punch::ProbeKind::probe) {
        // Answered from the socket it came in on, to where it came from.
        c->send_probe(idx, from, punch::ProbeKind::reply, p->nonce);
        pu.peer_probing(now);
    } else if (pu.answered(from, p->echo)) {
        if (pu.direct())
            c->last_rx = quic::now();
    }
    c->punch_tick();
}

}  // namespace pt_net::detail

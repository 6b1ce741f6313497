// A connection: flushing packets, its timer, closing, and the Connection
// handle.
#include <algorithm>
#include <set>

#include "endpoint_internal.hpp"

namespace pt_net {
namespace detail {

// ---- connection ----

ConnState::ConnState(std::shared_ptr<EngineState> e, std::uint64_t id, bool client)
    : eng(std::move(e)), id(id), client(client) {
    ++eng->conn_states;
}

ConnState::~ConnState() {
    --eng->conn_states;
}

template <class F>
void ConnState::post_send(F step) {
    ++eng->kicks_posted;
    asio::post(eng->ioc, [w = weak_from_this(), e = eng, step = std::move(step)] {
        std::lock_guard lk(e->m);
        const WakeAtTurnEnd wake_at_end;
        ++e->kicks_run;
        if (auto self = w.lock())
            step(*self);
    });
}

void ConnState::kick() {
    if (kick_pending || !q)
        return;
    kick_pending = true;
    post_send([](ConnState& c) {
        c.kick_pending = false;
        c.flush();
    });
}

void ConnState::flush() {
    if (!q || !close_pkt.empty())
        return;
    auto ts = quic::now();
    std::size_t mtu = std::max<std::size_t>(q->max_udp_payload(ts), 1200);
    // Once established, a flush is one burst of the pacer's; before, the
    // handshake's few packets go at once.
    std::size_t budget = established ? q->send_burst(mtu) : 10 * mtu;
    budget = std::min<std::size_t>(budget, 4 * max_batch);
    auto& buf = eng->txbuf;
    std::size_t used = 0, seg = 0, total = 0;
    bool sent_data = false;
    quic::PathIds batch_path;
    std::set<std::int64_t> blocked;
    bool hit_budget = false;
    auto send_batch = [&] {
        if (used) {
            eng->too_big = 0;
            eng->send(batch_path, buf.data(), used, seg);
            if (eng->too_big && q)
                q->datagram_too_big(eng->too_big, ts);
        }
        used = 0;
    };
    auto next_stream = [&]() -> std::shared_ptr<StreamState> {
        if (streams.empty())
            return nullptr;
        auto it = streams.upper_bound(last_stream);
        for (std::size_t i = 0; i < streams.size(); ++i, ++it) {
            if (it == streams.end())
                it = streams.begin();
            if (it->second->has_pending_send() && !blocked.count(it->first))
                return it->second;
        }
        return nullptr;
    };
    for (;;) {
        auto s = q->inflight_full() ? nullptr : next_stream();
        quic::IoVec iov[16];
        std::size_t n = 0;
        bool fin = false;
        std::int64_t sid = -1;
        if (s) {
            sid = s->id;
            std::size_t idx = s->send_idx, off = s->send_off;
            while (n < 16 && idx < s->chunks.size()) {
                auto& ch = s->chunks[idx];
                if (off < ch.size())
                    iov[n++] = {ch.data() + off, ch.size() - off};
                ++idx;
                off = 0;
            }
            fin = s->fin_queued && idx >= s->chunks.size();
        }
        if (used + mtu > max_batch_payload)
            send_batch();
        quic::PathIds p;
        auto r = q->write(&p, buf.data() + used, mtu, sid, s ? s->sent : 0, iov, n, fin,
                          s != nullptr, ts);
        auto advance = [&](std::ptrdiff_t consumed) {
            if (!s || consumed < 0)
                return;
            sent_data = sent_data || consumed > 0 || fin;
            std::uint64_t c = static_cast<std::uint64_t>(consumed);
            s->sent += c;
            while (c > 0 && s->send_idx < s->chunks.size()) {
                auto& ch = s->chunks[s->send_idx];
                std::size_t take = std::min<std::uint64_t>(ch.size() - s->send_off, c);
                s->send_off += take;
                c -= take;
                // The last chunk may still grow while it has room: the
                // position stays on it, at its end.
                bool last = s->send_idx + 1 == s->chunks.size();
                if (s->send_off == ch.size() && (!last || ch.room() == 0)) {
                    ++s->send_idx;
                    s->send_off = 0;
                } else if (take == 0) {
                    break;  // never: the transport took only what it was given
                }
            }
            if (fin && s->sent == s->written)
                s->fin_sent = true;
            if (!s->waiters.empty() && s->written - s->sent <= send_buffer_limit / 2)
                wake(s->waiters);
            last_stream = s->id;
        };
        if (!r.error.empty()) {
            send_batch();
            end({CloseKind::transport_error, 0, r.error});
            return;
        }
        if (r.more) {
            advance(r.consumed);
            if (s && !s->has_pending_send())
                continue;
            if (s)
                blocked.insert(s->id);  // its packet is full; let others fill
            continue;
        }
        if (r.stream_blocked || r.stream_gone) {
            blocked.insert(sid);
            continue;
        }
        advance(r.consumed);
        if (r.nwrite == 0)
            break;
        std::size_t w = static_cast<std::size_t>(r.nwrite);
        // A connection on a direct path sends through a relay only to answer
        // what came that way, as a peer falling back to the relay checks it.
        // Anything else is QUIC's check of the relayed path it left, which
        // the peer, no longer on that path, never answers: sent, it would
        // only load the relay, again at every retry.
        if (p.local >= relay_sock_base && q->path().local < relay_sock_base && !relay_rx) {
            blocked.clear();
            continue;
        }
        if (used && (!(p == batch_path) || w > seg))
            send_batch();
        if (!used) {
            batch_path = p;
            seg = w;
        }
        used += w;
        total += w;
        if (w < seg || used + seg > max_batch_payload) {
            send_batch();
            // A writer spinning for the lock adds its bytes between two
            // batches, instead of waiting out the whole flush; the
            // connection may have ended meanwhile.
            if (eng->m.let_spinner_in()) {
                if (!q || !close_pkt.empty() || reason)
                    return;
                ts = quic::now();
            }
        }
        if (total >= budget) {
            hit_budget = true;
            break;
        }
        blocked.clear();
    }
    send_batch();
    if (!q)
        return;
    if (!hit_budget)
        relay_rx = false;  // all of its answers went out
    // Pacing starts only after the handshake: before the first RTT sample
    // it would hold every handshake back. A full burst needs no kick then:
    // the pacer's deadline is the connection's next expiry, and its timer
    // sends the next burst.
    if (established && sent_data)
        q->start_pacing(ts);
    if (hit_budget && !(established && sent_data))
        kick();
    arm_timer();
}

void ConnState::arm_timer() {
    if (!q)
        return;
    if (!timer)
        timer = std::make_unique<asio::steady_timer>(eng->ioc);
    quic::Timestamp exp = closing_until ? closing_until : q->expiry();
    if (exp == quic::never)
        return;
    // Often due already when a flush ends (an acknowledgement's short delay,
    // the pacer's next packet): a timer would cost two system calls and a
    // wake-up to fire at once, so it runs from the queue instead. A deadline
    // that stays due after it was handled waits for the timer as before.
    if (exp <= quic::now() && exp != due_handled) {
        if (due_pending)
            return;
        due_pending = true;
        post_send([exp](ConnState& c) {
            c.due_pending = false;
            c.due_handled = exp;
            c.on_timer();
        });
        return;
    }
    // Re-arming costs a system call, and flush runs for every batch: keep a
    // pending timer that fires no later than needed. One that fires early
    // just arms again.
    if (timer_at != quic::never && timer_at <= exp)
        return;
    timer_at = exp;
    timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
    timer->async_wait([w = weak_from_this(), exp](boost::system::error_code ec) {
        if (ec)
            return;
        auto self = w.lock();
        if (!self)
            return;
        std::lock_guard lk(self->eng->m);
        const WakeAtTurnEnd wake_at_end;
        if (self->timer_at != exp)
            return;  // re-armed meanwhile
        self->timer_at = quic::never;
        self->on_timer();
    });
}

void ConnState::on_timer() {
    if (!q)
        return;
    auto ts = quic::now();
    if (closing_until) {
        if (ts >= closing_until) {
            for (auto& k : cids)
                eng->by_cid.erase(k);
            cids.clear();
            q.reset();
            eng->conns.erase(shared_from_this());
        } else {
            arm_timer();
        }
        return;
    }
    if (q->expiry() > ts) {
        arm_timer();
        return;
    }
    handle(q->handle_expiry(ts));
    flush();
    // Loss recovery just fired: a direct path may have stopped answering.
    if (paths && paths->on_direct && client && q && q->pto_count() >= punch::Puncher::dead_ptos)
        punch_tick();
}

void ConnState::handle(const quic::Outcome& o) {
    if (!q)
        return;
    if (o.state == quic::State::open && pending_failure.empty()) {
        if (established) {
            if (race && !race->winner)
                win_race();
            after_read();
            // The connection's own waiters (the handshake's end, a path
            // change, accept and close watchers) look again when the
            // connection is new or its path moved, not for every packet:
            // a busy stream would wake each of them on every batch.
            if (q && (!announced || !(q->path() == announced_path))) {
                announced = true;
                announced_path = q->path();
                wake(waiters);
            }
        }
        return;
    }
    switch (o.state) {
        case quic::State::open:
            close_local({CloseKind::transport_error, 0, pending_failure});
            return;
        case quic::State::draining: {
            auto e = q->close_error();
            if (e.application)
                end({CloseKind::application_by_peer, e.code, e.reason});
            else if (!reason)
                end({CloseKind::transport_error, e.code,
                     e.reason.empty() ? "refused by the peer" : e.reason});
            else
                end(*reason);
            return;
        }
        case quic::State::idle_timeout:
            end({CloseKind::idle_timeout, 0, {}});
            return;
        case quic::State::handshake_timeout:
            end({CloseKind::transport_error, 0, "the handshake timed out"});
            return;
        case quic::State::failed: {
            std::string why = !check->failure.empty() ? check->failure : o.error;
            std::uint8_t out[1500];
            quic::PathIds p;
            if (auto n = q->write_error_close(&p, out, sizeof out, o.liberr, quic::now()))
                eng->send(p, out, n, n);
            end({CloseKind::transport_error, 0, why});
            return;
        }
    }
}

void ConnState::wake_all() {
    wake(waiters);
    for (auto& [_, s] : streams)
        wake(s->waiters);
    for (auto& s : accept_bi)
        wake(s->waiters);
    for (auto& s : accept_uni)
        wake(s->waiters);
}

// The first attempt of a dial to complete its handshake closes the others
// before they can complete theirs, so the peer ends up with one connection.
void ConnState::win_race() {
    auto r = race;
    r->winner = shared_from_this();
    for (auto& w : r->attempts) {
        auto a = w.lock();
        if (!a || a.get() == this)
            continue;
        a->race.reset();
        if (a->q && !a->reason)
            a->close_local({CloseKind::local, 0, "another path was faster"});
    }
    wake(r->waiters);
}

// A peer's one-way stream that arrived whole was acknowledged to its
// sender, who counts it delivered: it stays to be accepted and read after
// the connection is over, unless our endpoint is closing. Anything else
// waiting to be accepted goes. A kept stream lets go of the connection, so
// the two go together with the application's last handle.
void ConnState::keep_whole_incoming() {
    std::erase_if(accept_uni, [&](const std::shared_ptr<StreamState>& s) {
        return eng->closed || !s->fin_recv || s->reset_code.has_value();
    });
    if (accept_uni.empty())
        return;
    for (auto& s : accept_uni) {
        s->closed = true;
        s->conn.reset();
    }
    std::erase_if(eng->keeping, [&](const std::weak_ptr<ConnState>& w) {
        auto c = w.lock();
        return !c || c.get() == this;
    });
    eng->keeping.push_back(weak_from_this());
}

// The connection is over: forget it at once.
void ConnState::end(CloseReason r) {
    if (!reason)
        reason = std::move(r);
    for (auto& k : cids)
        eng->by_cid.erase(k);
    cids.clear();
    if (timer)
        timer->cancel();
    stop_paths();
    if (race)
        wake(race->waiters);
    wake_all();
    for (auto& [_, s] : streams)
        s->closed = true;
    streams.clear();
    accept_bi.clear();
    keep_whole_incoming();
    q.reset();
    eng->conns.erase(shared_from_this());
}

// We close: send CONNECTION_CLOSE and answer stragglers with it for a while.
void ConnState::close_local(CloseReason r) {
    if (!q || reason)
        return;
    reason = r;
    stop_paths();
    if (race)
        wake(race->waiters);
    std::vector<std::uint8_t> out(1500);
    quic::PathIds p;
    bool app = r.kind == CloseKind::local || r.kind == CloseKind::endpoint_closed;
    std::size_t n =
        app ? q->write_close(&p, out.data(), out.size(), true, r.code, r.reason, quic::now())
            : q->write_close(&p, out.data(), out.size(), false, 0x1, r.reason, quic::now());
    wake_all();
    for (auto& [_, s] : streams)
        s->closed = true;
    streams.clear();
    accept_bi.clear();
    keep_whole_incoming();
    if (n == 0) {
        end(r);
        return;
    }
    out.resize(n);
    eng->send(p, out.data(), n, n);
    close_pkt = std::move(out);
    close_path = p;
    closing_until = quic::now() + std::chrono::nanoseconds(closing_grace).count();
    arm_timer();
}

void ConnState::on_handshake_completed() {
    if (!check->proven) {
        pending_failure = "the peer did not prove a key";
        return;
    }
    remote = *check->proven;
    alpn = q->selected_alpn();
    established = true;
}

void ConnState::on_new_cid(const quic::Cid& cid) {
    cids.push_back(cid.key());
    eng->by_cid[cid.key()] = shared_from_this();
}

void ConnState::on_retire_cid(const quic::Cid& cid) {
    auto k = cid.key();
    eng->by_cid.erase(k);
    std::erase(cids, k);
}

void ConnState::on_stateless_reset() {
    if (!reason)
        reason = CloseReason{CloseKind::reset, 0, {}};
}

}  // namespace detail

using detail::ConnState;
using detail::StreamState;

// ---- Connection ----

PeerKey Connection::remote_key() const {
    return s_->remote;
}
std::string Connection::alpn() const {
    return s_->alpn;
}
std::uint64_t Connection::id() const {
    return s_->id;
}

std::optional<CloseReason> Connection::close_reason() const {
    std::lock_guard lk(s_->eng->m);
    return s_->reason;
}

Task<CloseReason> Connection::closed() const {
    auto r =
        co_await detail::wait_for<CloseReason>(s_->eng->m, s_->waiters, [&] { return s_->reason; });
    if (!r)
        co_return CloseReason{CloseKind::local, 0, "cancelled"};
    co_return std::move(*r);
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
    std::lock_guard lk(s_->eng->m);
    s_->close_local({CloseKind::local, code, std::string(reason)});
}

namespace {

std::shared_ptr<StreamState> new_local_stream(const std::shared_ptr<ConnState>& c, std::int64_t id,
                                              bool bidi) {
    auto s = std::make_shared<StreamState>();
    s->conn = c;
    s->id = id;
    s->local = true;
    s->bidi = bidi;
    s->can_send = true;
    s->can_recv = bidi;
    c->streams[id] = s;
    return s;
}

std::unexpected<pt_base::Error> connection_lost(const ConnState& c) {
    return pt_base::fail("connection lost: " + (c.reason ? c.reason->text() : "closed"));
}

using StreamOr = pt_base::Result<std::shared_ptr<StreamState>>;

Task<StreamOr> open_stream(std::shared_ptr<ConnState> c, bool bidi) {
    auto r = co_await detail::wait_for<StreamOr>(c->eng->m, c->waiters,
                                                 [&]() -> std::optional<StreamOr> {
                                                     if (c->reason || !c->q)
                                                         return connection_lost(*c);
                                                     if (auto id = c->q->open_stream(bidi))
                                                         return new_local_stream(c, *id, bidi);
                                                     return std::nullopt;
                                                 });
    if (!r)
        co_return pt_base::fail("opening a stream was cancelled");
    co_return std::move(*r);
}

Task<StreamOr> accept_stream(std::shared_ptr<ConnState> c, bool bidi) {
    auto r = co_await detail::wait_for<StreamOr>(c->eng->m, c->waiters,
                                                 [&]() -> std::optional<StreamOr> {
                                                     if (auto s = c->take_incoming(bidi))
                                                         return s;
                                                     if (c->reason || !c->q)
                                                         return connection_lost(*c);
                                                     return std::nullopt;
                                                 });
    if (!r)
        co_return pt_base::fail("accepting a stream was cancelled");
    co_return std::move(*r);
}

}  // namespace

Task<pt_base::Result<std::pair<SendStream, RecvStream>>> Connection::open_bi() const {
    auto s = co_await open_stream(s_, true);
    if (!s)
        co_return std::unexpected(s.error());
    co_return std::make_pair(SendStream(*s), RecvStream(*s));
}

Task<pt_base::Result<SendStream>> Connection::open_uni() const {
    auto s = co_await open_stream(s_, false);
    if (!s)
        co_return std::unexpected(s.error());
    co_return SendStream(*s);
}

Task<pt_base::Result<std::pair<SendStream, RecvStream>>> Connection::accept_bi() const {
    auto s = co_await accept_stream(s_, true);
    if (!s)
        co_return std::unexpected(s.error());
    co_return std::make_pair(SendStream(*s), RecvStream(*s));
}

Task<pt_base::Result<RecvStream>> Connection::accept_uni() const {
    auto s = co_await accept_stream(s_, false);
    if (!s)
        co_return std::unexpected(s.error());
    co_return RecvStream(*s);
}

namespace {

PathInfo path_info(const detail::EngineState& e, quic::PathIds p) {
    PathInfo info;
    if (auto it = e.remotes.find(p.remote); it != e.remotes.end())
        info.remote = it->second.addr;
    if (p.local >= detail::relay_sock_base && p.local - detail::relay_sock_base < e.relays.size())
        info.relay = e.relays[p.local - detail::relay_sock_base].url.text();
    return info;
}

// The caller holds the engine lock.
std::vector<PathInfo> paths_locked(const ConnState& c) {
    if (!c.q || c.reason)
        return {};
    auto p = c.q->path();
    std::vector<PathInfo> out{path_info(*c.eng, p)};
    out[0].selected = true;
    out[0].rtt = c.q->smoothed_rtt();
    // The relay it started on stays behind a direct path as the fallback.
    if (c.paths && !(c.paths->relay_home == p))
        out.push_back(path_info(*c.eng, c.paths->relay_home));
    return out;
}

}  // namespace

std::vector<PathInfo> Connection::paths() const {
    std::lock_guard lk(s_->eng->m);
    return paths_locked(*s_);
}

Task<pt_base::Result<std::vector<PathInfo>>> Connection::path_change(
    std::vector<PathInfo> known) const {
    using R = pt_base::Result<std::vector<PathInfo>>;
    auto strip = [](std::vector<PathInfo> v) {
        for (auto& p : v)
            p.rtt.reset();
        return v;
    };
    known = strip(std::move(known));
    // The paths are read under the same lock as the waiter is registered,
    // so a change in between cannot go unseen.
    auto r = co_await detail::wait_for<R>(s_->eng->m, s_->waiters, [&]() -> std::optional<R> {
        // A closed connection has no paths; that is the close, not a change.
        if (s_->reason)
            return pt_base::fail("connection lost: " + s_->reason->text());
        auto now = paths_locked(*s_);
        if (strip(now) != known)
            return R(std::move(now));
        return std::nullopt;
    });
    if (!r)
        co_return pt_base::fail("cancelled");
    co_return std::move(*r);
}

}  // namespace pt_net

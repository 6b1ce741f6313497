// Dialling (direct addresses and relays raced) and accepting incoming
// attempts.
#include <algorithm>

#include "endpoint_internal.hpp"

namespace pt_net {

using detail::ConnState;
using detail::EngineState;
using detail::Signal;

namespace {

// Dials peers and takes in their incoming attempts, turning either into an established Connection.
// A dial plans one attempt per usable direct address and per relay, then loops: under the engine
// lock it collects ended attempts, starts the due ones and registers for a wake-up, then sleeps
// with the lock released. The first attempt to finish its handshake becomes the shared race's
// winner, and scope guards close the rest on every exit. An incoming attempt is taken from the
// engine's queue and handled once: accepted, refused or answered with a Retry. Accepting replays
// its stored packets into a new server connection and waits for the handshake.
struct AbortGuard {
    std::shared_ptr<ConnState> c;
    ~AbortGuard() {
        if (!c)
            return;
        std::lock_guard lk(c->eng->m);
        // end() below dereferences the reason, so a connection without one goes through
        // close_local first. One that already has a reason but still holds its transport is only
        // ended.
        if (c->q && !c->reason)
            c->close_local({CloseKind::local, 0, "cancelled"});
        if (c->q)
            c->end(*c->reason);
    }
};

// Waits for an accepted handshake to finish. On cancellation or failure the
// connection is removed without a trace but a close for the peer.
Task<pt_base::Result<Connection>> await_established(std::shared_ptr<ConnState> c,
                                                    std::string what) {
    AbortGuard guard{c};
    auto r = co_await detail::wait_for<pt_base::Result<Connection>>(
        c->eng->m, c->waiters, [&]() -> std::optional<pt_base::Result<Connection>> {
            // Tested before `established`: a connection that finished its handshake and ended
            // again before this task woke is reported as failed, not handed out.
            if (c->reason)
                return pt_base::fail(what + ": " + c->reason->text());
            if (c->established)
                return detail::ConnAccess::make(c);
            return std::nullopt;
        });
    if (!r)
        co_return pt_base::fail(what + ": cancelled");
    // The wait gave a result, so this was no cancellation, and the guard must not close a
    // connection the caller is about to receive.
    guard.c = nullptr;
    co_return std::move(*r);
}

// The direct addresses worth a try, IPv6 and IPv4 taking turns (IPv6
// first), each family in the order given. Addresses no packet can go to
// are left out, as are families without a socket.
std::vector<SocketAddr> direct_order(const std::vector<SocketAddr>& given,
                                     const std::vector<detail::Sock>& socks) {
    std::vector<SocketAddr> v6, v4;
    for (const auto& a : given) {
        if (a.port() == 0 || a.is_unspecified() || punch::is_multicast_or_broadcast(a))
            continue;
        // connect() searches for a socket of the address's family with no end check, so an address
        // without one must be dropped here.
        bool family = false;
        for (const auto& s : socks)
            family |= s.local.is_v6() == a.is_v6();
        auto& list = a.is_v6() ? v6 : v4;
        if (family && std::find(list.begin(), list.end(), a) == list.end())
            list.push_back(a);
    }
    std::vector<SocketAddr> out;
    // Runs to the longer list's length, so the rest of one family follows once the other runs out:
    // IPv6 A, B, C with IPv4 x gives A, x, B, C.
    for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
        if (i < v6.size())
            out.push_back(v6[i]);
        if (i < v4.size())
            out.push_back(v4[i]);
    }
    return out;
}

// One planned attempt of a dial.
struct Attempt {
    std::optional<SocketAddr> direct;  // else through relays[relay]
    std::size_t relay = 0;
    std::chrono::steady_clock::time_point due;
    // Null until the attempt is started. One that cannot start at all is marked done with this
    // still null.
    std::shared_ptr<ConnState> c;
    bool done = false;
};

// On the way out of a dial (also when it is cancelled) every attempt but
// the one handed to the caller is closed and forgotten.
struct RaceGuard {
    std::shared_ptr<EngineState> e;
    std::vector<Attempt>* attempts;
    // Stays null unless connect() returns the winner. A dial cancelled just after an attempt won
    // therefore closes that one too.
    std::shared_ptr<ConnState> keep;
    ~RaceGuard() {
        std::lock_guard lk(e->m);
        for (auto& a : *attempts) {
            auto& c = a.c;
            if (!c || c == keep)
                continue;
            // The loser leaves the race before it is closed and ended, so those steps run with no
            // race attached.
            c->race.reset();
            if (c->q && !c->reason)
                c->close_local({CloseKind::local, 0, "cancelled"});
            if (c->q)
                c->end(*c->reason);
        }
        // The race holds its winner and the winner holds the race; dropping this side breaks the
        // cycle that would keep both in memory.
        if (keep)
            keep->race.reset();
    }
};

// Whether the relay keeps this node from `peer`: it admitted the node for a
// few other keys only, so the peer looks absent whether it is there or not.
bool refused_through(const detail::RelayPath& r, const PeerKey& peer) {
    if (!r.restricted || r.error.empty() || !r.link)
        return false;
    const auto allowed = r.link->restricted_to();
    // Without a list of allowed keys nothing can be blamed on the relay. With one, it refuses the
    // peer only if the peer's key is not on it.
    return allowed && std::find(allowed->begin(), allowed->end(), peer) == allowed->end();
}

// Counts a connect() call as under way until it ends, however it ends.
struct DialCount {
    std::shared_ptr<EngineState> e;
    // Only the decrement lives here: connect() raises the count under the lock it already holds,
    // then makes this guard after letting the lock go.
    ~DialCount() {
        std::lock_guard lk(e->m);
        --e->dials;
    }
};

// Starts one handshake on `path`. The caller holds the engine lock.
pt_base::Result<std::shared_ptr<ConnState>> start_attempt(
    EngineState& e, const PeerKey& key, const std::string& alpn, quic::PathIds path,
    const std::shared_ptr<detail::DialRace>& race) {
    // The connection holds the engine itself, not the Endpoint's owner:
    // connections must not keep the endpoint running, and the owner must
    // never be released on the engine's own thread.
    auto c = std::make_shared<ConnState>(e.shared_from_this(), e.next_conn++, true);
    // Set before the session is made with this check, so the handshake is tied to the key that was
    // dialled.
    c->check->expected = key;
    auto session = tls::new_session(false, *e.creds, {alpn}, c->check.get());
    if (!session)
        return std::unexpected(std::move(session.error()));
    quic::Cid scid;
    auto qcfg = e.qcfg;
    // The limit depends on the route of this one path, so it goes into a copy and the engine's
    // shared settings stay as they are.
    qcfg.largest_packet = e.largest_packet(path);
    auto q = quic::Conn::client(qcfg, c.get(), path, *session, &scid);
    if (!q)
        return std::unexpected(std::move(q.error()));
    c->q = std::move(*q);
    c->cids.push_back(scid.key());
    // Registered only once nothing can fail any more: the early returns above leave no entry in
    // the engine's tables. Packets sent to this connection id now find the connection.
    e.by_cid[scid.key()] = c;
    e.conns.insert(c);
    c->race = race;
    race->attempts.push_back(c);
    // The first flight is sent later by the network thread, since this runs inside the dialling
    // task's hold of the lock.
    c->kick();
    return c;
}

}  // namespace

Task<pt_base::Result<Connection>> Endpoint::connect(NodeAddr addr, std::string alpn) const {
    auto e = s_;
    const std::string what = "could not connect to " + addr.key.short_str();
    auto race = std::make_shared<detail::DialRace>();
    std::vector<Attempt> attempts;
    {
        std::lock_guard lk(e->m);
        if (e->closed)
            co_return pt_base::fail(what + ": the endpoint is closed");
        auto t0 = std::chrono::steady_clock::now();
        if (!e->cfg.relay_only) {
            auto order = direct_order(addr.direct, e->socks);
            for (std::size_t i = 0; i < order.size(); ++i)
                attempts.push_back({order[i], 0, t0 + i * detail::dial_stagger, nullptr, false});
        }
        auto relays = e->relays_for(addr);
        // With three direct addresses and two relays the due times are 0, 250 and 500 ms for the
        // direct ones, then 1000 and 1250 ms. With relays alone they are 0 and 250 ms.
        auto relay_t0 = attempts.empty() ? t0 : t0 + detail::relay_head_start;
        for (std::size_t i = 0; i < relays.size(); ++i)
            attempts.push_back(
                {std::nullopt, relays[i], relay_t0 + i * detail::dial_stagger, nullptr, false});
        ++e->dials;
    }
    DialCount counted{e};
    if (attempts.empty())
        co_return pt_base::fail(what + ": no usable address");
    // Made outside the locked blocks below: a return from inside one releases the lock first, and
    // only then does this guard's destructor take it.
    RaceGuard guard{e, &attempts, nullptr};
    auto ex = co_await asio::this_coro::executor;
    std::string last;
    // A relay's refusal of this node, which no other attempt's end explains
    // better: the one thing that can be done about it is named there.
    std::string refusal;
    for (;;) {
        auto sig = std::make_shared<Signal>(ex);
        std::optional<std::chrono::steady_clock::time_point> wake_at;
        {
            std::lock_guard lk(e->m);
            // Looked at before closure and failures, so a handshake that completed counts even if
            // other attempts ended in the meantime.
            if (race->winner) {
                guard.keep = race->winner;
                co_return detail::ConnAccess::make(race->winner);
            }
            if (e->closed)
                co_return pt_base::fail(what + ": the endpoint is closed");
            auto now = std::chrono::steady_clock::now();
            auto later = [&](std::chrono::steady_clock::time_point t) {
                if (!wake_at || t < *wake_at)
                    wake_at = t;
            };
            for (auto& a : attempts) {
                // Each ended attempt is collected once. `last` keeps the text of the latest one in
                // list order, for the error if none succeeds.
                if (!a.done && a.c && a.c->reason) {
                    a.done = true;
                    last = a.c->reason->text();
                    if (!a.direct && refused_through(e->relays[a.relay], addr.key))
                        refusal = e->relays[a.relay].error;
                }
            }
            // Relays wait for their head start only while a direct attempt
            // may still succeed.
            bool direct_open = std::any_of(attempts.begin(), attempts.end(),
                                           [](const Attempt& a) { return a.direct && !a.done; });
            for (auto& a : attempts) {
                if (a.done || a.c)
                    continue;
                // Once no direct attempt is open, relays skip their stagger as well as the head
                // start: if all direct ones have failed by 40 ms, relays due at 1000 and 1250 ms
                // both start in that pass.
                if (now < a.due && (a.direct || direct_open)) {
                    later(a.due);
                    continue;
                }
                quic::PathIds path;
                if (a.direct) {
                    std::uint32_t i = 0;
                    while (e->socks[i].local.is_v6() != a.direct->is_v6())
                        ++i;
                    path = {i, e->remote_slot(i, *a.direct)};
                } else {
                    // A link that has not tried yet gets a moment; one that
                    // already failed is passed over at once.
                    auto& r = e->relays[a.relay];
                    if (!r.up) {
                        // The wait counts from the planned time, not from the first look: a relay
                        // due at 1000 ms has until 6000 ms to come up, even if it was considered
                        // earlier.
                        if (r.error.empty() && now < a.due + detail::relay_link_wait) {
                            later(a.due + detail::relay_link_wait);
                            continue;
                        }
                        a.done = true;
                        last = "relay " + r.url.text() + " is not reachable" +
                               (r.error.empty() ? "" : " (" + r.error + ")");
                        continue;
                    }
                    // Relay i becomes socket number relay_sock_base + i, and the slot stands for
                    // this peer behind that relay, so the transport treats it like a UDP path.
                    path = {detail::relay_sock_base + static_cast<std::uint32_t>(a.relay),
                            e->relay_slot(a.relay, addr.key)};
                }
                auto c = start_attempt(*e, addr.key, alpn, path, race);
                if (!c) {
                    a.done = true;
                    last = c.error().message();
                    continue;
                }
                a.c = *c;
            }
            // An attempt that failed to start just above counts too, so a dial whose attempts are
            // all spent fails here instead of sleeping with nothing left to wake it.
            if (std::all_of(attempts.begin(), attempts.end(),
                            [](const Attempt& a) { return a.done; }))
                co_return pt_base::fail(what + ": " + (refusal.empty() ? last : refusal));
            // Registered in the same hold of the lock as the checks above, so a win or a relay
            // change cannot slip in between unnoticed.
            race->waiters.push_back(sig);
            e->waiters.push_back(sig);  // relay links coming up or failing
        }
        std::optional<asio::steady_timer> t;
        if (wake_at) {
            t.emplace(ex, *wake_at);
            // The handler shares ownership of the signal. When the timer is destroyed at the end
            // of the round, the wait completes with an error and notifies nobody.
            t->async_wait([sig](boost::system::error_code ec) {
                if (!ec)
                    sig->notify();
            });
        }
        const bool woken = co_await detail::wait_on(sig);
        {
            // Woken through one list, or by the timer: off both.
            std::lock_guard lk(e->m);
            // Done before the cancellation check, so that a cancelled dial leaves no signal behind
            // in the engine's list. Removing one that is no longer listed does nothing.
            detail::unlisten(race->waiters, sig);
            detail::unlisten(e->waiters, sig);
        }
        if (!woken)
            co_return pt_base::fail(what + ": cancelled");
    }
}

Task<pt_base::Result<Incoming>> Endpoint::accept() const {
    using R = pt_base::Result<Incoming>;
    auto e = s_;
    auto r = co_await detail::wait_for<R>(e->m, e->waiters, [&]() -> std::optional<R> {
        // Checked before the queue: after closing, attempts still queued are not handed out.
        if (e->closed)
            return pt_base::fail("the endpoint is closed");
        while (!e->incoming.empty()) {
            auto in = e->incoming.front();
            e->incoming.pop_front();
            // The attempt's bytes stop counting against the queue's limit as soon as it leaves the
            // queue, even if it is skipped as already handled. Zeroing `pending` keeps them from
            // being subtracted twice.
            e->pending_bytes -= in->pending;
            in->pending = 0;
            if (!in->done)
                return Incoming(in);
        }
        return std::nullopt;
    });
    if (!r)
        co_return pt_base::fail("accept cancelled");
    co_return std::move(*r);
}

// ---- Incoming ----

Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&& o) noexcept {
    if (this != &o) {
        // The attempt held so far would otherwise be lost unanswered. The self-assignment test
        // matters because this would refuse the very attempt being kept.
        refuse();
        s_ = std::move(o.s_);
    }
    return *this;
}
Incoming::~Incoming() {
    // Dropping an unhandled attempt refuses it. After a move or once handled, this does nothing.
    refuse();
}

SocketAddr Incoming::remote_addr() const {
    // Needs a handle that was not moved from. For an attempt through a relay this is the synthetic
    // address that stands for the peer's key, not a network address.
    return s_->remote;
}

std::optional<std::string> Incoming::relay_url() const {
    if (s_->sock < detail::relay_sock_base)
        return std::nullopt;
    std::lock_guard lk(s_->eng->m);
    return s_->eng->relays[s_->sock - detail::relay_sock_base].url.text();
}

std::optional<PeerKey> Incoming::relay_peer() const {
    if (s_->sock < detail::relay_sock_base)
        return std::nullopt;
    std::lock_guard lk(s_->eng->m);
    auto it = s_->eng->remote_ids.find(std::make_pair(s_->sock, s_->remote));
    if (it == s_->eng->remote_ids.end())
        return std::nullopt;
    return s_->eng->remotes[it->second].peer;
}

bool Incoming::remote_address_validated() const {
    return s_ && s_->validated;
}

pt_base::Status Incoming::retry() {
    if (!s_)
        return pt_base::fail("no incoming connection");
    auto e = s_->eng;
    std::lock_guard lk(e->m);
    if (s_->done)
        return pt_base::fail("the incoming connection was already handled");
    // Tested before the attempt is marked done, so asking for a needless Retry leaves it open to
    // accept or refuse.
    if (s_->validated)
        return pt_base::fail("the address is validated already");
    // The attempt is used up even if writing the Retry fails below. A dialler that answers the
    // Retry comes back as a new attempt, with its address validated.
    s_->done = true;
    e->incoming_by_dcid.erase(s_->ids.dcid.key());
    if (!e->send_retry(s_->sock, s_->remote, s_->ids))
        return pt_base::fail("could not write a Retry packet");
    return {};
}

void Incoming::refuse() {
    if (!s_)
        return;
    auto e = s_->eng;
    std::lock_guard lk(e->m);
    // Makes refusal harmless to repeat: after accept(), retry() or an earlier refuse(), nothing
    // more is sent, including from the destructor.
    if (s_->done)
        return;
    s_->done = true;
    e->incoming_by_dcid.erase(s_->ids.dcid.key());
    e->send_refusal(s_->sock, s_->remote, s_->ids);
}

Task<pt_base::Result<Connection>> Incoming::accept() {
    if (!s_)
        co_return pt_base::fail("no incoming connection");
    auto e = s_->eng;
    std::shared_ptr<ConnState> c;
    {
        std::lock_guard lk(e->m);
        if (s_->done)
            co_return pt_base::fail("the incoming connection was already handled");
        // From here the attempt is spent, whatever fails below, and the destructor will send no
        // refusal for it.
        s_->done = true;
        e->incoming_by_dcid.erase(s_->ids.dcid.key());
        if (e->closed)
            co_return pt_base::fail("the endpoint is closed");
        c = std::make_shared<ConnState>(e, e->next_conn++, false);
        auto session = tls::new_session(true, *e->creds, e->cfg.alpns, c->check.get());
        if (!session)
            co_return std::unexpected(std::move(session.error()).context("could not accept"));
        quic::PathIds path{s_->sock, e->remote_slot(s_->sock, s_->remote)};
        quic::Cid scid;
        // Relies on the attempt holding at least one packet. The transport is created from it, and
        // the loop below still reads it along with the others.
        auto& first = s_->packets.front();
        auto qcfg = e->qcfg;
        qcfg.largest_packet = e->largest_packet(path);
        auto q = quic::Conn::server(qcfg, c.get(), path, *session, first.data(), first.size(),
                                    &scid, s_->validated ? &s_->retry_odcid : nullptr);
        if (!q)
            co_return std::unexpected(std::move(q.error()).context("could not accept"));
        c->q = std::move(*q);
        // The dialler addresses packets to the id it picked itself until it learns ours, so both
        // must lead to this connection.
        for (auto k : {scid.key(), s_->ids.dcid.key()}) {
            c->cids.push_back(k);
            e->by_cid[k] = c;
        }
        e->conns.insert(c);
        for (auto& p : s_->packets) {
            // Handling a packet can end the connection and drop its transport; the remaining
            // packets then have nowhere to go.
            if (!c->q)
                break;
            c->handle(c->q->read(path, p.data(), p.size(), quic::now()));
        }
        s_->packets.clear();
        // One flush after all stored packets, so they are answered together.
        if (c->q)
            c->flush();
    }
    // The lock was released with the block above; the wait takes it again for each check.
    co_return co_await await_established(c, "incoming connection failed");
}

}  // namespace pt_net

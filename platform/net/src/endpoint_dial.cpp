// Dialling (direct first, then relays) and accepting incoming attempts.
#include "endpoint_internal.hpp"

namespace pt_net {

using detail::ConnState;
using detail::EngineState;
using detail::Signal;

namespace {

// Waits for a handshake to finish. On cancellation or failure the
// connection is removed without a trace but a close for the peer. Error
// texts start with `what` and ": ", or are the bare reason when `what` is
// empty.
Task<pt_base::Result<Connection>> await_established(
    std::shared_ptr<ConnState> c, std::string what,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace

namespace {

// Starts one handshake on one path and waits for it, for at most `limit`
// when given. Errors are bare reasons: connect() names the peer once.
Task<pt_base::Result<Connection>> dial_path(std::shared_ptr<EngineState> e, PeerKey key,
                                            std::string alpn, quic::PathIds path,
                                            std::optional<std::chrono::milliseconds> limit);

}  // namespace

Task<pt_base::Result<Connection>> Endpoint::connect(NodeAddr addr, std::string alpn) const {
    auto e = s_;
    std::string who = addr.key.short_str();
    std::vector<quic::PathIds> direct;  // at most one
    std::vector<std::size_t> relays;
    {
        std::lock_guard lk(e->m);
        if (e->closed)
            co_return pt_base::fail("could not connect to " + who + ": the endpoint is closed");
        if (!e->cfg.relay_only) {
            for (auto& a : addr.direct) {
                for (std::uint32_t i = 0; i < e->socks.size() && direct.empty(); ++i)
                    if (e->socks[i].local.is_v6() == a.is_v6())
                        direct.push_back({i, e->remote_slot(i, a)});
                if (!direct.empty())
                    break;
            }
        }
        relays = e->relays_for(addr);
    }
    if (direct.empty() && relays.empty())
        co_return pt_base::fail("could not connect to " + who + ": no usable address");
    std::string last;
    if (!direct.empty()) {
        std::optional<std::chrono::milliseconds> limit;
        // With a relay to fall back on, a direct path that does not answer
        // soon is given up.
        if (!relays.empty())
            limit = detail::direct_head_start;
        auto r = co_await dial_path(e, addr.key, alpn, direct.front(), limit);
        if (r)
            co_return r;
        last = r.error().message();
    }
    for (auto ri : relays) {
        // A link that has not tried yet gets a moment; one that already
        // failed is passed over at once.
        bool up = co_await detail::wait_until(
            e.get(), [e = e.get(), ri] { return e->relays[ri].up || !e->relays[ri].error.empty(); },
            std::chrono::steady_clock::now() + detail::relay_link_wait);
        {
            std::lock_guard lk(e->m);
            up = e->relays[ri].up;
        }
        quic::PathIds path;
        {
            std::lock_guard lk(e->m);
            if (e->closed)
                co_return pt_base::fail("could not connect to " + who + ": the endpoint is closed");
            if (!up) {
                auto& r = e->relays[ri];
                last = "relay " + r.url.text() + " is not reachable" +
                       (r.error.empty() ? "" : " (" + r.error + ")");
                continue;
            }
            path = {detail::relay_sock_base + static_cast<std::uint32_t>(ri),
                    e->relay_slot(ri, addr.key)};
        }
        auto r = co_await dial_path(e, addr.key, alpn, path, std::nullopt);
        if (r)
            co_return r;
        last = r.error().message();
    }
    co_return pt_base::fail("could not connect to " + who + ": " + last);
}

namespace {

struct AbortGuard {
    std::shared_ptr<ConnState> c;
    ~AbortGuard() {
        if (!c)
            return;
        std::lock_guard lk(c->eng->m);
        if (c->q && !c->reason)
            c->close_local({CloseKind::local, 0, "cancelled"});
        if (c->q)
            c->end(*c->reason);
    }
};

Task<pt_base::Result<Connection>> await_established(
    std::shared_ptr<ConnState> c, std::string what,
    std::optional<std::chrono::milliseconds> limit) {
    auto ex = co_await asio::this_coro::executor;
    AbortGuard guard{c};
    auto text = [&](std::string reason) { return what.empty() ? reason : what + ": " + reason; };
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit)
        deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(c->eng->m);
            if (c->reason) {
                guard.c = nullptr;
                co_return pt_base::fail(text(c->reason->text()));
            }
            if (c->established) {
                guard.c = nullptr;
                co_return detail::ConnAccess::make(c);
            }
            // The guard closes the attempt on the way out.
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                co_return pt_base::fail(text("no answer on the direct path"));
            sig = std::make_shared<Signal>(ex);
            c->waiters.push_back(sig);
        }
        std::optional<asio::steady_timer> t;
        if (deadline) {
            t.emplace(ex, *deadline);
            t->async_wait([sig](boost::system::error_code ec) {
                if (!ec)
                    sig->notify();
            });
        }
        if (!co_await detail::wait_on(sig))
            co_return pt_base::fail(text("cancelled"));
    }
}

Task<pt_base::Result<Connection>> dial_path(std::shared_ptr<EngineState> e, PeerKey key,
                                            std::string alpn, quic::PathIds path,
                                            std::optional<std::chrono::milliseconds> limit) {
    std::shared_ptr<ConnState> c;
    {
        std::lock_guard lk(e->m);
        if (e->closed)
            co_return pt_base::fail("the endpoint is closed");
        // The connection holds the engine itself, not the Endpoint's owner:
        // connections must not keep the endpoint running, and the owner must
        // never be released on the engine's own thread.
        c = std::make_shared<ConnState>(e->shared_from_this(), e->next_conn++, true);
        c->check->expected = key;
        auto session = tls::new_session(false, *e->creds, {alpn}, c->check.get());
        if (!session)
            co_return std::unexpected(std::move(session.error()));
        quic::Cid scid;
        auto q = quic::Conn::client(e->qcfg, c.get(), path, *session, &scid);
        if (!q)
            co_return std::unexpected(std::move(q.error()));
        c->q = std::move(*q);
        c->cids.push_back(scid.key());
        e->by_cid[scid.key()] = c;
        e->conns.insert(c);
        c->kick();
    }
    co_return co_await await_established(c, "", limit);
}

}  // namespace

Task<pt_base::Result<Incoming>> Endpoint::accept() const {
    using R = pt_base::Result<Incoming>;
    auto e = s_;
    auto r = co_await detail::wait_for<R>(e->m, e->waiters, [&]() -> std::optional<R> {
        if (e->closed)
            return pt_base::fail("the endpoint is closed");
        while (!e->incoming.empty()) {
            auto in = e->incoming.front();
            e->incoming.pop_front();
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
        refuse();
        s_ = std::move(o.s_);
    }
    return *this;
}
Incoming::~Incoming() {
    refuse();
}

SocketAddr Incoming::remote_addr() const {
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
    if (s_->validated)
        return pt_base::fail("the address is validated already");
    s_->done = true;
    e->incoming_by_dcid.erase(s_->ids.dcid.key());
    sockaddr_storage ss;
    unsigned sl = s_->remote.to_sockaddr(ss);
    std::uint8_t out[512];
    std::size_t n = quic::write_retry(out, sizeof out, s_->ids, e->retry_secret,
                                      {reinterpret_cast<sockaddr*>(&ss), sl}, quic::now());
    if (n == 0)
        return pt_base::fail("could not write a Retry packet");
    e->send_raw(s_->sock, s_->remote, out, n, n);
    ++e->retries_sent;
    return {};
}

void Incoming::refuse() {
    if (!s_)
        return;
    auto e = s_->eng;
    std::lock_guard lk(e->m);
    if (s_->done)
        return;
    s_->done = true;
    e->incoming_by_dcid.erase(s_->ids.dcid.key());
    std::uint8_t out[256];
    if (auto n = quic::write_refusal(out, sizeof out, s_->ids))
        e->send_raw(s_->sock, s_->remote, out, n, n);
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
        auto& first = s_->packets.front();
        auto q = quic::Conn::server(e->qcfg, c.get(), path, *session, first.data(), first.size(),
                                    &scid, s_->validated ? &s_->retry_odcid : nullptr);
        if (!q)
            co_return std::unexpected(std::move(q.error()).context("could not accept"));
        c->q = std::move(*q);
        for (auto k : {scid.key(), s_->ids.dcid.key()}) {
            c->cids.push_back(k);
            e->by_cid[k] = c;
        }
        e->conns.insert(c);
        for (auto& p : s_->packets) {
            if (!c->q)
                break;
            c->handle(c->q->read(path, p.data(), p.size(), quic::now()));
        }
        s_->packets.clear();
        if (c->q)
            c->flush();
    }
    co_return co_await await_established(c, "incoming connection failed");
}

}  // namespace pt_net

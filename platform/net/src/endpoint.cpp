// The Endpoint handle: binding the sockets, the own address, and the
// wake-ups every waiting task of the endpoint uses.
#include "endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <gnutls/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "endpoint_internal.hpp"
#include "endpoint_testing.hpp"

namespace pt_net {

TransportConfig node_transport_config() {
    TransportConfig t;
    t.max_streams_bidi = 32;
    t.max_streams_uni = 64;
    t.stream_window = 8 << 20;
    // 32 MiB for the connection is four full stream windows of 8 MiB, so a few stalled streams do
    // not use it all up.
    t.conn_window = 32 << 20;
    t.idle_timeout = std::chrono::milliseconds(30'000);
    // Must stay well below the idle timeout: at 10 s against 30 s, a quiet connection can lose a
    // keep-alive and still survive.
    t.keep_alive = std::chrono::milliseconds(10'000);
    return t;
}

std::string CloseReason::text() const {
    // Code 7 with the reason "bye" gives "closed by the peer (code 7: bye)"; an empty reason
    // leaves "(code 7)".
    auto with = [&](std::string head) {
        head += " (code " + std::to_string(code);
        if (!reason.empty())
            head += ": " + reason;
        return head + ")";
    };
    switch (kind) {
        case CloseKind::application_by_peer:
            return with("closed by the peer");
        case CloseKind::local:
            return with("closed locally");
        case CloseKind::idle_timeout:
            return "timed out (no answer from the peer)";
        case CloseKind::reset:
            return "reset by the peer";
        case CloseKind::transport_error:
            return reason.empty() ? "connection failed (code " + std::to_string(code) + ")"
                                  : "connection failed: " + reason;
        case CloseKind::endpoint_closed:
            return "the endpoint was closed";
    }
    return "closed";
}

namespace detail {

namespace {
// The list of the innermost WakeAtTurnEnd on this thread, or null when wake should notify at once.
// Being per thread, it needs no lock.
thread_local Waiters* collecting = nullptr;
}  // namespace

// Hands on or notifies each waiter and then empties the list, so a registration is good for one
// wake-up and a task that must wait again has to register again. The list passed in must not be
// the one being collected into, since the loop appends to that.
void wake(Waiters& w) {
    if (collecting) {
        for (auto& s : w)
            collecting->push_back(std::move(s));
    } else {
        for (auto& s : w)
            s->notify();
    }
    w.clear();
}

WakeAtTurnEnd::WakeAtTurnEnd() : outer_(collecting) {
    collecting = &later_;
}

WakeAtTurnEnd::~WakeAtTurnEnd() {
    // Restoring the outer list first makes wake pass the signals to an enclosing scope, or notify
    // them if there is none. It also keeps wake from appending to the list it is reading. Scopes
    // must therefore end in reverse order, on the thread that began them.
    collecting = outer_;
    wake(later_);
}

// False when the wait was cancelled.
Task<bool> wait_on(std::shared_ptr<Signal> sig) {
    // as_tuple delivers a cancelled receive as an error code instead of an exception, which
    // becomes the false result.
    auto [ec] = co_await sig->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace detail

using detail::EngineState;

namespace {

// Owned by Endpoint handles: the last one to go stops the engine.
struct EngineOwner {
    std::shared_ptr<EngineState> e;
    ~EngineOwner() {
        if (e)
            e->shutdown();
    }
};

}  // namespace

// Lists the addresses the sockets can be reached on. A socket bound to a specific address gives
// just that one; a wildcard socket gives one entry for each suitable interface address. Loopback
// addresses are not filtered out.
std::vector<SocketAddr> detail::interface_addrs(const std::vector<detail::Sock>& socks) {
    std::vector<SocketAddr> out;
    for (auto& s : socks) {
        if (!s.local.is_unspecified()) {
            out.push_back(s.local);
            continue;
        }
        ifaddrs* ifs = nullptr;
        // A failed lookup costs only this socket's entries; the remaining sockets are still
        // listed.
        if (getifaddrs(&ifs) != 0)
            continue;
        for (ifaddrs* i = ifs; i; i = i->ifa_next) {
            // getifaddrs may return entries without an address, so the pointer is tested before
            // from_sockaddr reads through it.
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
                continue;
            auto a = SocketAddr::from_sockaddr(i->ifa_addr);
            // Drops families other than IP, and the IP version this socket does not carry.
            if (!a || a->is_v6() != s.local.is_v6())
                continue;
            auto with = a->with_port(s.local.port());
            if (with.is_v6()) {
                sockaddr_storage ss;
                with.to_sockaddr(ss);
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
                // A link-local address means something only together with an interface of the
                // local machine, so it is of no use to a remote peer.
                if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr))
                    continue;
            }
            out.push_back(with);
        }
        freeifaddrs(ifs);
    }
    return out;
}

// ---- Endpoint ----

pt_base::Result<Endpoint> Endpoint::bind(EndpointConfig config) {
    // Sets up the engine in stages: identity, sockets, own address, relays, reads, and last the
    // thread. The error returns all come before the thread starts, so a failed bind has no running
    // thread to stop.
    auto e = std::make_shared<EngineState>();
    e->key = config.secret.public_key();
    auto mis = config.misbehave == TestMisbehave::no_certificate ? tls::Misbehave::no_certificate
               : config.misbehave == TestMisbehave::small_order_forgery
                   ? tls::Misbehave::small_order_forgery
                   : tls::Misbehave::none;
    auto creds = tls::Credentials::make(config.secret, mis);
    if (!creds)
        return std::unexpected(std::move(creds.error()).context("could not make the TLS identity"));
    e->creds = *creds;
    auto& t = config.transport;
    e->qcfg.max_streams_bidi = t.max_streams_bidi;
    e->qcfg.max_streams_uni = t.max_streams_uni;
    e->qcfg.stream_window = t.stream_window;
    e->qcfg.conn_window = t.conn_window;
    e->qcfg.idle_timeout = t.idle_timeout;
    e->qcfg.keep_alive = t.keep_alive;
    e->qcfg.handshake_timeout = t.handshake_timeout;
    gnutls_rnd(GNUTLS_RND_KEY, e->qcfg.reset_secret.data(), e->qcfg.reset_secret.size());
    gnutls_rnd(GNUTLS_RND_KEY, e->retry_secret.data(), e->retry_secret.size());
    // Remembered because the default IPv6 socket is optional: a host without IPv6 still gets an
    // endpoint. An address the caller listed must bind, or the whole call fails.
    bool defaults = config.bind.empty();
    std::vector<SocketAddr> binds = config.bind;
    if (defaults) {
        // Port 0 lets the kernel choose, separately for each socket, so the two defaults can end
        // up on different ports.
        binds.push_back(SocketAddr::v4({0, 0, 0, 0}, 0));
        binds.push_back(SocketAddr::v6({}, 0));
    }
    // Puts IPv4 sockets first; the stable sort keeps the caller's order within each family.
    std::stable_sort(binds.begin(), binds.end(),
                     [](auto& a, auto& b) { return !a.is_v6() && b.is_v6(); });
    for (auto& b : binds) {
        sockaddr_storage ss;
        socklen_t sl = b.to_sockaddr(ss);
        int fam = b.is_v6() ? AF_INET6 : AF_INET;
        int fd = ::socket(fam, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (defaults && b.is_v6())
                continue;
            return std::unexpected(pt_base::last_os_error("could not open a UDP socket"));
        }
        int one = 1;
        // Without this an IPv6 wildcard socket would also claim IPv4, and could not share a port
        // number with the IPv4 wildcard socket.
        if (b.is_v6())
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        int bufsz = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsz, sizeof bufsz);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
        // With GRO one receive may return several datagrams of a flow joined together, so the
        // reading side has to split them by the segment size.
        setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
        // Don't fragment, and no path size from the kernel's cache: each
        // connection finds the packet size its path carries itself, and a
        // datagram above the interface's reports EMSGSIZE.
        if (b.is_v6()) {
            int probe = IPV6_PMTUDISC_PROBE;
            setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
        } else {
            int probe = IP_PMTUDISC_PROBE;
            setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
            // Saved before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            if (defaults && b.is_v6())
                continue;
            return std::unexpected(pt_base::os_error(err, "could not bind " + b.to_string()));
        }
        sockaddr_storage got{};
        socklen_t gl = sizeof got;
        // Asks for the address after binding, since a request for port 0 gets its real port only
        // then. The own address is built from this.
        getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
        detail::Sock sk;
        sk.fd.reset(fd);
        // Asio waits on this epoll descriptor instead of the socket itself: an epoll descriptor
        // turns readable when an event it watches is ready. With EPOLLONESHOT each event also
        // disarms the watch until it is armed again.
        pt_base::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event ev{};
        ev.events = EPOLLONESHOT;  // nothing enabled until a wait arms it
        if (!ep || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
            return std::unexpected(pt_base::os_error(errno, "could not watch the UDP socket"));
        sk.watch = std::make_unique<asio::posix::stream_descriptor>(e->ioc);
        boost::system::error_code ec;
        // The stream descriptor owns the epoll descriptor once assign succeeds, so ep gives it up
        // only after the error check. Releasing earlier would leak it on failure, and not
        // releasing would close it twice.
        sk.watch->assign(ep.get(), ec);
        if (ec)
            return pt_base::fail("could not watch the UDP socket: " + ec.message());
        (void)ep.release();
        sk.local = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&got));
        e->socks.push_back(std::move(sk));
    }
    if (e->socks.empty())
        return pt_base::fail("no socket could be bound");
    // The bool is the index: slot 0 holds the IPv4 socket and slot 1 the IPv6 one. Neither is
    // bound here.
    for (bool v6 : {false, true})
        e->route_fds[v6].reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Needs the final local ports, so it follows the socket loop. In relay-only mode base_direct
    // is still filled, but the own address lists no direct addresses.
    e->base_direct = detail::interface_addrs(e->socks);
    if (!config.relay_only)
        e->own.direct = e->base_direct;
    // config is moved from here, so everything below must read e->cfg.
    e->cfg = std::move(config);
    {
        std::lock_guard lk(e->m);
        std::size_t n = 0;
        for (auto& text : e->cfg.relays) {
            // Text that does not parse is skipped without an error, as is everything after four
            // accepted relays. Only accepted ones count: "a, bad, a, b", with a and b valid, gives
            // two links and leaves room for two more.
            auto u = RelayUrl::parse(text);
            if (!u || n == 4)
                continue;
            bool dup = false;
            for (auto& r : e->relays)
                dup |= r.url == *u;
            if (dup)
                continue;
            e->add_link(*u, true);
            ++n;
        }
    }
    for (std::uint32_t i = 0; i < e->socks.size(); ++i)
        e->start_read(i);
    if (!e->cfg.relay_only) {
        std::lock_guard lk(e->m);
        e->arm_addr_timer();
    }
    // The thread is a member of the engine, so it captures a plain pointer; a shared one would
    // make the engine keep itself alive. The work guard stops run from returning whenever no
    // handler is pending.
    e->thread = std::thread([e = e.get()] {
        auto guard = asio::make_work_guard(e->ioc);
        e->ioc.run();
    });
    Endpoint ep;
    auto owner = std::make_shared<EngineOwner>();
    owner->e = e;
    // Points at the engine but shares the count of owner. When the last handle goes, EngineOwner
    // is destroyed and shuts the engine down, even if other code still holds the engine's own
    // shared pointer.
    ep.s_ = std::shared_ptr<EngineState>(owner, e.get());
    return ep;
}

// Takes no lock: bind sets the key before the engine thread starts.
PeerKey Endpoint::key() const {
    return s_->key;
}

std::vector<SocketAddr> Endpoint::bound_sockets() const {
    std::lock_guard lk(s_->m);
    std::vector<SocketAddr> out;
    for (auto& s : s_->socks)
        out.push_back(s.local);
    return out;
}

OwnAddr Endpoint::own_addr() const {
    std::lock_guard lk(s_->m);
    return s_->own;
}

std::vector<RelayStatus> Endpoint::relay_status() const {
    std::lock_guard lk(s_->m);
    std::vector<RelayStatus> out;
    for (auto& r : s_->relays)
        out.push_back({r.url.text(), r.configured, r.up, r.restricted, r.error});
    return out;
}

NodeAddr Endpoint::node_addr() const {
    // One call takes the relay and the direct addresses under a single lock, so both belong to the
    // same moment.
    auto own = own_addr();
    NodeAddr a;
    a.key = key();
    a.direct = own.direct;
    if (own.relay)
        a.relays.push_back(*own.relay);
    return a;
}

Task<OwnAddr> Endpoint::own_addr_change(OwnAddr known) const {
    auto r =
        co_await detail::wait_for<OwnAddr>(s_->m, s_->waiters, [&]() -> std::optional<OwnAddr> {
            // The caller passes the address it saw last, so a change made between two calls is
            // returned rather than missed. A closed endpoint also ends the wait, possibly with an
            // unchanged address, so a loop over this call needs its own check for closing.
            if (s_->own != known || s_->closed)
                return s_->own;
            return std::nullopt;
        });
    if (!r)
        co_return known;
    co_return std::move(*r);
}

Task<bool> Endpoint::wait_online(std::chrono::milliseconds limit) const {
    // The copy lives in the coroutine, so the engine is not shut down for lack of handles while
    // this waits, and the plain pointers passed below stay valid.
    auto e = s_;
    {
        // The inner block releases the mutex before the co_await; holding it while suspended would
        // block everything else that needs the engine state.
        std::lock_guard lk(e->m);
        bool any = false;
        for (auto& r : e->relays)
            any |= r.configured;
        // Without a relay there is nothing to wait for: bound means
        // reachable on the direct addresses (never in relay-only mode).
        if (!any)
            co_return !e->closed && !e->cfg.relay_only;
    }
    co_return co_await detail::wait_until(
        e.get(), [e = e.get()] { return e->own.relay.has_value(); },
        std::chrono::steady_clock::now() + limit);
}

std::uint64_t Endpoint::test_direct_packets_sent() const {
    std::lock_guard lk(s_->m);
    return s_->direct_sent;
}

PathCounters Endpoint::test_path_counters() const {
    std::lock_guard lk(s_->m);
    return s_->counters;
}

void Endpoint::test_block_direct(bool blocked) const {
    std::lock_guard lk(s_->m);
    bool was = s_->block_direct;
    s_->block_direct = blocked;
    // Runs only on the change from blocked to unblocked; blocking, or repeating the current
    // setting, just stores the flag.
    if (was && !blocked)
        s_->candidates_changed();
}

std::uint64_t Endpoint::test_retries_sent() const {
    std::lock_guard lk(s_->m);
    return s_->retries_sent;
}

std::size_t Endpoint::test_dials_in_flight() const {
    // A handle that was never bound has no state and reports 0.
    if (!s_)
        return 0;
    std::lock_guard lk(s_->m);
    return s_->dials;
}

void test_drop_datagrams_over(const Endpoint& ep, std::size_t len) {
    const auto& s = detail::EndpointAccess::state(ep);
    std::lock_guard lk(s->m);
    s->drop_direct_over = len;
}

std::size_t test_packet_size(const Connection& c) {
    const auto& s = detail::ConnAccess::state(c);
    // Connections have no lock of their own here: their state is read under the engine's mutex.
    std::lock_guard lk(s->eng->m);
    return s->q ? s->q->packet_size() : 0;
}

void test_route_mtu(const Endpoint& ep, std::size_t mtu) {
    const auto& s = detail::EndpointAccess::state(ep);
    std::lock_guard lk(s->m);
    s->route_mtu = mtu;
}

PacketLimits test_packet_limits(const Connection& c) {
    const auto& s = detail::ConnAccess::state(c);
    std::lock_guard lk(s->eng->m);
    if (!s->q)
        return {};
    return {s->q->largest_packet(), s->q->configured_packet()};
}

void test_fill_send_buffer(const Endpoint& ep, std::uint64_t n) {
    const auto& s = detail::EndpointAccess::state(ep);
    std::lock_guard lk(s->m);
    s->full_sends = n;
}

std::uint64_t test_full_sends_left(const Endpoint& ep) {
    const auto& s = detail::EndpointAccess::state(ep);
    std::lock_guard lk(s->m);
    return s->full_sends;
}

DatagramBytes test_datagram_bytes(const Endpoint& ep) {
    const auto& s = detail::EndpointAccess::state(ep);
    if (!s)
        return {};
    std::lock_guard lk(s->m);
    // The last value is the number of kicks posted but not yet run: 5 posted and 3 run gives 2.
    // Reading all the counters under one lock keeps them consistent with each other.
    return {s->direct_bytes_sent, s->direct_bytes_handled, s->kicks_posted - s->kicks_run};
}

bool Endpoint::is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->closed;
}

Task<void> Endpoint::close() const {
    // The last handle to go calls shutdown again, so shutdown must accept being called more than
    // once.
    s_->shutdown();
    co_return;
}

void Endpoint::close_connections(std::uint64_t code, std::string_view reason) const {
    std::lock_guard lk(s_->m);
    // A copy: a connection that cannot write its close packet ends at once
    // and leaves the set.
    auto all = s_->conns;
    // Called with the engine's mutex held. Each connection gets its own string, since the caller's
    // view may not outlive this call. The endpoint itself stays open.
    for (auto& c : all)
        c->close_local({CloseKind::local, code, std::string(reason)});
}

}  // namespace pt_net

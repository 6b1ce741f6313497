#include "endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "quic.hpp"
#include "relay_discovery.hpp"
#include "relay_link.hpp"
#include "relay_url.hpp"
#include "tls.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace asio = boost::asio;

namespace pt_net {

TransportConfig node_transport_config() {
    TransportConfig t;
    t.max_streams_bidi = 32;
    t.max_streams_uni = 64;
    t.stream_window = 8 << 20;
    t.conn_window = 32 << 20;
    t.idle_timeout = std::chrono::milliseconds(30'000);
    t.keep_alive = std::chrono::milliseconds(10'000);
    return t;
}

std::string CloseReason::text() const {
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

std::string StreamError::text() const {
    switch (kind) {
        case finished_early:
            return "the stream ended early";
        case reset:
            return "the peer reset the stream (code " + std::to_string(code) + ")";
        case stopped:
            return "the peer stopped the stream (code " + std::to_string(code) + ")";
        case connection_lost:
            return "connection lost: " + (conn ? conn->text() : std::string("closed"));
        case closed:
            return "the stream is already closed";
    }
    return "stream error";
}

namespace detail {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A one-shot wake-up for one waiting task. Registered under the engine lock
// and fired by posting, so a waker never runs a waiter inside the lock.
struct Signal : std::enable_shared_from_this<Signal> {
    explicit Signal(asio::any_io_executor ex) : ex(ex), ch(ex, 1) {}
    void notify() {
        asio::post(ex,
                   [self = shared_from_this()] { self->ch.try_send(boost::system::error_code{}); });
    }
    asio::any_io_executor ex;
    Channel ch;
};
using Waiters = std::vector<std::shared_ptr<Signal>>;

void wake(Waiters& w) {
    for (auto& s : w)
        s->notify();
    w.clear();
}

// False when the wait was cancelled.
Task<bool> wait_on(std::shared_ptr<Signal> sig) {
    auto [ec] = co_await sig->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Waits until `pred` (checked under the engine lock) holds; false once the
// engine is closed or the deadline passed.
template <typename E, typename Pred>
Task<bool> wait_until(E* e, Pred pred, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(e->m);
            if (pred())
                co_return true;
            if (e->closed || std::chrono::steady_clock::now() >= deadline)
                co_return false;
            sig = std::make_shared<Signal>(ex);
            e->waiters.push_back(sig);
        }
        asio::steady_timer t(ex, deadline);
        t.async_wait([sig](boost::system::error_code ec) {
            if (!ec)
                sig->notify();
        });
        if (!co_await wait_on(sig))
            co_return false;
    }
}

// Makes an Endpoint handle for the engine's own use (address discovery):
// it does not own the engine, so it never keeps it running.
struct EndpointAccess {
    static Endpoint make(std::shared_ptr<EngineState> e) {
        Endpoint ep;
        ep.s_ = std::move(e);
        return ep;
    }
};

constexpr std::size_t max_batch = 64 * 1024;  // GSO limit per send
constexpr std::uint64_t send_buffer_limit =
    1 << 20;  // unsent bytes a stream holds before writers wait
constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::size_t max_pending_incoming = 64;
constexpr auto closing_grace = std::chrono::milliseconds(1000);

struct StreamState {
    std::shared_ptr<ConnState> conn;
    std::int64_t id = -1;
    bool local = false;
    bool bidi = false;
    // Sending half. Chunks stay put until acknowledged: ngtcp2 keeps
    // pointers into them.
    bool can_send = false;
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t chunks_base = 0;           // stream offset of chunks.front()[0]
    std::size_t send_idx = 0, send_off = 0;  // position of `sent` in chunks
    std::uint64_t written = 0, sent = 0, acked = 0;
    bool fin_queued = false, fin_sent = false, send_reset = false;
    std::optional<std::uint64_t> stop_code;
    // Receiving half.
    bool can_recv = false;
    std::deque<std::vector<std::uint8_t>> rq;
    std::size_t rq_off = 0;      // consumed bytes of rq.front()
    std::uint64_t rq_bytes = 0;  // unread bytes
    bool fin_recv = false, read_done = false, read_stopped = false;
    std::optional<std::uint64_t> reset_code;
    bool closed = false;
    bool credit_returned = false;  // a peer's stream: its stream credit went back
    Waiters waiters;

    bool has_pending_send() const {
        return can_send && !send_reset && !stop_code &&
               (sent < written || (fin_queued && !fin_sent));
    }
};

struct EngineState;

struct ConnState : quic::Handler, std::enable_shared_from_this<ConnState> {
    ConnState(std::shared_ptr<EngineState> e, std::uint64_t id, bool client)
        : eng(std::move(e)), id(id), client(client) {}

    std::shared_ptr<EngineState> eng;
    std::uint64_t id;
    bool client;
    std::unique_ptr<quic::Conn> q;
    std::unique_ptr<tls::PeerCheck> check = std::make_unique<tls::PeerCheck>();
    PeerKey remote;
    std::string alpn;
    bool established = false;
    std::string pending_failure;  // set inside a callback, acted on after it
    std::optional<CloseReason> reason;
    std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::shared_ptr<StreamState>> accept_bi, accept_uni;
    Waiters waiters;
    std::vector<std::string> cids;
    std::unique_ptr<asio::steady_timer> timer;
    quic::Timestamp timer_at = quic::never;  // when the pending timer fires; never when none
    bool kick_pending = false;
    std::int64_t last_stream = -1;
    // After a local close: the packet to repeat while the peer still sends.
    std::vector<std::uint8_t> close_pkt;
    quic::PathIds close_path;
    quic::Timestamp closing_until = 0;

    // Handler (called inside q's read, write and expiry calls).
    void on_handshake_completed() override;
    void on_stream_open(std::int64_t id) override;
    void on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len,
                        bool fin) override;
    void on_stream_reset(std::int64_t id, std::uint64_t code) override;
    void on_stop_sending(std::int64_t id, std::uint64_t code) override;
    void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) override;
    void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) override;
    void on_streams_available() override { wake(waiters); }
    void on_stream_credit(std::int64_t) override {}
    void on_new_cid(const quic::Cid& cid) override;
    void on_retire_cid(const quic::Cid& cid) override;
    void on_stateless_reset() override;

    // The rest runs under the engine lock.
    void kick();
    void flush();
    void arm_timer();
    void on_timer();
    void handle(const quic::Outcome& o);
    void end(CloseReason r);
    void close_local(CloseReason r);
    void wake_all();
    void return_credit(StreamState& s);
    void complete_remote_uni(const std::shared_ptr<StreamState>& s);
    std::shared_ptr<StreamState> stream(std::int64_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }
};

struct Sock {
    std::unique_ptr<asio::ip::udp::socket> s;
    SocketAddr local;
    bool gso = true;
    std::deque<std::pair<std::vector<std::uint8_t>, std::pair<std::uint32_t, std::size_t>>>
        backlog;  // data, (slot, seg)
    bool write_wait = false;
};

struct Remote {
    std::uint32_t sock = 0;
    SocketAddr addr;
    PeerKey peer;  // for a relayed path: the peer the relay forwards to
};

// Relayed paths use socket numbers from here on (relay i is base + i), and a
// synthetic address per peer key, so that the QUIC layer sees them as
// ordinary paths.
constexpr std::uint32_t relay_sock_base = 1u << 24;
constexpr std::size_t max_relay_links = 16;
// A direct attempt gets this long before the dial moves on to a relay.
constexpr auto direct_head_start = std::chrono::milliseconds(3000);
// How long a dial waits for a relay link to come up.
constexpr auto relay_link_wait = std::chrono::milliseconds(5000);

SocketAddr synthetic_addr(const PeerKey& k) {
    std::array<std::uint8_t, 16> ip{};
    ip[0] = 0xfd;
    ip[1] = 0x70;
    std::memcpy(ip.data() + 2, k.bytes().data(), 14);
    return SocketAddr::v6(ip, static_cast<std::uint16_t>(k.bytes()[14] << 8 | k.bytes()[15]));
}

struct RelayPath {
    RelayUrl url;
    bool configured = false;  // from the endpoint's list (home-eligible)
    std::shared_ptr<relay::Link> link;
    bool up = false;
    std::string error;
    bool discovering = false;
};

struct IncomingState {
    std::shared_ptr<EngineState> eng;
    std::uint32_t sock = 0;
    SocketAddr remote;
    quic::PacketIds ids;
    std::vector<std::vector<std::uint8_t>> packets;
    bool done = false;
};

struct EngineState : std::enable_shared_from_this<EngineState> {
    std::mutex m;
    asio::io_context ioc;
    std::thread thread;
    EndpointConfig cfg;
    PeerKey key;
    quic::Config qcfg;
    std::shared_ptr<tls::Credentials> creds;
    std::vector<Sock> socks;
    std::map<std::uint32_t, Remote> remotes;
    std::map<std::pair<std::uint32_t, SocketAddr>, std::uint32_t> remote_ids;
    std::uint32_t next_remote = 1;
    std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
    std::set<std::shared_ptr<ConnState>> conns;
    std::deque<std::shared_ptr<IncomingState>> incoming;
    std::unordered_map<std::string, std::shared_ptr<IncomingState>> incoming_by_dcid;
    Waiters waiters;
    bool closed = false;
    std::uint64_t next_conn = 1;
    OwnAddr own;
    std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(max_batch);
    std::vector<std::shared_ptr<ConnState>> dirty;
    std::vector<RelayPath> relays;
    std::vector<SocketAddr> base_direct;   // interface addresses
    std::optional<SocketAddr> discovered;  // from QUIC address discovery
    std::uint64_t direct_sent = 0;         // packets sent on UDP sockets (for tests)

    std::uint32_t relay_slot(std::size_t ri, const PeerKey& peer) {
        auto sock = relay_sock_base + static_cast<std::uint32_t>(ri);
        auto id = remote_slot(sock, synthetic_addr(peer));
        remotes[id].peer = peer;
        return id;
    }
    std::size_t add_link(const RelayUrl& url, bool configured);
    std::vector<std::size_t> relays_for(const NodeAddr& a);
    void relay_send(std::uint32_t sock, const PeerKey& peer, const std::uint8_t* data,
                    std::size_t len, std::size_t seg);
    void on_relay_datagram(std::size_t ri, const PeerKey& from, std::span<const std::uint8_t> data);
    void on_relay_state(std::size_t ri, bool up, const std::string& why);
    void on_relay_hello(std::size_t ri, const PeerKey& relay_key, std::uint16_t quic_port,
                        const SocketAddr& tcp);
    void on_peer_gone(std::size_t ri, const PeerKey& peer);
    void update_own();

    std::size_t slots_sweep_at = 4096;
    std::uint32_t remote_slot(std::uint32_t sock, const SocketAddr& a) {
        auto k = std::make_pair(sock, a);
        auto it = remote_ids.find(k);
        if (it != remote_ids.end())
            return it->second;
        if (remotes.size() >= slots_sweep_at)
            sweep_slots();
        std::uint32_t id = next_remote++;
        remote_ids.emplace(k, id);
        remotes[id] = Remote{sock, a, {}};
        return id;
    }
    void sweep_slots();
    void send(quic::PathIds path, const std::uint8_t* data, std::size_t len, std::size_t seg);
    void send_raw(std::uint32_t sock, const SocketAddr& to, const std::uint8_t* data,
                  std::size_t len, std::size_t seg);
    void start_read(std::uint32_t idx);
    void on_readable(std::uint32_t idx);
    void route(std::uint32_t idx, const SocketAddr& from, const std::uint8_t* data,
               std::size_t len);
    void drain_backlog(std::uint32_t idx);
    void shutdown();
};

// Every new source address of a known connection gets a slot, so a peer
// (or anyone on the path) sending from ever new addresses would grow the
// table without end. Past a bound, slots that no connection's current path,
// closing packet or send backlog names are dropped; a path that still
// mattered just gets a fresh slot with its next packet.
void EngineState::sweep_slots() {
    std::set<std::uint32_t> used;
    for (auto& c : conns) {
        if (c->q)
            used.insert(c->q->path().remote);
        if (!c->close_pkt.empty())
            used.insert(c->close_path.remote);
    }
    for (auto& sk : socks)
        for (auto& b : sk.backlog)
            used.insert(b.second.first);
    for (auto it = remotes.begin(); it != remotes.end();) {
        if (used.count(it->first)) {
            ++it;
            continue;
        }
        remote_ids.erase({it->second.sock, it->second.addr});
        it = remotes.erase(it);
    }
    slots_sweep_at = std::max<std::size_t>(4096, 2 * remotes.size());
}

// ---- sending ----

void EngineState::send(quic::PathIds path, const std::uint8_t* data, std::size_t len,
                       std::size_t seg) {
    auto it = remotes.find(path.remote);
    if (it == remotes.end())
        return;
    if (path.local >= relay_sock_base) {
        relay_send(path.local, it->second.peer, data, len, seg);
        return;
    }
    if (path.local >= socks.size())
        return;
    send_raw(path.local, it->second.addr, data, len, seg);
}

void EngineState::relay_send(std::uint32_t sock, const PeerKey& peer, const std::uint8_t* data,
                             std::size_t len, std::size_t seg) {
    std::size_t ri = sock - relay_sock_base;
    if (ri >= relays.size() || !relays[ri].link)
        return;
    if (seg == 0)
        seg = len;
    // One frame per QUIC packet; a full link queue drops, like a network.
    for (std::size_t off = 0; off < len; off += seg)
        relays[ri].link->send(peer,
                              std::span<const std::uint8_t>(data + off, std::min(seg, len - off)));
}

void EngineState::send_raw(std::uint32_t idx, const SocketAddr& to, const std::uint8_t* data,
                           std::size_t len, std::size_t seg) {
    if (idx >= relay_sock_base) {
        auto it = remote_ids.find(std::make_pair(idx, to));
        if (it != remote_ids.end())
            relay_send(idx, remotes[it->second].peer, data, len, seg);
        return;
    }
    // Relay-only: nothing ever leaves on a direct path.
    if (cfg.relay_only || idx >= socks.size())
        return;
    Sock& sk = socks[idx];
    if (!sk.s)
        return;
    if (!sk.backlog.empty()) {
        // Keep order behind what is already waiting; a bounded backlog, the
        // rest is lost like any dropped datagram.
        if (sk.backlog.size() < 256)
            sk.backlog.push_back(
                {std::vector<std::uint8_t>(data, data + len), {remote_slot(idx, to), seg}});
        return;
    }
    sockaddr_storage ss;
    socklen_t sl = to.to_sockaddr(ss);
    for (;;) {
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msghdr mh{};
        mh.msg_name = &ss;
        mh.msg_namelen = sl;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        if (sk.gso && len > seg) {
            mh.msg_control = ctrl;
            mh.msg_controllen = sizeof ctrl;
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            std::uint16_t s16 = static_cast<std::uint16_t>(seg);
            std::memcpy(CMSG_DATA(c), &s16, sizeof s16);
        }
        if (!sk.gso && len > seg) {
            // No segmentation offload: one datagram at a time.
            for (std::size_t off = 0; off < len; off += seg)
                send_raw(idx, to, data + off, std::min(seg, len - off), seg);
            return;
        }
        ssize_t n = ::sendmsg(sk.s->native_handle(), &mh, 0);
        if (n >= 0) {
            ++direct_sent;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            sk.backlog.push_back(
                {std::vector<std::uint8_t>(data, data + len), {remote_slot(idx, to), seg}});
            drain_backlog(idx);
            return;
        }
        if (len > seg && sk.gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
            sk.gso = false;
            continue;
        }
        return;  // unreachable peer and the like: QUIC recovers or times out
    }
}

void EngineState::drain_backlog(std::uint32_t idx) {
    Sock& sk = socks[idx];
    if (sk.write_wait || !sk.s)
        return;
    sk.write_wait = true;
    // Handlers on the engine's own io_context hold it by plain pointer: they
    // cannot outlive it, and a strong reference from inside would be a cycle.
    sk.s->async_wait(
        asio::ip::udp::socket::wait_write, [self = this, idx](boost::system::error_code ec) {
            std::lock_guard lk(self->m);
            Sock& sk = self->socks[idx];
            sk.write_wait = false;
            if (ec || !sk.s)
                return;
            auto backlog = std::move(sk.backlog);
            sk.backlog.clear();
            for (auto& [data, meta] : backlog) {
                auto r = self->remotes.find(meta.first);
                if (r != self->remotes.end())
                    self->send_raw(idx, r->second.addr, data.data(), data.size(), meta.second);
            }
            if (sk.backlog.empty()) {
                for (auto& c : self->conns)
                    c->kick();
            }
        });
}

// ---- receiving ----

void EngineState::start_read(std::uint32_t idx) {
    Sock& sk = socks[idx];
    if (!sk.s)
        return;
    sk.s->async_wait(asio::ip::udp::socket::wait_read,
                     [self = this, idx](boost::system::error_code ec) {
                         if (ec)
                             return;
                         self->on_readable(idx);
                     });
}

void EngineState::on_readable(std::uint32_t idx) {
    std::lock_guard lk(m);
    if (idx >= socks.size() || !socks[idx].s)
        return;
    static thread_local std::vector<std::uint8_t> buf(65536);
    int fd = socks[idx].s->native_handle();
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage ss{};
        iovec iov{buf.data(), buf.size()};
        msghdr mh{};
        mh.msg_name = &ss;
        mh.msg_namelen = sizeof ss;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        std::size_t seg = static_cast<std::size_t>(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int g = 0;
                std::memcpy(&g, CMSG_DATA(c), sizeof g);
                if (g > 0)
                    seg = static_cast<std::size_t>(g);
            }
        }
        auto from = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        // Relay-only: direct packets are never answered, so never read.
        if (!from || cfg.relay_only)
            continue;
        for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg)
            route(idx, *from, buf.data() + off, std::min(seg, static_cast<std::size_t>(n) - off));
    }
    auto dirty_now = std::move(dirty);
    dirty.clear();
    for (auto& c : dirty_now)
        c->flush();
    start_read(idx);
}

void EngineState::route(std::uint32_t idx, const SocketAddr& from, const std::uint8_t* data,
                        std::size_t len) {
    auto ids = quic::decode_ids(data, len, 16);
    if (!ids)
        return;
    if (auto it = by_cid.find(ids->dcid.key()); it != by_cid.end()) {
        auto c = it->second;
        if (!c->close_pkt.empty()) {
            send(c->close_path, c->close_pkt.data(), c->close_pkt.size(), c->close_pkt.size());
            return;
        }
        if (!c->q)
            return;
        auto o = c->q->read({idx, remote_slot(idx, from)}, data, len, quic::now());
        c->handle(o);
        if (c->q)
            dirty.push_back(c);
        return;
    }
    if (!ids->long_header || closed)
        return;
    if (auto it = incoming_by_dcid.find(ids->dcid.key()); it != incoming_by_dcid.end()) {
        if (it->second->packets.size() < 8)
            it->second->packets.emplace_back(data, data + len);
        return;
    }
    if (!quic::is_acceptable_initial(data, len))
        return;
    if (incoming.size() >= max_pending_incoming) {
        std::uint8_t out[256];
        if (auto n = quic::write_refusal(out, sizeof out, *ids))
            send_raw(idx, from, out, n, n);
        return;
    }
    auto in = std::make_shared<IncomingState>();
    in->eng = shared_from_this();
    in->sock = idx;
    in->remote = from;
    in->ids = *ids;
    in->packets.emplace_back(data, data + len);
    incoming.push_back(in);
    incoming_by_dcid[ids->dcid.key()] = in;
    wake(waiters);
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
    for (auto& r : relays)
        if (r.configured && r.up) {
            n.relay = r.url.text();
            break;
        }
    if (!cfg.relay_only) {
        n.direct = base_direct;
        if (discovered &&
            std::find(n.direct.begin(), n.direct.end(), *discovered) == n.direct.end())
            n.direct.push_back(*discovered);
    }
    if (n != own) {
        own = std::move(n);
        wake(waiters);
    }
}

void EngineState::on_relay_state(std::size_t ri, bool up, const std::string& why) {
    std::lock_guard lk(m);
    if (ri >= relays.size())
        return;
    relays[ri].up = up;
    relays[ri].error = why;
    update_own();
    wake(waiters);  // dials waiting for this link
}

void EngineState::on_relay_hello(std::size_t ri, const PeerKey& relay_key, std::uint16_t quic_port,
                                 const SocketAddr& tcp) {
    std::shared_ptr<EngineState> self;
    {
        std::lock_guard lk(m);
        if (closed || ri >= relays.size() || !relays[ri].configured || cfg.relay_only ||
            !cfg.address_discovery || quic_port == 0 || relays[ri].discovering)
            return;
        bool family = false;
        for (auto& s : socks)
            family |= s.local.is_v6() == tcp.is_v6();
        if (!family)
            return;
        relays[ri].discovering = true;
        self = shared_from_this();
    }
    Endpoint ep = EndpointAccess::make(self);
    asio::co_spawn(ioc, discover_address(ep, relay_key, tcp.with_port(quic_port)),
                   [this, ri](std::exception_ptr, pt_base::Result<SocketAddr> r) {
                       std::lock_guard lk(m);
                       if (ri < relays.size())
                           relays[ri].discovering = false;
                       if (r && !closed) {
                           discovered = *r;
                           update_own();
                       }
                   });
}

void EngineState::on_peer_gone(std::size_t ri, const PeerKey& peer) {
    std::lock_guard lk(m);
    // A dial through this relay cannot succeed: end it now rather than at
    // the handshake time-out, so the dial can try the next relay.
    auto sock = relay_sock_base + static_cast<std::uint32_t>(ri);
    auto all = conns;
    for (auto& c : all) {
        if (c->established || !c->q || !c->client)
            continue;
        auto p = c->q->path();
        auto it = remotes.find(p.remote);
        if (p.local == sock && it != remotes.end() && it->second.peer == peer)
            c->end({CloseKind::transport_error, 0,
                    "the peer is not connected to the relay " + relays[ri].url.text()});
    }
}

void EngineState::on_relay_datagram(std::size_t ri, const PeerKey& from,
                                    std::span<const std::uint8_t> data) {
    std::lock_guard lk(m);
    if (closed || ri >= relays.size())
        return;
    auto slot = relay_slot(ri, from);
    route(relay_sock_base + static_cast<std::uint32_t>(ri), remotes[slot].addr, data.data(),
          data.size());
    auto dirty_now = std::move(dirty);
    dirty.clear();
    for (auto& c : dirty_now)
        c->flush();
}

// ---- connection ----

void ConnState::kick() {
    if (kick_pending || !q)
        return;
    kick_pending = true;
    asio::post(eng->ioc, [w = weak_from_this()] {
        auto self = w.lock();
        if (!self)
            return;
        std::lock_guard lk(self->eng->m);
        self->kick_pending = false;
        self->flush();
    });
}

void ConnState::flush() {
    if (!q || !close_pkt.empty())
        return;
    auto ts = quic::now();
    std::size_t mtu = std::max<std::size_t>(q->max_udp_payload(), 1200);
    std::size_t quantum = established ? std::max(q->send_quantum(), mtu) : 10 * mtu;
    std::size_t budget = std::min<std::size_t>(quantum, 4 * max_batch);
    auto& buf = eng->txbuf;
    std::size_t used = 0, seg = 0, total = 0;
    quic::PathIds batch_path;
    std::set<std::int64_t> blocked;
    bool hit_budget = false;
    auto send_batch = [&] {
        if (used)
            eng->send(batch_path, buf.data(), used, seg);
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
        auto s = next_stream();
        quic::IoVec iov[16];
        std::size_t n = 0;
        bool fin = false;
        std::int64_t sid = -1;
        if (s) {
            sid = s->id;
            std::size_t idx = s->send_idx, off = s->send_off;
            while (n < 16 && idx < s->chunks.size()) {
                auto& ch = s->chunks[idx];
                iov[n++] = {ch.data() + off, ch.size() - off};
                ++idx;
                off = 0;
            }
            fin = s->fin_queued && idx >= s->chunks.size();
        }
        if (used + mtu > buf.size())
            send_batch();
        quic::PathIds p;
        auto r = q->write(&p, buf.data() + used, mtu, sid, iov, n, fin, s != nullptr, ts);
        auto advance = [&](std::ptrdiff_t consumed) {
            if (!s || consumed < 0)
                return;
            std::uint64_t c = static_cast<std::uint64_t>(consumed);
            s->sent += c;
            while (c > 0 && s->send_idx < s->chunks.size()) {
                std::size_t left = s->chunks[s->send_idx].size() - s->send_off;
                std::size_t take = std::min<std::uint64_t>(left, c);
                s->send_off += take;
                c -= take;
                if (s->send_off == s->chunks[s->send_idx].size()) {
                    ++s->send_idx;
                    s->send_off = 0;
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
        if (used && (!(p == batch_path) || w > seg))
            send_batch();
        if (!used) {
            batch_path = p;
            seg = w;
        }
        used += w;
        total += w;
        if (w < seg || used + seg > max_batch)
            send_batch();
        if (total >= budget) {
            hit_budget = true;
            break;
        }
        blocked.clear();
    }
    send_batch();
    if (!q)
        return;
    // Pacing starts only after the handshake: before the first RTT sample
    // it would hold every handshake back.
    if (established)
        q->start_pacing(ts);
    if (hit_budget)
        kick();
    arm_timer();
}

void ConnState::arm_timer() {
    if (!q)
        return;
    if (!timer)
        timer = std::make_unique<asio::steady_timer>(eng->ioc);
    quic::Timestamp exp = closing_until ? closing_until : q->expiry();
    // Re-arming costs a system call, and flush runs for every batch: keep a
    // pending timer that fires no later than needed. One that fires early
    // just arms again.
    if (timer_at != quic::never && timer_at <= exp)
        return;
    if (exp == quic::never)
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
}

void ConnState::handle(const quic::Outcome& o) {
    if (!q)
        return;
    if (o.state == quic::State::open && pending_failure.empty()) {
        if (established)
            wake(waiters);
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

// The connection is over: forget it at once.
void ConnState::end(CloseReason r) {
    if (!reason)
        reason = std::move(r);
    for (auto& k : cids)
        eng->by_cid.erase(k);
    cids.clear();
    if (timer)
        timer->cancel();
    wake_all();
    for (auto& [_, s] : streams)
        s->closed = true;
    streams.clear();
    accept_bi.clear();
    accept_uni.clear();
    q.reset();
    eng->conns.erase(shared_from_this());
}

// We close: send CONNECTION_CLOSE and answer stragglers with it for a while.
void ConnState::close_local(CloseReason r) {
    if (!q || reason)
        return;
    reason = r;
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
    accept_uni.clear();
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

void ConnState::on_stream_open(std::int64_t sid) {
    auto s = std::make_shared<StreamState>();
    s->conn = shared_from_this();
    s->id = sid;
    s->local = false;
    s->bidi = quic::Conn::is_bidi_stream(sid);
    s->can_send = s->bidi;
    s->can_recv = true;
    streams[sid] = s;
    (s->bidi ? accept_bi : accept_uni).push_back(s);
    wake(waiters);
}

void ConnState::on_stream_data(std::int64_t sid, const std::uint8_t* data, std::size_t len,
                               bool fin) {
    auto s = stream(sid);
    if (!s)
        return;
    if (s->read_stopped) {
        q->extend_conn_window(len);
        if (fin && !s->local && !s->bidi)
            complete_remote_uni(s);
        return;
    }
    if (len) {
        s->rq.emplace_back(data, data + len);
        s->rq_bytes += len;
    }
    if (fin)
        s->fin_recv = true;
    wake(s->waiters);
    if (fin && !s->local && !s->bidi)
        complete_remote_uni(s);
}

void ConnState::on_stream_reset(std::int64_t sid, std::uint64_t code) {
    auto s = stream(sid);
    if (!s)
        return;
    s->reset_code = code;
    // Unread data will never be read: give its credit back.
    if (s->rq_bytes)
        q->extend_conn_window(s->rq_bytes);
    s->rq.clear();
    s->rq_bytes = 0;
    s->rq_off = 0;
    wake(s->waiters);
    if (!s->local && !s->bidi)
        complete_remote_uni(s);
}

// ngtcp2 reports here that we stopped reading; a stop from the peer shows up
// as the stream's close code instead.
void ConnState::on_stop_sending(std::int64_t, std::uint64_t) {}

void ConnState::on_acked(std::int64_t sid, std::uint64_t offset, std::uint64_t len) {
    auto s = stream(sid);
    if (!s)
        return;
    s->acked = std::max(s->acked, offset + len);
    while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked &&
           s->send_idx > 0) {
        s->chunks_base += s->chunks.front().size();
        s->chunks.pop_front();
        --s->send_idx;
    }
    if (!s->waiters.empty() && s->fin_sent && s->acked >= s->written)
        wake(s->waiters);
}

void ConnState::on_stream_close(std::int64_t sid, std::optional<std::uint64_t> code) {
    auto s = stream(sid);
    // A send half that ends with a code before all its data and end were
    // acknowledged was stopped by the peer.
    if (s && code && s->can_send && !s->send_reset && !(s->fin_sent && s->acked >= s->written))
        s->stop_code = *code;
    // Stream credit goes back only now that the stream is complete, so a
    // peer can never have more than the limit open.
    if (!s) {
        if (!q->is_local_stream(sid))
            q->extend_remote_streams(quic::Conn::is_bidi_stream(sid), 1);
        return;
    }
    return_credit(*s);
    s->closed = true;
    wake(s->waiters);
    streams.erase(sid);
}

void ConnState::return_credit(StreamState& s) {
    if (s.local || s.credit_returned || !q)
        return;
    s.credit_returned = true;
    q->extend_remote_streams(s.bidi, 1);
}

// ngtcp2 0.12 never closes a peer's one-way stream (it waits for an
// acknowledged end of a sending side that does not exist), so such a
// stream counts as complete once its end or reset has arrived: its credit
// goes back and it leaves the table. Data already queued stays readable
// through the application's handle.
void ConnState::complete_remote_uni(const std::shared_ptr<StreamState>& s) {
    return_credit(*s);
    s->closed = true;
    streams.erase(s->id);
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

void EngineState::shutdown() {
    {
        std::lock_guard lk(m);
        if (!closed) {
            closed = true;
            auto all = conns;
            for (auto& c : all) {
                if (c->q && !c->reason)
                    c->close_local({CloseKind::endpoint_closed, 0, {}});
                c->end(c->reason.value_or(CloseReason{CloseKind::endpoint_closed, 0, {}}));
            }
            for (auto& in : incoming) {
                std::uint8_t out[256];
                if (auto n = quic::write_refusal(out, sizeof out, in->ids))
                    send_raw(in->sock, in->remote, out, n, n);
                in->done = true;
            }
            incoming.clear();
            incoming_by_dcid.clear();
            for (auto& r : relays)
                r.link->stop();
            wake(waiters);
        }
    }
    ioc.stop();
    bool joined = false;
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
        joined = true;
    }
    {
        std::lock_guard lk(m);
        for (auto& c : conns)
            c->timer.reset();
        for (auto& s : socks)
            s.s.reset();
    }
    // Let the relay links and waiting tasks see their cancellation and
    // finish, so that no coroutine frame is left holding the engine.
    if (joined) {
        ioc.restart();
        ioc.poll();
    }
}

struct ConnAccess {
    static Connection make(std::shared_ptr<ConnState> c) { return Connection(std::move(c)); }
};

}  // namespace detail

using detail::chunk_size;
using detail::ConnState;
using detail::EngineState;
using detail::send_buffer_limit;
using detail::Signal;
using detail::StreamState;

namespace {

// Owned by Endpoint handles: the last one to go stops the engine.
struct EngineOwner {
    std::shared_ptr<EngineState> e;
    ~EngineOwner() {
        if (e)
            e->shutdown();
    }
};

StreamError lost(const ConnState& c) {
    StreamError e;
    e.kind = StreamError::connection_lost;
    e.conn = c.reason.value_or(CloseReason{CloseKind::endpoint_closed, 0, {}});
    return e;
}

std::vector<SocketAddr> interface_addrs(const std::vector<detail::Sock>& socks) {
    std::vector<SocketAddr> out;
    for (auto& s : socks) {
        if (!s.local.is_unspecified()) {
            out.push_back(s.local);
            continue;
        }
        ifaddrs* ifs = nullptr;
        if (getifaddrs(&ifs) != 0)
            continue;
        for (ifaddrs* i = ifs; i; i = i->ifa_next) {
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
                continue;
            auto a = SocketAddr::from_sockaddr(i->ifa_addr);
            if (!a || a->is_v6() != s.local.is_v6())
                continue;
            auto with = a->with_port(s.local.port());
            if (with.is_v6()) {
                sockaddr_storage ss;
                with.to_sockaddr(ss);
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
                if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr))
                    continue;
            }
            out.push_back(with);
        }
        freeifaddrs(ifs);
    }
    return out;
}

}  // namespace

struct EndpointHandle {};

// ---- Endpoint ----

pt_base::Result<Endpoint> Endpoint::bind(EndpointConfig config) {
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
    bool defaults = config.bind.empty();
    std::vector<SocketAddr> binds = config.bind;
    if (defaults) {
        binds.push_back(SocketAddr::v4({0, 0, 0, 0}, 0));
        binds.push_back(SocketAddr::v6({}, 0));
    }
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
        if (b.is_v6())
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        int bufsz = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsz, sizeof bufsz);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
        setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
            int err = errno;
            ::close(fd);
            if (defaults && b.is_v6())
                continue;
            return std::unexpected(pt_base::os_error(err, "could not bind " + b.to_string()));
        }
        sockaddr_storage got{};
        socklen_t gl = sizeof got;
        getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gl);
        detail::Sock sk;
        sk.s = std::make_unique<asio::ip::udp::socket>(e->ioc);
        boost::system::error_code ec;
        sk.s->assign(b.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return pt_base::fail("could not use the UDP socket: " + ec.message());
        }
        sk.local = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&got));
        e->socks.push_back(std::move(sk));
    }
    if (e->socks.empty())
        return pt_base::fail("no socket could be bound");
    e->base_direct = interface_addrs(e->socks);
    if (!config.relay_only)
        e->own.direct = e->base_direct;
    e->cfg = std::move(config);
    {
        std::lock_guard lk(e->m);
        std::size_t n = 0;
        for (auto& text : e->cfg.relays) {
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
    e->thread = std::thread([e = e.get()] {
        auto guard = asio::make_work_guard(e->ioc);
        e->ioc.run();
    });
    Endpoint ep;
    auto owner = std::make_shared<EngineOwner>();
    owner->e = e;
    ep.s_ = std::shared_ptr<EngineState>(owner, e.get());
    return ep;
}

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

NodeAddr Endpoint::node_addr() const {
    auto own = own_addr();
    NodeAddr a;
    a.key = key();
    a.direct = own.direct;
    if (own.relay)
        a.relays.push_back(*own.relay);
    return a;
}

Task<OwnAddr> Endpoint::own_addr_change(OwnAddr known) const {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(s_->m);
            if (s_->own != known || s_->closed)
                co_return s_->own;
            sig = std::make_shared<Signal>(ex);
            s_->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return known;
    }
}

Task<bool> Endpoint::wait_online(std::chrono::milliseconds limit) const {
    auto e = s_;
    {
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

bool Endpoint::is_closed() const {
    std::lock_guard lk(s_->m);
    return s_->closed;
}

Task<void> Endpoint::close() const {
    s_->shutdown();
    co_return;
}

namespace {

// Waits for a handshake to finish. On cancellation or failure the
// connection is removed without a trace but a close for the peer.
Task<pt_base::Result<Connection>> await_established(
    std::shared_ptr<ConnState> c, std::string what,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace

namespace {

// Starts one handshake on one path and waits for it, for at most `limit`
// when given.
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
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit)
        deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(c->eng->m);
            if (c->reason) {
                guard.c = nullptr;
                co_return pt_base::fail(what + ": " + c->reason->text());
            }
            if (c->established) {
                guard.c = nullptr;
                co_return detail::ConnAccess::make(c);
            }
            // The guard closes the attempt on the way out.
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                co_return pt_base::fail(what + ": no answer on the direct path");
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
            co_return pt_base::fail(what + ": cancelled");
    }
}

Task<pt_base::Result<Connection>> dial_path(std::shared_ptr<EngineState> e, PeerKey key,
                                            std::string alpn, quic::PathIds path,
                                            std::optional<std::chrono::milliseconds> limit) {
    std::string what = "could not connect to " + key.short_str();
    std::shared_ptr<ConnState> c;
    {
        std::lock_guard lk(e->m);
        if (e->closed)
            co_return pt_base::fail(what + ": the endpoint is closed");
        // The connection holds the engine itself, not the Endpoint's owner:
        // connections must not keep the endpoint running, and the owner must
        // never be released on the engine's own thread.
        c = std::make_shared<ConnState>(e->shared_from_this(), e->next_conn++, true);
        c->check->expected = key;
        auto session = tls::new_session(false, *e->creds, {alpn}, c->check.get());
        if (!session)
            co_return std::unexpected(std::move(session.error()).context(what));
        quic::Cid scid;
        auto q = quic::Conn::client(e->qcfg, c.get(), path, *session, &scid);
        if (!q)
            co_return std::unexpected(std::move(q.error()).context(what));
        c->q = std::move(*q);
        c->cids.push_back(scid.key());
        e->by_cid[scid.key()] = c;
        e->conns.insert(c);
        c->kick();
    }
    co_return co_await await_established(c, what, limit);
}

}  // namespace

Task<pt_base::Result<Incoming>> Endpoint::accept() const {
    auto ex = co_await asio::this_coro::executor;
    auto e = s_;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(e->m);
            if (e->closed)
                co_return pt_base::fail("the endpoint is closed");
            while (!e->incoming.empty()) {
                auto in = e->incoming.front();
                e->incoming.pop_front();
                if (!in->done)
                    co_return Incoming(in);
            }
            sig = std::make_shared<Signal>(ex);
            e->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return pt_base::fail("accept cancelled");
    }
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
        auto q =
            quic::Conn::server(e->qcfg, c.get(), path, *session, first.data(), first.size(), &scid);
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
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(s_->eng->m);
            if (s_->reason)
                co_return *s_->reason;
            sig = std::make_shared<Signal>(ex);
            s_->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return CloseReason{CloseKind::local, 0, "cancelled"};
    }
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

Task<pt_base::Result<std::shared_ptr<StreamState>>> open_stream(std::shared_ptr<ConnState> c,
                                                                bool bidi) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(c->eng->m);
            if (c->reason || !c->q)
                co_return pt_base::fail("connection lost: " +
                                        (c->reason ? c->reason->text() : "closed"));
            if (auto id = c->q->open_stream(bidi))
                co_return new_local_stream(c, *id, bidi);
            sig = std::make_shared<Signal>(ex);
            c->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return pt_base::fail("opening a stream was cancelled");
    }
}

Task<pt_base::Result<std::shared_ptr<StreamState>>> accept_stream(std::shared_ptr<ConnState> c,
                                                                  bool bidi) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(c->eng->m);
            auto& q = bidi ? c->accept_bi : c->accept_uni;
            if (!q.empty()) {
                auto s = q.front();
                q.pop_front();
                co_return s;
            }
            if (c->reason || !c->q)
                co_return pt_base::fail("connection lost: " +
                                        (c->reason ? c->reason->text() : "closed"));
            sig = std::make_shared<Signal>(ex);
            c->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return pt_base::fail("accepting a stream was cancelled");
    }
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

std::vector<PathInfo> Connection::paths() const {
    std::lock_guard lk(s_->eng->m);
    if (!s_->q || s_->reason)
        return {};
    auto p = s_->q->path();
    PathInfo info;
    if (auto it = s_->eng->remotes.find(p.remote); it != s_->eng->remotes.end())
        info.remote = it->second.addr;
    if (p.local >= detail::relay_sock_base &&
        p.local - detail::relay_sock_base < s_->eng->relays.size())
        info.relay = s_->eng->relays[p.local - detail::relay_sock_base].url.text();
    info.selected = true;
    info.rtt = s_->q->smoothed_rtt();
    return {info};
}

Task<pt_base::Result<std::vector<PathInfo>>> Connection::path_change(
    std::vector<PathInfo> known) const {
    auto ex = co_await asio::this_coro::executor;
    auto strip = [](std::vector<PathInfo> v) {
        for (auto& p : v)
            p.rtt.reset();
        return v;
    };
    known = strip(std::move(known));
    for (;;) {
        auto now = paths();
        if (strip(now) != known)
            co_return now;
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(s_->eng->m);
            if (s_->reason)
                co_return pt_base::fail("connection lost: " + s_->reason->text());
            sig = std::make_shared<Signal>(ex);
            s_->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return pt_base::fail("cancelled");
    }
}

// ---- SendStream ----

SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        if (s_)
            (void)finish();
        s_ = std::move(o.s_);
    }
    return *this;
}
SendStream::~SendStream() {
    if (s_)
        (void)finish();
}

std::int64_t SendStream::id() const {
    return s_ ? s_->id : -1;
}

Task<StreamResult<std::size_t>> SendStream::write(std::span<const std::uint8_t> data) {
    if (!s_)
        co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
    auto ex = co_await asio::this_coro::executor;
    auto c = s_->conn;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(c->eng->m);
            if (s_->stop_code)
                co_return std::unexpected(StreamError{StreamError::stopped, *s_->stop_code, {}});
            if (c->reason || !c->q)
                co_return std::unexpected(lost(*c));
            if (s_->fin_queued || s_->send_reset || s_->closed)
                co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
            if (data.empty())
                co_return 0;
            std::uint64_t unsent = s_->written - s_->sent;
            if (unsent < send_buffer_limit) {
                std::size_t n = std::min<std::uint64_t>(data.size(), send_buffer_limit - unsent);
                std::size_t off = 0;
                while (off < n) {
                    std::size_t take = std::min(chunk_size, n - off);
                    s_->chunks.emplace_back(data.begin() + off, data.begin() + off + take);
                    off += take;
                }
                s_->written += n;
                c->kick();
                co_return n;
            }
            sig = std::make_shared<Signal>(ex);
            s_->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
    }
}

Task<StreamResult<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto n = co_await write(data);
        if (!n)
            co_return std::unexpected(n.error());
        data = data.subspan(*n);
    }
    co_return StreamResult<void>{};
}

StreamResult<void> SendStream::finish() {
    if (!s_)
        return std::unexpected(StreamError{StreamError::closed, 0, {}});
    auto c = s_->conn;
    std::lock_guard lk(c->eng->m);
    if (s_->fin_queued)
        return {};
    if (c->reason || !c->q)
        return std::unexpected(lost(*c));
    if (s_->stop_code)
        return std::unexpected(StreamError{StreamError::stopped, *s_->stop_code, {}});
    if (s_->send_reset)
        return std::unexpected(StreamError{StreamError::closed, 0, {}});
    s_->fin_queued = true;
    c->kick();
    return {};
}

void SendStream::reset(std::uint64_t code) {
    if (!s_)
        return;
    auto c = s_->conn;
    std::lock_guard lk(c->eng->m);
    if (s_->send_reset || !c->q || s_->closed)
        return;
    s_->send_reset = true;
    c->q->shutdown_write(s_->id, code);
    c->kick();
}

Task<StreamResult<std::optional<std::uint64_t>>> SendStream::stopped() {
    if (!s_)
        co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
    auto ex = co_await asio::this_coro::executor;
    auto c = s_->conn;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(c->eng->m);
            if (s_->stop_code)
                co_return std::optional<std::uint64_t>(*s_->stop_code);
            if (s_->fin_sent && s_->acked >= s_->written)
                co_return std::optional<std::uint64_t>();
            if (s_->closed && !c->reason && s_->fin_sent)
                co_return std::optional<std::uint64_t>();
            if (c->reason || !c->q)
                co_return std::unexpected(lost(*c));
            sig = std::make_shared<Signal>(ex);
            s_->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
    }
}

// ---- RecvStream ----

namespace {
void stop_locked(StreamState& s, std::uint64_t code) {
    auto& c = *s.conn;
    if (s.read_stopped || s.read_done || s.reset_code)
        return;
    s.read_stopped = true;
    if (!c.q)
        return;
    if (!s.closed)
        c.q->shutdown_read(s.id, code);
    // Unread data never will be: its connection credit goes back even when
    // the transport is already done with the stream.
    if (s.rq_bytes)
        c.q->extend_conn_window(s.rq_bytes);
    s.rq.clear();
    s.rq_bytes = 0;
    s.rq_off = 0;
    c.kick();
}
}  // namespace

RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        if (s_)
            stop(0);
        s_ = std::move(o.s_);
    }
    return *this;
}
RecvStream::~RecvStream() {
    if (s_)
        stop(0);
}

std::int64_t RecvStream::id() const {
    return s_ ? s_->id : -1;
}

void RecvStream::stop(std::uint64_t code) {
    if (!s_)
        return;
    std::lock_guard lk(s_->conn->eng->m);
    stop_locked(*s_, code);
}

Task<StreamResult<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
    if (!s_)
        co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
    auto ex = co_await asio::this_coro::executor;
    auto c = s_->conn;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(c->eng->m);
            if (s_->reset_code)
                co_return std::unexpected(StreamError{StreamError::reset, *s_->reset_code, {}});
            if (s_->read_stopped)
                co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
            if (s_->rq_bytes > 0 && !buf.empty()) {
                std::size_t n = 0;
                while (n < buf.size() && !s_->rq.empty()) {
                    auto& f = s_->rq.front();
                    std::size_t take = std::min(buf.size() - n, f.size() - s_->rq_off);
                    std::memcpy(buf.data() + n, f.data() + s_->rq_off, take);
                    n += take;
                    s_->rq_off += take;
                    if (s_->rq_off == f.size()) {
                        s_->rq.pop_front();
                        s_->rq_off = 0;
                    }
                }
                s_->rq_bytes -= n;
                // Credit goes back as the application reads, so a slow
                // reader holds the sender to the window.
                if (c->q && !s_->closed) {
                    c->q->extend_stream_window(s_->id, n);
                    c->q->extend_conn_window(n);
                    c->kick();
                } else if (c->q) {
                    c->q->extend_conn_window(n);
                    c->kick();
                }
                co_return n;
            }
            if (s_->fin_recv && s_->rq_bytes == 0) {
                s_->read_done = true;
                co_return 0;
            }
            if (buf.empty())
                co_return 0;
            if (c->reason || !c->q)
                co_return std::unexpected(lost(*c));
            sig = std::make_shared<Signal>(ex);
            s_->waiters.push_back(sig);
        }
        if (!co_await detail::wait_on(sig))
            co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
    }
}

Task<StreamResult<void>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = co_await read(buf);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return std::unexpected(StreamError{StreamError::finished_early, 0, {}});
        buf = buf.subspan(*n);
    }
    co_return StreamResult<void>{};
}

Task<StreamResult<std::vector<std::uint8_t>>> RecvStream::read_to_end(std::size_t limit) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await read(buf);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return out;
        if (out.size() + *n > limit) {
            stop(0);
            co_return std::unexpected(StreamError{StreamError::closed, 0, {}});
        }
        out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
}

}  // namespace pt_net

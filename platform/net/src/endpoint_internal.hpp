// Private to pt_net: the engine, connection and stream state that the
// endpoint's sources share. Never included outside platform/net.
#pragma once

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

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "endpoint.hpp"
#include "quic.hpp"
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

namespace pt_net::detail {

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

void wake(Waiters& w);

// False when the wait was cancelled.
Task<bool> wait_on(std::shared_ptr<Signal> sig);

// Runs `step` under `m` until it returns a value, waiting for a wake-up on
// `w` between tries; nullopt when the wait was cancelled. The check and the
// waiter's registration share one hold of the lock, so no wake-up is lost.
template <typename T, typename Step>
Task<std::optional<T>> wait_for(std::mutex& m, Waiters& w, Step step) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Signal> sig;
        {
            std::lock_guard lk(m);
            if (std::optional<T> r = step())
                co_return r;
            sig = std::make_shared<Signal>(ex);
            w.push_back(sig);
        }
        if (!co_await wait_on(sig))
            co_return std::nullopt;
    }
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

inline constexpr std::size_t max_batch = 64 * 1024;  // GSO limit per send
inline constexpr std::uint64_t send_buffer_limit =
    1 << 20;  // unsent bytes a stream holds before writers wait
inline constexpr std::size_t chunk_size = 64 * 1024;
// Attempts waiting for the application to take them, and the bytes of
// their packets: a burst of dials queues up to these, and beyond them an
// attempt is dropped unanswered (its dialer sends it again).
inline constexpr std::size_t max_pending_incoming = 1024;
inline constexpr std::size_t max_pending_bytes = 4 << 20;
inline constexpr auto closing_grace = std::chrono::milliseconds(1000);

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
    // A peer's stream: the application took it from the accept queue. Its
    // credit goes back only once it is both taken and complete, so the
    // peer's stream limits bound what waits in the queues.
    bool accepted = false;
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
    // Bytes written on our streams and not yet acknowledged, against the
    // transport's send window; set when a writer waits for the window.
    std::uint64_t unacked = 0;
    bool window_blocked = false;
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
    // `n` bytes left the send window (acknowledged, or never will be).
    void release_window(std::uint64_t n);
    // The next stream the peer opened, taken from its accept queue; null
    // when none waits.
    std::shared_ptr<StreamState> take_incoming(bool bidi);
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
inline constexpr std::uint32_t relay_sock_base = 1u << 24;
inline constexpr std::size_t max_relay_links = 16;
// A direct attempt gets this long before the dial moves on to a relay.
inline constexpr auto direct_head_start = std::chrono::milliseconds(3000);
// How long a dial waits for a relay link to come up.
inline constexpr auto relay_link_wait = std::chrono::milliseconds(5000);

SocketAddr synthetic_addr(const PeerKey& k);

struct RelayPath {
    RelayUrl url;
    bool configured = false;  // from the endpoint's list (home-eligible)
    std::shared_ptr<relay::Link> link;
    bool up = false;
    // Up, but admitted for a few keys only: never the home relay.
    bool restricted = false;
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
    // The Initial carried a valid Retry token naming this first connection id.
    bool validated = false;
    quic::Cid retry_odcid;
    // Bytes of `packets` counted in the engine's pending_bytes: until the
    // application takes the attempt.
    std::size_t pending = 0;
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
    std::size_t pending_bytes = 0;  // sum of `pending` over `incoming`
    std::unordered_map<std::string, std::shared_ptr<IncomingState>> incoming_by_dcid;
    Waiters waiters;
    bool closed = false;
    std::uint64_t next_conn = 1;
    OwnAddr own;
    std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(max_batch);
    // Connections that read packets in this turn, each once; flush_dirty
    // sends their answers after the whole batch.
    std::vector<std::shared_ptr<ConnState>> dirty;
    std::vector<RelayPath> relays;
    std::vector<SocketAddr> base_direct;   // interface addresses
    std::optional<SocketAddr> discovered;  // from QUIC address discovery
    std::uint64_t direct_sent = 0;         // packets sent on UDP sockets (for tests)
    quic::RetrySecret retry_secret{};      // seals Retry tokens; never leaves the engine
    std::uint64_t retries_sent = 0;        // for tests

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
    void flush_dirty();
    void shutdown();
};

struct ConnAccess {
    static Connection make(std::shared_ptr<ConnState> c) { return Connection(std::move(c)); }
};

}  // namespace pt_net::detail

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
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "endpoint.hpp"
#include "punch.hpp"
#include "quic.hpp"
#include "relay_link.hpp"
#include "relay_url.hpp"
#include "tls.hpp"
#include "unique_fd.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace asio = boost::asio;

namespace pt_net::detail {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The engine's lock. The network thread holds it for a batch of datagrams
// at a time (decrypting, acknowledging, sending); readers and writers hold
// it only to move bytes in or out of a stream. A thread that finds it held
// spins for a while before it sleeps: a sleeper wakes only well after the
// lock came free, by when the network thread has mostly taken it again for
// its next batch, and a stream's reader or writer then waits out batch
// after batch while the stream runs dry. The network thread ends its batch
// early while someone waits (`wanted`).
class EngineLock {
  public:
    void lock();
    void unlock() { m_.unlock(); }
    // Another thread is waiting to take the lock.
    bool wanted() const { return waiting_.load(std::memory_order_relaxed) > 0; }
    // Between two steps of a long turn: a thread spinning for the lock
    // takes it now, and the caller takes it back after that. False when
    // nobody spun (the lock was never let go).
    bool let_spinner_in();
    // Whether a thread that finds the lock held spins for it (at first it
    // does). The network thread says so after each batch it read: when the
    // socket ran dry after a few packets in and out, the link is the limit,
    // the holder's turns are short and far apart, and a waiter that sleeps
    // loses nothing but saves a processor spinning through each of them.
    void spin_when_held(bool on) { spin_when_held_.store(on, std::memory_order_relaxed); }

  private:
    // Longer than the network thread holds the lock for one datagram and
    // its answer; then the waiter sleeps as with a plain mutex.
    static constexpr auto spin_for = std::chrono::microseconds(200);
    std::mutex m_;
    std::atomic<int> waiting_{0};
    std::atomic<int> spinning_{0};
    std::atomic<bool> spin_when_held_{true};
};

// The wake-up of one waiting task, kept for all the waits of one call: a
// notify while nobody waits is kept for the next wait (many notifies, one
// wake-up). notify() hands the wake-up to the channel, which resumes the
// waiter on its own executor and never inside the call, so it may be called
// under the engine lock.
struct Signal {
    explicit Signal(asio::any_io_executor ex) : ch(ex, 1) {}
    void notify() { ch.try_send(boost::system::error_code{}); }
    Channel ch;
};
using Waiters = std::vector<std::shared_ptr<Signal>>;

void wake(Waiters& w);

// While one lives on a thread, wake() on that thread only collects the
// waiters; they are woken when it goes. Made right after the engine lock
// is taken, it goes just before the lock is let go: a reader or writer
// woken during the network thread's turn then wakes at its end, instead of
// waiting for the rest of it. The waiters are still woken, and their
// signals let go, under the lock: a waiter takes the lock again before it
// ends, so the engine never holds the last reference to a signal whose
// executor may be gone.
class WakeAtTurnEnd {
  public:
    WakeAtTurnEnd();
    ~WakeAtTurnEnd();
    WakeAtTurnEnd(const WakeAtTurnEnd&) = delete;
    WakeAtTurnEnd& operator=(const WakeAtTurnEnd&) = delete;

  private:
    Waiters later_;
    Waiters* outer_;
};

// False when the wait was cancelled.
Task<bool> wait_on(std::shared_ptr<Signal> sig);

// Registers `sig` with `w` unless it is listed there already (a wake-up
// that came from elsewhere leaves it listed).
inline void listen(Waiters& w, const std::shared_ptr<Signal>& sig) {
    if (std::find(w.begin(), w.end(), sig) == w.end())
        w.push_back(sig);
}

// Takes `sig` off `w`, for a wait that ends without a wake-up through `w`
// (cancelled, timed out, or woken from elsewhere). Left listed, it would be
// notified by a later wake-up of `w`, when its executor may be gone.
inline void unlisten(Waiters& w, const std::shared_ptr<Signal>& sig) {
    std::erase(w, sig);
}

// Runs `step` under `m` until it returns a value, waiting for a wake-up on
// `w` between tries; nullopt when the wait was cancelled. The check and the
// waiter's registration share one hold of the lock, so no wake-up is lost.
template <typename T, typename Step>
Task<std::optional<T>> wait_for(EngineLock& m, Waiters& w, Step step) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Signal> sig;
    for (;;) {
        {
            std::lock_guard lk(m);
            if (std::optional<T> r = step())
                co_return r;
            if (!sig)
                sig = std::make_shared<Signal>(ex);
            listen(w, sig);
        }
        if (!co_await wait_on(sig)) {
            std::lock_guard lk(m);
            unlisten(w, sig);
            co_return std::nullopt;
        }
    }
}

// Waits until `pred` (checked under the engine lock) holds; false once the
// engine is closed or the deadline passed.
template <typename E, typename Pred>
Task<bool> wait_until(E* e, Pred pred, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto sig = std::make_shared<Signal>(ex);
    asio::steady_timer t(ex, deadline);
    t.async_wait([sig](boost::system::error_code ec) {
        if (!ec)
            sig->notify();
    });
    for (;;) {
        {
            std::lock_guard lk(e->m);
            // The timer's wake-up leaves the signal listed.
            unlisten(e->waiters, sig);
            if (pred())
                co_return true;
            if (e->closed || std::chrono::steady_clock::now() >= deadline)
                co_return false;
            listen(e->waiters, sig);
        }
        if (!co_await wait_on(sig)) {
            std::lock_guard lk(e->m);
            unlisten(e->waiters, sig);
            co_return false;
        }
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
    // For tests, which look inside.
    static const std::shared_ptr<EngineState>& state(const Endpoint& ep) { return ep.s_; }
};

inline constexpr std::size_t max_batch = 64 * 1024;  // GSO limit per send
// The most one send may carry: an IPv4 datagram's length field counts its
// headers too.
inline constexpr std::size_t max_batch_payload = 65535 - 20 - 8;
inline constexpr std::uint64_t send_buffer_limit =
    1 << 20;  // unsent bytes a stream holds before writers wait
inline constexpr std::size_t chunk_size = 64 * 1024;
// Received bytes after which the network thread answers (acknowledges and
// sends) before it reads on: half a full segmentation-offload group, so a
// loopback or LAN batch is answered group by group as before.
inline constexpr std::size_t ack_every = 32 * 1024;
// A batch that empties the socket with fewer bytes than this read and sent
// in answer shows a link slower than the network thread: waiters for the
// lock sleep then. (On loopback a single packet is larger.)
inline constexpr std::size_t link_bound_batch = 32 * 1024;
// A socket that gives its packets one or two at a time at a bulk rate (a
// link slower than the network thread) is read again only read_pause after
// such a batch: the packets that came meanwhile share one wake-up, one
// receive call and one acknowledgement, instead of one each. Only while
// the last rate_window carried between pause_bytes_min and pause_bytes_max
// (about 5 to 40 MB/s): slower traffic (a chat, a keep-alive) is answered
// at once, and at a faster rate the pause would fill the socket's buffer.
inline constexpr std::uint64_t read_pause = 2'000'000;    // ns
inline constexpr std::uint64_t rate_window = 10'000'000;  // ns
inline constexpr std::uint64_t pause_bytes_min = 48 * 1024;
inline constexpr std::uint64_t pause_bytes_max = 400 * 1024;
// Writes up to this size are copied under the engine lock; larger ones
// are copied outside it, so the engine never waits for a big copy.
inline constexpr std::size_t small_write = 16 * 1024;
// On a link slower than the network thread packets come one or two at a
// time, and waking a bulk stream's reader for each cost more than moving
// its bytes (a wake-up on another thread, a read and a write of a few KiB
// each). A stream that carried bulk_stream bytes wakes its waiting reader
// once read_batch bytes are in its buffer, the buffer is full or the end
// came, and at the latest read_hold after the first of them arrived. A
// short exchange, or the first bytes of any stream, wait for nothing.
inline constexpr std::uint64_t bulk_stream = 256 * 1024;
inline constexpr std::size_t read_batch = 128 * 1024;
inline constexpr std::uint64_t read_hold = 5'000'000;  // ns
// Attempts waiting for the application to take them, and the bytes of
// their packets: a burst of dials queues up to these, and beyond them an
// attempt is dropped unanswered (its dialer sends it again).
inline constexpr std::size_t max_pending_incoming = 1024;
inline constexpr std::size_t max_pending_bytes = 4 << 20;
inline constexpr auto closing_grace = std::chrono::milliseconds(1000);

// A block of stream bytes. Its storage never moves, so the transport may
// keep pointers into the bytes written so far while more are appended
// behind them (up to `cap`). A writer's own buffer, handed over whole, is
// held in `given` instead (full: no room).
struct Chunk {
    std::unique_ptr<std::uint8_t[]> mem;
    std::size_t cap = 0;
    std::size_t len = 0;  // bytes in use; the rest of `cap` is free
    std::vector<std::uint8_t> given;
    std::uint8_t* data() const { return mem ? mem.get() : const_cast<std::uint8_t*>(given.data()); }
    std::size_t size() const { return len; }
    std::size_t room() const { return cap - len; }
    void append(const std::uint8_t* p, std::size_t n) {
        std::memcpy(mem.get() + len, p, n);
        len += n;
    }
    static Chunk given_whole(std::vector<std::uint8_t>&& bytes) {
        Chunk c;
        c.cap = c.len = bytes.size();
        c.given = std::move(bytes);
        return c;
    }
    static Chunk copy_of(std::span<const std::uint8_t> bytes) {
        Chunk c{std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size()), bytes.size(), 0, {}};
        if (!bytes.empty())
            c.append(bytes.data(), bytes.size());
        return c;
    }
};

// Spare chunk_size blocks, so that a busy stream neither allocates nor
// frees (and faults in fresh pages) for every block it passes through.
// Blocks come out in the order they went back: the one a reader gave back
// last is still in that reader's cache, and the network thread filling it
// at once would have to take each of its lines back from there (in a
// download that made the copies of received bytes about 1.5 times as
// dear). Used under the engine lock.
class ChunkPool {
  public:
    Chunk take() {
        if (spare_.empty())
            return Chunk{
                std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size), chunk_size, 0, {}};
        Chunk c{std::move(spare_.front()), chunk_size, 0, {}};
        spare_.pop_front();
        return c;
    }
    void give(Chunk&& c) {
        if (c.cap == chunk_size && c.mem && spare_.size() < max_spare)
            spare_.push_back(std::move(c.mem));
        c = {};
    }

  private:
    // Enough for a stream's send buffer and a reader's backlog at full
    // speed; beyond it blocks go back to the allocator.
    static constexpr std::size_t max_spare = 64;
    std::deque<std::unique_ptr<std::uint8_t[]>> spare_;
};

// A received block a reader took out of its stream's queue whole: its
// bytes from `from` on go to the reader's buffer at `at`.
struct TakenBlock {
    Chunk block;
    std::size_t from = 0;
    std::size_t at = 0;
};

struct StreamState {
    // Null only while a whole one-way stream waits to be accepted after its
    // connection ended: the connection holds it then, not the other way
    // round, and taking it gives the stream its connection back.
    std::shared_ptr<ConnState> conn;
    std::int64_t id = -1;
    bool local = false;
    bool bidi = false;
    // Sending half. Chunks stay put until acknowledged: ngtcp2 keeps
    // pointers into them.
    bool can_send = false;
    std::deque<Chunk> chunks;
    // Bytes a writer is copying outside the lock: counted against the
    // buffer limit and the send window, not yet in `chunks` or `written`.
    // While it is set, other writes of the stream wait their turn.
    std::uint64_t staging = 0;
    std::uint64_t chunks_base = 0;           // stream offset of chunks.front()[0]
    std::size_t send_idx = 0, send_off = 0;  // position of `sent` in chunks
    std::uint64_t written = 0, sent = 0, acked = 0;
    bool fin_queued = false, fin_sent = false, send_reset = false;
    std::optional<std::uint64_t> stop_code;
    // Receiving half.
    bool can_recv = false;
    std::deque<Chunk> rq;
    std::size_t rq_off = 0;      // consumed bytes of rq.front()
    std::uint64_t rq_bytes = 0;  // unread bytes
    // A waiting reader's buffer: while nothing is queued in rq, arriving
    // bytes are copied straight into it, `filled` of them so far. Set and
    // cleared by the reader under the engine lock; the bytes count as read
    // only once the reader takes them.
    std::span<std::uint8_t> rbuf;
    std::size_t rbuf_filled = 0;
    // Blocks try_read took whole and copied out after the engine lock; only
    // that reader touches them, and gives them back at its next try_read.
    std::vector<TakenBlock> taken;
    bool fin_recv = false, read_done = false, read_stopped = false;
    std::uint64_t received = 0;  // bytes that arrived, read or not
    // The waiting reader's wake-up is held back (bulk_stream): it waits in
    // EngineState::held until read_hold ran out or more bytes came.
    bool held = false;
    std::optional<std::uint64_t> reset_code;
    bool closed = false;
    bool credit_returned = false;  // a peer's stream: its stream credit went back
    // A peer's stream: the application took it from the accept queue. Its
    // credit goes back only once it is both taken and complete, so the
    // peer's stream limits bound what waits in the queues.
    bool accepted = false;
    // A peer's one-way stream stays `undecided` (not offered to accept_uni)
    // until its first bytes tell whether it is the endpoint's own candidate
    // offer; an `internal` stream is consumed by the endpoint itself.
    bool undecided = false;
    bool internal = false;
    std::vector<std::uint8_t> internal_buf;  // an offer being received; cleared when too long
    bool internal_bad = false;
    Waiters waiters;

    bool has_pending_send() const {
        return can_send && !send_reset && !stop_code &&
               (sent < written || (fin_queued && !fin_sent));
    }
};

struct EngineState;
struct ConnState;

// The attempts of one dial: the first to complete its handshake wins and
// closes the others at once, so the peer never completes a second one.
struct DialRace {
    std::vector<std::weak_ptr<ConnState>> attempts;
    std::shared_ptr<ConnState> winner;
    Waiters waiters;  // the dialling task: an attempt won or ended
};

// Hole punching and the relay fallback of a connection that was
// established on a relay (endpoint_paths.cpp). Never made in relay-only
// mode.
struct ConnPaths {
    explicit ConnPaths(bool dialler) : puncher(dialler) {}
    punch::Puncher puncher;
    punch::Tag tag{};                  // ours: the peer's probes to us carry it
    punch::MacKey key{};               // ours: the peer's probes to us are sealed with it
    std::optional<punch::Offer> peer;  // the peer's last offer
    quic::PathIds relay_home;          // the relayed path it was established on
    bool on_direct = false;
    std::optional<quic::PathIds> moving_to;  // the dialler's move under way
    std::unique_ptr<asio::steady_timer> timer;
    std::optional<punch::Time> timer_at;
};

struct ConnState : quic::Handler, std::enable_shared_from_this<ConnState> {
    ConnState(std::shared_ptr<EngineState> e, std::uint64_t id, bool client);
    ~ConnState() override;

    std::shared_ptr<EngineState> eng;
    std::uint64_t id;
    bool client;
    std::unique_ptr<quic::Conn> q;
    std::unique_ptr<tls::PeerCheck> check = std::make_unique<tls::PeerCheck>();
    PeerKey remote;
    std::string alpn;
    bool established = false;
    // The connection's waiters were woken for its establishment, and the
    // path it was on then (handle).
    bool announced = false;
    quic::PathIds announced_path;
    std::string pending_failure;  // set inside a callback, acted on after it
    std::optional<CloseReason> reason;
    std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::shared_ptr<StreamState>> accept_bi, accept_uni;
    Waiters waiters;
    std::vector<std::string> cids;
    std::unique_ptr<asio::steady_timer> timer;
    quic::Timestamp timer_at = quic::never;  // when the pending timer fires; never when none
    bool due_pending = false;                // a due deadline is queued to run (arm_timer)
    quic::Timestamp due_handled = 0;         // the last deadline run from the queue
    bool kick_pending = false;
    // Bytes read back into the flow-control windows since a read last
    // asked for a flush (credit_read).
    std::uint64_t credit_unsent = 0;
    std::int64_t last_stream = -1;
    // Bytes written on our streams and not yet acknowledged, against the
    // transport's send window; set when a writer waits for the window.
    std::uint64_t unacked = 0;
    bool window_blocked = false;
    // After a local close: the packet to repeat while the peer still sends.
    std::vector<std::uint8_t> close_pkt;
    quic::PathIds close_path;
    quic::Timestamp closing_until = 0;
    quic::Timestamp last_rx = 0;       // the peer's last packet (QUIC, or a probe's reply)
    std::shared_ptr<DialRace> race;    // set on a dial's attempts
    bool paths_checked = false;        // hole punching was considered once established
    std::unique_ptr<ConnPaths> paths;  // set when it applies
    // Taken in inside a callback, acted on after it.
    std::optional<std::vector<std::uint8_t>> peer_offer;
    bool offer_pending = false;  // our offer waits for stream credit
    // A packet came in through a relay since the last flush that wrote all
    // it had: only then may a connection on a direct path send through one.
    bool relay_rx = false;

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
    void on_path_validation(quic::PathIds path, bool ok) override;

    // The rest runs under the engine lock.
    void kick();
    // Runs `step` on the network thread, under the engine's lock, while the
    // connection lives; counted as a send asked of that thread.
    template <class F>
    void post_send(F step);
    void flush();
    void arm_timer();
    void on_timer();
    void handle(const quic::Outcome& o);
    void end(CloseReason r);
    void close_local(CloseReason r);
    void wake_all();
    void keep_whole_incoming();
    void return_credit(StreamState& s);
    // `n` bytes left the send window (acknowledged, or never will be).
    void release_window(std::uint64_t n);
    // The next stream the peer opened, taken from its accept queue; null
    // when none waits.
    std::shared_ptr<StreamState> take_incoming(bool bidi);
    void complete_remote_uni(const std::shared_ptr<StreamState>& s);
    void win_race();
    // endpoint_paths.cpp
    void after_read();  // after every read or timer step of an established connection
    void start_paths();
    void send_offer();
    void take_offer(const std::vector<std::uint8_t>& bytes);
    void update_candidates();
    void note_path();
    void punch_tick();
    void arm_path_timer();
    void stop_paths();
    // Sends a probe or reply sealed for the peer from socket `sock`; the
    // nonce it carries, or nullopt when the rate limit held it back.
    std::optional<punch::Nonce> send_probe(std::uint32_t sock, const SocketAddr& to,
                                           punch::ProbeKind kind, const punch::Nonce& echo);
    void classify_stream(const std::shared_ptr<StreamState>& s);
    void consume_internal(const std::shared_ptr<StreamState>& s, const std::uint8_t* data,
                          std::size_t len, bool fin);
    std::shared_ptr<StreamState> stream(std::int64_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }
};

struct Sock {
    pt_base::UniqueFd fd;
    // The socket's readiness reaches the io_context through a set of its
    // own with one-shot interest, re-armed only while a read or a send
    // waits for it. The io_context's own registration of a socket stays
    // on for its life and wakes the network thread for every datagram that
    // arrives, which defeated a read_pause: the thread slept through it
    // only to be woken by each packet it was waiting to take in one go.
    std::unique_ptr<asio::posix::stream_descriptor> watch;
    std::uint32_t armed = 0;  // the events the set has enabled
    bool want_read = false;   // a read waits for the socket
    bool watching = false;    // a wait on `watch` is pending
    SocketAddr local;
    bool gso = true;
    std::deque<std::pair<std::vector<std::uint8_t>, std::pair<std::uint32_t, std::size_t>>>
        backlog;  // data, (slot, seg)
    bool write_wait = false;
    // The bytes read in the current rate_window from window_start on, and
    // in the one before it; the timer of a read_pause.
    std::uint64_t window_start = 0, window_bytes = 0, last_window_bytes = 0;
    std::unique_ptr<asio::steady_timer> pause;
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
// A dial starts its direct attempts this far apart, and its relay attempts
// after this head start of the direct ones (at once without any).
inline constexpr auto dial_stagger = std::chrono::milliseconds(250);
inline constexpr auto relay_head_start = std::chrono::milliseconds(1000);
// How often the interface addresses are read again.
inline constexpr auto local_addr_refresh = std::chrono::seconds(15);
// How long a dial waits for a relay link to come up.
inline constexpr auto relay_link_wait = std::chrono::milliseconds(5000);

SocketAddr synthetic_addr(const PeerKey& k);

// The addresses of the sockets: a socket bound to a wildcard address
// stands for every address of its family on the interfaces that are up
// (IPv6 link-local ones left out).
std::vector<SocketAddr> interface_addrs(const std::vector<Sock>& socks);

struct RelayPath {
    RelayUrl url;
    bool configured = false;  // from the endpoint's list (home-eligible)
    std::shared_ptr<relay::Link> link;
    bool up = false;
    // Up, but admitted for a few keys only: never the home relay.
    bool restricted = false;
    std::string error;
    bool discovering = false;
    // From the relay's challenge: its key and QUIC discovery address.
    std::optional<std::pair<PeerKey, SocketAddr>> discovery;
    // The relay's address the link is connected to, once it said hello.
    std::optional<SocketAddr> server;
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
    EngineLock m;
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
    // Looked up with a string_view for every packet: no key is built.
    struct CidHash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    std::unordered_map<std::string, std::shared_ptr<ConnState>, CidHash, std::equal_to<>> by_cid;
    std::set<std::shared_ptr<ConnState>> conns;
    std::deque<std::shared_ptr<IncomingState>> incoming;
    std::size_t pending_bytes = 0;  // sum of `pending` over `incoming`
    std::unordered_map<std::string, std::shared_ptr<IncomingState>> incoming_by_dcid;
    Waiters waiters;
    bool closed = false;
    std::uint64_t next_conn = 1;
    OwnAddr own;
    std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(max_batch);
    ChunkPool chunk_pool;
    // Set while a batch of received packets is being read: readers woken
    // by it are collected in `batch_wakes` and woken once, after the batch.
    bool in_batch = false;
    Waiters batch_wakes;
    // Readers whose wake-up is held back, by the time they are woken at the
    // latest (in order: every hold lasts read_hold), and the timer of the
    // first of them.
    std::deque<std::pair<quic::Timestamp, std::weak_ptr<StreamState>>> held;
    std::unique_ptr<asio::steady_timer> hold_timer;
    quic::Timestamp hold_timer_at = quic::never;
    // Connections that read packets in this turn, each once; flush_dirty
    // sends their answers after the whole batch.
    std::vector<std::shared_ptr<ConnState>> dirty;
    std::vector<RelayPath> relays;
    std::vector<SocketAddr> base_direct;   // interface addresses
    std::optional<SocketAddr> discovered;  // from QUIC address discovery
    std::uint64_t direct_sent = 0;         // packets sent on UDP sockets (for tests)
    // Bytes sent on the UDP sockets, and bytes read from them and fully
    // handled (waiters woken): for tests that must see datagrams in flight.
    std::uint64_t direct_bytes_sent = 0, direct_bytes_handled = 0;
    // Sends asked of the network thread (ConnState::kick, and a due deadline
    // queued by arm_timer) and those it has run: before it runs one, the
    // bytes are in no socket yet (for the same tests).
    std::uint64_t kicks_posted = 0, kicks_run = 0;
    PathCounters counters;
    // Connections by the tag their peers' probes carry.
    std::unordered_map<std::uint64_t, std::weak_ptr<ConnState>> punch_tags;
    punch::AddressLimiter probe_limiter;
    bool block_direct = false;  // the test hook: no direct packet either way
    // The test hook of a path that drops datagrams above this size unsaid
    // (0: none).
    std::size_t drop_direct_over = 0;
    // The test hook of a full send buffer: sends left that find it full.
    std::uint64_t full_sends = 0;
    // Set by a send the socket refused as too big for the path: the
    // datagram size.
    std::size_t too_big = 0;
    // Unbound UDP sockets (IPv4, IPv6) to look routes up with, made where
    // the endpoint was bound: in its network namespace, whichever thread
    // asks later.
    pt_base::UniqueFd route_fds[2];
    // The test hook of a route MTU every new connection sees (0: ask the
    // route).
    std::size_t route_mtu = 0;
    std::unique_ptr<asio::steady_timer> addr_timer;
    quic::RetrySecret retry_secret{};  // seals Retry tokens; never leaves the engine
    std::uint64_t retries_sent = 0;    // for tests
    std::size_t dials = 0;             // connect() calls under way (for tests)
    // Ended connections that still hold whole one-way streams for the
    // application to accept; they go when the endpoint shuts down.
    std::vector<std::weak_ptr<ConnState>> keeping;
    // ConnStates in memory, open or ended (for tests). Counted outside the
    // lock: the last handle to an ended connection may go on any thread.
    std::atomic<std::size_t> conn_states{0};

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
    void start_discovery(std::size_t ri);
    // endpoint_paths.cpp
    void on_probe(std::uint32_t idx, const SocketAddr& from, const std::uint8_t* data,
                  std::size_t len);
    void refresh_local_addrs();
    void arm_addr_timer();
    // Reads the socket again after read_pause, instead of when it is
    // readable.
    void pause_read(std::uint32_t idx);
    // Holds back the wake-up of the stream's waiting reader (bulk_stream).
    void hold_reader(const std::shared_ptr<StreamState>& s);
    void arm_hold_timer();
    void on_hold_timer();
    void candidates_changed();
    std::vector<SocketAddr> offer_candidates() const;
    std::vector<SocketAddr> socket_addrs() const;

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
    // The largest packet size a new connection on `path` may reach, from
    // the route to its peer (to the relay server for a relayed path); 0 when
    // the route cannot be asked. The caller holds the lock.
    std::size_t largest_packet(quic::PathIds path);
    void send(quic::PathIds path, const std::uint8_t* data, std::size_t len, std::size_t seg);
    void send_raw(std::uint32_t sock, const SocketAddr& to, const std::uint8_t* data,
                  std::size_t len, std::size_t seg);
    void start_read(std::uint32_t idx);
    // Enables the socket's events that a read or send waits for, and
    // waits for them; under the lock.
    void arm(std::uint32_t idx);
    void on_ready(std::uint32_t idx);
    // Reads a batch of datagrams, under the lock; then waits for more,
    // or pauses (read_pause).
    void read_batch(std::uint32_t idx);
    void send_backlog(std::uint32_t idx);
    void route(std::uint32_t idx, const SocketAddr& from, const std::uint8_t* data,
               std::size_t len);
    // Answers the Initial `ids` from `to` on socket `sock` with a refusal,
    // or with a Retry (false when none could be written).
    void send_refusal(std::uint32_t sock, const SocketAddr& to, const quic::PacketIds& ids);
    bool send_retry(std::uint32_t sock, const SocketAddr& to, const quic::PacketIds& ids);
    void drain_backlog(std::uint32_t idx);
    // Sends what the connections that read packets have to answer.
    void flush_conns();
    // Ends a batch of received packets: wakes the readers it fed, then
    // flushes.
    void flush_dirty();
    void shutdown();
};

struct ConnAccess {
    static Connection make(std::shared_ptr<ConnState> c) { return Connection(std::move(c)); }
    static const std::shared_ptr<ConnState>& state(const Connection& c) { return c.s_; }
};

}  // namespace pt_net::detail

/*
 * Accepts relay connections over plain TCP and TLS, proves each client's key and passes datagrams
 * between clients by key. One thread runs the io_context, and the connection maps and queues are
 * touched there without locks; calls from other threads post their work to it. A connection has a
 * serve coroutine that handshakes and then reads, and a writer coroutine that drains the client's
 * queue; forward links the two by pushing a frame onto another client's queue. A separate QUIC
 * endpoint tells callers the address they come from. start adopts the listeners and launches the
 * thread, and shutdown closes everything and joins it.
 */
#include "relay_server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "endpoint.hpp"
#include "rate_bucket.hpp"
#include "relay_io.hpp"
#include "relay_proto.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched in large
// coroutines; a false positive (the frame's own operator new and delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace pt_net {

namespace {

using relay::Frame;
using relay::FrameType;
using relay::Stream;
using Clock = std::chrono::steady_clock;

// Time for the TLS handshake, the upgrade and the key proof together.
constexpr auto handshake_limit = std::chrono::seconds(10);
// A client that sends nothing (its pings included) for this long is gone.
constexpr auto idle_limit = std::chrono::seconds(60);
// The writer checks this before it adds a frame, so a batch can pass 262144 bytes by up to one
// frame.
constexpr std::size_t write_batch = 256 * 1024;

std::optional<SocketAddr> local_of(const tcp::acceptor& a) {
    boost::system::error_code ec;
    auto ep = a.local_endpoint(ec);
    if (ec)
        return std::nullopt;
    return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(ep.data()));
}

// One connection's state, shared by its serve and writer coroutines, the connection maps and the
// timers. It is used on the server's thread, so it needs no lock.
struct Client {
    explicit Client(asio::any_io_executor ex) : wake(ex), watchdog(ex) {}
    PeerKey key;
    bool admitted = false;
    // Admitted for `allowed` only.
    bool restricted = false;
    // Holds at most max_restriction_peers keys and is consulted by may_reach when restricted is
    // set.
    std::vector<PeerKey> allowed;
    std::unique_ptr<Stream> st;
    std::deque<std::vector<std::uint8_t>> q;
    // The sum of the frame sizes in q. Each push and pop must adjust it, because the queue limit
    // is tested against this number.
    std::size_t qbytes = 0;
    asio::steady_timer wake;      // the writer waits on it; a push cancels it
    asio::steady_timer watchdog;  // closes the stream when it fires
    bool closed = false;
    RateBucket bucket;

    // Can be called repeatedly and from several paths: the watchdog, a failed write, shutdown,
    // close_restricted and the end of serve. It leaves the maps alone; serve's Leave guard removes
    // the client from them, so callers may close clients while iterating over them.
    void close() {
        if (closed)
            return;
        closed = true;
        if (st)
            st->close();
        // Wakes a writer that is waiting on an empty queue so that it sees closed and ends. Its
        // wait has no deadline of its own, and a pending wait keeps ioc.run() from returning.
        wake.cancel();
        watchdog.cancel();
    }
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error code and
    // does nothing. So calling arm again moves the deadline instead of adding a second one.
    void arm(std::chrono::steady_clock::duration d) {
        watchdog.expires_after(d);
        watchdog.async_wait([this](boost::system::error_code ec) {
            if (!ec)
                close();
        });
    }
    // False when the frame was dropped (queue full).
    bool push(std::vector<std::uint8_t> frame, std::size_t limit) {
        // A frame that lands exactly on the limit still fits: with a limit of 1000 and 900 bytes
        // queued, a 100-byte frame is taken and a 101-byte frame is dropped.
        if (closed || qbytes + frame.size() > limit)
            return false;
        qbytes += frame.size();
        q.push_back(std::move(frame));
        // Cancelling the timer is the signal to the writer. If the writer is busy in a write,
        // nothing is waiting and the cancel has no effect, but it looks at the queue again
        // afterwards.
        wake.cancel();
        return true;
    }
};

}  // namespace

// Everything the server's coroutines share. The addresses, the key and cfg are set by start before
// the thread exists, and the counters are atomic because stats reads them from other threads.
struct RelayServer::State {
    asio::io_context ioc;
    std::thread thread;
    RelayServerConfig cfg;
    PeerKey key;
    std::unique_ptr<tcp::acceptor> http, https;
    std::optional<SocketAddr> http_addr, https_addr, quic_addr;
    std::optional<Endpoint> quic;
    // Only touched on the server's thread.
    std::map<PeerKey, std::vector<std::shared_ptr<Client>>> by_key;
    // Includes connections still in their handshake, which by_key does not, so that shutdown can
    // close those too.
    std::set<std::shared_ptr<Client>> all;
    // Set and read on the server's thread, whereas stopped below is guarded by stop_m and makes
    // shutdown run once whichever thread calls it.
    bool stopping = false;
    std::atomic<std::uint64_t> active{0}, admitted{0}, refused{0};
    std::atomic<std::uint64_t> dropped_queue_full{0}, dropped_rate_limit{0},
        dropped_unknown_peer{0}, dropped_empty{0};
    std::mutex stop_m;
    bool stopped = false;

    Task<void> accept_loop(tcp::acceptor* acc, bool tls);
    Task<void> serve(tcp::socket sock, bool tls);
    Task<void> writer(std::shared_ptr<Client> c);
    Task<void> quic_loop();
    Task<void> quic_answer(Incoming in);
    void forward(Client& from, const PeerKey& to, std::span<const std::uint8_t> data);
    void shutdown();
};

// Runs until its acceptor is closed. Each socket gets its own serve coroutine, so a slow handshake
// does not hold up the next accept.
Task<void> RelayServer::State::accept_loop(tcp::acceptor* acc, bool tls) {
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted ||
                ec == asio::error::bad_descriptor)
                co_return;
            // Out of descriptors and the like: pause instead of spinning.
            asio::steady_timer t(ioc, std::chrono::milliseconds(100));
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::co_spawn(ioc, serve(std::move(sock), tls), asio::detached);
    }
}

namespace {
// An unrestricted client may reach any key. forward asks this for both ends, so if A is limited to
// D, a datagram from A to B and one from B to A are both turned down.
bool may_reach(const Client& c, const PeerKey& k) {
    return !c.restricted || std::find(c.allowed.begin(), c.allowed.end(), k) != c.allowed.end();
}
}  // namespace

// Runs without suspending, so the map entry and the views passed in stay valid throughout. An
// unreachable destination is reported to the sender; a full destination queue only raises a
// counter, and the sender hears nothing.
void RelayServer::State::forward(Client& from, const PeerKey& to,
                                 std::span<const std::uint8_t> data) {
    auto it = by_key.find(to);
    // A restricted client looks absent to every key outside its list, and
    // every such key looks absent to it.
    if (it == by_key.end() || it->second.empty() || !may_reach(from, to) ||
        !may_reach(*it->second.back(), from.key)) {
        dropped_unknown_peer.fetch_add(1, std::memory_order_relaxed);
        if (!from.push(relay::encode(relay::PeerGone{to}), cfg.queue_bytes))
            dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The latest connection of a key is the one it reads from.
    auto& dst = *it->second.back();
    std::vector<std::uint8_t> f;
    f.reserve(relay::header_len + PeerKey::size + data.size());
    // The source is the key the sender proved when it connected, not something read from its
    // frame, so the receiver can rely on it.
    relay::encode_datagram_header(FrameType::recv, from.key, data.size(), f);
    f.insert(f.end(), data.begin(), data.end());
    if (!dst.push(std::move(f), cfg.queue_bytes))
        dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
}

// Once spawned, this is the one place that writes to the client's stream, which keeps frames from
// interleaving. It joins queued frames into one buffer to save on writes.
Task<void> RelayServer::State::writer(std::shared_ptr<Client> c) {
    std::vector<std::uint8_t> buf;
    while (!c->closed) {
        // Nothing suspends between this test and the start of the wait, so a push on the same
        // thread cannot slip in between and go unnoticed.
        if (c->q.empty()) {
            c->wake.expires_at(asio::steady_timer::time_point::max());
            co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        buf.clear();
        while (!c->q.empty() && buf.size() < write_batch) {
            auto& f = c->q.front();
            buf.insert(buf.end(), f.begin(), f.end());
            // Bytes stop counting against the queue limit once they move into buf, before they are
            // written. A slow client can therefore hold the queue limit plus one batch in memory.
            c->qbytes -= f.size();
            c->q.pop_front();
        }
        if (!co_await c->st->write_all(buf)) {
            c->close();
            co_return;
        }
    }
}

// Takes a connection through TLS, the HTTP upgrade, the challenge and the admission verdict, then
// relays its frames until an error or the end of the stream. Each exit is a plain co_return, with
// the cleanup left to the guard below.
Task<void> RelayServer::State::serve(tcp::socket sock, bool tls) {
    auto c = std::make_shared<Client>(ioc.get_executor());
    all.insert(c);
    // Undoes the registration on every way out. A client that was never admitted is not in by_key
    // or in the active count, so it leaves before those steps, and the disconnect hook is called
    // just for clients that were admitted.
    struct Leave {
        State* s;
        std::shared_ptr<Client> c;
        ~Leave() {
            c->close();
            s->all.erase(c);
            if (!c->admitted)
                return;
            auto it = s->by_key.find(c->key);
            if (it != s->by_key.end()) {
                // Erases this connection alone. If the same key has an older connection still
                // open, that one becomes the last in the list and receives the key's datagrams
                // again.
                std::erase(it->second, c);
                if (it->second.empty())
                    s->by_key.erase(it);
            }
            s->active.fetch_sub(1);
            if (s->cfg.admission.disconnect)
                s->cfg.admission.disconnect(c->key, c->restricted);
        }
    } leave{this, c};
    // The posted shutdown step may have gone through the client set before this one joined it, so
    // nobody else would close this connection.
    if (stopping)
        co_return;
    c->st = Stream::plain(std::move(sock));
    // A single deadline for everything up to the relaying loop. It is not renewed on each read, so
    // sending a byte now and then does not buy more time.
    c->arm(handshake_limit);
    if (tls) {
        // Asked for at each TLS connection, so a certificate that resolve starts to return later
        // applies to new connections without a restart.
        auto key = cfg.tls->resolve ? cfg.tls->resolve() : nullptr;
        if (!co_await c->st->server_handshake(key))
            co_return;
    }
    if (stopping || c->closed)
        co_return;

    // HTTP upgrade.
    std::vector<std::uint8_t> in;
    std::array<std::uint8_t, 16384> buf;
    std::size_t head_len = 0;
    while (head_len == 0) {
        auto n = co_await c->st->read_some(buf);
        if (!n || *n == 0)
            co_return;
        in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        auto h = relay::header_block_len(in);
        if (!h) {
            auto e = relay::http_error(431, "Request Header Fields Too Large");
            std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(e.data()),
                                                e.size());
            co_await c->st->write_all(bytes);
            co_return;
        }
        head_len = *h;
    }
    int status = 0;
    if (auto ok = relay::check_upgrade_request(
            std::string_view(reinterpret_cast<const char*>(in.data()), head_len), &status);
        !ok) {
        auto e = relay::http_error(status, ok.error().message());
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(e.data()),
                                            e.size());
        co_await c->st->write_all(bytes);
        co_return;
    }
    relay::FrameReader reader;
    // A read can run past the blank line. Whatever follows the header block already belongs to the
    // frame stream and would be lost if it were not fed here.
    reader.feed(std::span<const std::uint8_t>(in).subspan(head_len));

    relay::Challenge ch;
    // A fresh nonce for each connection; check_auth below verifies the signature against this same
    // value, so an answer recorded on another connection does not fit.
    randombytes_buf(ch.nonce.data(), ch.nonce.size());
    ch.relay_key = key;
    ch.quic_port = quic_addr ? quic_addr->port() : 0;
    {
        auto r = relay::upgrade_response();
        std::vector<std::uint8_t> out(r.begin(), r.end());
        relay::encode(ch, out);
        if (!co_await c->st->write_all(out))
            co_return;
    }
    // The key proof.
    std::optional<relay::Auth> auth;
    while (!auth) {
        // Tries the buffered bytes before reading, since the answer may have arrived already and a
        // read would then wait for nothing. Any complete frame other than Auth ends the
        // connection.
        auto f = reader.next();
        if (!f)
            co_return;
        if (*f) {
            if (!std::holds_alternative<relay::Auth>(**f))
                co_return;
            auth = std::get<relay::Auth>(**f);
            break;
        }
        auto n = co_await c->st->read_some(buf);
        if (!n || *n == 0)
            co_return;
        reader.feed(std::span<const std::uint8_t>(buf.data(), *n));
    }
    // A failed proof becomes a verdict carrying the error text, so it takes the same refusal path
    // as the admission hook's own answer. The hook is asked only about keys whose proof held.
    RelayVerdict verdict;
    if (auto ok = relay::check_auth(*auth, ch.nonce); !ok) {
        verdict = RelayVerdict(ok.error().message());
    } else if (stopping) {
        co_return;
    } else if (cfg.admission.connect) {
        verdict = cfg.admission.connect(auth->key);
    }
    if (verdict.kind == RelayVerdict::refuse) {
        refused.fetch_add(1);
        // Named, not a temporary inside the co_await: g++ 12 mishandles those.
        auto frame = relay::encode(relay::Refused{std::move(verdict.reason)});
        co_await c->st->write_all(frame);
        co_return;
    }
    relay::Accepted accepted;
    if (verdict.kind == RelayVerdict::restricted) {
        c->restricted = true;
        c->allowed = verdict.peers;
        // Cuts the list to the protocol's maximum: of 20 keys the first 16 remain. The client is
        // then told this shortened list, the same one that may_reach enforces.
        c->allowed.resize(std::min(c->allowed.size(), relay::max_restriction_peers));
        accepted.restriction = relay::Restriction{std::move(verdict.reason), c->allowed};
    }
    // From the verdict to the end of this registration nothing suspends, so the maps, the counters
    // and the admitted flag change together as seen by other coroutines.
    c->key = auth->key;
    c->admitted = true;
    admitted.fetch_add(1);
    active.fetch_add(1);
    // Other clients can reach this one from here on. Their frames wait in its queue while the
    // accepted frame is being written, because the writer has not started yet.
    by_key[c->key].push_back(c);
    c->bucket = RateBucket::full(cfg.rate, cfg.burst, Clock::now());
    {
        std::vector<std::uint8_t> out;
        relay::encode(accepted, out);
        if (c->st->remote().port() != 0)
            relay::encode(relay::Observed{c->st->remote()}, out);
        if (!co_await c->st->write_all(out))
            co_return;
    }
    // Started only after the direct write above has finished, so the accepted frame comes first
    // and two writes never overlap on the stream.
    asio::co_spawn(ioc, writer(c), asio::detached);

    // Relaying.
    for (;;) {
        // Renewed after each read that brings bytes, even part of a frame, so the limit measures
        // silence rather than the lack of complete frames.
        c->arm(idle_limit);
        for (;;) {
            // Datagrams as views into the reader: forwarded without a copy
            // of their own.
            auto f = reader.next_view();
            if (!f)
                co_return;  // unknown, oversize or malformed: the connection is broken
            if (!*f)
                break;
            // The rate is checked before the empty test, so an empty datagram over the rate counts
            // as rate-limited. Neither kind of drop is answered with "peer gone".
            if (auto* s = std::get_if<relay::DatagramView>(&**f)) {
                if (s->type != FrameType::send)
                    co_return;  // server-side frames from a client
                // The whole frame is charged: counting only the payload let
                // empty frames (and their "peer gone" answers) through
                // without limit.
                if (!c->bucket.take(relay::header_len + PeerKey::size + s->data.size(),
                                    Clock::now()))
                    dropped_rate_limit.fetch_add(1, std::memory_order_relaxed);
                else if (s->data.empty())
                    dropped_empty.fetch_add(1, std::memory_order_relaxed);  // no QUIC packet
                else
                    forward(*c, s->key, s->data);
                continue;
            }
            auto& fr = std::get<relay::Frame>(**f);
            if (auto* p = std::get_if<relay::Ping>(&fr)) {
                // Goes through the queue like any other frame, as the writer owns the stream now.
                // A full queue drops the pong.
                auto pong = relay::encode(relay::Pong{p->data});
                if (!c->push(std::move(pong), cfg.queue_bytes))
                    dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
            } else if (std::holds_alternative<relay::Pong>(fr)) {
            } else {
                co_return;  // server-side frames from a client
            }
        }
        auto n = co_await c->st->read_some(buf);
        if (!n || *n == 0 || c->closed)
            co_return;
        // Ends the life of the views handed out above. By now the inner loop has used up every
        // complete frame, and forward has copied the data it needed.
        reader.feed(std::span<const std::uint8_t>(buf.data(), *n));
    }
}

// Answers one discovery connection: the caller's address as text on a one-way stream, finished so
// that the client can tell where the text ends.
Task<void> RelayServer::State::quic_answer(Incoming in) {
    auto remote = in.remote_addr();
    auto conn = co_await in.accept();
    if (!conn)
        co_return;
    auto s = co_await conn->open_uni();
    if (s) {
        auto text = remote.to_string();
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
        if (co_await s->write_all(bytes))
            (void)s->finish();
    }
    // The client closes once it has read the answer; closing first could
    // cut the answer off. A silent client ends with the idle time-out.
    co_await conn->closed();
}

Task<void> RelayServer::State::quic_loop() {
    for (;;) {
        auto in = co_await quic->accept();
        if (!in)
            co_return;
        asio::co_spawn(ioc, quic_answer(std::move(*in)), asio::detached);
    }
}

// The first caller does the work; a later one returns at once, even if the first is still waiting
// for the thread.
void RelayServer::State::shutdown() {
    {
        std::lock_guard lk(stop_m);
        if (stopped)
            return;
        stopped = true;
    }
    // Posted because the acceptors, the client set and stopping belong to the server's thread.
    // Closing an acceptor ends its accept_loop, and closing the clients lets their coroutines
    // finish.
    asio::post(ioc, [this] {
        stopping = true;
        boost::system::error_code ec;
        if (http)
            http->close(ec);
        if (https)
            https->close(ec);
        for (auto& c : all)
            c->close();
    });
    if (quic) {
        auto ep = *quic;
        asio::co_spawn(
            ioc, [ep]() -> Task<void> { co_await ep.close(); }, asio::detached);
    }
    // The join lasts until ioc.run() has no work left, which means until the coroutines and timers
    // have ended. A thread cannot join itself, hence the comparison of ids.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

namespace {
// Ties the thread's life to the handles: when the last RelayServer copy goes, this destructor
// shuts the server down while its own pointer still keeps the State alive.
struct Owner {
    std::shared_ptr<RelayServer::State> s;
    ~Owner() {
        if (s)
            s->shutdown();
    }
};
}  // namespace

pt_base::Result<RelayServer> RelayServer::start(RelayServerConfig config) {
    if (!config.http_fd && !config.https_fd)
        return pt_base::fail("the relay has no listener");
    if ((config.https_fd || config.quic_bind) && (!config.tls || !config.tls->resolve))
        return pt_base::fail("the relay's HTTPS and QUIC listeners need a TLS certificate");
    if (config.rate < 10)
        return pt_base::fail("the per-client rate must be at least 10 B/s");
    if (sodium_init() < 0)
        return pt_base::fail("libsodium failed to start");
    auto s = std::make_shared<State>();
    s->key = config.key.public_key();
    // Takes over the descriptor: the acceptor owns it on success, and it is closed here on
    // failure. Nothing is bound or put into listening mode, so the caller must pass a socket that
    // already listens.
    auto adopt = [&](int fd, std::unique_ptr<tcp::acceptor>& acc) -> pt_base::Status {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
            ::close(fd);
            return std::unexpected(pt_base::last_os_error("not a socket"));
        }
        acc = std::make_unique<tcp::acceptor>(s->ioc);
        boost::system::error_code ec;
        acc->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return pt_base::fail("cannot use the relay listener: " + ec.message());
        }
        return {};
    };
    if (config.http_fd) {
        if (auto r = adopt(*config.http_fd, s->http); !r)
            return std::unexpected(r.error());
        s->http_addr = local_of(*s->http);
    }
    if (config.https_fd) {
        if (auto r = adopt(*config.https_fd, s->https); !r)
            return std::unexpected(r.error());
        s->https_addr = local_of(*s->https);
    }
    if (config.quic_bind) {
        EndpointConfig ec;
        ec.secret = config.key;
        ec.alpns = {std::string(relay::discovery_alpn)};
        ec.bind = {*config.quic_bind};
        ec.transport.idle_timeout = std::chrono::milliseconds(10'000);
        auto ep = Endpoint::bind(std::move(ec));
        if (!ep)
            return std::unexpected(
                std::move(ep.error()).context("cannot start QUIC address discovery"));
        s->quic = *ep;
        s->quic_addr = ep->bound_sockets().front();
    }
    // Moved only after the descriptors, key and QUIC address have been read from config, and
    // before any coroutine can run and look at cfg.
    s->cfg = std::move(config);
    if (s->http)
        asio::co_spawn(s->ioc, s->accept_loop(s->http.get(), false), asio::detached);
    if (s->https)
        asio::co_spawn(s->ioc, s->accept_loop(s->https.get(), true), asio::detached);
    if (s->quic)
        asio::co_spawn(s->ioc, s->quic_loop(), asio::detached);
    // Started last, because run() returns at once when there is no work; the coroutines spawned
    // above give it some.
    s->thread = std::thread([st = s.get()] { st->ioc.run(); });
    auto owner = std::make_shared<Owner>();
    owner->s = s;
    RelayServer r;
    // Shares ownership of the Owner but points at the State, so copies of the handle count towards
    // the Owner and not the State itself.
    r.s_ = std::shared_ptr<State>(owner, s.get());
    return r;
}

std::optional<SocketAddr> RelayServer::http_addr() const {
    return s_->http_addr;
}
std::optional<SocketAddr> RelayServer::https_addr() const {
    return s_->https_addr;
}
std::optional<SocketAddr> RelayServer::quic_addr() const {
    return s_->quic_addr;
}
PeerKey RelayServer::key() const {
    return s_->key;
}

// Reads the counters one by one while the server may be changing them, so the result is not a
// snapshot of a single instant.
RelayStats RelayServer::stats() const {
    RelayStats st;
    st.active = s_->active.load();
    st.admitted = s_->admitted.load();
    st.refused = s_->refused.load();
    st.dropped_queue_full = s_->dropped_queue_full.load();
    st.dropped_rate_limit = s_->dropped_rate_limit.load();
    st.dropped_unknown_peer = s_->dropped_unknown_peer.load();
    st.dropped_empty = s_->dropped_empty.load();
    return st;
}

// Closes the restricted clients for which lift returns true, so that they can connect again and
// get a new verdict. lift runs later on the server's thread, so whatever it captures must outlive
// this call.
void RelayServer::close_restricted(std::function<bool(const PeerKey&)> lift) const {
    auto s = s_;
    if (!s)
        return;
    asio::post(s->ioc, [s, lift = std::move(lift)] {
        if (s->stopping)
            return;
        for (const auto& c : s->all)
            if (c->admitted && c->restricted && !c->closed && lift(c->key))
                c->close();
    });
}

pt_base::Status RelayServer::shutdown() {
    if (s_)
        s_->shutdown();
    return {};
}

}  // namespace pt_net

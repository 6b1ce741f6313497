/*
 * Runs the client end of a relay connection as coroutines on one executor. A loop opens a session,
 * reports its end, waits and tries again; the session connects, upgrades the HTTP connection,
 * answers the relay's challenge and then reads frames, turning them into event callbacks. Outgoing
 * frames from other threads go into a queue guarded by a mutex, which a separate writer coroutine
 * drains, while a pinger coroutine feeds the same queue. The current stream doubles as the
 * session's identity: writer and pinger compare their own stream with it and leave when it has
 * changed. Stopping sets a flag under the mutex and then cancels timers and stream on the
 * executor.
 */
#include "relay_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "relay_io.hpp"
#include "relay_proto.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched in large
// coroutines; a false positive (the frame's own operator new and delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;

namespace pt_net::relay {

namespace {
constexpr auto connect_limit = std::chrono::seconds(10);
// Shorter than the silence limit, so an idle but healthy link still gets pongs: about three pings
// must go unanswered before the watchdog closes the stream.
constexpr auto ping_every = std::chrono::seconds(10);
// No frame from the relay (pongs included) for this long: the link is dead.
constexpr auto silence_limit = std::chrono::seconds(30);
// Counts encoded bytes, headers included, that the writer has not yet taken: 1 << 20 is 1048576. A
// batch already being written no longer counts.
constexpr std::size_t queue_limit = 1 << 20;
// A refused node waits longer: asking again at once changes nothing.
constexpr auto refused_wait = std::chrono::seconds(5);
}  // namespace

// The part that outlives the Link handle: each coroutine holds a shared_ptr to it, so it stays
// until the last of them has returned. The timers and the stream are touched on the executor; the
// fields after the mutex may be touched from other threads, under the lock.
struct Link::Impl : std::enable_shared_from_this<Link::Impl> {
    Impl(asio::any_io_executor ex) : ex(ex), wake(ex), pause(ex), watchdog(ex) {}
    asio::any_io_executor ex;
    RelayUrl url;
    SecretKey key = SecretKey::generate();
    RelayClientTls tls;
    LinkEvents ev;
    Backoff backoff;
    // Executor-only state.
    asio::steady_timer wake, pause, watchdog;
    // Stream of the current session, null between sessions. The writer and the pinger hold their
    // own reference, so resetting this one does not close the connection.
    std::shared_ptr<Stream> st;
    // Shared state.
    mutable std::mutex m;
    bool stopped = false;
    bool is_up = false;
    // True while the writer sleeps or is about to. The push that finds it set clears it, so a
    // burst of frames causes one wake-up.
    bool writer_waiting = false;
    std::string error;
    std::optional<std::vector<PeerKey>> restricted;
    std::deque<std::vector<std::uint8_t>> q;
    std::size_t qbytes = 0;

    Task<void> run();
    Task<pt_base::Status> session(bool* was_up);
    Task<void> writer(std::shared_ptr<Stream> s);
    Task<void> pinger(std::shared_ptr<Stream> s);
    // `restriction` only with up.
    void set_state(bool up, const std::string& why,
                   std::optional<std::vector<PeerKey>> restriction = std::nullopt) {
        {
            // The lock covers the fields and is released before the callback, so the callback may
            // call send() or last_error() on the link without deadlock.
            std::lock_guard lk(m);
            is_up = up;
            restricted = std::move(restriction);
            if (!up || restricted)
                error = why;
            // Frames queued for a lost session are dropped, so the next session does not start
            // with stale datagrams.
            if (!up) {
                q.clear();
                qbytes = 0;
            }
        }
        if (ev.state)
            ev.state(up, why);
    }
    // Queues one block of encoded frames, or drops it without a word when the link is down,
    // stopped or full. Pings and pongs pass through here too, so the writer stays the single
    // source of writes after the handshake.
    void push(std::vector<std::uint8_t> f) {
        bool poke = false;
        {
            std::lock_guard lk(m);
            // The sum is tested before adding: with 1048000 bytes queued, a block of 576 bytes
            // still fits and one of 577 is dropped.
            if (!is_up || stopped || qbytes + f.size() > queue_limit)
                return;
            qbytes += f.size();
            q.push_back(std::move(f));
            poke = writer_waiting;
            writer_waiting = false;
        }
        // The timer belongs to the executor, so the cancel is posted there instead of being made
        // from the calling thread.
        if (poke)
            asio::post(ex, [self = shared_from_this()] { self->wake.cancel(); });
    }
};

std::shared_ptr<Link> Link::start(asio::any_io_executor ex, RelayUrl url, SecretKey key,
                                  RelayClientTls tls, LinkEvents events, Backoff backoff) {
    // The handle copies the URL here, before the next lines move the original into the shared
    // part.
    std::shared_ptr<Link> l(new Link(url));
    auto impl = std::make_shared<Impl>(ex);
    impl->url = std::move(url);
    impl->key = std::move(key);
    impl->tls = std::move(tls);
    impl->ev = std::move(events);
    impl->backoff = backoff;
    l->impl_ = impl;
    // The coroutine holds the shared part and not the Link, so dropping the last Link reference
    // still runs the destructor, which ends the loop.
    asio::co_spawn(ex, impl->run(), asio::detached);
    return l;
}

Link::~Link() {
    stop();
}

bool Link::send(const PeerKey& to, std::span<const std::uint8_t> data) {
    if (data.size() > max_datagram)
        return false;
    std::vector<std::uint8_t> f;
    f.reserve(header_len + PeerKey::size + data.size());
    encode_datagram_header(FrameType::send, to, data.size(), f);
    f.insert(f.end(), data.begin(), data.end());
    auto& i = *impl_;
    {
        std::lock_guard lk(i.m);
        // Both flags are needed: is_up stays set after stop() until run() has unwound. The lock is
        // released after this test, and push() makes its own.
        if (!i.is_up || i.stopped || i.qbytes + f.size() > queue_limit)
            return false;
    }
    i.push(std::move(f));
    return true;
}

bool Link::send_segments(const PeerKey& to, std::span<const std::uint8_t> data,
                         std::size_t seg) {
    // A zero segment size would divide by zero below and never advance the loop.
    if (seg == 0 || seg > max_datagram)
        return false;
    // Rounds up, to reserve room for each header. 2500 bytes in segments of 1200 give (2500 +
    // 1199) / 1200 = 3 datagrams of 1200, 1200 and 100 bytes. Empty data gives none.
    std::size_t count = (data.size() + seg - 1) / seg;
    std::vector<std::uint8_t> f;
    f.reserve(data.size() + count * (header_len + PeerKey::size));
    for (std::size_t off = 0; off < data.size(); off += seg) {
        auto d = data.subspan(off, std::min(seg, data.size() - off));
        encode_datagram_header(FrameType::send, to, d.size(), f);
        f.insert(f.end(), d.begin(), d.end());
    }
    auto& i = *impl_;
    {
        std::lock_guard lk(i.m);
        if (!i.is_up || i.stopped || i.qbytes + f.size() > queue_limit)
            return false;
    }
    // The run is one queue entry, so the size limit takes or drops it as a whole.
    i.push(std::move(f));
    return true;
}

void Link::stop() {
    auto i = impl_;
    {
        std::lock_guard lk(i->m);
        // Makes a repeated call harmless, such as the destructor's after an explicit stop().
        if (i->stopped)
            return;
        i->stopped = true;
    }
    // The handler owns a reference to the shared part, since the Link may be gone before it runs.
    // Each cancel or close wakes a coroutine, which then sees the stopped flag.
    asio::post(i->ex, [i] {
        i->pause.cancel();
        i->wake.cancel();
        i->watchdog.cancel();
        if (i->st)
            i->st->close();
        // The events may hold the owner of this link: drop them now.
        i->ev = {};
    });
}

bool Link::up() const {
    std::lock_guard lk(impl_->m);
    return impl_->is_up;
}

std::string Link::last_error() const {
    std::lock_guard lk(impl_->m);
    return impl_->error;
}

std::optional<std::vector<PeerKey>> Link::restricted_to() const {
    std::lock_guard lk(impl_->m);
    // run() clears only is_up when it ends after a stop, so an old restriction may still be stored
    // here.
    if (!impl_->is_up)
        return std::nullopt;
    return impl_->restricted;
}

Task<void> Link::Impl::run() {
    auto self = shared_from_this();
    auto delay = backoff.first;
    for (;;) {
        {
            std::lock_guard lk(m);
            if (stopped)
                break;
        }
        bool was_up = false;
        auto started = std::chrono::steady_clock::now();
        auto r = co_await session(&was_up);
        // Closed explicitly because the writer and the pinger may still hold the stream; this also
        // fails a write that is still pending.
        if (st)
            st->close();
        st.reset();
        std::string why = r ? "the relay closed the connection" : r.error().message();
        {
            // A stop during the session leaves the loop without a state event.
            std::lock_guard lk(m);
            if (stopped)
                break;
        }
        set_state(false, why);
        // A link that stayed up a while starts its back-off afresh.
        if (was_up && std::chrono::steady_clock::now() - started > std::chrono::seconds(5))
            delay = backoff.first;
        // With the default back-off, failed attempts wait 100, 200, 400 ms and so on up to 6400
        // ms, then 10 s. A link that came up only briefly waits the first delay once, but the
        // stored delay keeps doubling, so an early failure after it waits long again.
        auto wait = delay;
        if (was_up && wait > backoff.first)
            wait = backoff.first;
        // session() wraps the error "refused" in a context text, which puts it second in the
        // chain. A wait of 100 ms then becomes 5 s, while one of 10 s stays.
        if (!r && r.error().chain().size() > 1 && r.error().chain()[1] == "refused")
            wait = std::max<std::chrono::milliseconds>(wait, refused_wait);
        pause.expires_after(wait);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        delay = std::min(delay * 2, backoff.max);
    }
    {
        std::lock_guard lk(m);
        is_up = false;
        q.clear();
    }
}

Task<void> Link::Impl::writer(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf;
    for (;;) {
        std::deque<std::vector<std::uint8_t>> batch;
        {
            std::lock_guard lk(m);
            if (stopped || st != s)
                co_return;
            // The empty test and the flag share one lock with push(): a frame is either seen here
            // or its push sees the flag and wakes the writer.
            if (q.empty()) {
                writer_waiting = true;
            } else {
                batch.swap(q);
                qbytes = 0;
            }
        }
        if (batch.empty()) {
            // Never expires, so only a cancel ends the wait. Setting the expiry also cancels a
            // wait left over from an earlier session's writer, which then finds its stream
            // replaced and returns.
            wake.expires_at(asio::steady_timer::time_point::max());
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // The batch is joined into one buffer, so many small frames cost one write.
        buf.clear();
        for (auto& f : batch)
            buf.insert(buf.end(), f.begin(), f.end());
        if (!co_await s->write_all(buf)) {
            // Closing makes the session's pending read fail, which is how a write error reaches
            // run() and leads to a reconnect.
            s->close();
            co_return;
        }
    }
}

Task<void> Link::Impl::pinger(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    asio::steady_timer t(ex);
    std::uint64_t n = 0;
    for (;;) {
        t.expires_after(ping_every);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lk(m);
            if (stopped || st != s)
                co_return;
        }
        Ping p;
        ++n;
        // Counter in little-endian order: n = 258 gives the bytes 2, 1, 0, 0, 0, 0, 0, 0.
        for (int i = 0; i < 8; ++i)
            p.data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        push(encode(p));
    }
}

namespace {

// The next frame, reading as needed.
Task<pt_base::Result<Frame>> next_frame(Stream& s, FrameReader& reader,
                                        std::span<std::uint8_t> buf) {
    for (;;) {
        // Buffered bytes come first: one read may have brought several frames, and waiting on the
        // socket with a whole one at hand could stall.
        auto f = reader.next();
        if (!f)
            co_return std::unexpected(f.error());
        if (*f)
            co_return std::move(**f);
        auto n = co_await s.read_some(buf);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return pt_base::fail("the relay closed the connection");
        reader.feed(std::span<const std::uint8_t>(buf.data(), *n));
    }
}

// The next frame, datagrams as views into `reader` (valid until this is
// called again); `before_read` runs before each wait for more bytes.
Task<pt_base::Result<FrameView>> next_frame_view(Stream& s, FrameReader& reader,
                                                 std::span<std::uint8_t> buf,
                                                 const std::function<void()>& before_read) {
    for (;;) {
        auto f = reader.next_view();
        if (!f)
            co_return std::unexpected(f.error());
        if (*f)
            co_return std::move(**f);
        // Reached only when no complete frame is left in the buffer, so the hook runs after a run
        // of frames and not between them.
        before_read();
        auto n = co_await s.read_some(buf);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return pt_base::fail("the relay closed the connection");
        reader.feed(std::span<const std::uint8_t>(buf.data(), *n));
    }
}

}  // namespace

Task<pt_base::Status> Link::Impl::session(bool* was_up) {
    auto made = co_await Stream::connect(url, tls, connect_limit);
    if (!made)
        co_return std::unexpected(made.error());
    st = std::shared_ptr<Stream>(std::move(*made));
    auto s = st;
    {
        std::lock_guard lk(m);
        // A stop during the connect found no stream to close, so it has to be noticed here.
        if (stopped)
            co_return pt_base::fail("stopped");
    }
    // One watchdog for the whole session: the handshake limit first, then
    // the silence limit re-armed by every frame.
    auto arm = [this, s](auto d) {
        // A new expiry cancels the earlier wait, whose handler then gets an error code and leaves
        // the stream alone. The handler holds this session's stream, so a late one cannot close a
        // later session's.
        watchdog.expires_after(d);
        watchdog.async_wait([s](boost::system::error_code ec) {
            if (!ec)
                s->close();
        });
    };
    // Armed once for the whole exchange up to the relay's answer, so a relay that trickles bytes
    // cannot stretch it.
    arm(connect_limit);
    // An IPv6 literal needs brackets to tell its colons from the port's: host ::1 on port 8080
    // becomes [::1]:8080. The scheme's default port is left out.
    std::string host =
        url.host().find(':') != std::string::npos ? "[" + url.host() + "]" : url.host();
    if (url.port() != (url.tls() ? 443 : 80))
        host += ":" + std::to_string(url.port());
    auto req = upgrade_request(host);
    std::span<const std::uint8_t> req_bytes(reinterpret_cast<const std::uint8_t*>(req.data()),
                                            req.size());
    if (auto w = co_await s->write_all(req_bytes); !w)
        co_return std::unexpected(w.error());
    std::vector<std::uint8_t> in;
    std::array<std::uint8_t, 65536> buf;
    std::size_t head = 0;
    while (head == 0) {
        auto n = co_await s->read_some(buf);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return pt_base::fail("the relay closed the connection during the upgrade");
        in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        auto h = header_block_len(in);
        if (!h)
            co_return std::unexpected(h.error());
        head = *h;
    }
    if (auto ok = check_upgrade_response(
            std::string_view(reinterpret_cast<const char*>(in.data()), head));
        !ok)
        co_return std::unexpected(ok.error());
    FrameReader reader;
    // The last read may have brought bytes beyond the header block; they are the start of the
    // first frame and would be lost otherwise.
    reader.feed(std::span<const std::uint8_t>(in).subspan(head));
    auto f = co_await next_frame(*s, reader, buf);
    if (!f)
        co_return std::unexpected(f.error());
    auto* ch = std::get_if<Challenge>(&*f);
    if (!ch)
        co_return pt_base::fail("the relay did not send a challenge");
    // Copied because the next assignment to f destroys the challenge that ch points to, while the
    // hello event needs it later.
    Challenge ch_copy = *ch;
    // Named, not a temporary inside the co_await: g++ 12 mishandles those.
    auto proof = encode(sign_challenge(key, *ch));
    if (auto w = co_await s->write_all(proof); !w)
        co_return std::unexpected(w.error());
    f = co_await next_frame(*s, reader, buf);
    if (!f)
        co_return std::unexpected(f.error());
    if (auto* r = std::get_if<Refused>(&*f)) {
        co_return std::unexpected(
            pt_base::Error("refused").context("the relay refused this node: " + r->reason));
    }
    auto* accepted = std::get_if<Accepted>(&*f);
    if (!accepted)
        co_return pt_base::fail("the relay did not answer the key proof");
    *was_up = true;
    if (accepted->restriction)
        // Admitted only for a few keys (a directory behind a private relay):
        // usable for those, reported as the refusal it stands for.
        set_state(true, "the relay refused this node: " + accepted->restriction->reason,
                  accepted->restriction->peers);
    else
        set_state(true, "");
    // Comes after the state event and before the first datagram. Frames the callbacks send wait in
    // the queue until the writer starts.
    if (ev.hello)
        ev.hello(ch_copy.relay_key, ch_copy.quic_port, s->remote());
    asio::co_spawn(ex, writer(s), asio::detached);
    asio::co_spawn(ex, pinger(s), asio::detached);
    // Datagrams handed over and not yet closed by batch_end: closed before
    // each wait for bytes, and when the session ends.
    struct Batch {
        // With three datagrams in one read, the receiver gets three datagram calls and then one
        // batch_end before the next read. The destructor covers the returns in the middle of a
        // run.
        LinkEvents& ev;
        bool open = false;
        void end() {
            if (open && ev.batch_end)
                ev.batch_end();
            open = false;
        }
        ~Batch() { end(); }
    } batch{ev};
    std::function<void()> before_read = [&batch] { batch.end(); };
    for (;;) {
        arm(silence_limit);
        auto view = co_await next_frame_view(*s, reader, buf, before_read);
        if (!view)
            co_return std::unexpected(view.error());
        if (auto* d = std::get_if<DatagramView>(&*view)) {
            // A send frame also parses as a datagram, but it only travels from client to relay.
            if (d->type != FrameType::recv)
                co_return pt_base::fail("the relay sent an unexpected frame");
            batch.open = true;
            // The data points into the reader's buffer and is overwritten or moved by later reads,
            // so the receiver must copy what it keeps.
            if (ev.datagram)
                ev.datagram(d->key, d->data);
            continue;
        }
        auto* fr = &std::get<Frame>(*view);
        if (auto* g = std::get_if<PeerGone>(fr)) {
            if (ev.peer_gone)
                ev.peer_gone(g->key);
        } else if (auto* p = std::get_if<Ping>(fr)) {
            push(encode(Pong{p->data}));
        } else if (std::holds_alternative<Pong>(*fr)) {
        } else if (auto* o = std::get_if<Observed>(fr)) {
            if (ev.observed)
                ev.observed(o->addr);
        } else {
            co_return pt_base::fail("the relay sent an unexpected frame");
        }
    }
}

}  // namespace pt_net::relay

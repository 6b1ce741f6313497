// Streams: the transport's stream events and the SendStream and RecvStream
// halves.
#include <algorithm>
#include <cstring>

#include "endpoint_internal.hpp"

namespace pt_net {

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

namespace {

// Unread data never will be: its connection credit goes back, even when
// the transport is already done with the stream. Bytes already copied
// into a waiting reader's buffer are unread too: the reader sees the
// reset or stop instead.
void drop_unread(quic::Conn& q, ChunkPool& pool, StreamState& s) {
    if (s.rq_bytes + s.rbuf_filled)
        q.extend_conn_window(s.rq_bytes + s.rbuf_filled);
    for (auto& ch : s.rq)
        pool.give(std::move(ch));
    s.rq.clear();
    s.rq_bytes = 0;
    s.rq_off = 0;
    s.rbuf = {};
    s.rbuf_filled = 0;
}

// Appends to the receive queue, filling its last block before taking
// another.
void queue_bytes(ChunkPool& pool, StreamState& s, const std::uint8_t* data, std::size_t len) {
    s.rq_bytes += len;
    while (len > 0) {
        if (s.rq.empty() || s.rq.back().room() == 0)
            s.rq.push_back(pool.take());
        auto& b = s.rq.back();
        std::size_t take = std::min(len, b.room());
        b.append(data, take);
        data += take;
        len -= take;
    }
}

}  // namespace

void ConnState::on_stream_open(std::int64_t sid) {
    auto s = std::make_shared<StreamState>();
    s->conn = shared_from_this();
    s->id = sid;
    s->local = false;
    s->bidi = quic::Conn::is_bidi_stream(sid);
    s->can_send = s->bidi;
    s->can_recv = true;
    streams[sid] = s;
    // A one-way stream may be the endpoint's own: its first bytes tell.
    if (!s->bidi) {
        s->undecided = true;
        return;
    }
    accept_bi.push_back(s);
    wake(waiters);
}

void ConnState::on_stream_data(std::int64_t sid, const std::uint8_t* data, std::size_t len,
                               bool fin) {
    auto it = streams.find(sid);
    if (it == streams.end())
        return;
    // Only these paths may take the stream out of the table: they hold it.
    // Plain data (nearly every packet) goes without a reference count.
    StreamState* s = it->second.get();
    std::shared_ptr<StreamState> keep;
    if (fin || s->internal || s->read_stopped || s->undecided)
        keep = it->second;
    if (s->internal) {
        q->extend_conn_window(len);
        consume_internal(keep, data, len, fin);
        return;
    }
    if (s->read_stopped) {
        q->extend_conn_window(len);
        if (fin && !s->local && !s->bidi)
            complete_remote_uni(keep);
        return;
    }
    if (len) {
        // Straight into a waiting reader's buffer while nothing is queued
        // before these bytes; the rest waits in the queue.
        std::size_t direct = 0;
        if (s->rq_bytes == 0 && s->rbuf_filled < s->rbuf.size()) {
            direct = std::min(len, s->rbuf.size() - s->rbuf_filled);
            std::memcpy(s->rbuf.data() + s->rbuf_filled, data, direct);
            s->rbuf_filled += direct;
        }
        if (direct < len)
            queue_bytes(eng->chunk_pool, *s, data + direct, len - direct);
    }
    if (fin)
        s->fin_recv = true;
    s->received += len;
    // A bulk stream's reader waits for a worthwhile read (bulk_stream); the
    // stream's credit stays well above what it holds back.
    const std::size_t batch = std::min<std::uint64_t>(
        {read_batch, eng->qcfg.stream_window / 4, eng->qcfg.conn_window / 4});
    const bool hold = !fin && len && s->received >= bulk_stream && !s->rbuf.empty() &&
                      s->rbuf_filled < std::min(s->rbuf.size(), batch);
    if (hold) {
        if (!s->held)
            eng->hold_reader(it->second);
    } else {
        s->held = false;
        // Inside a batch the reader is woken once, after it, unless its
        // buffer is full already: it would only wait for the lock meanwhile.
        if (eng->in_batch && !fin && (s->rbuf.empty() || s->rbuf_filled < s->rbuf.size())) {
            for (auto& w : s->waiters)
                eng->batch_wakes.push_back(std::move(w));
            s->waiters.clear();
        } else {
            wake(s->waiters);
        }
    }
    if (s->undecided) {
        classify_stream(keep);
        if (s->internal)
            return;
    }
    if (fin && !s->local && !s->bidi)
        complete_remote_uni(keep);
}

void EngineState::hold_reader(const std::shared_ptr<StreamState>& s) {
    s->held = true;
    held.emplace_back(quic::now() + read_hold, s);
    arm_hold_timer();
}

void EngineState::arm_hold_timer() {
    if (held.empty() || closed)
        return;
    const quic::Timestamp at = held.front().first;
    if (hold_timer_at <= at)
        return;  // fires first, and arms again for what is left
    if (!hold_timer)
        hold_timer = std::make_unique<asio::steady_timer>(ioc);
    hold_timer_at = at;
    hold_timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    hold_timer->async_wait([self = this](boost::system::error_code ec) {
        if (ec)
            return;
        std::lock_guard lk(self->m);
        const WakeAtTurnEnd wake_at_end;
        self->hold_timer_at = quic::never;
        self->on_hold_timer();
    });
}

void EngineState::on_hold_timer() {
    const quic::Timestamp ts = quic::now();
    while (!held.empty() && held.front().first <= ts) {
        // A stream woken meanwhile, or gone, has nothing more to wait for.
        if (auto s = held.front().second.lock(); s && s->held) {
            s->held = false;
            wake(s->waiters);
        }
        held.pop_front();
    }
    arm_hold_timer();
}

void ConnState::on_stream_reset(std::int64_t sid, std::uint64_t code) {
    auto s = stream(sid);
    if (!s)
        return;
    if (s->internal) {
        complete_remote_uni(s);
        return;
    }
    if (s->undecided) {
        // Too little arrived to tell: the application sees the reset.
        s->undecided = false;
        accept_uni.push_back(s);
        wake(waiters);
    }
    s->reset_code = code;
    drop_unread(*q, eng->chunk_pool, *s);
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
    if (offset + len > s->acked) {
        release_window(offset + len - s->acked);
        s->acked = offset + len;
    }
    // A chunk the sending position has not passed yet stays: it is the
    // last one and may still grow (a writer may be filling its free room).
    while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked &&
           s->send_idx > 0) {
        s->chunks_base += s->chunks.front().size();
        eng->chunk_pool.give(std::move(s->chunks.front()));
        s->chunks.pop_front();
        --s->send_idx;
    }
    if (!s->waiters.empty() && s->fin_sent && s->acked >= s->written)
        wake(s->waiters);
}

void ConnState::on_stream_close(std::int64_t sid, std::optional<std::uint64_t> code) {
    auto s = stream(sid);
    // A send half that ends with a code before all its data and end were
    // acknowledged was stopped by the peer. ngtcp2 closes our own one-way
    // stream only once its end is acknowledged too, so there any code is a
    // stop.
    if (s && code && s->can_send && !s->send_reset &&
        (!s->bidi || !(s->fin_sent && s->acked >= s->written)))
        s->stop_code = *code;
    // Stream credit goes back only once the stream is complete (and
    // accepted), so a peer can never have more than the limit open.
    if (!s) {
        if (!q->is_local_stream(sid))
            q->extend_remote_streams(quic::Conn::is_bidi_stream(sid), 1);
        return;
    }
    return_credit(*s);
    // What was never acknowledged (a reset or stopped stream) never will be.
    if (s->written > s->acked)
        release_window(s->written - s->acked);
    s->closed = true;
    wake(s->waiters);
    streams.erase(sid);
}

void ConnState::release_window(std::uint64_t n) {
    unacked -= std::min(n, unacked);
    if (!window_blocked || unacked >= eng->cfg.transport.send_window)
        return;
    // A writer of any stream may be waiting for the window.
    window_blocked = false;
    for (auto& [_, st] : streams)
        wake(st->waiters);
}

void ConnState::return_credit(StreamState& s) {
    if (s.local || !s.accepted || s.credit_returned || !q)
        return;
    s.credit_returned = true;
    q->extend_remote_streams(s.bidi, 1);
}

std::shared_ptr<StreamState> ConnState::take_incoming(bool bidi) {
    auto& queue = bidi ? accept_bi : accept_uni;
    if (queue.empty())
        return nullptr;
    auto s = queue.front();
    queue.pop_front();
    s->accepted = true;
    if (!s->conn)
        s->conn = shared_from_this();  // kept past the connection's end
    // Complete before it was taken: its credit was held back until now
    // (unless the connection is over, and kept it only to be read).
    if (s->closed && !reason) {
        return_credit(*s);
        kick();
    }
    return s;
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

}  // namespace detail

using detail::chunk_size;
using detail::ConnState;
using detail::send_buffer_limit;
using detail::StreamState;

namespace {

// This half is finished, stopped or reset by us, or the wait was cancelled.
std::unexpected<StreamError> closed_half() {
    return std::unexpected(StreamError{StreamError::closed, 0, {}});
}

StreamError lost(const ConnState& c) {
    StreamError e;
    e.kind = StreamError::connection_lost;
    e.conn = c.reason.value_or(CloseReason{CloseKind::endpoint_closed, 0, {}});
    return e;
}

// Why the stream takes no more data, if it does not (under the engine's
// lock).
std::optional<std::unexpected<StreamError>> send_refused(const StreamState& s, const ConnState& c) {
    if (s.stop_code)
        return std::unexpected(StreamError{StreamError::stopped, *s.stop_code, {}});
    if (c.reason || !c.q)
        return std::unexpected(lost(c));
    if (s.fin_queued || s.send_reset || s.closed)
        return closed_half();
    return std::nullopt;
}

}  // namespace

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
        co_return closed_half();
    using R = StreamResult<std::size_t>;
    auto c = s_->conn;
    auto& e = *c->eng;
    // A large write is copied outside the lock: first into the free room of
    // the last queued chunk (which stays put while `staging` is set), then
    // into fresh blocks.
    std::uint8_t* tail = nullptr;
    std::size_t tail_take = 0;
    std::vector<detail::Chunk> blocks;
    bool staged = false;
    auto r = co_await detail::wait_for<R>(e.m, s_->waiters, [&]() -> std::optional<R> {
        if (auto no = send_refused(*s_, *c))
            return *no;
        if (data.empty())
            return R(0);
        if (s_->staging)
            return std::nullopt;  // another write of this stream is copying
        std::uint64_t unsent = s_->written - s_->sent;
        if (unsent >= send_buffer_limit)
            return std::nullopt;
        std::uint64_t room = send_buffer_limit - unsent;
        if (auto window = e.cfg.transport.send_window) {
            if (c->unacked >= window) {
                c->window_blocked = true;
                return std::nullopt;
            }
            room = std::min(room, window - c->unacked);
        }
        std::size_t n = std::min<std::uint64_t>(data.size(), room);
        c->unacked += n;
        if (n <= detail::small_write) {
            const std::uint8_t* p = data.data();
            for (std::size_t left = n; left > 0;) {
                if (s_->chunks.empty() || s_->chunks.back().room() == 0)
                    s_->chunks.push_back(e.chunk_pool.take());
                auto& ch = s_->chunks.back();
                std::size_t take = std::min(left, ch.room());
                ch.append(p, take);
                p += take;
                left -= take;
            }
            s_->written += n;
            c->kick();
            return R(n);
        }
        s_->staging = n;
        staged = true;
        if (!s_->chunks.empty() && s_->chunks.back().room() > 0) {
            auto& ch = s_->chunks.back();
            tail = ch.data() + ch.size();
            tail_take = std::min(n, ch.room());
        }
        for (std::size_t left = n - tail_take; left > 0; left -= std::min(left, chunk_size))
            blocks.push_back(e.chunk_pool.take());
        return R(n);
    });
    if (!r)
        co_return closed_half();
    if (!staged)
        co_return std::move(*r);
    // Staged: the bytes are ours to copy until committed below.
    std::size_t n = **r;
    if (tail_take)
        std::memcpy(tail, data.data(), tail_take);
    std::size_t off = tail_take;
    for (auto& b : blocks) {
        std::size_t take = std::min(chunk_size, n - off);
        b.append(data.data() + off, take);
        off += take;
    }
    std::lock_guard lk(e.m);
    s_->staging = 0;
    wake(s_->waiters);  // a write of the same stream may wait its turn
    if (auto no = send_refused(*s_, *c)) {
        // Gone meanwhile: the bytes never count.
        c->release_window(n);
        for (auto& b : blocks)
            e.chunk_pool.give(std::move(b));
        co_return std::move(*no);
    }
    if (tail_take)
        s_->chunks.back().len += tail_take;
    for (auto& b : blocks)
        s_->chunks.push_back(std::move(b));
    s_->written += n;
    c->kick();
    co_return n;
}

Task<StreamResult<void>> SendStream::write_all(std::vector<std::uint8_t>&& data) {
    if (!s_)
        co_return closed_half();
    auto c = s_->conn;
    auto& e = *c->eng;
    const std::size_t n = data.size();
    const std::uint64_t window = e.cfg.transport.send_window;
    // More than the buffer or the window holds at once: taken in pieces.
    if (n == 0 || n > send_buffer_limit || (window && n > window)) {
        std::vector<std::uint8_t> bytes = std::move(data);
        co_return co_await write_all(std::span<const std::uint8_t>(bytes));
    }
    using R = StreamResult<void>;
    auto r = co_await detail::wait_for<R>(e.m, s_->waiters, [&]() -> std::optional<R> {
        if (auto no = send_refused(*s_, *c))
            return *no;
        if (s_->staging || s_->written - s_->sent + n > send_buffer_limit)
            return std::nullopt;
        if (window && c->unacked + n > window) {
            c->window_blocked = true;
            return std::nullopt;
        }
        c->unacked += n;
        s_->chunks.push_back(detail::Chunk::given_whole(std::move(data)));
        s_->written += n;
        c->kick();
        return R{};
    });
    if (!r)
        co_return closed_half();
    co_return std::move(*r);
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
        return closed_half();
    auto c = s_->conn;
    std::lock_guard lk(c->eng->m);
    if (s_->fin_queued)
        return {};
    if (c->reason || !c->q)
        return std::unexpected(lost(*c));
    if (s_->stop_code)
        return std::unexpected(StreamError{StreamError::stopped, *s_->stop_code, {}});
    if (s_->send_reset)
        return closed_half();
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
        co_return closed_half();
    // An empty code (all acknowledged) is a result, so wrap it in R before
    // the wait's own optional could take it for "keep waiting".
    using R = StreamResult<std::optional<std::uint64_t>>;
    auto c = s_->conn;
    auto r = co_await detail::wait_for<R>(c->eng->m, s_->waiters, [&]() -> std::optional<R> {
        if (s_->stop_code)
            return R(*s_->stop_code);
        // A one-way stream counts as delivered once ngtcp2 closes it, which
        // it does when the peer has acknowledged the end as well as the data.
        // A two-way stream closes only when both directions are done, so
        // there acknowledged data and a sent end must do.
        if (s_->bidi && s_->fin_sent && s_->acked >= s_->written)
            return R(std::nullopt);
        if (s_->closed && !c->reason && s_->fin_sent)
            return R(std::nullopt);
        if (c->reason || !c->q)
            return std::unexpected(lost(*c));
        return std::nullopt;
    });
    if (!r)
        co_return closed_half();
    co_return std::move(*r);
}

// ---- RecvStream ----

namespace {
void stop_locked(StreamState& s, std::uint64_t code) {
    auto& c = *s.conn;
    if (s.read_stopped || s.read_done || s.reset_code)
        return;
    s.read_stopped = true;
    if (c.q) {
        if (!s.closed)
            c.q->shutdown_read(s.id, code);
        detail::drop_unread(*c.q, c.eng->chunk_pool, s);
        c.kick();
    }
    // A read that waits ends now, without waiting for the peer's answer.
    wake(s.waiters);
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

namespace {

// The reader takes `n` bytes: their credit goes back, so a slow reader
// holds the sender to the window.
void credit_read(ConnState& c, StreamState& s, std::size_t n) {
    if (!c.q || n == 0)
        return;
    if (!s.closed)
        c.q->extend_stream_window(s.id, n);
    c.q->extend_conn_window(n);
    // While the peer sends, the window updates go out with the answers to
    // its packets; a flush for every read would mostly find nothing to
    // send. A peer that used up its window sends nothing more, though: by
    // an eighth of the smaller window read, the update goes out at once.
    c.credit_unsent += n;
    const auto& cfg = c.eng->qcfg;
    if (c.credit_unsent >= std::min(cfg.stream_window, cfg.conn_window) / 8) {
        c.credit_unsent = 0;
        c.kick();
    }
}

// Takes what arrived straight into the reader's buffer and ends its
// registration; the number of bytes.
std::size_t take_direct(ConnState& c, StreamState& s) {
    std::size_t n = s.rbuf_filled;
    s.rbuf = {};
    s.rbuf_filled = 0;
    credit_read(c, s, n);
    return n;
}

// A read's outcome when it needs no wait, under the engine lock: queued
// bytes (copied into `buf`), the end or the stream's error; 0 for an empty
// `buf`. Nullopt when the reader would wait. With `later`, blocks whose
// bytes all fit go there whole instead, for the caller to copy into `buf`
// once it let go of the lock.
std::optional<StreamResult<std::size_t>> read_now(
    ConnState& c, StreamState& s, std::span<std::uint8_t> buf,
    std::vector<detail::TakenBlock>* later = nullptr) {
    using R = StreamResult<std::size_t>;
    auto& e = *c.eng;
    if (s.reset_code)
        return std::unexpected(StreamError{StreamError::reset, *s.reset_code, {}});
    if (s.read_stopped)
        return closed_half();
    if (s.rq_bytes > 0 && !buf.empty()) {
        std::size_t n = 0;
        while (n < buf.size() && !s.rq.empty()) {
            auto& f = s.rq.front();
            const std::size_t left = f.size() - s.rq_off;
            if (later && left <= buf.size() - n) {
                later->push_back({std::move(f), s.rq_off, n});
                n += left;
                s.rq.pop_front();
                s.rq_off = 0;
                continue;
            }
            std::size_t take = std::min(buf.size() - n, left);
            std::memcpy(buf.data() + n, f.data() + s.rq_off, take);
            n += take;
            s.rq_off += take;
            if (s.rq_off == f.size()) {
                e.chunk_pool.give(std::move(f));
                s.rq.pop_front();
                s.rq_off = 0;
            }
        }
        s.rq_bytes -= n;
        credit_read(c, s, n);
        return R(n);
    }
    if (s.fin_recv && s.rq_bytes == 0) {
        s.read_done = true;
        return R(0);
    }
    if (buf.empty())
        return R(0);
    if (c.reason || !c.q)
        return std::unexpected(lost(c));
    return std::nullopt;
}

}  // namespace

std::optional<StreamResult<std::size_t>> RecvStream::try_read(std::span<std::uint8_t> buf) {
    if (!s_)
        return closed_half();
    auto& c = *s_->conn;
    auto& taken = s_->taken;
    std::optional<StreamResult<std::size_t>> r;
    {
        std::lock_guard lk(c.eng->m);
        for (auto& t : taken)
            c.eng->chunk_pool.give(std::move(t.block));
        taken.clear();
        // A read() of this half that is waiting owns what arrives meanwhile.
        if (!s_->rbuf.empty())
            return std::nullopt;
        r = read_now(c, *s_, buf, &taken);
    }
    // The network thread no longer touches these blocks: copied out without
    // holding it up, and back to the pool with the next read.
    for (const auto& t : taken)
        std::memcpy(buf.data() + t.at, t.block.data() + t.from, t.block.size() - t.from);
    return r;
}

Task<StreamResult<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
    if (!s_)
        co_return closed_half();
    // The read holds the stream's state itself (this local stands in for
    // the member): a read whose caller went away, a time limit around it
    // cut short, may see its cancellation only after this RecvStream is gone.
    const std::shared_ptr<StreamState> s_ = this->s_;
    using R = StreamResult<std::size_t>;
    auto c = s_->conn;
    auto& e = *c->eng;
    // While this read waits, the engine may copy into `buf`. Should the
    // read end without resuming (its frame destroyed), the buffer is
    // withdrawn before it goes away.
    struct Registration {
        detail::EngineLock& m;
        StreamState& s;
        bool on = false;
        ~Registration() {
            if (!on)
                return;
            std::lock_guard lk(m);
            if (s.rbuf_filled && s.conn->q)
                s.conn->q->extend_conn_window(s.rbuf_filled);
            s.rbuf = {};
            s.rbuf_filled = 0;
        }
    } reg{e.m, *s_};
    auto r = co_await detail::wait_for<R>(e.m, s_->waiters, [&]() -> std::optional<R> {
        reg.on = false;
        // A reset or stop drops what was copied, so bytes here are good.
        if (s_->rbuf_filled)
            return R(take_direct(*c, *s_));
        s_->rbuf = {};
        if (auto now = read_now(*c, *s_, buf))
            return now;
        s_->rbuf = buf;
        reg.on = true;
        return std::nullopt;
    });
    if (!r) {
        // Cancelled: bytes already in the buffer are still the caller's.
        std::lock_guard lk(e.m);
        reg.on = false;
        if (s_->rbuf_filled)
            co_return take_direct(*c, *s_);
        s_->rbuf = {};
        co_return closed_half();
    }
    co_return std::move(*r);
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
            co_return closed_half();
        }
        out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
}

}  // namespace pt_net

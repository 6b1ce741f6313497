#include "transfer/fetch.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/limit.hpp"
#include "conn/peers.hpp"
#include "core/core.hpp"
#include "decoder.hpp"
#include "msg.hpp"
#include "random.hpp"
#include "select.hpp"
#include "task.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_state.hpp"
#include "unique_fd.hpp"
#include "waker.hpp"
#include "wire.hpp"

namespace pt_node::transfer {

namespace {

using pt_proto::FetchReply;
using Clock = std::chrono::steady_clock;

// The stream of one exchange, shared between the exchange's task and
// fetch_once, which stops its receiving side after a stop won the race.
struct StreamPair {
    std::optional<pt_net::SendStream> tx;
    std::optional<pt_net::RecvStream> rx;
    bool in_line = false;  // a Queued reply recorded a place in line
};

using Fd = pt_base::UniqueFd;

// Stops the receiving side when it goes. An aborted exchange may leave a
// read under a time limit on its way out, on a task of its own: once the
// side is stopped that read takes no more bytes into the buffer it was
// given and ends.
struct StopReading {
    std::optional<pt_net::RecvStream>& rx;
    ~StopReading() {
        if (rx)
            rx->stop(0);
    }
};

DlErr from_mode(std::uint8_t mode) {
    if (mode == kModePause)
        return DlErr::paused();
    if (mode == kModeCancel)
        return DlErr::cancelled();
    return DlErr::transient("interrupted");
}

// Opens the part file for an exchange's data; sets its disk blocks aside
// for `reserve` beside the exchange, on a descriptor of its own, where the
// file system takes them.
pt_base::Result<int> open_part(const std::filesystem::path& part,
                               std::vector<pt_hash::ByteRange> reserve) {
    auto fd = open_regular(part, O_RDWR | O_CREAT);
    if (!fd || reserve.empty())
        return fd;
    struct statfs fs;
    if (::fstatfs(*fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC)
        return fd;
    const int dup = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return fd;
    pt_rt::default_blocking_pool().submit([dup, reserve = std::move(reserve)] {
        for (const auto& r : reserve)
            (void)reserve_blocks(dup, r.start, r.end - r.start);
        ::close(dup);
    });
    return fd;
}

// Verified bytes of one read on their way into the part file, written on
// the blocking pool while the next read comes in and is verified. The job
// holds the descriptor, the read buffer its pieces point into and its
// copies, so an exchange dropped part-way frees nothing a write still uses.
struct WriteJob {
    std::shared_ptr<Fd> fd;
    std::shared_ptr<std::uint8_t[]> buf;
    std::vector<std::pair<std::uint64_t, std::span<const std::uint8_t>>> pieces;
    std::deque<std::vector<std::uint8_t>> copies;  // elements stay put as more are added
};

// Writes a job's pieces, a run that follows on in one positioned write.
// The end of the last run written, or the write's error.
pt_base::Result<std::uint64_t> write_job(const WriteJob& job) {
    PartWriter w(job.fd->get());
    for (const auto& [at, data] : job.pieces)
        if (auto st = w.add(at, data, false); !st)
            return std::unexpected(std::move(st.error()));
    if (auto st = w.flush(); !st)
        return std::unexpected(std::move(st.error()));
    return w.written_end();
}

using Written = pt_base::Result<std::uint64_t>;

boost::asio::awaitable<Written> write_in_background(WriteJob job) {
    auto write = [job = std::move(job)] { return write_job(job); };
    auto r = co_await pt_rt::spawn_blocking(std::move(write));
    if (!r)
        co_return std::unexpected(std::move(r.error()));
    co_return std::move(*r);
}

// The data phase after Go.
boost::asio::awaitable<DlResult<bool>> receive_data(std::shared_ptr<core::Core> core,
                                                    const Job& job, const Exchange& x,
                                                    std::optional<pt_net::RecvStream>& stream) {
    pt_net::RecvStream& rx = *stream;
    auto write_failed = [](const pt_base::Error& e) {
        if (is_disk_full(e))
            return DlErr::disk_full();
        return DlErr::transient("connection problem: " + e.message());
    };
    const auto ex = co_await boost::asio::this_coro::executor;
    // A small file comes in memory; the rest goes to the part file as it
    // is verified.
    std::shared_ptr<Fd> fd;
    if (!x.memory && x.part_fd && *x.part_fd) {
        fd = *x.part_fd;
    } else if (!x.memory) {
        auto open = [part = x.part, reserve = x.reserve] { return open_part(part, reserve); };
        auto opened = co_await pt_rt::spawn_blocking(std::move(open));
        if (!opened)
            co_return std::unexpected(
                DlErr::failed("cannot write the download file: " + opened.error().message()));
        if (!*opened) {
            if (is_disk_full(opened->error()))
                co_return std::unexpected(DlErr::disk_full());
            co_return std::unexpected(
                DlErr::failed("cannot write the download file: " + opened->error().message()));
        }
        fd = std::make_shared<Fd>(**opened);
        if (x.part_fd)
            *x.part_fd = fd;
    }
    // The writes under way (the download's, else this exchange's own) and
    // the job being filled.
    PartWrites own;
    PartWrites& writes = x.writes ? *x.writes : own;
    WriteJob filling;
    const auto settle = [&](std::size_t i) { return settle_write(writes, i, x.recheck); };
    const auto submit = [&](std::size_t i) {
        if (filling.pieces.empty())
            return;
        filling.fd = fd;
        filling.buf = x.bufs[i];
        writes.writing[i].emplace(
            pt_rt::spawn(ex, write_in_background(std::exchange(filling, {}))));
        writes.newest = i;
    };

    pt_rt::Duration unused{};
    pt_rt::Duration& unproductive = x.unproductive ? *x.unproductive : unused;
    SilenceLimitR<pt_net::RecvStream> timed(rx, core->clock, kNoProgressLimit, unproductive);
    // The total wait without progress goes back to the download however the
    // exchange ends.
    struct KeepWaited {
        pt_rt::Duration& into;
        SilenceLimitR<pt_net::RecvStream>& from;
        ~KeepWaited() { into = from.waited(); }
    } keep_waited{unproductive, timed};
    conn::io::CountR<SilenceLimitR<pt_net::RecvStream>> counted(timed, x.wire);
    conn::limit::ThrottledR<decltype(counted)> in(counted, conn::down_limit(*core));

    pt_hash::Hash root{};
    std::copy(job.root.begin(), job.root.end(), root.begin());
    pt_hash::Decoder dec(job.size, root, x.segment);
    const StopReading stop_reading{stream};
    // The buffer of the older write left by the last exchange is filled
    // first, so that the writes are settled in the order they started.
    std::size_t first = 0;
    if (!x.memory && x.writes)
        first = x.writes->newest ^ 1;
    for (std::size_t turn = first;; turn ^= x.memory ? 0 : 1) {
        // The buffer is written before it is filled again.
        if (auto w = co_await settle(turn); !w)
            co_return std::unexpected(write_failed(w.error()));
        const std::span<std::uint8_t> buf(x.bufs[turn].get(), x.buf_len);
        auto n = co_await in.read(buf);
        if (x.lazy_progress && !x.lazy_progress->task().valid() &&
            core->clock.now() >= x.progress_from)
            *x.lazy_progress = spawn_progress(ex, core, x.id, x.done, x.wire);
        if (!n) {
            if (timed.too_slow)
                co_return std::unexpected(DlErr::failed(kTooSlowText));
            if (timed.silent)
                co_return std::unexpected(DlErr::transient(kNoDataText));
            co_return std::unexpected(DlErr::transient("connection problem: " + n.error().text()));
        }
        if (*n == 0)
            co_return std::unexpected(
                DlErr::transient(std::string("connection problem: ") +
                                 pt_hash::describe(pt_hash::DecodeStatus::kUnexpectedEnd)));
        pt_hash::ByteView view(buf.data(), *n);
        for (;;) {
            auto ev = dec.next(view);
            using K = pt_hash::DecodeEvent::Kind;
            if (ev.kind == K::kNeedMore)
                break;
            if (ev.kind == K::kData) {
                // Verified: the progress figure grows, and so does the time
                // the sender has for the next group.
                timed.progress();
                const std::uint64_t d = x.done->load(std::memory_order_relaxed);
                x.done->store(std::min(job.size, d + ev.data.size()), std::memory_order_relaxed);
                if (x.memory) {
                    // The decoder only hands out bytes of the file.
                    std::copy(ev.data.begin(), ev.data.end(), x.memory->begin() + ev.offset);
                    continue;
                }
                // Bytes in the decoder's own buffer (an item that began in
                // an earlier read) are copied; the rest stay where they are.
                const std::less<const std::uint8_t*> before;
                const bool in_buf = !before(ev.data.data(), buf.data()) &&
                                    !before(buf.data() + *n, ev.data.data() + ev.data.size());
                std::span<const std::uint8_t> piece = ev.data;
                if (!in_buf)
                    piece = filling.copies.emplace_back(ev.data.begin(), ev.data.end());
                filling.pieces.emplace_back(ev.offset, piece);
            } else if (ev.kind == K::kPair) {
                if (x.batch)
                    x.batch->save(ev.node, ev.pair);
            } else if (ev.kind == K::kDone) {
                // The last writes may go on while the next segment is asked
                // for; the download waits for them before its final check.
                submit(turn);
                if (!x.writes)
                    if (auto w = co_await settle_writes(own, x.recheck); !w)
                        co_return std::unexpected(write_failed(w.error()));
                co_return true;
            } else {
                co_return std::unexpected(DlErr::corrupt(kCorruptText));
            }
        }
        submit(turn);
    }
}

// The exchange without the stop race (fetch_once races it as a whole).
boost::asio::awaitable<DlResult<bool>> exchange(std::shared_ptr<core::Core> core, Job job,
                                                Exchange x, std::shared_ptr<StreamPair> s) {
    Core& c = *core;
    auto conn = co_await conn::ensure_conn(core, job.peer);
    if (!conn)
        co_return std::unexpected(DlErr::transient(conn.error().message()));
    set_state(c, x.id, api::TransferState::Active{});
    {
        const auto kind = conn::path_kind_of(*conn);
        auto infos = c.transfer.xfer.infos.lock();
        if (auto it = infos->find(x.id); it != infos->end())
            it->second.path_kind = kind;
    }
    auto bi = co_await conn->open_bi();
    if (!bi)
        co_return std::unexpected(DlErr::transient("connection lost: " + bi.error().message()));
    s->tx.emplace(std::move(bi->first));
    s->rx.emplace(std::move(bi->second));
    const StopReading stop_reading{s->rx};

    std::vector<pt_proto::msg::ByteRange> ranges;
    for (const auto& r : pt_hash::chunks_to_byte_ranges(x.segment, job.size))
        ranges.push_back({r.start, r.end});
    pt_proto::ProtoResult<pt_proto::Bytes> body;
    std::uint16_t kind = 0;
    if (const auto* offer = std::get_if<JobSource::Offer>(&job.source.value)) {
        body = pt_proto::msg::to_body(pt_proto::msg::FetchRequest{job.room, offer->id, ranges});
        kind = static_cast<std::uint16_t>(pt_proto::FrameKind::Fetch);
    } else {
        const auto& share = std::get<JobSource::Share>(job.source.value);
        body = pt_proto::msg::to_body(
            pt_proto::msg::FetchFileRequest{job.room, share.share, share.index, ranges});
        kind = static_cast<std::uint16_t>(pt_proto::FrameKind::FetchFile);
    }
    if (!body)
        co_return std::unexpected(DlErr::transient(body.error().to_error().message()));
    if (auto w = co_await conn::io::write_frame(*s->tx, kind, *body); !w)
        co_return std::unexpected(DlErr::transient(w.error().message()));
    if (auto f = s->tx->finish(); !f)
        co_return std::unexpected(DlErr::transient(f.error().text()));
    const pt_rt::Instant asked_at = c.clock.now();

    for (;;) {
        auto frame = co_await conn::io::read_frame(*s->rx, kReplyLimit, c.clock);
        if (!frame)
            co_return std::unexpected(DlErr::transient(frame.error().message()));
        auto reply = pt_proto::msg::from_body<FetchReply>(frame->body);
        if (!reply)
            co_return std::unexpected(DlErr::failed("garbled reply from sender"));
        const bool too_long = c.clock.now() - asked_at > kLineLimit;
        if (const auto* q = std::get_if<FetchReply::Queued>(&reply->value)) {
            if (too_long) {
                s->rx->stop(0);
                queue::note_rank(c, x.id, std::nullopt);
                s->in_line = false;
                co_return std::unexpected(
                    DlErr::transient("the sender kept us waiting in line too long"));
            }
            queue::note_rank(c, x.id, q->position);
            s->in_line = true;
            set_state(c, x.id, api::TransferState::Queued{});
            continue;
        }
        if (reply->is<FetchReply::Preparing>()) {
            if (too_long) {
                s->rx->stop(0);
                queue::note_rank(c, x.id, std::nullopt);
                s->in_line = false;
                co_return std::unexpected(
                    DlErr::transient("the sender took too long preparing the file"));
            }
            set_state(c, x.id, api::TransferState::Connecting{});
            continue;
        }
        queue::note_rank(c, x.id, std::nullopt);
        s->in_line = false;
        set_state(c, x.id, api::TransferState::Active{});
        if (reply->is<FetchReply::Go>()) {
            queue::note_busy(c, x.id, false);
            auto got = co_await receive_data(core, job, x, s->rx);
            if (got)
                s->rx->stop(0);  // everything is here: the sharer may end
            co_return got;
        }
        if (reply->is<FetchReply::Gone>())
            co_return std::unexpected(DlErr::failed("the sender no longer has that file"));
        if (reply->is<FetchReply::NotAllowed>())
            co_return std::unexpected(
                DlErr::failed("the sender refused (are you still in the room?)"));
        if (reply->is<FetchReply::Changed>())
            co_return std::unexpected(
                DlErr::failed("the sender changed or moved the file after offering it — ask them "
                              "to share it again"));
        if (reply->is<FetchReply::BadRequest>())
            co_return std::unexpected(DlErr::failed("the sender rejected the request"));
        // Busy or RetryAfter: the stream is done with; the download waits,
        // then asks again. The user hears it once per wait, and the row says
        // so meanwhile.
        s->rx->stop(0);
        s->rx.reset();
        s->tx.reset();
        if (x.busy_wait)
            *x.busy_wait = busy_wait(*reply).value_or(std::chrono::milliseconds(5000)) +
                           std::chrono::milliseconds(pt_base::random_u64() % 700);
        if (x.busy_since && !*x.busy_since) {
            *x.busy_since = c.clock.now();
            c.sys(std::nullopt, api::kNoticeInfo, kBusyNotice);
        }
        queue::note_busy(c, x.id, true);
        set_state(c, x.id, api::TransferState::Queued{});
        co_return false;
    }
}

}  // namespace

boost::asio::awaitable<pt_base::Status> settle_write(PartWrites& w, std::size_t i,
                                                     Recheck* recheck) {
    if (!w.writing[i])
        co_return pt_base::Status{};
    auto r = co_await w.writing[i]->join();
    w.writing[i].reset();
    if (!r)
        co_return std::unexpected(std::move(r.error()));
    if (!*r)
        co_return std::unexpected(std::move(r->error()));
    if (recheck)
        recheck->written_to(**r);
    co_return pt_base::Status{};
}

boost::asio::awaitable<pt_base::Status> settle_writes(PartWrites& w, Recheck* recheck) {
    for (std::size_t i : {w.newest ^ 1, w.newest})
        if (auto st = co_await settle_write(w, i, recheck); !st)
            co_return st;
    co_return pt_base::Status{};
}

std::optional<std::chrono::milliseconds> busy_wait(const pt_proto::FetchReply& reply) {
    if (reply.is<FetchReply::Busy>())
        return std::chrono::milliseconds(5000);
    if (const auto* r = std::get_if<FetchReply::RetryAfter>(&reply.value))
        return std::chrono::milliseconds(std::clamp<std::uint32_t>(r->ms, 1000, 60000));
    return std::nullopt;
}

struct SilenceWatch::State {
    State(pt_rt::Clock& c, pt_rt::Duration l, std::function<void()> s,
          std::optional<pt_rt::Duration> sl, pt_rt::Duration w)
        : clock(c), limit(l), slow_limit(sl), stop(std::move(s)), waited(w) {}
    pt_rt::Clock& clock;
    const pt_rt::Duration limit;
    const std::optional<pt_rt::Duration> slow_limit;
    mutable std::mutex mu;
    std::function<void()> stop;  // under mu; empty once the owner is gone
    bool waiting = false;        // under mu: a read waits, since `since`
    pt_rt::Instant since{};
    pt_rt::Duration waited{};  // under mu: reads' total wait since progress, but the one now
    bool ran_out = false;      // under mu
    bool slow = false;         // under mu: it was the total wait that ran out

    // The end of the read that waits now. Under mu.
    pt_rt::Instant deadline() const {
        pt_rt::Duration left = limit;
        if (slow_limit)
            left = std::min(left,
                            *slow_limit > waited ? *slow_limit - waited : pt_rt::Duration::zero());
        return since + left;
    }
    std::shared_ptr<pt_rt::detail::Waker> watch;  // under mu: the watch's, once it runs
    std::unique_ptr<pt_rt::TimerHandle> timer;    // under mu: the watch's wake-up, if armed
};

namespace {

// Sleeps until the limit of the read that waits, then looks again: the read
// that waits then may be a later one, with a later limit. The timer lives in
// the shared state, so that the owner going away cancels it at once.
boost::asio::awaitable<void> watch_silence(std::shared_ptr<SilenceWatch::State> s) {
    auto w = std::make_shared<pt_rt::detail::Waker>(co_await boost::asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lk(s->mu);
            if (!s->stop || s->ran_out)
                co_return;
            s->timer.reset();
            if (s->waiting) {
                const pt_rt::Instant now = s->clock.now();
                if (now >= s->deadline()) {
                    s->ran_out = true;
                    s->slow = now - s->since < s->limit;
                    s->stop();
                    co_return;
                }
                s->timer = s->clock.wake_at(s->deadline(), w);
            }
            s->watch = w;
        }
        co_await w->wait();
    }
}

}  // namespace

SilenceWatch::SilenceWatch(pt_rt::Clock& clock, pt_rt::Duration limit, std::function<void()> stop,
                           std::optional<pt_rt::Duration> slow, pt_rt::Duration waited)
    : s_(std::make_shared<State>(clock, limit, std::move(stop), slow, waited)) {}

SilenceWatch::~SilenceWatch() {
    {
        std::lock_guard lk(s_->mu);
        s_->stop = nullptr;
        s_->timer.reset();
        s_->watch.reset();
    }
    task_.abort();
}

void SilenceWatch::begin(const boost::asio::any_io_executor& ex) {
    {
        std::lock_guard lk(s_->mu);
        s_->waiting = true;
        s_->since = s_->clock.now();
        // A watch without a timer sleeps until a read waits.
        if (s_->watch && !s_->timer)
            s_->watch->wake();
    }
    if (!task_.valid())
        task_ = pt_rt::spawn(ex, watch_silence(s_));
}

bool SilenceWatch::end() {
    std::lock_guard lk(s_->mu);
    if (s_->waiting)
        s_->waited += s_->clock.now() - s_->since;
    s_->waiting = false;
    return s_->ran_out;
}

bool SilenceWatch::slow() const {
    std::lock_guard lk(s_->mu);
    return s_->slow;
}

void SilenceWatch::progress() {
    std::lock_guard lk(s_->mu);
    s_->waited = pt_rt::Duration::zero();
}

pt_rt::Duration SilenceWatch::waited() const {
    std::lock_guard lk(s_->mu);
    return s_->waited;
}

boost::asio::awaitable<DlResult<bool>> fetch_once(std::shared_ptr<core::Core> core, const Job& job,
                                                  const Exchange& x) {
    auto streams = std::make_shared<StreamPair>();
    // Subscribed before the exchange starts, so a stop set meanwhile is seen.
    auto stop = x.ctl->on_stop();
    const auto ex = co_await boost::asio::this_coro::executor;
    auto task = pt_rt::spawn(ex, exchange(core, job, x, streams));
    auto won = co_await pt_rt::select(task.on_join(), std::move(stop));
    if (won.index() == 0) {
        auto& r = std::get<0>(won);
        if (!r)
            co_return std::unexpected(DlErr::failed(r.error().message()));
        co_return std::move(*r);
    }
    task.abort();
    (void)co_await task.join();
    if (streams->rx)
        streams->rx->stop(0);
    if (streams->in_line)
        queue::note_rank(*core, x.id, std::nullopt);
    co_return std::unexpected(from_mode(std::get<1>(won)));
}

}  // namespace pt_node::transfer

#include "transfer/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "conn/limit.hpp"
#include "conn/peers.hpp"
#include "core/core.hpp"
#include "encoder.hpp"
#include "log.hpp"
#include "names.hpp"
#include "transfer/history.hpp"
#include "transfer/part_files.hpp"
#include "transfer/single_flight.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer/upload/admit.hpp"
#include "transfer/upload/branches.hpp"
#include "unique_fd.hpp"
#include "wire.hpp"

namespace pt_node::transfer {

namespace {

constexpr std::string_view kTarget = "pt_node::transfer";

using pt_proto::msg::FetchRequest;

// Bytes of the verified stream gathered before one write to the stream:
// with one group on top, a batch still fits half the stream's send buffer,
// so the stream can keep the batch itself rather than copy it.
constexpr std::size_t kSendBatch = 448 << 10;

// The metadata the serving checks need, read without following a link.
struct Meta {
    bool regular = false;
    std::uint64_t size = 0;
    Mtime mtime;
};
std::optional<Meta> lstat_meta(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Meta{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), mtime_of(st)};
}

using Fd = pt_base::UniqueFd;

// The data after Go, produced from the file and its outboard. Success, or
// the message of what stopped it.
using SendOutcome = std::expected<void, std::string>;

boost::asio::awaitable<SendOutcome> send_data(
    SendHalf send, std::filesystem::path path, std::uint64_t size, Mtime mtime,
    std::shared_ptr<const Served> served, pt_hash::ChunkRanges chunks, conn::limit::Limiter limiter,
    conn::io::Counter counter, std::uint64_t flip_at, pt_proto::Bytes lead) {
    // The file is the one that was checked: no link, a regular file, the
    // size and time on record. Else it is treated like a change of content.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        co_return std::unexpected(pt_base::last_os_error("cannot open the file").message());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size || (mtime && mtime_of(st) != mtime))
        co_return std::unexpected(std::string(kChangedSinceHashed));

    conn::io::CountW<pt_net::SendStream> counted(*send, counter);
    conn::limit::ThrottledW<conn::io::CountW<pt_net::SendStream>> out(counted, limiter);
    pt_hash::Encoder enc(pt_hash::read_at_fd(fd.get()), served->outboard, std::move(chunks));
    // The encoder's pieces (a group each) go out in batches: one stream write,
    // and one wake-up of the network thread, per batch instead of per group.
    constexpr std::size_t batch_cap = kSendBatch + pt_hash::kGroupBytes + 64 * pt_hash::kPairBytes;
    // The lead (the Go frame) opens the first batch: the requester finds
    // the reply and the first data in one read, not two.
    std::vector<std::uint8_t> batch;
    batch.reserve(batch_cap + lead.size());
    batch.assign(lead.begin(), lead.end());
    std::size_t lead_left = lead.size();  // lead bytes at the batch's start
    std::uint64_t offset = 0;             // data offset of the batch's first data byte
    auto send_batch = [&]() -> boost::asio::awaitable<SendOutcome> {
        if (batch.empty())
            co_return SendOutcome{};
        const std::size_t n = batch.size();
        const std::size_t data = n - lead_left;
        offset += data;
        // Granted whole (always, unthrottled): the stream keeps the batch
        // itself. Else it goes through the throttle in pieces.
        const std::uint64_t k = co_await conn::limit::grant(limiter, data);
        if (k == data) {
            lead_left = 0;
            auto w = co_await send->write_all(std::move(batch));
            batch = {};
            batch.reserve(batch_cap);
            if (!w) {
                limiter.refund(data);
                co_return std::unexpected(w.error().text());
            }
            counter->fetch_add(data, std::memory_order_relaxed);
            co_return SendOutcome{};
        }
        limiter.refund(k);
        if (lead_left > 0) {
            auto w = co_await conn::io::write_all(*send, std::span(batch).first(lead_left));
            if (!w)
                co_return std::unexpected(w.error().text());
        }
        auto w = co_await conn::io::write_all(out, std::span(batch).subspan(lead_left));
        lead_left = 0;
        batch.clear();
        if (!w)
            co_return std::unexpected(w.error().text());
        co_return SendOutcome{};
    };
    for (;;) {
        const std::size_t before = batch.size();
        auto more = enc.next(batch);
        if (!more) {
            // What was checked before the failure still goes out.
            batch.resize(before);
            (void)co_await send_batch();
            co_return std::unexpected(more.error().message());
        }
        // Data offsets [from, to) are the pieces just added.
        const std::uint64_t from = offset + before - lead_left;
        const std::uint64_t to = offset + batch.size() - lead_left;
        if (flip_at >= from && flip_at < to)
            batch[static_cast<std::size_t>(flip_at - offset + lead_left)] ^= 1;
        if (batch.size() >= kSendBatch || !*more) {
            if (auto w = co_await send_batch(); !w)
                co_return w;
        }
        if (!*more)
            co_return SendOutcome{};
    }
}

using SentKey = Xfer::SentKey;

TransferNote note_of(const UploadRun& run, const api::PeerKey& peer) {
    return TransferNote{.name = run.name,
                        .id = run.id,
                        .peer = peer,
                        .size = run.size,
                        .room = run.room,
                        .root = run.root,
                        .download = false};
}

// Closes an upload taken out of Xfer.runs: its row's last figure and state,
// and its history end line with the bytes of all its streams.
void close_run(core::Core& core, const api::PeerKey& peer, const UploadRun& run, std::uint64_t done,
               api::TransferState state, const std::string& result, const std::string& detail) {
    update_done(core, run.id, std::min(run.size, done), std::move(state));
    const float secs = std::chrono::duration<float>(core.clock.now() - run.started).count();
    tlog_end(core, note_of(run, peer), std::min(run.size, run.bytes), secs, result, detail,
             std::nullopt);
}

// Ends an upload that no stream asks for any more: the row shows the bytes
// the peer holds from this node.
void close_idle_run(core::Core& core, const SentKey& key, const UploadRun& run) {
    std::uint64_t covered = 0;
    {
        auto sent = core.transfer.xfer.sent.lock();
        if (auto it = sent->find(key); it != sent->end())
            covered = pt_hash::covered_bytes(it->second, run.size);
    }
    close_run(core, key.second, run, covered,
              api::TransferState::Failed{std::string("upload ended: ") + kStoppedAsking},
              "interrupted", kStoppedAsking);
}

// A request of an upload under way while it waits for its slot or the
// outboard: the upload is not idle meanwhile.
class RunInterest {
  public:
    RunInterest(core::Core& core, const SentKey& key, bool tracked) : core_(core), key_(key) {
        if (!tracked)
            return;
        auto runs = core_.transfer.xfer.runs.lock();
        if (auto it = runs->find(key_); it != runs->end()) {
            ++it->second.waiting;
            id_ = it->second.id;
        }
    }
    ~RunInterest() {
        if (!id_)
            return;
        auto runs = core_.transfer.xfer.runs.lock();
        if (auto it = runs->find(key_); it != runs->end() && it->second.id == *id_) {
            --it->second.waiting;
            it->second.idle_since = core_.clock.now();
        }
    }
    RunInterest(const RunInterest&) = delete;
    RunInterest& operator=(const RunInterest&) = delete;

  private:
    core::Core& core_;
    SentKey key_;
    std::optional<std::uint64_t> id_;
};

}  // namespace

std::size_t expire_upload_runs(core::Core& core, pt_rt::Instant now) {
    std::vector<std::pair<SentKey, UploadRun>> idle;
    {
        auto runs = core.transfer.xfer.runs.lock();
        for (auto it = runs->begin(); it != runs->end();) {
            const UploadRun& r = it->second;
            if (r.streams == 0 && r.waiting == 0 && now - r.idle_since >= kUploadIdle) {
                idle.emplace_back(it->first, std::move(it->second));
                it = runs->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [key, run] : idle)
        close_idle_run(core, key, run);
    return idle.size();
}

std::uint64_t admission_size(std::uint64_t size,
                             const std::vector<pt_proto::msg::ByteRange>& ranges) {
    std::uint64_t total = 0;
    for (const auto& r : ranges) {
        const std::uint64_t len = r.end > r.start ? r.end - r.start : 0;
        total = len > UINT64_MAX - total ? UINT64_MAX : total + len;
    }
    return std::max(size, total);
}

boost::asio::awaitable<pt_base::Status> on_fetch(CorePtr core, api::PeerKey peer,
                                                 pt_net::SendStream& send, pt_net::RecvStream&,
                                                 pt_proto::ByteView body) {
    auto req = pt_proto::msg::from_body<FetchRequest>(body);
    if (!req)
        co_return std::unexpected(req.error().to_error());
    SendHalf tx = std::make_shared<pt_net::SendStream>(std::move(send));
    if (!conn::is_member_of(*core, req->room, peer))
        co_return co_await reply(*tx, FetchReply::NotAllowed{});
    auto offer = core->state.with([&](core::State& s) -> std::optional<store::OfferRec> {
        for (const auto& o : s.persist.offers)
            if (o.mine && o.id == req->id && o.room == req->room.bytes)
                return o;
        return std::nullopt;
    });
    if (!offer)
        co_return co_await reply(*tx, FetchReply::Gone{});
    if (!offer->path)
        co_return pt_base::fail("offer has no path");
    auto stat_job = [path = *offer->path] { return lstat_meta(path); };
    auto meta = co_await pt_rt::spawn_blocking(std::move(stat_job));
    if (!meta)
        co_return std::unexpected(std::move(meta.error()));
    // Unchanged: a regular file (no folder, link, FIFO, socket or device),
    // the offered size and the recorded time.
    const bool unchanged =
        *meta && (*meta)->regular && (*meta)->size == offer->size && (*meta)->mtime == offer->mtime;
    if (!unchanged) {
        core->transfer.xfer.served.lock()->remove(offer->id);
        co_return co_await reply(*tx, FetchReply::Changed{});
    }
    if (!req->validate(offer->size))
        co_return co_await reply(*tx, FetchReply::BadRequest{});
    ServeFile file;
    file.key = offer->id;
    file.path = *offer->path;
    file.size = offer->size;
    file.expected_root = offer->root;
    file.mtime = offer->mtime;
    file.name = offer->name;
    file.room = req->room;
    file.ranges = std::move(req->ranges);
    file.tracked = true;
    co_return co_await serve_file(std::move(core), peer, std::move(tx), std::move(file));
}

boost::asio::awaitable<pt_base::Status> serve_file(CorePtr core, api::PeerKey peer, SendHalf send,
                                                   ServeFile file) {
    const RunInterest interest(*core, SentKey{file.key, peer}, file.tracked);
    auto admitted =
        co_await upload::admit(*core, peer, admission_size(file.size, file.ranges), send);
    if (!admitted)
        co_return std::unexpected(std::move(admitted.error()));
    if (!*admitted)
        co_return pt_base::Status{};  // RetryAfter went out, or the requester left the line
    upload::Permit permit = std::move(**admitted);

    auto served = co_await served_single_flight(*core, file.key, file.path, file.size, send,
                                                file.expected_root);
    if (!served)
        co_return std::unexpected(std::move(served.error()));
    if (!*served)
        co_return pt_base::Status{};  // Changed went out

    std::vector<pt_hash::ByteRange> bytes;
    bytes.reserve(file.ranges.size());
    for (const auto& r : file.ranges)
        bytes.push_back({r.start, r.end});
    auto chunks = pt_hash::byte_ranges_to_chunks(bytes);

    auto go = pt_proto::wire::encode(pt_proto::WireFrame{
        static_cast<std::uint16_t>(pt_proto::FrameKind::Fetch), 0, encode_reply(FetchReply::Go{})});
    if (!go)
        co_return std::unexpected(go.error().to_error());
    co_await serve_stream(std::move(core), peer, std::move(send), file, std::move(*served),
                          std::move(chunks), std::move(permit), std::move(*go));
    co_return pt_base::Status{};
}

boost::asio::awaitable<void> serve_stream(CorePtr core, api::PeerKey peer, SendHalf send,
                                          const ServeFile& file,
                                          std::shared_ptr<const Served> served,
                                          pt_hash::ChunkRanges chunks, upload::Permit permit,
                                          pt_proto::Bytes lead) {
    pt_rt::Clock& clock = core->clock;
    const auto ex = co_await boost::asio::this_coro::executor;
    const Xfer::SentKey sent_key{file.key, peer};

    std::uint64_t start = 0;
    {
        auto sent = core->transfer.xfer.sent.lock();
        if (auto it = sent->find(sent_key); it != sent->end())
            start = pt_hash::covered_bytes(it->second, file.size);
    }
    conn::io::Counter counter = conn::io::make_counter();
    counter->store(start);

    // The upload this stream belongs to: the peer's one for the file when
    // none of its streams is sending, else a new one, in Xfer.runs (closing
    // the longest idle one when too many are open) or, beside a stream of
    // the same file that is still sending, one of its own.
    std::uint64_t id = 0;
    std::optional<TransferNote> opened;  // the start line of a new upload
    std::optional<UploadRun> solo;
    std::optional<std::pair<SentKey, UploadRun>> evicted;
    if (file.tracked) {
        auto runs = core->transfer.xfer.runs.lock();
        auto it = runs->find(sent_key);
        if (it != runs->end() && it->second.streams == 0) {
            ++it->second.streams;
            id = it->second.id;
        } else {
            UploadRun run;
            run.id = id = core->transfer.next_xfer.fetch_add(1);
            run.started = clock.now();
            run.streams = 1;
            run.name = file.name;
            run.size = file.size;
            run.room = file.room;
            run.root = served->root();
            opened = note_of(run, peer);
            if (it != runs->end()) {
                solo = std::move(run);
            } else {
                if (runs->size() >= kMaxUploadRuns) {
                    auto oldest = runs->end();
                    for (auto r = runs->begin(); r != runs->end(); ++r)
                        if (r->second.streams == 0 && r->second.waiting == 0 &&
                            (oldest == runs->end() ||
                             r->second.idle_since < oldest->second.idle_since))
                            oldest = r;
                    if (oldest != runs->end()) {
                        evicted.emplace(oldest->first, std::move(oldest->second));
                        runs->erase(oldest);
                    }
                }
                runs->emplace(sent_key, std::move(run));
            }
        }
    } else {
        id = core->transfer.next_xfer.fetch_add(1);
    }
    if (evicted)
        close_idle_run(*core, evicted->first, evicted->second);

    // The row's progress is told by the loop below, which wakes every
    // progress period anyway: no task or timer of its own.
    std::optional<ProgressStep> progress;
    if (file.tracked) {
        if (opened) {
            api::TransferInfo row;
            row.id = id;
            row.offer = file.key;
            row.peer = peer;
            row.peer_nick = core->nick_of(peer);
            row.name =
                pt_proto::names::display_safe(file.name, pt_proto::names::kShownFileNameClusters);
            row.size = file.size;
            row.done = std::min(file.size, start);
            row.rate = 0;
            row.state = api::TransferState::Active{};
            row.direction = api::Direction::Upload;
            row.path_kind = conn::path_kind(*core, peer);
            upsert(*core, std::move(row));
            tlog_start(*core, *opened);
        } else {
            set_state(*core, id, api::TransferState::Active{});
        }
        progress.emplace(*core, id, counter, counter);
    }

    const pt_hash::ChunkRanges sent_chunks = chunks;
    auto sender =
        pt_rt::spawn(ex, send_data(send, file.path, file.size, file.mtime, served,
                                   std::move(chunks), conn::up_limit(*core), counter,
                                   core->transfer.xfer.test_flip_at.load(), std::move(lead)));
    // Stops the sender should this coroutine itself be cancelled.
    struct StopSender {
        pt_rt::Task<SendOutcome>& task;
        ~StopSender() { task.abort(); }
    } stop_sender{sender};
    SendOutcome outcome;
    if (permit.preempted()) {
        outcome = std::unexpected(std::string(kYielding));
    } else {
        pt_rt::Interval ticks(kProgressPeriod, clock);
        ticks.reset();
        std::uint64_t last_value = counter->load();
        pt_rt::Instant last_progress = clock.now();
        for (;;) {
            auto r = co_await pt_rt::select(sender.on_join(), ticks.on_tick(),
                                            upload::ChangedOpen<bool>(permit.preempt_rx()));
            if (r.index() == 0) {
                auto done = std::move(std::get<0>(r));
                outcome =
                    done ? std::move(*done) : SendOutcome(std::unexpected(done.error().message()));
                break;
            }
            if (r.index() == 1) {
                if (progress && !(*progress)())
                    progress.reset();
                const std::uint64_t v = counter->load();
                if (v != last_value) {
                    last_value = v;
                    last_progress = clock.now();
                } else if (clock.now() - last_progress >= kStallLimit) {
                    outcome = std::unexpected(std::string(kStalled));
                    break;
                }
                continue;
            }
            if (permit.preempted()) {
                outcome = std::unexpected(std::string(kYielding));
                break;
            }
        }
    }
    // Stop the sender before the stream is finished or reset, and wait for
    // it: it writes on the same half.
    if (!sender.is_finished()) {
        sender.abort();
        (void)co_await sender.join();
    }
    progress.reset();
    const std::uint64_t now_value = counter->load();
    const std::uint64_t stream_bytes = now_value > start ? now_value - start : 0;
    // This stream's bytes go to its upload, which a next stream may join
    // from now on.
    const auto stopped_sending = [&] {
        if (!file.tracked)
            return;
        if (solo) {
            solo->bytes += stream_bytes;
            solo->streams = 0;
            return;
        }
        auto runs = core->transfer.xfer.runs.lock();
        if (auto it = runs->find(sent_key); it != runs->end() && it->second.id == id) {
            it->second.bytes += stream_bytes;
            --it->second.streams;
            it->second.idle_since = clock.now();
        }
    };
    // The upload, taken out of Xfer.runs, when this stream ends it: always
    // one of its own; the shared one when `ends` and no other stream of it
    // sends (and not at all when it was ended meanwhile).
    const auto take_run = [&](bool ends) -> std::optional<UploadRun> {
        if (solo)
            return std::exchange(solo, std::nullopt);
        if (!ends)
            return std::nullopt;
        auto runs = core->transfer.xfer.runs.lock();
        auto it = runs->find(sent_key);
        if (it == runs->end() || it->second.id != id || it->second.streams != 0)
            return std::nullopt;
        std::optional<UploadRun> out(std::move(it->second));
        runs->erase(it);
        return out;
    };

    if (outcome) {
        if (auto f = send->finish(); !f)
            PT_DEBUG(kTarget, "upload stream finish: " + f.error().text());
        { upload::Permit done = std::move(permit); }  // the slot is free from here on
        stopped_sending();
        // The requester stops the stream once it has everything; waiting
        // for that keeps the stream's end from racing the data.
        {
            AbortOnDrop stop_watch(upload::watch_stopped(ex, send));
            (void)co_await pt_rt::select(stop_watch.task().on_join(),
                                         pt_rt::after(kDrainLimit, clock));
        }
        std::uint64_t covered = 0;
        {
            auto sent = core->transfer.xfer.sent.lock();
            if (!sent->contains(sent_key) && sent->size() > kMaxSentEntries - 1)
                sent->erase(sent->begin());
            auto& entry = (*sent)[sent_key];
            entry |= sent_chunks;
            covered = pt_hash::covered_bytes(entry, file.size);
            // A peer fetching scattered pieces over many streams would grow
            // an entry without bound; it only sets a row's starting figure.
            if (covered >= file.size || entry.boundaries().size() / 2 > kMaxSentRanges)
                sent->erase(sent_key);
        }
        if (file.tracked) {
            // The requester fetches the lowest missing bytes first: a stream
            // that reaches the file's end is its last one.
            const bool last = covered >= file.size || file.size == 0 ||
                              sent_chunks.contains((file.size - 1) / pt_hash::kChunkBytes);
            if (auto ended = take_run(last))
                close_run(*core, peer, *ended, covered, api::TransferState::Done{{}, true}, "done",
                          "");
            else
                update_done(*core, id, std::min(file.size, covered), api::TransferState::Active{});
        }
        co_return;
    }

    send->reset(1);
    { upload::Permit done = std::move(permit); }
    stopped_sending();
    const std::string& message = outcome.error();
    // The file was rewritten in place after it was hashed: forget the
    // outboard, so the next request hashes again and learns it changed.
    if (message.find(kChangedSinceHashed) != std::string::npos)
        core->transfer.xfer.served.lock()->remove(file.key);
    if (file.tracked) {
        // A preempted upload resumes when the receiver asks again, as a new one.
        const bool yielded = message.find("yielding") != std::string::npos;
        if (auto ended = take_run(true))
            close_run(*core, peer, *ended, now_value,
                      api::TransferState::Failed{"upload ended: " + message},
                      yielded ? "interrupted" : "failed", message);
    }
    PT_DEBUG(kTarget, "upload ended: " + message);
}

}  // namespace pt_node::transfer

// The requester's side of one fetch stream: one request for one segment of
// a file, the sharer's replies (its upload line, preparing, busy, refusals)
// and, after Go, the verified data of the segment written into the part
// file while it is checked.
//
// The download engine (transfer/download.hpp) runs exchanges one after the
// other until nothing is missing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "conn/io.hpp"
#include "core/abort_on_drop.hpp"
#include "fetch_reply.hpp"
#include "ranges.hpp"
#include "scan.hpp"
#include "task.hpp"
#include "time.hpp"
#include "transfer/ctl.hpp"
#include "transfer/dl_err.hpp"
#include "transfer/job.hpp"
#include "transfer/recheck.hpp"
#include "unique_fd.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::transfer {

// Each reply frame must come within this.
inline constexpr pt_rt::Duration kReplyLimit = std::chrono::seconds(45);
// The data after Go must keep coming: this long without a byte from the
// stream (waits of our own download limiter not counted) ends the exchange.
inline constexpr pt_rt::Duration kDataSilenceLimit = std::chrono::seconds(45);
// Waiting in the sharer's line, or for it to prepare the file, ends once
// more than this has passed since the request went out.
inline constexpr pt_rt::Duration kLineLimit = std::chrono::seconds(600);

// Reads may wait this long in all, over the exchanges and attempts of a
// download, without a chunk group verified in between: a sender that keeps
// a download alive with a trickle that never completes a group is stopped.
// An honest slow link verifies a group every few seconds.
inline constexpr pt_rt::Duration kNoProgressLimit = std::chrono::seconds(60);
// A sender that answers Busy or RetryAfter is asked again after each wait;
// a wait that lasts this long in all ends the download.
inline constexpr pt_rt::Duration kBusyLimit = std::chrono::seconds(600);

inline constexpr const char* kNoDataText = "connection problem: no data from the sender for 45 s";
inline constexpr const char* kTooSlowText = "the sender is too slow — stopped; /retry to try again";
inline constexpr const char* kBusyTooLongText =
    "the sender stayed busy for 10 minutes — stopped; /retry to try again";
inline constexpr const char* kCorruptText =
    "the data failed verification (the sender is faulty or malicious); the partial download "
    "was discarded";
inline constexpr const char* kBusyNotice =
    "The sender is busy with other people — waiting in line…";

// The silence limit of one stream's reads, kept with one timer: each read
// that has to wait marks when it began, and one watch task, started by the
// first such read, sleeps until the waiting read has waited `limit` and then
// calls `stop`, which must end that read. A read that delivers costs a lock
// and a clock reading, not a task and a timer of its own.
//
// With `slow`, the same watch also ends a read once the reads have waited
// that long in all (from `waited`) since the last progress(): the time a
// sender takes without ever completing a verified group.
class SilenceWatch {
  public:
    SilenceWatch(pt_rt::Clock& clock, pt_rt::Duration limit, std::function<void()> stop,
                 std::optional<pt_rt::Duration> slow = std::nullopt,
                 pt_rt::Duration waited = pt_rt::Duration::zero());
    // `stop` is never called once this is gone.
    ~SilenceWatch();
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    // Around each read that waits; `ex` runs the watch.
    void begin(const boost::asio::any_io_executor& ex);
    // True when a limit ran out during the read: the stream was stopped.
    bool end();
    // Which one: the reads' total wait since progress (else the read's own).
    bool slow() const;
    // Progress was made: the total wait starts again from 0.
    void progress();
    // The reads' total wait since the last progress.
    pt_rt::Duration waited() const;

    struct State;

  private:
    std::shared_ptr<State> s_;
    pt_rt::Task<void> task_;
};

// A receive half whose every read must deliver within kDataSilenceLimit;
// `silent` tells that limit apart from the stream's own failures. It sits
// under the download limiter, so time spent waiting for our own budget is
// not counted against the sender. Once the limit runs out the half is
// stopped (`stop(0)`), which ends the read that waits.
//
// With `slow` it also applies SilenceWatch's limit on the total wait without
// progress (from `waited`); `too_slow` tells that one apart.
template <conn::io::Reader R>
class SilenceLimitR {
  public:
    SilenceLimitR(R& inner, pt_rt::Clock& clock, std::optional<pt_rt::Duration> slow = std::nullopt,
                  pt_rt::Duration waited = pt_rt::Duration::zero())
        : inner_(&inner),
          watch_(
              clock, kDataSilenceLimit, [r = &inner] { r->stop(0); }, slow, waited) {}

    // A verified group came: the limit on the total wait starts again.
    void progress() { watch_.progress(); }
    pt_rt::Duration waited() const { return watch_.waited(); }

    conn::io::Task<conn::io::StreamResult<std::size_t>> read(std::span<std::uint8_t> buf) {
        // Bytes that are there already need no watching.
        if constexpr (requires { inner_->try_read(buf); }) {
            if (auto now = inner_->try_read(buf))
                co_return std::move(*now);
        }
        watch_.begin(co_await boost::asio::this_coro::executor);
        // A read that is cancelled ends its watch too.
        struct Ended {
            SilenceWatch* w;
            ~Ended() {
                if (w)
                    (void)w->end();
            }
        } ended{&watch_};
        auto r = co_await inner_->read(buf);
        ended.w = nullptr;
        if (watch_.end()) {
            (watch_.slow() ? too_slow : silent) = true;
            co_return std::unexpected(
                pt_net::StreamError{pt_net::StreamError::connection_lost, 0, {}});
        }
        co_return r;
    }

    bool silent = false;
    bool too_slow = false;

  private:
    R* inner_;
    SilenceWatch watch_;
};

// The writes of verified bytes into the part file under way, one per read
// buffer: each ends with how far the part file is written, or the write's
// error.
struct PartWrites {
    std::array<std::optional<pt_rt::Task<pt_base::Result<std::uint64_t>>>, 2> writing;
    std::size_t newest = 0;  // the buffer whose write was started last
};

// Waits for the write of buffer `i` (or of both, the earlier first) and
// tells `recheck` (may be null) how far the part file is written. Writes
// end in the order they started, so that the re-check never learns of an
// end below which something is still being written. Error: the write's.
boost::asio::awaitable<pt_base::Status> settle_write(PartWrites& w, std::size_t i,
                                                     Recheck* recheck);
boost::asio::awaitable<pt_base::Status> settle_writes(PartWrites& w, Recheck* recheck);

// What fetch_once needs besides the job: the download's shared state.
struct Exchange {
    std::uint64_t id = 0;  // the transfer's id
    std::shared_ptr<Ctl> ctl;
    std::filesystem::path part;
    pt_hash::ChunkRanges segment;         // at most 64 ranges and 16384 chunks
    conn::io::Counter done;               // verified bytes of the file
    conn::io::Counter wire;               // bytes read from data streams
    pt_hash::PairBatch* batch = nullptr;  // verified pairs for the sidecar
    Recheck* recheck = nullptr;           // told how far the part file is written
    // The whole file in memory instead of the part file (a small file that is
    // not there at all): its verified bytes go here, at their offsets; the
    // caller writes, checks and places them once they are all in.
    std::vector<std::uint8_t>* memory = nullptr;
    // Read buffers, the download's, `buf_len` bytes each (at least one):
    // reads take turns between them, so that the verified bytes of one are
    // written while the next read fills the other (in memory only the first
    // is used, and the second may be missing).
    std::array<std::shared_ptr<std::uint8_t[]>, 2> bufs;
    std::size_t buf_len = 0;
    // The writes of verified bytes still under way, one per buffer, kept by
    // the download: a segment's last ones may still be written while the
    // next exchange asks for its data (settle_writes before the final check).
    PartWrites* writes = nullptr;
    // The part file, opened by the first exchange of an attempt that writes
    // it and kept for the next ones (none: each exchange opens its own).
    std::shared_ptr<pt_base::UniqueFd>* part_fd = nullptr;
    // Disk blocks to set aside for the bytes still to come, once per
    // download (empty: none), beside the exchange: where the file system
    // reserves them (not on a tmpfs, whose pages take no blocks).
    std::vector<pt_hash::ByteRange> reserve;
    // The download's time spent waiting for data without a verified group,
    // kept over its exchanges (kNoProgressLimit).
    pt_rt::Duration* unproductive = nullptr;
    // Since when the sender answers that it is busy (none: it does not),
    // kept by the download over its exchanges: the first such answer sets
    // it and sends the notice, which is not repeated while it lasts.
    std::optional<pt_rt::Instant>* busy_since = nullptr;
    // The wait the sender asked for with its last such answer.
    pt_rt::Duration* busy_wait = nullptr;
    // The download's progress task, for a download that starts none of its
    // own (a small file, mostly in within one progress period): started by
    // the exchange at its first read from `progress_from` on. None: the
    // download runs its own.
    core::AbortOnDrop* lazy_progress = nullptr;
    pt_rt::Instant progress_from{};
};

// The wait a Busy or RetryAfter reply asks for, before jitter: 5 s for
// Busy, the given time kept within 1..60 s for RetryAfter, none otherwise.
std::optional<std::chrono::milliseconds> busy_wait(const pt_proto::FetchReply& reply);

// One exchange. True: the segment arrived verified (written, its pairs in
// the batch, `done` exact); false: the sharer asked us to wait (Busy or
// RetryAfter, in `busy_wait` with its random extra): the caller waits, then
// asks again. Errors: Transient for whatever is worth another try, Paused
// and Cancelled on a stop (Transient "interrupted" for a withdrawn one),
// DiskFull, Corrupt, Failed (kTooSlowText once the sender went past
// kNoProgressLimit). Every wait is raced against the Ctl's stop. `done`
// grows only by verified bytes.
boost::asio::awaitable<DlResult<bool>> fetch_once(std::shared_ptr<core::Core> core, const Job& job,
                                                  const Exchange& ex);

}  // namespace pt_node::transfer

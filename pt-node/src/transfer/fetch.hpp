// The requester's side of one fetch stream: one request for one segment of
// a file, the sharer's replies (its upload line, preparing, busy, refusals)
// and, after Go, the verified data of the segment written into the part
// file while it is checked.
//
// The download engine (transfer/download.hpp) runs exchanges one after the
// other until nothing is missing.
#pragma once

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
#include "fetch_reply.hpp"
#include "ranges.hpp"
#include "scan.hpp"
#include "task.hpp"
#include "time.hpp"
#include "transfer/ctl.hpp"
#include "transfer/dl_err.hpp"
#include "transfer/job.hpp"
#include "transfer/recheck.hpp"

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
// How often the progress estimate follows the wire counter.
inline constexpr pt_rt::Duration kEstimatePeriod = std::chrono::milliseconds(200);

inline constexpr const char* kNoDataText = "connection problem: no data from the sender for 45 s";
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
class SilenceWatch {
  public:
    SilenceWatch(pt_rt::Clock& clock, pt_rt::Duration limit, std::function<void()> stop);
    // `stop` is never called once this is gone.
    ~SilenceWatch();
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;

    // Around each read that waits; `ex` runs the watch.
    void begin(const boost::asio::any_io_executor& ex);
    // True when the limit ran out during the read: the stream was stopped.
    bool end();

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
template <conn::io::Reader R>
class SilenceLimitR {
  public:
    SilenceLimitR(R& inner, pt_rt::Clock& clock)
        : inner_(&inner), watch_(clock, kDataSilenceLimit, [r = &inner] { r->stop(0); }) {}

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
            silent = true;
            co_return std::unexpected(
                pt_net::StreamError{pt_net::StreamError::connection_lost, 0, {}});
        }
        co_return r;
    }

    bool silent = false;

  private:
    R* inner_;
    SilenceWatch watch_;
};

// What fetch_once needs besides the job: the download's shared state.
struct Exchange {
    std::uint64_t id = 0;  // the transfer's id
    std::shared_ptr<Ctl> ctl;
    std::filesystem::path part;
    pt_hash::ChunkRanges segment;  // at most 64 ranges and 16384 chunks
    conn::io::Counter done;        // verified bytes of the file (estimated while data streams)
    conn::io::Counter wire;        // bytes read from data streams
    pt_hash::PairBatch* batch = nullptr;  // verified pairs for the sidecar
    Recheck* recheck = nullptr;           // told how far the part file is written
    // The whole file in memory instead of the part file (a small file that is
    // not there at all): its verified bytes go here, at their offsets; the
    // caller writes, checks and places them once they are all in.
    std::vector<std::uint8_t>* memory = nullptr;
    // Read buffer, the download's: at least one byte.
    std::span<std::uint8_t> buf;
    // Disk blocks to set aside for the bytes still to come, once per
    // download (empty: none), beside the exchange: where the file system
    // reserves them (not on a tmpfs, whose pages take no blocks).
    std::vector<pt_hash::ByteRange> reserve;
};

// The wait a Busy or RetryAfter reply asks for, before jitter: 5 s for
// Busy, the given time kept within 1..60 s for RetryAfter, none otherwise.
std::optional<std::chrono::milliseconds> busy_wait(const pt_proto::FetchReply& reply);

// One exchange. True: the segment arrived verified (written, its pairs in
// the batch, `done` exact); false: the sharer asked us to wait and the wait
// is over. Errors: Transient for whatever is worth another try, Paused and
// Cancelled on a stop (Transient "interrupted" for a withdrawn one),
// DiskFull, Corrupt, Failed. Every wait is raced against the Ctl's stop.
boost::asio::awaitable<DlResult<bool>> fetch_once(std::shared_ptr<core::Core> core, const Job& job,
                                                  const Exchange& ex);

}  // namespace pt_node::transfer

// The download engine: one file from one sharer, fetched segment by
// segment into a part file, every byte verified against the job's root,
// resumable across pauses and restarts, re-hashed whole and placed under a
// free name in the download folder.
//
// For a queue item the caller holds the item's part-file lock for the whole
// call; for an offer the already-downloading check stands in for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "time.hpp"
#include "transfer/ctl.hpp"
#include "transfer/dl_err.hpp"
#include "transfer/job.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::transfer {

// Segments fetched per request: at most this many chunks (16 MiB).
inline constexpr std::uint64_t kSegmentChunks = 16384;
// Stream bytes taken per read at most.
inline constexpr std::uint64_t kReadBytes = 1 << 20;
// A file of at most this many bytes that is not there at all is fetched
// into memory and reaches the disk in one step, written, checked and placed.
inline constexpr std::uint64_t kInMemoryBytes = 1 << 20;
// From this size a download sets aside the disk blocks of its file.
inline constexpr std::uint64_t kReserveFrom = 16ull << 20;
// Retryable failures in a row before the download gives up.
inline constexpr std::uint32_t kMaxRetries = 5;
// The sidecar gets the verified pairs after this many segments, or when
// this long has passed since its last write.
inline constexpr std::uint32_t kFlushSegments = 4;
inline constexpr pt_rt::Duration kFlushEvery = std::chrono::seconds(10);

// The wait before retry `retries` (1-based): 2, 4, 8, 16, 16 s, before the
// random extra of up to 499 ms.
std::chrono::seconds retry_wait(std::uint32_t retries);

// Called once every byte of the file is in and verified, before the final
// check and placement (which no longer need the sharer); may be empty.
using DataDone = std::function<void()>;

// The engine with the history's start and end records around it. Returns
// the final path of the placed file.
boost::asio::awaitable<DlResult<std::filesystem::path>> download(std::shared_ptr<core::Core> core,
                                                                 Job job, std::uint64_t id,
                                                                 std::shared_ptr<Ctl> ctl,
                                                                 DataDone data_done = {});

// The engine alone.
boost::asio::awaitable<DlResult<std::filesystem::path>> download_inner(
    std::shared_ptr<core::Core> core, const Job& job, std::uint64_t id, std::shared_ptr<Ctl> ctl,
    DataDone data_done = {});

}  // namespace pt_node::transfer

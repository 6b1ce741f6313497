// A download's resume state: what its part file and sidecar prove, and the
// batched saving of the hash pairs verified while data arrives. Nothing on
// disk is trusted without verification against the job's root, so a crash,
// a lost write or a stale file only costs bytes that are fetched again.
//
// Only the one download of a job reads or writes its two files (the
// part-file lock of a queue item, the already-downloading check of an
// offer); the batch belongs to that download's task.
#pragma once

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "ranges.hpp"
#include "scan.hpp"
#include "tree.hpp"

namespace pt_node::transfer {

// The pairs the decoder verified and the sidecar has not yet received; the
// decoder is handed it as its outboard sink.
using PairBatch = pt_hash::PairBatch;

// The chunks still to fetch for a file of `size` bytes with root `root`:
// all of them when the part file is missing, or when the sidecar is
// missing or empty while the file has more than one 16 KiB group; else
// those whose bytes do not verify through the stored pairs up to the root
// (a read error part-way counts the rest as missing). Runs on a blocking
// thread. Error (the download fails with it): "cannot read partial file:
// {}" when a file is there but cannot be opened or measured, a link or
// anything but a regular file included; the blocking task's own failure.
boost::asio::awaitable<pt_base::Result<pt_hash::ChunkRanges>> missing_ranges(
    std::filesystem::path part, std::filesystem::path sidecar, std::uint64_t size,
    pt_hash::Hash root);

// Writes the batch's pairs into the sidecar (created when missing, never
// truncated, never synced: the next scan checks it anyway) in sorted runs
// of at most 64 KiB, on a blocking thread, and leaves the batch empty. An
// empty batch touches nothing. Failures are absorbed: pairs that did not
// reach the disk only make their groups fail the next scan.
boost::asio::awaitable<void> write_sidecar(std::filesystem::path sidecar, PairBatch& batch);

}  // namespace pt_node::transfer

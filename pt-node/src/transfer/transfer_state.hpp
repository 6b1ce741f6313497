// What the transfer floor writes: files in motion (xfer), the download
// queue and its saving, the partial files' locks and the transfer numbers.
// Held by Core as `transfer`. Only the floor's own files include this header
// (the builder of the floors' state aside; checked by Layers.NodeFloors):
// the floors above reach the state through the floor's functions.
//
// Locks: `queue` is taken after Core.save_lock and before xfer's ctls
// (core/lock_rank.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/env.hpp"
#include "core/lock_rank.hpp"
#include "core/node_types.hpp"
#include "mutex.hpp"
#include "notify.hpp"
#include "time.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/queue.hpp"
#include "transfer/xfer.hpp"

namespace pt_node::transfer {

struct State {
    State(pt_rt::Clock& clock, const core::Env& env, queue::Queue saved,
          std::optional<std::filesystem::path> download_dir)
        : xfer(clock, env),
          download_override(std::move(download_dir)),
          queue(core::LockRank::queue, "queue", std::move(saved)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Xfer xfer;
    // The start's download folder, in place of the saved one; read-only.
    const std::optional<std::filesystem::path> download_override;
    core::Locked<queue::Queue> queue;
    pt_rt::KeyedLocks<std::array<std::uint8_t, 16>, core::BytesHash> partial_locks;
    // Transfer numbers: downloads, queue items and served uploads alike.
    std::atomic<std::uint64_t> next_xfer{1};
    pt_rt::Notify queue_notify;
    std::atomic<bool> queue_dirty{false};
    // The last save of the download queue failed: a failing run is reported
    // once, and the next failure is not shown again until a save succeeds.
    std::atomic<bool> queue_save_failed{false};
    // How a finished download is flushed to the disk before it is placed
    // (flush_to_disk; tests make it fail). Set before any download starts.
    FlushFile flush_file = flush_to_disk;
    // How a small file that came whole in memory is written to its part file
    // (write_from_start; tests make it fail or change the bytes). Set before
    // any download starts.
    WriteWhole write_whole = write_from_start;
};

}  // namespace pt_node::transfer

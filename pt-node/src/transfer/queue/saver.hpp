// Queue saving and part-file housekeeping: the debounced writing of
// queue.v2.json with the pruning of old finished items, the part-file lock
// that lets one task at a time write or remove a key's part file, the
// removal of part files no queue item needs, and the free space of the
// download drive.
//
// Lock order: Core.save_lock, then Core.transfer.queue (flush_queue); the queue lock
// is released before the document is written. A part-file lock (an
// asynchronous per-key lock) may be held while Core.transfer.queue is taken, never
// the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "core/node_types.hpp"
#include "mutex.hpp"
#include "transfer/job.hpp"
#include "transfer/queue/queue.hpp"

namespace pt_node::transfer::queue {

using core::Core;
using transfer::PartialKey;

// Finished items kept in the saved queue; older ones are dropped at a save.
inline constexpr std::size_t kKeptFinishedItems = 300;
// The pause of the saver after a wake-up, and its waits after a failed
// save: the first, doubled after each failure up to the last.
inline constexpr std::chrono::seconds kSaveDelay{1};
inline constexpr std::chrono::seconds kSaveRetryFirst{1};
inline constexpr std::chrono::seconds kSaveRetryMost{8};
// Below this much free space the download drive counts as full.
inline constexpr std::uint64_t kFullBelow = 16ull << 20;

// The key of a queue item's part file, sidecar and part-file lock: the
// first 16 bytes of BLAKE3(share id || index as big-endian u32). The same
// file of the same share always gets the same key.
PartialKey partial_key(const ShareId& share, std::uint32_t index);

// Marks the queue as changed and wakes the saver. Call after every change
// that must survive a restart; cheap, never blocks.
void save_queue(Core& core);

// Drops the oldest finished items beyond `keep` (queue order), and returns
// the partial keys of dropped Failed items whose file no unfinished item
// wants: their part files can go.
std::vector<PartialKey> prune_finished(Queue& queue, std::size_t keep = kKeptFinishedItems);

enum class FlushResult {
    NotHeld,  // the store no longer holds node.lock: nothing written, still dirty
    Clean,    // nothing changed since the last save
    Saved,
    Failed,  // reported (once per failing run) and still dirty: try again later
};
struct Flush {
    FlushResult result = FlushResult::Clean;
    // Part files to discard after pruning (discard_partial_keys).
    std::vector<PartialKey> discard;
};

// One save of the queue, if it changed: under Core.save_lock, prunes and
// copies the queue under Core.transfer.queue, then writes the copy with
// Store::save_raw (which never overwrites a queue file that could not be
// read). A failure keeps the queue marked as changed, so nothing made since
// the last good save is lost to a restart, and emits the level-2 notice
// "could not save the download queue: {}" unless the previous save had
// failed too; the first save that works after failures emits the level-0
// notice "download queue saved again: nothing was lost". Blocks on the file system: call it on a
// blocking thread, never holding Core.transfer.queue or another lock ranked after save_lock.
Flush flush_queue(Core& core);

// flush_queue on a blocking thread, then the discarding of pruned part
// files as a task of its own on the caller's executor. Used by the saver
// and by the shutdown.
boost::asio::awaitable<FlushResult> flush_queue_async(std::shared_ptr<Core> core);

// The queue saver task: waits for a wake-up (save_queue) or the shutdown;
// after a wake-up it pauses 1 s and saves (wake-ups meanwhile add at most
// one more pass); after a failed save it tries again after 1 s, 2 s, 4 s,
// then every 8 s (or until the shutdown), so that what the queue showed
// reaches the disk soon after there is room again. Ends when the shutdown watch changes; a pass
// under way when it does is finished first.
boost::asio::awaitable<void> queue_saver(std::shared_ptr<Core> core);

// Proof of holding a key's part-file lock; released when dropped (the
// key's entry in Core.transfer.partial_locks goes with the last user).
using PartialLockGuard = pt_rt::KeyedLocks<PartialKey, core::BytesHash>::Guard;

// Waits until no other task holds the key's part file.
boost::asio::awaitable<PartialLockGuard> lock_partial(Core& core, PartialKey key);

// Removes the part file and sidecar of each key, in order, unless an
// unfinished item still uses the key: each under the key's part-file lock,
// the removal on a blocking thread. Failures are ignored. Run it as a task
// of its own.
boost::asio::awaitable<void> discard_partial_keys(std::shared_ptr<Core> core,
                                                  std::vector<PartialKey> keys);

// Bytes available to this user on the volume of `dir`, or of its nearest
// existing parent (a relative folder is taken from the current one);
// nothing when no folder on the way exists or the query fails. Blocks
// briefly (statvfs).
std::optional<std::uint64_t> free_space_at(const std::filesystem::path& dir);
// The same for the download folder.
std::optional<std::uint64_t> free_space(Core& core);
// Known free space below 16 MiB. Unknown never counts as full.
bool disk_is_full(Core& core);

}  // namespace pt_node::transfer::queue

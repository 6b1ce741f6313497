/*
 * Carries queue changes to disk and clears away part files that nothing needs. A change sets the
 * dirty flag and wakes the saver task, which has a blocking thread prune the live queue, copy it
 * under its lock and write the copy with that lock released. Keys left over from pruning go to a
 * detached task, which takes each key's part-file lock and looks at the queue again before
 * removing files. The free-space queries at the end are independent of the saving.
 */
#include "transfer/queue/saver.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "blake3.hpp"
#include "blocking.hpp"
#include "task.hpp"
#include "time.hpp"
#include "transfer/part_files.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::transfer::queue {

static_assert(
    std::is_same_v<PartialLockGuard, decltype(std::declval<Core&>().transfer.partial_locks)::Guard>,
    "PartialLockGuard names the guard of Core.transfer.partial_locks");

PartialKey partial_key(const ShareId& share, std::uint32_t index) {
    // Shifting fixes the byte order whatever the machine's own, so the key does not depend on the
    // platform: index 258 gives 0, 0, 1, 2.
    const std::uint8_t be[4] = {
        static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
        static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    pt_hash::Hasher h;
    h.update(share).update(be);
    const pt_hash::Hash full = h.finalize();
    PartialKey key;
    std::copy_n(full.begin(), key.size(), key.begin());
    return key;
}

void save_queue(Core& core) {
    // The flag goes up before the wake-up, so a saver that wakes at once already finds it set.
    core.transfer.queue_dirty.store(true);
    core.transfer.queue_notify.notify_one();
}

std::vector<PartialKey> prune_finished(Queue& queue, std::size_t keep) {
    const auto finished = static_cast<std::size_t>(
        std::count_if(queue.items.begin(), queue.items.end(),
                      [](const QItem& i) { return !unfinished(i.state); }));
    if (finished <= keep)
        return {};
    // Collected before anything is erased: a file that failed once may be queued again as another
    // item, and that item still needs the part file.
    std::set<std::pair<ShareId, std::uint32_t>> wanted;
    for (const auto& i : queue.items)
        if (unfinished(i.state))
            wanted.emplace(i.share, i.index);
    std::vector<PartialKey> keys;
    // With 305 finished items and a keep of 300 the excess is 5, and the first five finished items
    // from the front go. Unfinished ones between them are passed over without being counted.
    std::size_t excess = finished - keep;
    std::erase_if(queue.items, [&](const QItem& i) {
        if (excess == 0 || unfinished(i.state))
            return false;
        --excess;
        // A dropped Done item gives no key. Two dropped Failed items for the same file give the
        // same key twice.
        if (i.state.is<QS::Failed>() && !wanted.contains({i.share, i.index}))
            keys.push_back(partial_key(i.share, i.index));
        return true;
    });
    // The erase moved items to other positions, so lookups built before it no longer fit. The
    // early return above leaves the index alone because nothing moved.
    queue.index.drop();
    return keys;
}

Flush flush_queue(Core& core) {
    // Held until the write is over, so two passes cannot overlap and put an older copy over a
    // newer one.
    std::lock_guard save_guard(core.save_lock);
    // Tested before the flag is cleared, so a pass without the lock leaves the queue marked as
    // changed.
    if (!core.store->is_lock_held())
        return {FlushResult::NotHeld, {}};
    // Cleared before the copy is taken, not after the write: a change made while the document is
    // being written sets the flag again and gets a pass of its own.
    if (!core.transfer.queue_dirty.exchange(false))
        return {FlushResult::Clean, {}};
    Flush out;
    Queue copy;
    {
        auto q = core.transfer.queue.lock();
        // This prunes the live queue, not just the copy, so the dropped items also disappear from
        // the running node.
        out.discard = prune_finished(*q);
        copy.items = q->items;
        copy.next_id = q->next_id;
    }
    const std::string doc = write_document(copy);
    auto st = core.store->save_raw(
        std::string(kQueueFile),
        std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
    if (!st) {
        // Still to be saved: a cancel made before this must not come back
        // after a restart. The saver tries again later.
        core.transfer.queue_dirty.store(true);
        // The exchange returns the previous value, so only the first failure of a run emits the
        // notice.
        if (!core.transfer.queue_save_failed.exchange(true))
            core.sys(std::nullopt, api::kNoticeProblem,
                     "could not save the download queue: " + st.error().message());
        // The pruned items have already left the live queue and no later pass would find them, so
        // their keys are handed back even though the save failed.
        out.result = FlushResult::Failed;
        return out;
    }
    if (core.transfer.queue_save_failed.exchange(false))
        core.sys(std::nullopt, api::kNoticeInfo, "download queue saved again: nothing was lost");
    out.result = FlushResult::Saved;
    return out;
}

boost::asio::awaitable<FlushResult> flush_queue_async(std::shared_ptr<Core> core) {
    // Named, never a lambda temporary inside the co_await: g++ 12 destroys a
    // capturing one twice.
    auto flush = [core] { return flush_queue(*core); };
    auto r = co_await pt_rt::spawn_blocking(std::move(flush));
    if (!r) {
        // The pass did not run to its end: keep the queue marked.
        core->transfer.queue_dirty.store(true);
        co_return FlushResult::Failed;
    }
    // Detached, because a removal may have to wait for a part-file lock and the result of the save
    // should not wait with it.
    if (!r->discard.empty())
        pt_rt::spawn_detached(co_await boost::asio::this_coro::executor,
                              discard_partial_keys(core, std::move(r->discard)));
    co_return r->result;
}

boost::asio::awaitable<void> queue_saver(std::shared_ptr<Core> core) {
    auto shutdown = core->shutdown.subscribe();
    for (;;) {
        auto woke = co_await pt_rt::select(shutdown.on_changed(),
                                           core->transfer.queue_notify.on_notified());
        if (woke.index() == 0)
            co_return;
        // Coalesce a burst of changes into one write; not cut short by the
        // shutdown, which flushes the queue itself anyway.
        co_await pt_rt::sleep(kSaveDelay, core->clock);
        auto result = co_await flush_queue_async(core);
        pt_rt::Duration wait = kSaveRetryFirst;
        // Only Failed is tried again; Saved, Clean and NotHeld all go back to waiting for a
        // wake-up. Each try copies the queue afresh, so changes made during the waits are
        // included.
        while (result == FlushResult::Failed) {
            auto retry =
                co_await pt_rt::select(shutdown.on_changed(), pt_rt::after(wait, core->clock));
            if (retry.index() == 0)
                co_return;
            result = co_await flush_queue_async(core);
            wait = std::min<pt_rt::Duration>(wait * 2, kSaveRetryMost);
        }
    }
}

boost::asio::awaitable<PartialLockGuard> lock_partial(Core& core, PartialKey key) {
    co_return co_await core.transfer.partial_locks.lock(key);
}

boost::asio::awaitable<void> discard_partial_keys(std::shared_ptr<Core> core,
                                                  std::vector<PartialKey> keys) {
    const auto dir = core->download_dir();
    for (const auto& key : keys) {
        // Taken before the queue lock, as the lock order demands, and held to the end of this pass
        // of the loop, so past the removal as well.
        auto guard = co_await lock_partial(*core, key);
        // Decided only once the part-file lock is held: the file may have been queued again
        // between the pruning and now. The queue lock is released before the co_await below.
        bool needed = false;
        {
            auto q = core->transfer.queue.lock();
            for (const auto& i : q->items) {
                if (unfinished(i.state) && partial_key(i.share, i.index) == key) {
                    needed = true;
                    break;
                }
            }
        }
        if (needed)
            continue;
        auto remove = [dir, key] { transfer::remove_partial_files(dir, key); };
        (void)co_await pt_rt::spawn_blocking(std::move(remove));
    }
}

std::optional<std::uint64_t> free_space_at(const std::filesystem::path& dir) {
    std::filesystem::path p = dir;
    // Made absolute so that the walk upwards can go on past the first component of a relative
    // path. If the current folder cannot be read, the walk ends at that component.
    if (p.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (!ec)
            p = cwd / p;
    }
    for (;;) {
        struct stat st;
        // Any failure of stat, not just a missing folder, moves on to the parent. For /data/a/b
        // with only /data present, two calls fail and the third answers for /data.
        if (::stat(p.c_str(), &st) == 0) {
            struct statvfs vfs;
            if (::statvfs(p.c_str(), &vfs) != 0)
                return std::nullopt;
            // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both
            // are widened first so that the product is computed in 64 bits.
            return static_cast<std::uint64_t>(vfs.f_bavail) *
                   static_cast<std::uint64_t>(vfs.f_frsize);
        }
        // The root is its own parent, so without this test a failing stat there would loop for
        // ever. A bare relative name has no parent and ends here too.
        if (!p.has_relative_path() || !p.has_parent_path())
            return std::nullopt;
        p = p.parent_path();
    }
}

std::optional<std::uint64_t> free_space(Core& core) {
    return free_space_at(core.download_dir());
}

bool disk_is_full(Core& core) {
    auto free = free_space(core);
    // An unknown amount gives false. Exactly 16777216 free bytes is not full yet, one byte less
    // is.
    return free && *free < kFullBelow;
}

}  // namespace pt_node::transfer::queue

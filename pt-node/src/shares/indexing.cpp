/*
 * Feeds file lists into the search index and signals the open searches afterwards. index_share
 * does the slow build on the blocking pool without a lock, then inserts under the index lock if
 * the share's record still exists. index_at_start passes the cached lists of searchable shares
 * through it one by one.
 */
#include "shares/indexing.hpp"

#include "blocking.hpp"
#include "names.hpp"
#include "shares/shares_state.hpp"

namespace pt_node::shares::index {

boost::asio::awaitable<void> index_share(std::shared_ptr<Core> core, store::ShareRec rec,
                                         shares::ManifestPtr manifest) {
    const RoomId room{rec.room};
    auto from = store::peer_from_bytes(rec.from);
    if (!from || !manifest)
        co_return;
    auto build = [name = rec.name, room, from = *from, manifest] {
        return build_share(name, room, from, manifest);
    };
    auto built = co_await pt_rt::spawn_blocking(std::move(build));
    if (!built)
        co_return;
    bool accepted = false;
    {
        // The index lock spans both the record check and the insert. evict_sharer drops records
        // before index entries, so either the check finds the record gone, or the eviction waits
        // for this lock and then removes the new entry.
        auto idx = core->shares.index.lock();
        const bool known = core->shares.records.with([&](auto& list) {
            return std::any_of(list.begin(), list.end(),
                               [&](const store::ShareRec& r) { return r.id == rec.id; });
        });
        // Removed while it was being built: its index would outlive it.
        if (!known)
            co_return;
        accepted = idx->insert(rec.id, std::move(*built));
    }
    if (!accepted)
        core->sys(
            api::RoomId{rec.room}, api::kNoticeWarning,
            "\"" +
                pt_proto::names::display_safe(rec.name, pt_proto::names::kQuotedShareNameClusters) +
                "\" is too large to add to the search index (limit reached); it can still "
                "be browsed and downloaded.");
    schedule_rerun(*core);
}

void index_remove_share(Core& core, const ShareId& id) {
    const bool removed = core.shares.index.with([&](Index& idx) { return idx.remove(id); });
    if (removed)
        schedule_rerun(core);
}

void schedule_rerun(Core& core) {
    core.shares.search_notify.notify_one();
}

boost::asio::awaitable<void> index_at_start(std::shared_ptr<Core> core) {
    // Copied out so that the records lock is not held across the awaits below.
    std::vector<store::ShareRec> recs = core->shares.records.with([](auto& list) {
        std::vector<store::ShareRec> out;
        for (const auto& r : list)
            if (r.searchable)
                out.push_back(r);
        return out;
    });
    for (auto& rec : recs) {
        if (core->stopping.load())
            co_return;
        auto load = [core, rec] { return shares::load_manifest_cached(*core, rec); };
        auto manifest = co_await pt_rt::spawn_blocking(std::move(load));
        // Skips the share when the load job failed or gave no list; the sync woken at the end
        // takes over.
        if (!manifest || !*manifest)
            continue;
        co_await index_share(core, std::move(rec), std::move(*manifest));
    }
    // A stop may come during the last share, after the loop's own test.
    if (core->stopping.load())
        co_return;
    // Manifest sync fetches the file lists that were not in the cache.
    core->shares.manifest_notify.notify_one();
}

}  // namespace pt_node::shares::index

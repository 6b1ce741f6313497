/*
 * Keeps two things in step with other peers: the share sets of common rooms, and the file lists
 * that make shares searchable. For sets, one side sends a digest of sequences and the other
 * answers with the full sets the digest lacks or has older. For file lists, manifest_sync_task
 * wakes on a timer or a kick and runs a pass, in which choose_for_sync picks shares within a
 * budget and fetch_one fetches and indexes them. manifest_inflight keeps passes from fetching a
 * share twice at once, and manifest_failures spaces out retries.
 */
#include "shares/sync.hpp"

#include <map>

#include "conn/conns.hpp"
#include "log.hpp"
#include "random.hpp"
#include "select.hpp"
#include "semaphore.hpp"
#include "shares/fetch.hpp"
#include "shares/indexing.hpp"
#include "shares/presence.hpp"
#include "shares/records.hpp"
#include "shares/shares_state.hpp"
#include "task.hpp"
#include "time.hpp"
#include "wire.hpp"

namespace pt_node::shares::sets {

namespace {

constexpr const char* kTarget = "pt_node::sets";
using FK = pt_proto::FrameKind;

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

// The held sets, copied: the membership and online tests take other locks,
// which may not be taken inside Core.shares.sets.
std::vector<std::pair<core::RoomMember, core::HeldSet>> held_sets(Core& core) {
    return core.shares.sets.with([](auto& sets) {
        std::vector<std::pair<core::RoomMember, core::HeldSet>> out(sets.begin(), sets.end());
        // Sorting by room and then sharer gives a fixed order, so the caps in digest_for and
        // answer_digest cut the same state at the same place.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            return std::tie(a.first.first.bytes, a.first.second.bytes) <
                   std::tie(b.first.first.bytes, b.first.second.bytes);
        });
        return out;
    });
}

}  // namespace

// Entries name only rooms the peer belongs to, so a digest does not tell it of others. A set left
// out by the cap looks to the receiver like one we lack.
pt_proto::msg::SetDigest digest_for(Core& core, const pt_proto::PeerKey& peer) {
    pt_proto::msg::SetDigest d;
    for (const auto& [key, held] : held_sets(core)) {
        if (d.entries.size() == kMaxDigestEntries)
            break;
        const auto& [room, sharer] = key;
        if (!conn::is_member_of(core, room, peer) || !sharer_online(core, room, sharer))
            continue;
        d.entries.push_back({room, sharer, held.seq});
    }
    return d;
}

void send_digest_on(std::shared_ptr<Core> core, pt_net::Connection conn,
                    const pt_proto::PeerKey& peer) {
    if (!core->executor)
        return;
    auto body = pt_proto::msg::to_body(digest_for(*core, peer));
    if (!body)
        return;
    auto send = [](std::shared_ptr<Core> core, pt_net::Connection conn, pt_proto::PeerKey peer,
                   pt_base::Bytes bytes) -> boost::asio::awaitable<void> {
        auto r =
            co_await conn::send_uni_on(core, std::move(conn), k(FK::SetDigest), std::move(bytes));
        if (!r)
            PT_DEBUG(kTarget, "digest failed: " + r.error().message(),
                     {"peer", conn::short_key(peer)});
    };
    pt_rt::spawn_detached(core->executor, send(core, std::move(conn), peer, std::move(*body)));
}

void send_digest(std::shared_ptr<Core> core, const pt_proto::PeerKey& peer) {
    if (auto conn = conn::live_conn(*core, peer))
        send_digest_on(std::move(core), std::move(*conn), peer);
}

// A set the digest does not list counts as wanted. Holding sequence 9, we send it to a peer that
// listed 7 but not to one that listed 9 or 12. Membership is tested for `from` itself, so naming a
// room in a digest does not open its sets.
std::vector<pt_proto::sign::Signed> answer_digest(Core& core, const pt_proto::PeerKey& from,
                                                  const pt_proto::msg::SetDigest& digest) {
    core::RoomMemberMap<std::uint64_t> theirs;
    for (const auto& e : digest.entries)
        theirs[{e.room, e.sharer}] = e.seq;
    std::vector<pt_proto::sign::Signed> out;
    for (const auto& [key, held] : held_sets(core)) {
        if (out.size() == kMaxDigestAnswer)
            break;
        const auto& [room, sharer] = key;
        if (!conn::is_member_of(core, room, from) || !sharer_online(core, room, sharer))
            continue;
        auto it = theirs.find(key);
        if (it != theirs.end() && it->second >= held.seq)
            continue;
        out.push_back(held.set);
    }
    return out;
}

// Each set travels as an ordinary ShareSet frame. Send failures are dropped without a record, so a
// later digest still lacking the set is answered again.
void on_digest(std::shared_ptr<Core> core, const pt_proto::PeerKey& from,
               const pt_proto::msg::SetDigest& digest) {
    if (!core->executor)
        return;
    for (const auto& set : answer_digest(*core, from, digest)) {
        auto body = pt_proto::msg::to_body(set);
        if (!body)
            continue;
        auto send = [](std::shared_ptr<Core> core, pt_proto::PeerKey peer,
                       pt_base::Bytes bytes) -> boost::asio::awaitable<void> {
            (void)co_await conn::send_uni(core, peer, k(FK::ShareSet), std::move(bytes));
        };
        pt_rt::spawn_detached(core->executor, send(core, from, std::move(*body)));
    }
}

void kick_manifest_sync(Core& core) {
    core.shares.manifest_notify.notify_one();
}

// The wait doubles up to a minute: 1 failure gives 4 s, 4 give 32 s, and 5 or more give 64 s cut
// to 60. Capping the shift at 5 also keeps a large count from overflowing it.
std::chrono::seconds sync_backoff(std::uint32_t failures) {
    return std::chrono::seconds(
        std::min<std::uint64_t>(2ull << std::min<std::uint32_t>(failures, 5), 60));
}

SyncPick choose_for_sync(Core& core) {
    // Snapshots in the documented order (index, in flight, bad roots,
    // failures, shares); a share that entered the flight meanwhile is
    // skipped when it is marked as in flight.
    const auto indexed = core.shares.index.with([](index::Index& idx) {
        std::unordered_set<core::ShareId, core::BytesHash> ids;
        for (const auto& [id, s] : idx.shares)
            ids.insert(id);
        return ids;
    });
    const auto inflight = core.shares.manifest_inflight.with([](auto& s) { return s; });
    const auto bad = core.shares.bad_manifests.with([](auto& s) { return s; });
    const auto failures = core.shares.manifest_failures.with([](auto& f) { return f; });
    const auto list = core.shares.records.with([](auto& l) { return l; });
    const auto now = core.clock.now();

    std::uint64_t used = 0;
    // Only other members' indexed lists use up the budget, not the node's own.
    for (const auto& r : list)
        if (!r.mine && indexed.contains(r.id))
            used += r.manifest_size;
    std::uint64_t budget = used > kSyncBudget ? 0 : kSyncBudget - used;

    SyncPick pick;
    for (const auto& r : list) {
        if (!r.searchable || indexed.contains(r.id) || inflight.contains(r.id) ||
            bad.contains(r.manifest_root))
            continue;
        if (auto f = failures.find(r.id); f != failures.end()) {
            // The age is cut to whole seconds: with a 4 s wait, a failure 3.9 s old counts as 3
            // and is still held back.
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - f->second.at);
            if (since < sync_backoff(f->second.count))
                continue;
        }
        // A list too large for the remaining budget is passed over without stopping, as a smaller
        // one further on may still fit.
        if (r.manifest_size > budget)
            continue;
        // Tested after the filters, so left_over means that one more share was eligible and not
        // just that the pass is full.
        if (pick.chosen.size() == kSyncPerPass) {
            pick.left_over = true;
            break;
        }
        budget -= r.manifest_size;
        pick.chosen.push_back(r);
    }
    return pick;
}

namespace {

// Wakes the sync once a failed share's wait is over. The extra 300 ms puts the kick past the point
// where choose_for_sync still holds the share back.
boost::asio::awaitable<void> retry_later(std::shared_ptr<Core> core, std::chrono::seconds wait) {
    auto shutdown = core->shutdown.subscribe();
    if (shutdown.borrow())
        co_return;
    auto r = co_await pt_rt::select(
        shutdown.on_changed(), pt_rt::after(wait + std::chrono::milliseconds(300), core->clock));
    if (r.index() == 1)
        kick_manifest_sync(*core);
}

// The share is already marked in flight here, and each branch, shutdown included, leads to the
// erase at the end; a mark left behind would keep the share out of later passes. The slot is taken
// before the random delay, so waiting fetches count against kSyncParallel too.
boost::asio::awaitable<void> fetch_one(std::shared_ptr<Core> core, store::ShareRec rec,
                                       std::shared_ptr<pt_rt::Semaphore> slots) {
    auto slot = co_await slots->acquire();
    const std::uint64_t members =
        core->membership()
            .with_room(
                api::RoomId{rec.room},
                [](const core::Membership::Room& r) -> std::uint64_t { return r.members().size(); })
            .value_or(0);
    // The delay spreads out requests: 0 to 1499 ms for up to 32 members or a room not held, 0 to
    // 3999 ms from 33 on.
    const std::uint64_t bound = members >= 33 ? 4000 : 1500;
    auto shutdown = core->shutdown.subscribe();
    bool stop = shutdown.borrow();
    if (!stop) {
        auto r = co_await pt_rt::select(
            shutdown.on_changed(),
            pt_rt::after(std::chrono::milliseconds(pt_base::random_u64() % bound), core->clock));
        stop = r.index() == 0;
    }
    if (!stop) {
        auto got = co_await shares::get_manifest(core, rec);
        if (got) {
            core->shares.manifest_failures.with([&](auto& f) { f.erase(rec.id); });
            // The record was copied before the fetch, and the share may have been removed
            // meanwhile; the new lookup avoids indexing it then.
            if (shares::find_share(*core, rec.id))
                co_await index::index_share(core, rec, *got);
        } else if (got.error().invalid) {
            // get_manifest has recorded the root: it is not asked for again.
            core->shares.manifest_failures.with([&](auto& f) { f.erase(rec.id); });
        } else {
            PT_DEBUG(kTarget, "manifest sync failed: " + got.error().message);
            const std::uint32_t n = core->shares.manifest_failures.with([&](auto& f) {
                auto& e = f[rec.id];
                e.at = core->clock.now();
                // The count stays at its maximum, since wrapping to 0 would shorten the wait to 2
                // s.
                e.count = e.count == UINT32_MAX ? e.count : e.count + 1;
                return e.count;
            });
            if (core->executor)
                pt_rt::spawn_detached(core->executor, retry_later(core, sync_backoff(n)));
        }
    }
    core->shares.manifest_inflight.with([&](auto& s) { s.erase(rec.id); });
}

}  // namespace

boost::asio::awaitable<bool> run_manifest_sync(std::shared_ptr<Core> core) {
    SyncPick pick = choose_for_sync(*core);
    auto slots = std::make_shared<pt_rt::Semaphore>(kSyncParallel);
    const auto ex = co_await boost::asio::this_coro::executor;
    std::vector<pt_rt::Task<void>> tasks;
    for (auto& rec : pick.chosen) {
        // The snapshot in choose_for_sync may be outdated by now, so this insert under the lock
        // decides who fetches.
        const bool fresh =
            core->shares.manifest_inflight.with([&](auto& s) { return s.insert(rec.id).second; });
        if (!fresh)
            continue;
        tasks.push_back(
            pt_rt::spawn(conn::root_executor(ex), fetch_one(core, std::move(rec), slots)));
    }
    for (auto& t : tasks)
        (void)co_await t.join();
    co_return pick.left_over;
}

boost::asio::awaitable<void> manifest_sync_task(std::shared_ptr<Core> core) {
    auto shutdown = core->shutdown.subscribe();
    pt_rt::Interval tick(kSyncPeriod, core->clock);
    for (;;) {
        if (shutdown.borrow())
            co_return;
        auto woke = co_await pt_rt::select(shutdown.on_changed(), tick.on_tick(),
                                           core->shares.manifest_notify.on_notified());
        if (woke.index() == 0)
            co_return;
        const bool more = co_await run_manifest_sync(core);
        // The kick starts the next pass without waiting for the tick, while going back through the
        // select lets a shutdown be noticed between passes.
        if (more && !core->stopping.load())
            kick_manifest_sync(*core);
    }
}

}  // namespace pt_node::shares::sets

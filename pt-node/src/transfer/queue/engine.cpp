/*
 * Runs the download queue: it decides which items may fetch, runs each as its own coroutine and
 * turns the transfer's result into the item's next state. `pump` picks items under the queue lock
 * and spawns `run_item` for them; `run_item` ends in `finish_item` or `set_waiting_peer`, which
 * save, emit and pump again, so a freed slot is refilled at once. The items and an index of
 * positions over them are the shared state: a change goes through `set_item_state` or
 * `QueueIndex::changed`, or else the index is dropped. Commands change idle items directly but
 * only signal running ones, whose own task then records the outcome. Saving, events and spawning
 * come after the queue lock is released.
 */
#include "transfer/queue/engine.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "names.hpp"
#include "select.hpp"
#include "task.hpp"
#include "transfer/download.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/saver.hpp"
#include "transfer/serve.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::transfer::queue {

namespace {

using transfer::Ctl;
using transfer::DlErr;

// Order numbers: the place among the unfinished items, 0 for finished ones.
std::vector<std::uint64_t> orders(const Queue& q) {
    // The counter moves only on unfinished items, so finished, unfinished, finished, unfinished
    // gives 0, 0, 0, 1. The first unfinished item and the finished ones share 0; the item's state
    // tells them apart.
    std::vector<std::uint64_t> out;
    out.reserve(q.items.size());
    std::uint64_t n = 0;
    for (const auto& i : q.items)
        out.push_back(unfinished(i.state) ? n++ : 0);
    return out;
}

// The pointer goes into `q.items`, so it is good only while the queue lock is held and until items
// are inserted or erased.
QItem* find_item(Queue& q, std::uint64_t id) {
    auto pos = q.indexed().find(id);
    return pos ? &q.items[*pos] : nullptr;
}

// Gives the item at `pos` its new state (and transfer), keeping the index;
// a new state ends its placing.
void set_item_state(Queue& q, std::size_t pos, QS state, std::optional<std::uint64_t> xfer) {
    QItem& i = q.items[pos];
    // What the index knew of the item has to be taken before the fields change: `changed` gets it
    // below to tell the old entry from the new one.
    const auto was = QueueIndex::seen(i);
    const bool same = state == i.state;
    i.state = std::move(state);
    i.xfer = xfer;
    // `pump` calls this with the unchanged state just to attach a transfer id; the two flags
    // survive such a call.
    if (!same) {
        i.placing = false;
        i.sender_busy = false;
    }
    q.indexed().changed(q.items, pos, was);
}

// In builds with checks, an index kept up to date says what one built anew
// says: a change of the items that forgot to drop it shows here.
void check_index([[maybe_unused]] Queue& q) {
#ifndef NDEBUG
    QueueIndex fresh;
    fresh.build(q.items);
    assert(q.indexed().same_as(fresh));
#endif
}

// Key bytes that do not parse fall back to this node's own key, so a row can still be built for
// the item.
api::PeerKey sharer_key(const Core& core, const KeyBytes& from) {
    auto k = store::peer_from_bytes(from);
    return k ? *k : core.public_key;
}

// Whether another item (not `id`) for the same file is in one of the states
// `match` accepts.
template <typename Match>
bool other_item(const Queue& q, const QItem& item, Match match) {
    // Two items are for the same file when share and index agree. The id test keeps the item from
    // matching itself, whatever state it has just been given.
    for (const auto& o : q.items)
        if (o.id != item.id && o.share == item.share && o.index == item.index && match(o.state))
            return true;
    return false;
}

// Done counts too, which is why `queue_retry` refuses a file that another item has already
// fetched.
bool counts_as_queued(const QS& s) {
    return !s.is<QS::Failed>() && !s.is<QS::Cancelled>();
}

// Removes the items `matches` accepts, except Done ones: running ones are
// cancelled, the part files of the others discarded.
template <typename Match>
void drop_matching(const std::shared_ptr<Core>& core, const Ex& ex, Match matches) {
    // Both lists are filled under the lock and acted on after it, since cancelling and spawning
    // must not run while the queue is held.
    std::vector<std::uint64_t> cancel;
    std::vector<transfer::PartialKey> keys;
    {
        auto q = core->transfer.queue.lock();
        for (const auto& i : q->items) {
            if (!matches(i) || i.state.is<QS::Done>())
                continue;
            if (i.state.is<QS::Active>()) {
                // A running item's part files are not listed here: its own task removes them once
                // the cancel has stopped the download.
                if (i.xfer)
                    cancel.push_back(*i.xfer);
            } else if (!i.state.is<QS::Cancelled>()) {
                // Cancelled items are passed over because cancelling has already dealt with their
                // part files.
                keys.push_back(partial_key(i.share, i.index));
            }
        }
        std::erase_if(q->items,
                      [&](const QItem& i) { return matches(i) && !i.state.is<QS::Done>(); });
        // Erasing shifts the positions of the items behind, and the index stores positions, so it
        // cannot be patched item by item.
        q->index.drop();
    }
    for (auto id : cancel)
        transfer::pause_or_cancel(*core, id, transfer::kModeCancel);
    // Without an executor (a node that never started) the part files stay;
    // start-up's queue pruning names them again.
    if (!keys.empty() && ex)
        pt_rt::spawn_detached(ex, discard_partial_keys(core, std::move(keys)));
    // No pump follows: the idle items held no slot, and each cancelled run pumps from
    // `finish_item` when it ends, even though its item is gone by then.
    save_queue(*core);
    emit_queue(*core);
}

}  // namespace

// Example: four Waiting items, the first three from sharer X and the last from Y, with nothing
// running. The first two start, X is then at 2 and its third is passed over, and Y's item starts
// as the third. With three running the walk would stop at the next Waiting item.
PumpPick pick_to_start(Queue& q, pt_rt::Instant now) {
    // The walk over the queue in order, made through the index: only the
    // places where it acts are visited (a parked item, a Waiting item of a
    // sharer below its limit, or, with three running, the first Waiting item,
    // where it stops), never the items it would pass over.
    PumpPick pick;
    check_index(q);
    QueueIndex& ix = q.indexed();
    std::size_t cursor = 0;
    for (;;) {
        std::optional<std::size_t> parked;
        // The index sets are searched afresh from `cursor` on each pass, because `set_item_state`
        // changes them during the walk and would make a kept iterator unreliable.
        if (auto it = ix.parked().lower_bound(cursor); it != ix.parked().end())
            parked = *it;
        const bool full = ix.active() >= kMaxRunning;
        std::optional<std::size_t> waiting;
        for (const auto& [sharer, places] : ix.waiting()) {
            // The sharer limit is ignored when all slots are taken: then the first Waiting item of
            // any sharer marks where the walk ends, and parked items before it are still woken.
            if (!full && ix.active_of(sharer) >= kMaxPerSharer)
                continue;
            if (auto it = places.lower_bound(cursor);
                it != places.end() && (!waiting || *it < *waiting))
                waiting = *it;
        }
        if (!parked && !waiting)
            break;
        std::size_t pos = 0;
        if (parked && (!waiting || *parked < *waiting)) {
            pos = *parked;
            // Moving past the place before acting on it makes each item come up at most once, so
            // the loop ends even when an item is left as it was.
            cursor = pos + 1;
            QItem& i = q.items[pos];
            // An item without a `retry_at` is due at once; `peer_online` relies on this.
            if (i.retry_at && *i.retry_at > now)
                continue;
            set_item_state(q, pos, QS::Waiting{}, i.xfer);
            pick.woken.push_back(i.id);
            // The woken item is now the first Waiting one, and with no slot free that is where the
            // walk stops.
            if (full)
                break;
            // At the sharer's limit the item stays Waiting for a later pump. Otherwise it falls
            // through and starts in this same pass, so its id can be in both `woken` and
            // `started`.
            if (ix.active_of(i.from) >= kMaxPerSharer)
                continue;
        } else {
            pos = *waiting;
            cursor = pos + 1;
            if (full)
                break;
        }
        QItem& i = q.items[pos];
        // Marking it Active now raises the index's counts, which is how the limits hold for the
        // rest of this walk.
        set_item_state(q, pos, QS::Active{}, i.xfer);
        i.done = 0;
        i.rate = 0;
        pick.started.push_back(i.id);
    }
    return pick;
}

// Choosing the items, registering their controls and storing their transfer ids happen in one hold
// of the queue lock. A command that gets the lock afterwards therefore finds a running item with
// its `xfer` set and its control in place.
void pump(const std::shared_ptr<Core>& core, const Ex& ex) {
    struct Start {
        std::uint64_t item, xfer;
        std::shared_ptr<Ctl> ctl;
    };
    std::vector<Start> starts;
    PumpPick pick;
    {
        auto q = core->transfer.queue.lock();
        // Tested under the lock, before any item is changed, so once the node is stopping the
        // items keep their states and nothing new starts.
        if (core->stopping.load())
            return;
        pick = pick_to_start(*q, core->clock.now());
        for (auto id : pick.started) {
            Start s{id, core->transfer.next_xfer.fetch_add(1), Ctl::make()};
            core->transfer.xfer.ctls.lock()->insert_or_assign(s.xfer, s.ctl);
            const std::size_t pos = *q->indexed().find(id);
            // Same state, new transfer id: this makes the item findable by `find_xfer` for
            // progress, rank and busy reports.
            set_item_state(*q, pos, q->items[pos].state, s.xfer);
            starts.push_back(std::move(s));
        }
    }
    for (auto id : pick.woken)
        emit_item(*core, id);
    // Items start on the node's own executor, never inside the strand of
    // the item that just ended: each spawn wraps its executor in a new
    // strand, and a chain of strands one deeper per finished file makes
    // every later step of every download slower.
    const Ex root = conn::root_executor(ex);
    for (auto& s : starts) {
        emit_item(*core, s.item);
        pt_rt::spawn_detached(root, run_item(core, s.item, s.xfer, std::move(s.ctl)));
    }
}

// Every way out of this task removes the control registered by `pump`, and a still existing item
// gets a next state. An exit that skipped this would leave the item Active and its slot taken.
boost::asio::awaitable<void> run_item(std::shared_ptr<Core> core, std::uint64_t item_id,
                                      std::uint64_t xfer, std::shared_ptr<Ctl> ctl) {
    const auto ex = co_await boost::asio::this_coro::executor;
    // The task works on a copy, as the lock cannot be held across the awaits below and the item
    // may move or be dropped meanwhile.
    std::optional<QItem> item;
    {
        auto q = core->transfer.queue.lock();
        if (auto* i = find_item(*q, item_id))
            item = *i;
    }
    // The item was dropped between the pump and this first step; only the control is left to
    // remove.
    if (!item) {
        core->transfer.xfer.ctls.lock()->erase(xfer);
        co_return;
    }
    auto peer = store::peer_from_bytes(item->from);
    if (!peer) {
        core->transfer.xfer.ctls.lock()->erase(xfer);
        finish_item(core, ex, item_id, QS::Failed{peer.error().message()});
        co_return;
    }
    transfer::Job job;
    job.dest.value = transfer::JobDest::Path{item->dest};
    job.source.value = transfer::JobSource::Share{item->raw, item->index};
    job.peer = *peer;
    job.room = item->room;
    job.size = item->size;
    job.root = item->root;
    // The key comes from share and index, not from the item id, so two items for the same file
    // meet at the same part-file lock.
    job.key = partial_key(item->share, item->index);

    api::TransferInfo row;
    row.id = xfer;
    row.offer = job.key;
    row.peer = *peer;
    row.peer_nick = core->nick_of(*peer);
    row.name = item->src_path.empty()
                   ? std::string()
                   : pt_proto::names::display_safe(item->src_path.back(),
                                                   pt_proto::names::kShownFileNameClusters);
    row.size = item->size;
    row.state = api::TransferState::Queued{};
    row.direction = api::Direction::Download;
    transfer::upsert_silent(*core, std::move(row));

    transfer::DlResult<std::filesystem::path> result;
    {
        // Waiting here happens with the item already Active, so it holds its slot meanwhile. The
        // lock is let go at the end of this block, before the item gets its next state.
        auto lock = co_await lock_partial(*core, job.key);
        // Once the file is in, its check and placement let the next file of
        // the sharer start fetching.
        auto data_done = [core, item_id, ex] {
            if (start_placing(*core, item_id))
                pump(core, ex);
        };
        result = co_await transfer::download(core, job, xfer, ctl, std::move(data_done));
        // A cancel arrives as a pause whose control is in cancel mode. The part files are removed
        // while the part-file lock is still held, so another download of the same file cannot be
        // writing them.
        if (!result && result.error().kind == DlErr::Kind::Paused &&
            ctl->mode() == transfer::kModeCancel) {
            auto remove = [dir = core->download_dir(), key = job.key] {
                transfer::remove_partial_files(dir, key);
            };
            (void)co_await pt_rt::spawn_blocking(std::move(remove));
        }
    }
    // The transfer's records go before the item's state changes, since `finish_item` may start
    // other downloads right away. `ctl` is still owned by this coroutine, so its mode can be read
    // below.
    core->transfer.xfer.ctls.lock()->erase(xfer);
    core->transfer.xfer.infos.lock()->erase(xfer);
    core->transfer.xfer.active.lock()->erase(xfer);

    if (result) {
        finish_item(core, ex, item_id, QS::Done{*result});
        co_return;
    }
    const DlErr& e = result.error();
    auto drive_full = [&] {
        core->sys(std::nullopt, api::kNoticeProblem, kDriveFullNotice);
        // The whole queue is paused first because `finish_item` pumps: in the other order, the
        // next Waiting item would start on the full drive.
        queue_pause(core, ex, std::nullopt);
        finish_item(core, ex, item_id, QS::Paused{});
    };
    switch (e.kind) {
        case DlErr::Kind::Paused:
            // A download stopped by the shutdown is saved as Waiting rather than Paused, so it
            // needs no resume by the user.
            if (core->stopping.load())
                finish_item(core, ex, item_id, QS::Waiting{});
            else if (ctl->mode() == transfer::kModeCancel)
                finish_item(core, ex, item_id, QS::Cancelled{});
            else
                finish_item(core, ex, item_id, QS::Paused{});
            break;
        case DlErr::Kind::Cancelled:
            finish_item(core, ex, item_id, QS::Cancelled{});
            break;
        case DlErr::Kind::DiskFull:
            drive_full();
            break;
        case DlErr::Kind::GaveUp: {
            auto check = [core] { return disk_is_full(*core); };
            auto full = co_await pt_rt::spawn_blocking(std::move(check));
            // A check that gives no answer counts as not full, and the item is parked like one
            // whose sharer is away.
            if (full && *full) {
                drive_full();
            } else {
                core->sys(std::nullopt, api::kNoticeWarning,
                          e.message + " — will retry when they are back");
                set_waiting_peer(core, ex, item_id);
            }
            break;
        }
        default:
            finish_item(core, ex, item_id, QS::Failed{e.message});
            break;
    }
}

bool start_placing(Core& core, std::uint64_t id) {
    auto q = core.transfer.queue.lock();
    QueueIndex& ix = q->indexed();
    auto pos = ix.find(id);
    // When refused, the item goes on counting as a fetching one. With 3 placing and 3 fetching, at
    // most 6 items are Active at a time.
    if (!pos || ix.placing() >= kMaxPlacing)
        return false;
    QItem& i = q->items[*pos];
    // An item already placing gives false, so a repeated call does not cause another pump.
    if (!i.state.is<QS::Active>() || i.placing)
        return false;
    const auto was = QueueIndex::seen(i);
    i.placing = true;
    ix.changed(q->items, *pos, was);
    return true;
}

// The transfer id is cleared along with the state change, so late reports from the ended transfer
// no longer find the item. If the item was dropped meanwhile, the save and the pump still run,
// because a slot has come free.
void finish_item(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t id, QS state) {
    {
        auto q = core->transfer.queue.lock();
        if (auto pos = q->indexed().find(id)) {
            QItem& i = q->items[*pos];
            // The last progress report may have come before the final bytes, so the count is set
            // to the full size.
            if (state.is<QS::Done>())
                i.done = i.size;
            set_item_state(*q, *pos, std::move(state), std::nullopt);
            i.rate = 0;
        }
    }
    save_queue(*core);
    emit_item(*core, id);
    pump(core, ex);
}

void set_waiting_peer(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t id) {
    {
        auto q = core->transfer.queue.lock();
        if (auto pos = q->indexed().find(id)) {
            QItem& i = q->items[*pos];
            set_item_state(*q, *pos, QS::WaitingPeer{}, std::nullopt);
            i.rate = 0;
            // The pump below leaves the item parked, as it is not yet due. With pumps every 15 s,
            // a retry with no other trigger comes roughly 30 to 45 s from now.
            i.retry_at = core->clock.now() + kPeerRetry;
        }
    }
    save_queue(*core);
    emit_item(*core, id);
    pump(core, ex);
}

// Only the retry time is cleared here; the items stay parked, and the pump wakes them in queue
// order within the usual limits.
void peer_online(const std::shared_ptr<Core>& core, const Ex& ex, const api::PeerKey& peer) {
    bool changed = false;
    {
        auto q = core->transfer.queue.lock();
        for (const std::size_t pos : q->indexed().parked()) {
            QItem& i = q->items[pos];
            if (i.from == peer.bytes) {
                i.retry_at.reset();
                changed = true;
            }
        }
    }
    if (changed)
        pump(core, ex);
}

void queue_move(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t id, bool to_front) {
    {
        auto q = core->transfer.queue.lock();
        // Finished items are not moved; for them, or an unknown id, the order stays as it is.
        auto it = std::find_if(q->items.begin(), q->items.end(),
                               [&](const QItem& i) { return i.id == id && unfinished(i.state); });
        if (it != q->items.end()) {
            QItem moved = std::move(*it);
            q->items.erase(it);
            auto at = q->items.end();
            // The front is the first place not held by a running or finished item: moving C to the
            // front of Active A, Waiting B, Waiting C gives A, C, B. The search runs after the
            // erase, which invalidates earlier iterators.
            if (to_front)
                at = std::find_if(q->items.begin(), q->items.end(), [](const QItem& i) {
                    return i.state.is<QS::Waiting>() || i.state.is<QS::WaitingPeer>() ||
                           i.state.is<QS::Paused>();
                });
            q->items.insert(at, std::move(moved));
        }
        q->index.drop();
    }
    save_queue(*core);
    emit_queue(*core);
    pump(core, ex);
}

// Without an id this covers the whole queue. Running items stay Active here and become Paused only
// when their task sees the stopped download, and the pump that follows from there makes use of the
// slot.
void queue_pause(const std::shared_ptr<Core>& core, const Ex&, std::optional<std::uint64_t> id) {
    std::vector<std::uint64_t> running;
    {
        auto q = core->transfer.queue.lock();
        for (auto& i : q->items) {
            if (id && i.id != *id)
                continue;
            if (i.state.is<QS::Waiting>() || i.state.is<QS::WaitingPeer>())
                i.state = QS::Paused{};
            else if (i.state.is<QS::Active>() && i.xfer)
                running.push_back(*i.xfer);
        }
        // The states above were written directly, past `set_item_state`, so the index must be
        // rebuilt.
        q->index.drop();
    }
    for (auto x : running)
        transfer::pause_or_cancel(*core, x, transfer::kModePause);
    save_queue(*core);
    emit_queue(*core);
}

void queue_resume(const std::shared_ptr<Core>& core, const Ex& ex,
                  std::optional<std::uint64_t> id) {
    {
        auto q = core->transfer.queue.lock();
        for (auto& i : q->items)
            if ((!id || i.id == *id) && i.state.is<QS::Paused>())
                i.state = QS::Waiting{};
        q->index.drop();
    }
    save_queue(*core);
    emit_queue(*core);
    pump(core, ex);
}

void queue_cancel(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t id) {
    std::optional<std::uint64_t> running;
    std::optional<transfer::PartialKey> discard;
    {
        auto q = core->transfer.queue.lock();
        if (auto* i = find_item(*q, id)) {
            if (i->state.is<QS::Active>()) {
                // The state is left alone: `run_item` removes the part files and sets Cancelled
                // once the download has stopped.
                running = i->xfer;
            } else if (i->state.is<QS::Waiting>() || i->state.is<QS::WaitingPeer>() ||
                       i->state.is<QS::Paused>() || i->state.is<QS::Failed>()) {
                i->state = QS::Cancelled{};
                // Another unfinished item for the same file would go on from the same part files,
                // so they are discarded only when there is none.
                if (!other_item(*q, *i, [](const QS& s) { return unfinished(s); }))
                    discard = partial_key(i->share, i->index);
            }
        }
        q->index.drop();
    }
    if (running)
        transfer::pause_or_cancel(*core, *running, transfer::kModeCancel);
    if (discard)
        pt_rt::spawn_detached(
            ex, discard_partial_keys(core, std::vector<transfer::PartialKey>{*discard}));
    save_queue(*core);
    emit_queue(*core);
    pump(core, ex);
}

void queue_retry(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t id) {
    {
        auto q = core->transfer.queue.lock();
        // Retrying while another item for the file is queued, running or done would fetch it
        // twice, so the call then changes nothing.
        if (auto* i = find_item(*q, id);
            i && (i->state.is<QS::Failed>() || i->state.is<QS::Cancelled>()) &&
            !other_item(*q, *i, counts_as_queued)) {
            i->state = QS::Waiting{};
            i->done = 0;
        }
        q->index.drop();
    }
    save_queue(*core);
    emit_queue(*core);
    pump(core, ex);
}

void queue_clear_finished(const std::shared_ptr<Core>& core, const Ex& ex) {
    std::vector<transfer::PartialKey> keys;
    {
        auto q = core->transfer.queue.lock();
        std::set<std::pair<ShareId, std::uint32_t>> wanted;
        // The files still wanted are gathered first, over the whole queue: a Failed item may share
        // its part files with an unfinished item further down, and those must stay.
        for (const auto& i : q->items)
            if (unfinished(i.state))
                wanted.emplace(i.share, i.index);
        for (const auto& i : q->items)
            if (i.state.is<QS::Failed>() && !wanted.contains({i.share, i.index}))
                keys.push_back(partial_key(i.share, i.index));
        std::erase_if(q->items, [](const QItem& i) { return !unfinished(i.state); });
        q->index.drop();
    }
    if (!keys.empty())
        pt_rt::spawn_detached(ex, discard_partial_keys(core, std::move(keys)));
    save_queue(*core);
    emit_queue(*core);
}

void drop_queue_for_share(const std::shared_ptr<Core>& core, const Ex& ex, const ShareId& share) {
    drop_matching(core, ex, [&](const QItem& i) { return i.share == share; });
}

void drop_queue_for_room(const std::shared_ptr<Core>& core, const Ex& ex, const RoomId& room) {
    drop_matching(core, ex, [&](const QItem& i) { return i.room == room; });
}

std::set<std::uint32_t> queued_indices(Core& core, const ShareId& share) {
    std::set<std::uint32_t> out;
    auto q = core.transfer.queue.lock();
    for (const auto& i : q->items)
        if (i.share == share && counts_as_queued(i.state))
            out.insert(i.index);
    return out;
}

std::set<std::pair<ShareId, std::uint32_t>> queued_all(Core& core) {
    std::set<std::pair<ShareId, std::uint32_t>> out;
    auto q = core.transfer.queue.lock();
    for (const auto& i : q->items)
        if (counts_as_queued(i.state))
            out.emplace(i.share, i.index);
    return out;
}

api::QueueEntry entry_with_pos(Core& core, const QItem& item, std::uint64_t order,
                               const std::string& nick) {
    api::QueueEntry e;
    e.id = item.id;
    e.share = item.share;
    e.index = item.index;
    e.from = sharer_key(core, item.from);
    e.from_nick = nick;
    e.share_name =
        pt_proto::names::display_safe(item.share_name, pt_proto::names::kShownShareNameClusters);
    for (const auto& c : item.src_path)
        e.path.push_back(
            pt_proto::names::display_safe(c, pt_proto::names::kShownComponentClusters));
    e.size = item.size;
    // Shown progress never passes the size: 120 bytes done of 100 are reported as 100.
    e.done = std::min(item.done, item.size);
    e.rate = item.rate;
    e.state = item.state;
    e.position = order;
    e.line_place = item.line_place;
    // A busy flag means something only during a run, so other states report false; likewise the
    // connection's path is looked up only for Active items.
    e.sender_busy = item.sender_busy && item.state.is<QS::Active>();
    e.path_kind = item.state.is<QS::Active>() ? conn::path_kind(core, e.from) : api::kPathNone;
    return e;
}

void emit_queue(Core& core) {
    // Items and order numbers are copied in one hold of the lock, so they agree with each other,
    // while nicks, path lookups and the event run without it.
    std::vector<std::pair<QItem, std::uint64_t>> copy;
    {
        auto q = core.transfer.queue.lock();
        const auto ord = orders(*q);
        copy.reserve(q->items.size());
        for (std::size_t n = 0; n < q->items.size(); ++n)
            copy.emplace_back(q->items[n], ord[n]);
    }
    // One nick lookup per sharer: 200 items from 2 sharers need 2 lookups.
    std::map<KeyBytes, std::string> nicks;
    api::Event::Queue ev;
    for (const auto& [item, order] : copy) {
        auto it = nicks.find(item.from);
        if (it == nicks.end())
            it = nicks.emplace(item.from, core.nick_of(sharer_key(core, item.from))).first;
        ev.entries.push_back(entry_with_pos(core, item, order, it->second));
    }
    core.emit(std::move(ev));
}

void emit_item(Core& core, std::uint64_t id) {
    std::optional<std::pair<QItem, std::uint64_t>> copy;
    {
        auto q = core.transfer.queue.lock();
        QueueIndex& ix = q->indexed();
        if (auto pos = ix.find(id)) {
            const QItem& i = q->items[*pos];
            // The index gives the same number as `orders` without a walk over all items, which
            // matters because progress reports come through here.
            copy.emplace(i, unfinished(i.state) ? ix.unfinished_before(*pos) : 0);
        }
    }
    if (!copy)
        return;
    const auto nick = core.nick_of(sharer_key(core, copy->first.from));
    core.emit(api::Event::QueueItem{entry_with_pos(core, copy->first, copy->second, nick)});
}

// Found by transfer id rather than item id, so a report from an earlier run cannot overwrite a
// newer run of the same item. The row is emitted for every report that finds its item.
void queue_progress(Core& core, std::uint64_t xfer, std::uint64_t done, std::uint64_t rate) {
    std::optional<std::uint64_t> id;
    {
        auto q = core.transfer.queue.lock();
        if (auto pos = q->indexed().find_xfer(xfer)) {
            QItem& i = q->items[*pos];
            i.done = done;
            i.rate = rate;
            id = i.id;
        }
    }
    if (id)
        emit_item(core, *id);
}

void note_rank(Core& core, std::uint64_t xfer, std::optional<std::uint32_t> place) {
    std::optional<std::uint64_t> id;
    {
        auto q = core.transfer.queue.lock();
        if (auto pos = q->indexed().find_xfer(xfer)) {
            QItem& i = q->items[*pos];
            // `id` is set only on a real change, so repeated reports of the same place send no
            // events.
            if (i.line_place != place) {
                i.line_place = place;
                id = i.id;
            }
        }
    }
    if (id)
        emit_item(core, *id);
}

void note_busy(Core& core, std::uint64_t xfer, bool busy) {
    std::optional<std::uint64_t> id;
    {
        auto q = core.transfer.queue.lock();
        if (auto pos = q->indexed().find_xfer(xfer)) {
            QItem& i = q->items[*pos];
            if (i.sender_busy != busy) {
                i.sender_busy = busy;
                id = i.id;
            }
        }
    }
    if (id)
        emit_item(core, *id);
}

boost::asio::awaitable<void> pump_task(std::shared_ptr<Core> core) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto shutdown = core->shutdown.subscribe();
    pt_rt::Interval ticks(kPumpPeriod, core->clock);
    ticks.reset();
    for (;;) {
        auto woke = co_await pt_rt::select(shutdown.on_changed(), ticks.on_tick());
        // Index 0 is the shutdown signal, the first argument of the select; it ends the loop
        // without another pump.
        if (woke.index() == 0)
            co_return;
        // Parked items rely on this tick: no timer is set for `retry_at`, so without it an item
        // could stay parked until something else pumps.
        pump(core, ex);
        core->transfer.xfer.served.lock()->expire_large(core->clock.now());
        (void)transfer::expire_upload_runs(*core, core->clock.now());
    }
}

}  // namespace pt_node::transfer::queue

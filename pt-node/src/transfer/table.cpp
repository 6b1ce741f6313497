/*
 * Works on rows keyed by transfer id in Xfer.infos, beside two other tables: active, the ids that
 * are not announced, and ctls, the controls of running transfers. The usual path of a change is to
 * lock infos, edit the row, copy it, release the lock, then ask is_silent() and emit the copy.
 * ProgressStep repeats that path at each tick and also passes the figures to the queue. The
 * handlers at the end turn events from elsewhere into queue calls, offer announcements or
 * cancellations.
 */
#include "transfer/table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "conn/conns.hpp"
#include "core/core.hpp"
#include "transfer/offers.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::transfer {

void upsert(Core& core, api::TransferInfo row) {
    {
        // The table gets a copy and the event takes the original, so the event is complete even if
        // pruning erases the new row at once.
        auto infos = core.transfer.xfer.infos.lock();
        (*infos)[row.id] = row;
        prune_finished_infos(*infos);
    }
    core.emit(api::Event::Transfer{std::move(row)});
}

void upsert_silent(Core& core, api::TransferInfo row) {
    // Marked silent before the row exists, so code that finds the row and then asks is_silent()
    // does not announce it.
    core.transfer.xfer.active.lock()->insert(row.id);
    // Read before the move, since the right side of the assignment below is evaluated first.
    const std::uint64_t id = row.id;
    (*core.transfer.xfer.infos.lock())[id] = std::move(row);
}

void set_state(Core& core, std::uint64_t id, api::TransferState state) {
    std::optional<api::TransferInfo> copy;
    {
        auto infos = core.transfer.xfer.infos.lock();
        auto it = infos->find(id);
        if (it == infos->end())
            return;
        it->second.state = std::move(state);
        copy = it->second;
    }
    if (!is_silent(core, id))
        core.emit(api::Event::Transfer{std::move(*copy)});
}

void update_done(Core& core, std::uint64_t id, std::uint64_t done, api::TransferState state) {
    std::optional<api::TransferInfo> copy;
    {
        auto infos = core.transfer.xfer.infos.lock();
        if (auto it = infos->find(id); it != infos->end()) {
            it->second.done = done;
            it->second.state = std::move(state);
            it->second.rate = 0;
            // Copied before pruning, which may erase this very row now that its state has changed.
            copy = it->second;
        }
        prune_finished_infos(*infos);
    }
    if (copy && !is_silent(core, id))
        core.emit(api::Event::Transfer{std::move(*copy)});
}

bool is_silent(Core& core, std::uint64_t id) {
    return core.transfer.xfer.active.lock()->contains(id);
}

void prune_finished_infos(std::map<std::uint64_t, api::TransferInfo>& infos) {
    std::size_t finished = 0;
    for (const auto& [id, row] : infos)
        finished += row.state.finished();
    if (finished <= kKeptFinishedRows)
        return;
    // The map is in id order, so the first finished rows met are the oldest.
    std::size_t excess = finished - kKeptFinishedRows;
    // With 203 finished rows and 200 kept, excess is 3 and the three smallest finished ids go.
    // erase() returns the next iterator, so only the other branch advances.
    for (auto it = infos.begin(); it != infos.end() && excess > 0;) {
        if (it->second.state.finished()) {
            it = infos.erase(it);
            --excess;
        } else {
            ++it;
        }
    }
}

void pause_or_cancel(Core& core, std::uint64_t id, std::uint8_t mode) {
    auto ctls = core.transfer.xfer.ctls.lock();
    if (auto it = ctls->find(id); it != ctls->end())
        it->second->set(mode);
}

void emit_transfer_rows(Core& core) {
    // Copies the set, so its lock is released at the end of this statement and is not held
    // together with infos.
    const auto silent = *core.transfer.xfer.active.lock();
    std::vector<api::TransferInfo> rows;
    {
        auto infos = core.transfer.xfer.infos.lock();
        for (const auto& [id, row] : *infos)
            if (!silent.contains(id))
                rows.push_back(row);
    }
    for (auto& row : rows)
        core.emit(api::Event::Transfer{std::move(row)});
}

std::uint64_t progress_rate(std::uint64_t wire_before, std::uint64_t wire_now,
                            pt_rt::Duration elapsed) {
    // Also protects the unsigned subtraction below from wrapping when the counter reads lower than
    // before.
    if (wire_now <= wire_before)
        return 0;
    // A tick that comes right after another (catching up) must not show a
    // burst: never divide by less than 50 ms.
    const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.05);
    // 1,000,000 bytes in 250 ms give 4,000,000 per second; the same bytes in 10 ms count as 50 ms
    // and give 20,000,000.
    const double rate = static_cast<double>(wire_now - wire_before) / secs;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is caught first.
    // The negated comparison also catches NaN.
    if (!(rate < 18446744073709551616.0))  // 2^64
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

void show_idle(Core& core, std::uint64_t id, std::uint64_t done) {
    std::optional<api::TransferInfo> copy;
    {
        auto infos = core.transfer.xfer.infos.lock();
        if (auto it = infos->find(id); it != infos->end()) {
            it->second.done = std::min(it->second.size, done);
            it->second.rate = 0;
            copy = it->second;
        }
    }
    if (!copy)
        return;
    // Called for silent and announced ids alike, with the capped figure from the row and after
    // infos has been released.
    queue::queue_progress(core, id, copy->done, 0);
    if (!is_silent(core, id))
        core.emit(api::Event::Transfer{std::move(*copy)});
}

// The counter's present value is the baseline, so bytes moved earlier do not inflate the first
// rate. last_wire_ reads wire_ and not the moved-from parameter, which relies on wire_ being
// declared before it.
ProgressStep::ProgressStep(Core& core, std::uint64_t id, conn::io::Counter done,
                           conn::io::Counter wire)
    : core_(core),
      id_(id),
      done_(std::move(done)),
      wire_(std::move(wire)),
      last_wire_(wire_->load(std::memory_order_relaxed)),
      last_(core.clock.now()) {}

bool ProgressStep::operator()() {
    const pt_rt::Instant now = core_.clock.now();
    const std::uint64_t d = done_->load(std::memory_order_relaxed);
    const std::uint64_t w = wire_->load(std::memory_order_relaxed);
    const std::uint64_t rate = progress_rate(last_wire_, w, now - last_);
    // Both halves of the sample move on together; otherwise the next rate would divide bytes by
    // the wrong span of time.
    last_wire_ = w;
    last_ = now;

    api::TransferInfo copy;
    {
        auto infos = core_.transfer.xfer.infos.lock();
        auto it = infos->find(id_);
        if (it == infos->end())
            return false;
        it->second.done = std::min(it->second.size, d);
        it->second.rate = rate;
        // A connection that moved from a relay to a direct path (or back)
        // shows its new path at the next tick.
        it->second.path_kind = conn::path_kind(core_, it->second.peer);
        copy = it->second;
    }
    queue::queue_progress(core_, id_, copy.done, copy.rate);
    if (!is_silent(core_, id_))
        core_.emit(api::Event::Transfer{std::move(copy)});
    return true;
}

namespace {

boost::asio::awaitable<void> progress_body(std::shared_ptr<Core> core, std::uint64_t id,
                                           conn::io::Counter done, conn::io::Counter wire) {
    // ProgressStep keeps only a reference to the Core. The shared pointer in this coroutine's
    // frame keeps it alive across the waits.
    ProgressStep step(*core, id, std::move(done), std::move(wire));
    pt_rt::Interval ticks(kProgressPeriod, core->clock);
    ticks.reset();  // the first tick one period from now
    for (;;) {
        co_await ticks.tick();
        if (!step())
            co_return;
    }
}

}  // namespace

AbortOnDrop spawn_progress(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
                           std::uint64_t id, conn::io::Counter done, conn::io::Counter wire) {
    return AbortOnDrop(
        pt_rt::spawn(ex, progress_body(std::move(core), id, std::move(done), std::move(wire))));
}

std::vector<std::uint64_t> running_transfers(Core& core) {
    std::vector<std::uint64_t> running;
    // Only the ids are copied out, so the caller can go on to pause_or_cancel(), which takes the
    // ctls lock itself.
    core.transfer.xfer.ctls.with([&](auto& ctls) {
        for (const auto& [id, ctl] : ctls)
            running.push_back(id);
    });
    return running;
}

bool none_running(Core& core) {
    return core.transfer.xfer.ctls.with([](auto& ctls) { return ctls.empty(); });
}

void upload_tick(Core& core) {
    core.transfer.xfer.upload->tick(core.clock.now());
}

QueueCounts queue_counts(Core& core) {
    QueueCounts n;
    // Held for the whole pass, so the three counts describe the same moment. Items in other states
    // add to the total only.
    auto q = core.transfer.queue.lock();
    n.items = q->items.size();
    for (const auto& item : q->items) {
        n.active += item.state.is<api::QueueState::Active>() ? 1 : 0;
        n.failed += item.state.is<api::QueueState::Failed>() ? 1 : 0;
    }
    return n;
}

void on_peer_connected(Core& core, const core::PeerConnected& e) {
    // shared_from_this() needs the Core to be owned by a shared pointer already; the same holds
    // for the handlers below that use it.
    queue::peer_online(core.shared_from_this(), e.ex, e.peer);
}

void on_share_gone(Core& core, const core::ShareGone& e) {
    queue::drop_queue_for_share(core.shared_from_this(), core.executor, e.share);
}

void on_key_changed(Core& core, const core::KeyChanged& e) {
    emit_offers_from(core, e.peer);
}

void on_room_gone(Core& c, core::RoomGone& gone) {
    if (!gone.offers.empty()) {
        // Ids are gathered under the infos lock and cancelled after it is released, because
        // pause_or_cancel() takes the ctls lock. Finished downloads may be gathered too; without a
        // registered control, cancelling them does nothing.
        std::vector<std::uint64_t> downloads;
        c.transfer.xfer.infos.with([&](auto& infos) {
            for (const auto& [id, info] : infos)
                if (info.direction == api::Direction::Download &&
                    std::find(gone.offers.begin(), gone.offers.end(), info.offer) !=
                        gone.offers.end())
                    downloads.push_back(id);
        });
        for (auto id : downloads)
            pause_or_cancel(c, id, kModeCancel);
    }
    // Runs even when the room had no offers, since its queue items are found by room.
    queue::drop_queue_for_room(c.shared_from_this(), c.executor, gone.room);
}

}  // namespace pt_node::transfer

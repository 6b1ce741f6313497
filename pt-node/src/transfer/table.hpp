// The transfer table (Xfer.infos) and its controls: rows of single-file
// transfers that the interface sees as Event::Transfer, the silent rows of
// the download queue's own transfers, pause and cancel, and the progress
// task that refreshes a running row every 250 ms.
//
// Who makes a row, and how it ends:
//   offer download  upsert(Queued) ... set_state ... set_state(final); stays until pruned
//   queue item      upsert_silent(Queued) ... set_state ...; the item task removes the row
//                   and its id in `active` itself
//   upload          upsert(Active) ... update_done(bytes, final); stays until pruned
//
// No operation here fails: an id without a row (or without a control) is
// ignored. Each takes one of Xfer's locks at a time and emits only after
// releasing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/api.hpp"
#include "conn/io.hpp"
#include "core/abort_on_drop.hpp"
#include "task.hpp"
#include "time.hpp"

namespace pt_node::core {
class Core;
struct KeyChanged;
struct PeerConnected;
struct RoomGone;
struct ShareGone;
}  // namespace pt_node::core

namespace pt_node::transfer {

using core::Core;

// Finished rows kept in the table; older ones are pruned.
inline constexpr std::size_t kKeptFinishedRows = 200;
inline constexpr std::chrono::milliseconds kProgressPeriod{250};

// Inserts or replaces the row under its id, prunes, then emits
// Event::Transfer with it (silent ids included).
void upsert(Core& core, api::TransferInfo row);
// A queue transfer's row: its id joins Xfer.active, then the row is
// inserted or replaced. No pruning, no event.
void upsert_silent(Core& core, api::TransferInfo row);
// Replaces the row's state and, unless the id is silent, announces the row.
// Does not prune.
void set_state(Core& core, std::uint64_t id, api::TransferState state);
// Closes a row: done bytes, final state, rate 0; prunes whether or not the
// row exists; announces the closed row (even when pruning removed it)
// unless the id is silent.
void update_done(Core& core, std::uint64_t id, std::uint64_t done, api::TransferState state);
// Whether the id is one of the download queue's transfers.
bool is_silent(Core& core, std::uint64_t id);
// Keeps the newest kKeptFinishedRows finished rows (Done, Failed,
// Cancelled; the smallest ids go first); unfinished rows are never pruned.
// Call with Xfer.infos held.
void prune_finished_infos(std::map<std::uint64_t, api::TransferInfo>& infos);
// Sets the mode (kModePause, kModeCancel) of the transfer's Ctl, if one is
// registered; nothing otherwise. The running transfer reacts at its next
// wait or loop head.
void pause_or_cancel(Core& core, std::uint64_t id, std::uint8_t mode);
// The transfers with a registered Ctl (running), and whether there is none.
std::vector<std::uint64_t> running_transfers(Core& core);
bool none_running(Core& core);
// The upload scheduler's periodic step, at the clock's now.
void upload_tick(Core& core);

// The download queue as the diagnostics report counts it.
struct QueueCounts {
    std::size_t items = 0;
    std::size_t active = 0;
    std::size_t failed = 0;
};
QueueCounts queue_counts(Core& core);

// The transfer floor's part in what the floors below announce
// (core/announce.hpp), subscribed by lib/hooks.cpp.

// A room-mate's connection is served: its queued downloads run again.
void on_peer_connected(Core& core, const core::PeerConnected& e);
// A share record went: its queue items go with it.
void on_share_gone(Core& core, const core::ShareGone& e);
// A peer uses a verified contact's nick with another key: its offers, held
// now, are announced again.
void on_key_changed(Core& core, const core::KeyChanged& e);
// A room left: downloads of the room's offers are cancelled (uploads are
// left alone), and the room's queue items but the finished ones go with
// their transfers and part files; the queue is saved and shown.
void on_room_gone(Core& core, core::RoomGone& gone);
// The snapshot's transfer rows: one Event::Transfer per row that is not
// silent, in id order.
void emit_transfer_rows(Core& core);

// The rate the progress task shows: the growth of the wire counter over the
// time since the last sample, that time taken as at least 50 ms. 0 when
// the counter did not grow; saturates at the largest u64.
std::uint64_t progress_rate(std::uint64_t wire_before, std::uint64_t wire_now,
                            pt_rt::Duration elapsed);

// The row of a transfer that waits with nothing moving: its figure `done`
// and no rate, announced (as the queue's row for a queue transfer).
void show_idle(Core& core, std::uint64_t id, std::uint64_t done);

using core::AbortOnDrop;

// One progress figure of a running transfer: sets the row's done (at most
// its size) and rate from the counters `done` (verified bytes) and `wire`
// (bytes moved) since the last step, and announces the row unless it is
// silent. For a loop that already wakes every kProgressPeriod.
class ProgressStep {
  public:
    ProgressStep(Core& core, std::uint64_t id, conn::io::Counter done, conn::io::Counter wire);
    // False once the row has left the table.
    bool operator()();

  private:
    Core& core_;
    std::uint64_t id_;
    conn::io::Counter done_, wire_;
    std::uint64_t last_wire_;
    pt_rt::Instant last_;
};

// Starts the progress task of a running transfer on `ex`: a ProgressStep
// every 250 ms (first after 250 ms; ticks missed while busy come at once).
// Ends by itself when the row leaves the table; the caller keeps the guard
// and drops it when the transfer ends.
AbortOnDrop spawn_progress(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
                           std::uint64_t id, conn::io::Counter done, conn::io::Counter wire);

}  // namespace pt_node::transfer

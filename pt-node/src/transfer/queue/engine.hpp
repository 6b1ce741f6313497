// The download queue's engine: starting waiting items (at most 3 at once,
// 2 per sharer), the item task that runs one download under its part-file
// lock, the next state from a download's result, parking items whose sharer
// is away, the drive-full pause, the six queue commands, dropping items of a
// removed share or a left room, and the queue's events.
//
// Core.transfer.queue is held only for in-memory work; the one lock taken under it
// is Xfer.ctls (the pump registering a control). Events, nicks, pause and
// cancel run after it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"
#include "core/core.hpp"
#include "time.hpp"
#include "transfer/ctl.hpp"
#include "transfer/queue/queue.hpp"

namespace pt_node::transfer::queue {

using core::Core;
using Ex = boost::asio::any_io_executor;

// Downloads that fetch at once, in all and from one sharer. A download
// whose every byte is in, busy with its final check and placement, no
// longer counts: at most kMaxPlacing do that at once, beyond which a
// download keeps its place among the ones that fetch until it is placed.
inline constexpr std::size_t kMaxRunning = 3;
inline constexpr std::size_t kMaxPerSharer = 2;
inline constexpr std::size_t kMaxPlacing = 3;
// A parked item is tried again this long after its sharer went away.
inline constexpr pt_rt::Duration kPeerRetry = std::chrono::seconds(30);
// The pump task's period.
inline constexpr pt_rt::Duration kPumpPeriod = std::chrono::seconds(15);

inline constexpr const char* kDriveFullNotice =
    "The download drive is full — the queue is paused. Free some space, then resume.";

// Starts what may start; never waits. Item tasks, like every task the
// operations below start, run on `ex`.
void pump(const std::shared_ptr<Core>& core, const Ex& ex);

// The pump's choice on a copy of the queue, for tests and for pump itself:
// WaitingPeer items due at `now` become Waiting (their ids in `woken`), and
// the items to start become Active (their ids in `started`). Transfer ids
// and controls are the caller's.
struct PumpPick {
    std::vector<std::uint64_t> woken;
    std::vector<std::uint64_t> started;
};
PumpPick pick_to_start(Queue& q, pt_rt::Instant now);

// The item task: locks the item's part file, runs its download and gives
// the item its next state.
boost::asio::awaitable<void> run_item(std::shared_ptr<Core> core, std::uint64_t item,
                                      std::uint64_t xfer, std::shared_ptr<transfer::Ctl> ctl);

// The running item's bytes are all in: it places the file and leaves the
// limits of the downloads that fetch, unless kMaxPlacing already place.
// True when it left them (a pump may start the next).
bool start_placing(Core& core, std::uint64_t item);

void finish_item(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t item, QS state);
void set_waiting_peer(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t item);
// A connection with the peer came up: its parked items are due at once.
void peer_online(const std::shared_ptr<Core>& core, const Ex& ex, const api::PeerKey& peer);

// The queue commands.
void queue_move(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t item, bool to_front);
void queue_pause(const std::shared_ptr<Core>& core, const Ex& ex,
                 std::optional<std::uint64_t> item);
void queue_resume(const std::shared_ptr<Core>& core, const Ex& ex,
                  std::optional<std::uint64_t> item);
void queue_cancel(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t item);
void queue_retry(const std::shared_ptr<Core>& core, const Ex& ex, std::uint64_t item);
void queue_clear_finished(const std::shared_ptr<Core>& core, const Ex& ex);

// The share was removed, or the room left: every item of it but the Done
// ones goes, running ones are cancelled, their part files discarded.
void drop_queue_for_share(const std::shared_ptr<Core>& core, const Ex& ex, const ShareId& share);
void drop_queue_for_room(const std::shared_ptr<Core>& core, const Ex& ex, const RoomId& room);

// Entry numbers of the share that are queued, running, waiting, paused or
// done (everything but Failed and Cancelled); and the same over all shares.
std::set<std::uint32_t> queued_indices(Core& core, const ShareId& share);
std::set<std::pair<ShareId, std::uint32_t>> queued_all(Core& core);

void emit_queue(Core& core);
void emit_item(Core& core, std::uint64_t item);
// The interface's row of an item with its order among the unfinished ones.
api::QueueEntry entry_with_pos(Core& core, const QItem& item, std::uint64_t order,
                               const std::string& nick);

// From the running transfer: its progress, and its place in the sharer's
// upload line (none: not in line). Each emits the item's row when it
// changed something.
void queue_progress(Core& core, std::uint64_t xfer, std::uint64_t done, std::uint64_t rate);
void note_rank(Core& core, std::uint64_t xfer, std::optional<std::uint32_t> place);
// Whether the running transfer waits because its sharer is busy.
void note_busy(Core& core, std::uint64_t xfer, bool busy);

// The transfer task: every 15 s until the shutdown, a pump, then the
// served-outboard cache lets go of a large outboard that has sat unused and
// the uploads that no stream asks for any more end.
boost::asio::awaitable<void> pump_task(std::shared_ptr<Core> core);

}  // namespace pt_node::transfer::queue

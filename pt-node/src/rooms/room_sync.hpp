// Keeping every member's copy of a room's signed membership records equal:
// pushes from moderators (debounced or at once, with a reliable send per
// member and a relay through the owner in large rooms), applying received
// records, the periodic anti-entropy sweep, the state sent on every new
// connection, and room digests that confirm what a member holds.
//
// Locks: the state lock is released before sync_sent, dirty_rooms,
// sync_inflight or peer_features is taken, except that the sweep drops a
// room from dirty_rooms while it holds the state lock. Every send runs in a
// task of its own; nothing here waits for a peer on the caller's task.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "endpoint.hpp"

namespace pt_node::rooms {

// The most records one room-state frame may carry.
inline constexpr std::size_t kMaxRoomSyncRecords = 2200;
inline constexpr auto kSyncDebounce = std::chrono::milliseconds(60);
inline constexpr std::size_t kLargeRoom = 17;
inline constexpr auto kSyncAckLimit = std::chrono::seconds(15);
inline constexpr auto kSyncRetryPause = std::chrono::milliseconds(200);
inline constexpr int kSyncPasses = 4;
inline constexpr std::size_t kFallbackSends = 8;
inline constexpr auto kSyncRemovalLimit = std::chrono::seconds(8);
inline constexpr int kSyncRemovalTries = 3;
inline constexpr auto kAntiEntropyPeriod = std::chrono::seconds(5);
inline constexpr auto kSweepSkipAfterFailedDial = std::chrono::seconds(3);
inline constexpr std::size_t kSweepUnconnectedSends = 16;
inline constexpr auto kRoomStateSendLimit = std::chrono::seconds(15);
inline constexpr auto kDigestSendLimit = std::chrono::seconds(15);

using DigestList = std::vector<std::pair<core::RoomId, core::Hash32>>;

// The room's records encoded as one room-sync body, or none when the
// encoding fails or would not fit in one frame (logged once per run).
std::optional<core::Bytes> encode_room_records(const std::vector<pt_proto::sign::Signed>& records);

// ---- push ----

// Marks the room for the debounced push (60 ms after the room-sync task's
// wake-up) and as dirty, and wakes the task.
void push_sync_soon(core::Core& core, const core::RoomId& room);
// The room-sync task's pass: takes every room marked by push_sync_soon and
// pushes each.
void flush_owner_relays(core::Core& core);
// Pushes the room's records to every member that may lack them, when this
// node may moderate the room. Starts tasks and returns.
void push_sync(core::Core& core, const core::RoomId& room);
// Sends `bytes` (the records whose state hash is `hash`) to one member with
// acknowledgement, `attempts` tries per pass, again while the room changed
// meanwhile (at most 4 passes). One send per (room, member) at a time: a
// call that finds one running returns true at once. False only when no
// pass was acknowledged.
boost::asio::awaitable<bool> send_room_sync_reliable(std::shared_ptr<core::Core> core,
                                                     core::RoomId room, core::PeerKey member,
                                                     core::Hash32 hash,
                                                     std::shared_ptr<const core::Bytes> bytes,
                                                     int attempts);
// Applies a room sync from `sender` (decoded, at most 2,200 records) and
// answers with the digests of the rooms the sender may moderate. Records
// for rooms not held, from senders outside the room, or that do not apply
// are dropped without an error.
pt_base::Status on_room_sync(core::Core& core, const core::PeerKey& sender,
                             std::vector<pt_proto::sign::Signed> records);

// ---- repair ----

// One anti-entropy sweep over the dirty rooms: starts sends, waits for none.
void sync_anti_entropy_tick(core::Core& core);
// Sends, on a new connection to `peer`, the records of the rooms shared
// with it that this connection should carry (without acknowledgement).
void send_room_state_on(core::Core& core, const pt_net::Connection& conn,
                        const core::PeerKey& peer);
// Sends the digests in list order on the peer's live connection; drops the
// list when there is none.
void send_room_digests_to(core::Core& core, const core::PeerKey& peer, DigestList list);
// Records what `sender` holds of the room; a moderator whose own hash
// differs keeps the room dirty.
void on_room_digest(core::Core& core, const core::PeerKey& sender, const core::RoomId& room,
                    const core::Hash32& hash);

// After the room lost members (or went), on the blocking pool from a task of
// its own: forget_members_gone, then MembersLost is announced. Returns at
// once.
void prune_soon(core::Core& core, const core::RoomId& room);
// What the rooms floor keeps of the room's former members (chat windows,
// room-state sync) and of peers in no held room any more (their clocks,
// idle private-message lanes, and the connection floor's failed dials,
// hold-offs and features) goes.
void forget_members_gone(core::Core& core, const core::RoomId& room);

// A room-mate's record, dated `their_ms` by its own wall clock, came straight
// from it: how far its clock is ahead of this node's (what a leave note to it
// is dated by).
void note_clock(core::Core& core, const core::PeerKey& peer, std::uint64_t their_ms);
// The room-sync task's wake-up (lib/tasks.hpp).
pt_rt::Notify& sync_wakeup(core::Core& core);

}  // namespace pt_node::rooms

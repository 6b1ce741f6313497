// Membership changes once a room is held: leaving, recording a departure or
// a removal, and moderation (kick, ban, unban, admin roles, ownership).
//
// Each change adds one signed record to the room's state under Core.state,
// then saves, shows and pushes it with no lock held; direct notices to the
// person concerned are sent from the caller's task.
#pragma once

#include <chrono>
#include <memory>

#include "conn/conns.hpp"
#include "rooms/room_ops.hpp"

namespace pt_node::rooms {

// ---- leaving and removal ----

// A leave note is sent until its owner acknowledges it: each try within
// the limit, the pauses between them doubling from the first to the most,
// for at most a month after the leave; a node keeps this many at most (the
// oldest go first).
inline constexpr auto kLeaveNoticeLimit = std::chrono::seconds(4);
inline constexpr auto kLeaveRetryFirst = std::chrono::seconds(5);
inline constexpr auto kLeaveRetryMost = std::chrono::minutes(5);
inline constexpr std::uint64_t kLeaveGiveUpSecs = 30 * 86'400;
inline constexpr std::size_t kMaxPendingLeaves = 64;
inline constexpr int kRemovalNoticeAttempts = 3;
inline constexpr auto kRemovalNoticeLimit = std::chrono::seconds(4);
inline constexpr auto kBanNoticeLimit = std::chrono::seconds(6);
inline constexpr auto kOwnerNoticeLimit = std::chrono::seconds(4);

// Forgets the room and what hangs on it, saves, and emits Event::RoomLeft
// (also for a room that is not held). Never fails. Blocks on the file
// system. Must be called without any lock of Core held.
void leave_room(core::Core& core, const core::RoomId& room);
// Leaves the room and, unless this node owns it, tells the owner with a
// signed leave note from a task of its own: the leave is kept in
// Core.state.leaving (and on disk, with the same save as the room's going)
// and the note, signed afresh each time, sent until the owner's node
// acknowledges it, across restarts; it stops when the room is held again,
// and gives up a month after the leave. Blocks on the file system.
void leave_and_tell_owner(core::Core& core, const core::RoomId& room);
// At start-up: the leave-note tasks of the leaves a previous run kept.
void resume_leave_notices(core::Core& core);
// A leave note sent further from now than this, either way, is ignored;
// the owner hears of it (once an hour per room and member) with how far
// the two clocks differ.
inline constexpr std::uint64_t kLeaveSkewMs = 3'600'000;
inline constexpr auto kLeaveSkewToldEvery = std::chrono::hours(1);

// A leave note from `sender`, already checked for its signer and age: when
// this node owns the room and the sender is a member, records the departure
// in the background.
void on_leave(core::Core& core, const core::RoomId& room, const core::PeerKey& sender);
// A leave note from `sender` dated `sent` that lies too far from this
// node's clock (`now`, Unix ms) to be taken: when this node owns the room
// and the sender is a member, tells the owner why the member stays.
void on_skewed_leave(core::Core& core, const core::RoomId& room, const core::PeerKey& sender,
                     std::uint64_t sent, std::uint64_t now);
// Records that `member` left (kick false) or was removed (kick true): one
// signed removal record, applied, saved, shown and pushed. A kick then
// tells the member (3 acknowledged attempts of 4 s) and closes its
// connection; a departure sends the member its proofs once and leashes its
// connection. Errors: "unknown room", the room's refusal, "only the room
// owner can record a departure", "that person is not in the room",
// "missing admin authority proof".
conn::Co<pt_base::Status> remove_member(std::shared_ptr<core::Core> core, core::RoomId room,
                                        core::PeerKey member, bool kick);

// How many records of people who are out an owner's room keeps before it
// folds them away under a new history floor: the room's records, rewritten
// at every change, stay within its members' plus this many.
inline constexpr std::size_t kRoomHistoryMost = 100;

// Under Core.state, on a room this node owns: when the room holds more than
// kRoomHistoryMost records of people who are out, signs the records that
// fold them away (pt_proto::room::history_compaction) and applies them.
// True when the room's records changed (save and push them). The room stays
// as it was when a record cannot be made or folding would move anyone.
bool fold_history(core::Core& core, pt_proto::room::RoomState& room);

// One RoomSync frame of `body` to the peer with the acknowledged send, up
// to `attempts` tries of `limit` each, no pause between them; a failed try
// writes the debug line `what` with peer, attempt and error. True when one
// try was acknowledged.
conn::Co<bool> tell_directly(std::shared_ptr<core::Core> core, core::PeerKey peer,
                             const core::Bytes& body, std::chrono::nanoseconds limit, int attempts,
                             const char* what);

// ---- moderation (each returns the command's error) ----

// A kick: "you cannot remove yourself — use /leave", else remove_member.
conn::Co<pt_base::Status> kick_member(std::shared_ptr<core::Core> core, core::RoomId room,
                                      core::PeerKey target);
// An owner ban, or an admin ban when this node is an admin; the banned
// person is told (3 attempts of 6 s) and its connection closed.
conn::Co<pt_base::Status> ban_member(std::shared_ptr<core::Core> core, core::RoomId room,
                                     core::PeerKey target);
// Lifts a ban; nothing is sent to the person.
conn::Co<pt_base::Status> unban_member(std::shared_ptr<core::Core> core, core::RoomId room,
                                       core::PeerKey target);
// Appoints (admin true) or removes an admin; the owner only.
conn::Co<pt_base::Status> set_admin(std::shared_ptr<core::Core> core, core::RoomId room,
                                    core::PeerKey target, bool admin);
// Hands the room to a current admin, who is sent the whole room state.
conn::Co<pt_base::Status> transfer_owner(std::shared_ptr<core::Core> core, core::RoomId room,
                                         core::PeerKey target);

}  // namespace pt_node::rooms

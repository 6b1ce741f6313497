// What the rooms floor writes: join approvals, knocks,
// the chat duplicate windows, private messages and the room-state sync.
// Held by Core as `rooms`. Only the floor's own files include this header
// (the builder of the floors' state aside; checked by Layers.NodeFloors): the
// floors above reach the state through the floor's functions.
//
// Locks: every map has its own leaf lock (core/lock_rank.hpp), held for
// in-memory work only; room_event_lock is taken before Core.conn.conns and
// Core.state, so room summaries reach the interface in the order of the
// changes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "core/lock_rank.hpp"
#include "core/node_types.hpp"
#include "notify.hpp"
#include "oneshot.hpp"
#include "rooms/dm.hpp"
#include "time.hpp"

namespace pt_node::rooms {

// How far a clock that read `theirs` is ahead of one that read `ours` (Unix
// ms; negative: behind), held within a century either way whatever a
// peer's record says.
inline std::int64_t clock_ahead_ms(std::uint64_t theirs, std::uint64_t ours) {
    constexpr std::uint64_t kMost = 100ull * 365 * 86'400'000;
    if (theirs >= ours)
        return static_cast<std::int64_t>(std::min(theirs - ours, kMost));
    return -static_cast<std::int64_t>(std::min(ours - theirs, kMost));
}

struct State {
    explicit State(pt_rt::Instant now)
        : knock_gate(core::LockRank::leaf, "knock_gate", now),
          dm_inbox(core::LockRank::leaf, "dm_inbox", now) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    template <typename V>
    using PeerMap = core::PeerMap<V>;
    using LockRank = core::LockRank;
    using RoomMember = core::RoomMember;
    using RoomMemberHash = core::RoomMemberHash;

    // Chat lines only: the duplicate window per (room, sender).
    core::Locked<core::RoomMemberMap<core::SeenClocks>> seen_clocks{LockRank::leaf, "seen_clocks"};
    // Join-approval requests waiting for the owner's answer, by request number.
    core::Locked<std::unordered_map<std::uint64_t, pt_rt::OneshotSender<bool>>> approvals{
        LockRank::leaf, "approvals"};
    // Join-approval request numbers (fetch_add(1); the first is 1).
    std::atomic<std::uint64_t> next_id{1};
    core::Locked<PeerMap<pt_rt::Instant>> knock_cooldowns{LockRank::leaf, "knock_cooldowns"};
    std::atomic<std::uint64_t> knock_active{0};
    core::Locked<pt_rt::Instant> knock_gate;
    core::Locked<dm::DmInbox> dm_inbox;
    core::Locked<PeerMap<dm::DmLane>> dm_lanes{LockRank::leaf, "dm_lanes"};
    // Numbers of the user's own private-message lines (fetch_add(1)).
    std::atomic<std::uint64_t> dm_seq{1};
    core::Locked<core::RoomMemberMap<core::Hash32>> sync_sent{LockRank::leaf, "sync_sent"};
    core::Locked<std::unordered_set<RoomMember, RoomMemberHash>> sync_inflight{LockRank::leaf,
                                                                               "sync_inflight"};
    core::Locked<std::unordered_set<core::RoomId>> dirty_rooms{LockRank::leaf, "dirty_rooms"};
    core::Locked<std::unordered_set<core::RoomId>> sync_soon{LockRank::leaf, "sync_soon"};
    pt_rt::Notify sync_notify;
    // How far ahead of this node's wall clock each room-mate's is, in ms
    // (negative: behind), as its last chat line or presence record said.
    core::Locked<PeerMap<std::int64_t>> clock_ahead{LockRank::leaf, "clock_ahead"};
    // When the owner was last told of a member's leave its clock kept out.
    core::Locked<core::RoomMemberMap<pt_rt::Instant>> skew_told{LockRank::leaf, "skew_told"};
    // When the owner was last told that a join found the room full.
    core::Locked<std::unordered_map<core::RoomId, pt_rt::Instant>> full_told{LockRank::leaf,
                                                                             "full_told"};
    core::RankedMutex room_event_lock{LockRank::room_event, "room_event_lock"};
};

}  // namespace pt_node::rooms

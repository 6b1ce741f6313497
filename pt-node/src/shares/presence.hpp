// Presence of room-mates' sharers: the signed heartbeat (record kind 7,
// frame kind 69) a node with shares sends every 20 s, its receiver, the
// online test, the offline sweep that takes departed sharers' shares out of
// view, the reconnect to room-mates, and pruning after a room lost members.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "shares/addrs.hpp"
#include "shares/index.hpp"
#include "shares/records.hpp"

namespace pt_node::shares::sets {

using core::Core;

// A sharer seen within this many whole seconds is online.
inline constexpr std::int64_t kOnlineWindowSecs = 74;
inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(20);
inline constexpr auto kEvictPeriod = std::chrono::seconds(10);
inline constexpr auto kReconnectPeriod = std::chrono::seconds(15);

// The node's signed presence record for the room, or none when it holds no
// own set there or shares nothing there. Takes the next presence sequence:
// above every one signed before (Core.shares.alive_seq, raised atomically) and at
// least the wall clock in Unix ms.
std::optional<pt_proto::sign::Signed> alive_for(Core& core, const api::RoomId& room, bool leaving);
// Sends the record to the room's connected members but the node and
// `except`, each as a background task; errors are dropped.
void push_alive(std::shared_ptr<Core> core, const api::RoomId& room,
                const pt_proto::sign::Signed& rec, const std::vector<pt_proto::PeerKey>& except);
// A heartbeat in every room of the node where it shares something.
void heartbeat_tick(std::shared_ptr<Core> core);
// The goodbye notes of a clean shutdown: one record with `leaving` per room
// with own shares, pushed to every connected member.
void push_goodbyes(std::shared_ptr<Core> core);

// The presence handler, after the dispatcher's checks (signature, signer,
// membership): newest sequence only; a heartbeat marks the sharer seen and,
// when it announces a newer set than the one held, sends `from` the node's
// digest; a goodbye evicts the sharer at once. Forwards what it accepted to
// the other connected members but `from` and the member.
void on_alive(std::shared_ptr<Core> core, const pt_proto::PeerKey& from,
              const pt_proto::sign::Signed& rec, const pt_proto::share::Alive& alive);

// The node itself; a sharer seen within 74 s; else one with a live
// connection that is a member of the room.
bool sharer_online(Core& core, const api::RoomId& room, const pt_proto::PeerKey& sharer);

// Takes the shares of every sharer no longer online out of view.
void evict_offline_tick(Core& core);
// Removes the sharer's records of the room (never own ones) and its held
// set; when records went: its index entries, cached lists, ShareGone each,
// a clean-up of stored lists and a search re-run.
void evict_sharer(Core& core, const api::RoomId& room, const pt_proto::PeerKey& sharer);

// Who the reconnect keeps the node connected to: every other member of its
// rooms of at most 16 members, and the owners of larger ones.
std::set<pt_proto::PeerKey> reconnect_targets(Core& core);
// Dials the reconnect targets that are not connected and not held back, at
// most 4 at once; a failed dial holds the peer back 15 s doubling per
// failure up to 300 s.
void reconnect_tick(std::shared_ptr<Core> core);
// How long a peer is held back after `failures` failed reconnects.
std::chrono::seconds reconnect_backoff(std::uint32_t failures);

// After the room lost members: drops everything held about people who are
// no longer members (their records, sets, chat windows, presence, sync
// marks, stored lists, index entries, received offers; per-peer tables of
// people who share no room with the node any more), saves when a share
// record went, leashes connections of strangers and re-runs the searches.
// Touches the disk (stored lists, saves): call it on a blocking thread.
void prune_non_members(std::shared_ptr<Core> core, const api::RoomId& room);

}  // namespace pt_node::shares::sets

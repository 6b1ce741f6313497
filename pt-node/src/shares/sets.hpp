// Share sets: the signed record (kind 6) by which a member tells a room what
// it shares there, one per (room, member). Building and signing the node's
// own set, the conversions between own records and headers and from headers
// to room-mates' records, the per-sharer search quota, and keeping the own
// sets across restarts in sets.v2.bin.
//
// Core.shares.sets maps (room, member) to the newest set known, own sets included;
// only own sets are ever written to disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "shares/addrs.hpp"
#include "shares/index.hpp"
#include "shares/records.hpp"

namespace pt_node::shares::sets {

using core::Core;
using core::HeldSet;
using core::RoomMemberMap;
using pt_proto::sign::Signed;

inline constexpr const char* kSetsFile = "sets.v2.bin";
// Own shares in one room's set at most.
inline constexpr std::size_t kMaxOwnShares = 40;
// Shares of all sharers in one room at most, counted as a set arrives.
inline constexpr std::size_t kMaxRoomShares = 500;

// Files of a room's shares a sharer may have searched, for a room of
// `members` (8 when the room is not held): max(20000, 2000000 / max(n, 8)).
std::uint64_t sharer_entry_quota(std::uint64_t members);

// The header an own record is announced by (its announced id `raw`).
pt_proto::share::ShareHeader header_for(const store::ShareRec& rec);
// A room-mate's record from a header of its set.
store::ShareRec rec_from_header(const pt_proto::share::ShareSet& set,
                                const pt_proto::share::ShareHeader& header,
                                const store::ShareId& id, std::string from_nick, bool searchable,
                                std::uint64_t first_seen_ms);

// Builds, signs, stores and saves the node's own set for `room` from its own
// records there. The sequence is one above the stored one and at least the
// wall clock in Unix ms, so it only grows, also across a lost sets file.
// Fails, changing nothing, with "you can share at most 40 things per room;
// remove one first" or the signing error. Writes the file: call it on a
// blocking thread.
pt_base::Result<Signed> rebuild_my_set(Core& core, const api::RoomId& room);

// The node's direct addresses for its sets: none in relay-only mode (nor
// without an endpoint); otherwise the first 4 direct addresses of the
// endpoint, else the first IPv4 socket it is bound to (0.0.0.0 written as
// 127.0.0.1), else none.
std::vector<std::string> my_lan_addrs(const Core& core);

// Who push_set sends a set to: the room's members but the node itself and
// `except` (none when the node does not hold the room), and the encoded set
// sent to each. Empty bytes when the set does not encode.
struct SetPush {
    pt_base::Bytes bytes;
    std::vector<pt_proto::PeerKey> to;
};
SetPush plan_push(Core& core, const api::RoomId& room, const Signed& set,
                  const std::vector<pt_proto::PeerKey>& except);
// Sends a signed set to the room's connected members (never dials): one
// background send each on `ex`, a failure only logged.
void push_set(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
              const api::RoomId& room, const Signed& set,
              const std::vector<pt_proto::PeerKey>& except);

// The handler of a share set (frame kind 66) from `from`: checks it (one
// signed record; a valid set signed by the member it describes, "a share
// list must be signed by the member it describes"; the sharer a member of
// the room, "the sharer is not a member of that room"; the node too, "you
// are not in that room"; the room's 500-share limit, "this room already has
// too many shares"), then, when it is newer than the one held for (room,
// sharer), turns its headers into records (with the sharer's search quota),
// drops the sharer's records the set no longer names, stores it, updates
// the index, emits Share and ShareGone, wakes manifest sync and the search
// re-run and forwards it. Duplicates, stale sets and the node's own sets
// succeed with nothing changed. Sets of one (room, sharer) are applied one
// at a time, so an older set never replaces a newer one.
boost::asio::awaitable<pt_base::Status> apply_set(std::shared_ptr<Core> core,
                                                  pt_proto::PeerKey from, pt_base::ByteView body);

// apply_set from the newest-wins test on, for a set the frame dispatcher
// has already opened and checked (signature, signer, validity, membership
// of the sharer and of the node).
boost::asio::awaitable<pt_base::Status> apply_checked(std::shared_ptr<Core> core,
                                                      pt_proto::PeerKey from, Signed signed_set,
                                                      pt_proto::share::ShareSet set);

// Writes the own sets to sets.v2.bin under Core.save_lock, unless the
// shutdown has begun. A write failure is the level-2 notice "could not save
// share sets: {}". Blocking.
void save_sets(Core& core);

// The own sets in sets.v2.bin: records that open as a valid share set signed
// by `own` about itself; anything else is dropped silently, a later record
// replacing an earlier one of the same room. Missing, unreadable or
// undecodable: empty. Bytes after the last record are ignored.
RoomMemberMap<HeldSet> load_sets(store::Store& store, const pt_proto::PeerKey& own);
// The same from the file's bytes.
RoomMemberMap<HeldSet> decode_sets(pt_base::ByteView bytes, const pt_proto::PeerKey& own);

// The file's encoding: a count, then each signed record as it travels.
pt_base::Bytes encode_sets(const std::vector<Signed>& sets);

}  // namespace pt_node::shares::sets

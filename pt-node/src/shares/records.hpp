// The share records (Core.shares.records) and the two small caches beside them:
// verified file lists (Core.shares.manifests) and own shares' per-file stamps
// (Core.shares.local_meta). Look-ups, the summary the interface sees, saving,
// stopping an own share, dropping a share's local traces, checking file
// lists against what was announced, and trimming stored file lists.
//
// Every look-up by id takes the first record with that id. Core.shares.records,
// Core.shares.manifests and Core.shares.local_meta are each held for in-memory work only;
// disk reads happen outside them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "share.hpp"
#include "store/store.hpp"

namespace pt_node::shares {

using core::Core;
using core::ShareId;
using pt_proto::share::Manifest;
using ManifestPtr = std::shared_ptr<const Manifest>;
using StampsPtr = std::shared_ptr<const std::vector<store::FileStamp>>;

// A file list that failed its checks (hash, decoding, or counts against the
// announced header), and why. A distinct type, so manifest sync can tell a
// bad list from an ordinary failure and stop asking for its root.
struct InvalidManifest {
    // What was wrong, in plain words ("a name is not allowed").
    std::string message;
    // The list is not the one announced (its hash, count or total size
    // differ), rather than one this version cannot read.
    bool mismatch = false;
    pt_base::Error to_error() const { return pt_base::Error(message); }
};

// At most this many entries in each of Core.shares.manifests and Core.shares.local_meta.
inline constexpr std::size_t kCacheEntries = 8;
// Stored file lists of unknown shares are trimmed down to this many bytes.
inline constexpr std::uint64_t kManifestCacheBudget = 64ull << 20;
// served_key's entry number for the file list itself.
inline constexpr std::uint32_t kManifestEntry = 0xffffffffu;

// A copy of the first record with this id, own or not.
std::optional<store::ShareRec> find_share(Core& core, const ShareId& id);
// A copy of the first record `which` accepts (called under Core.shares.records:
// it must not take a lock); none when none does.
std::optional<store::ShareRec> find_record(
    Core& core, const std::function<bool(const store::ShareRec&)>& which);
// A copy of every share record, own and room-mates', in their order.
std::vector<store::ShareRec> all_records(Core& core);
// The rooms (as their ids' bytes) with at least one own share.
std::set<std::array<std::uint8_t, 16>> rooms_with_own_shares(Core& core);
// How many share records, own and room-mates', the node holds; and how many
// shares and entries its index holds.
std::size_t record_count(Core& core);
std::pair<std::size_t, std::size_t> index_size(Core& core);

// What the interface sees of a record: names cleaned for display; a stored
// sharer key that is not a valid key shows as the node's own; a share whose
// list was refused (Core.shares.bad_manifests) unreadable, with
// refused_text.
api::ShareInfo share_info(Core& core, const store::ShareRec& rec);

// Writes the own records to shares.v2.json under Core.save_lock, unless
// the shutdown has begun. A failure becomes the level-2 notice "could not
// save the share list: {}". Blocking: call it on a blocking thread, never
// holding Core.shares.records.
void save_shares(Core& core);

// The shares floor's part in what the floors below announce
// (core/announce.hpp), subscribed by lib/hooks.cpp.

// A room-mate's connection is served: the digest of the share sets on it,
// and the manifest sync's wake-up.
void on_peer_connected(Core& core, const core::PeerConnected& e);
// This node greeted a peer on a connection: the address notes it holds, on
// that connection.
void on_peer_greeted(Core& core, const core::PeerGreeted& e);
// This node joined a room: the digest of the share sets to its owner.
void on_room_joined(Core& core, const core::RoomJoined& e);
// A member was let in: its live connection gets the held address notes and
// the others the member's held note (not when answered `again`); then the
// member gets the digest of the share sets.
void on_member_admitted(Core& core, const core::MemberAdmitted& e);
// Parked address notes are tried again: their signers may be room-mates now.
void on_members_changed(Core& core, const core::MembersChanged& e);
// The sets and presence of members who left go (sets::prune_non_members).
// Blocks on the file system.
void on_members_lost(Core& core, const core::MembersLost& e);
// A room left: the room's share records, own and room-mates', go with their
// files and cached stamps (their ids land in RoomGone.shares); address notes
// of peers no longer room-mates go; the room leaves the index (its open
// search stays open, and the re-run answers it with the not-in-room note);
// its members' presence and share sets go; the records and sets are saved
// and open searches run again.
void on_room_gone(Core& core, core::RoomGone& gone);

// Drops a share's local traces, in this order: its index entry, its cached
// file list, its stored file list and stamps, its queued downloads; then
// emits ShareGone. The record itself is the caller's to remove. Touches
// the disk: call it on a blocking thread.
void purge_share(Core& core, const ShareId& id);

// Stops sharing an own share (the body of Command::Unshare): removes its
// records, purges it, saves the list and rebuilds and announces the room's
// share set. A failed rebuild is the level-2 notice "could not update your
// share list: {}" in the room's window. An id that is not an own share does
// nothing and reports nothing.
boost::asio::awaitable<void> unshare(std::shared_ptr<Core> core, ShareId id);

// The key of a served file's cached hash tree: the first 16 bytes of
// BLAKE3(share id || n as big-endian u32); n = kManifestEntry for the file
// list itself.
std::array<std::uint8_t, 16> served_key(const ShareId& share, std::uint32_t n);

// An own share's stamps: the cache, else the share's .local file (cached
// then). None when the file is missing or does not decode. Blocking.
StampsPtr local_meta(Core& core, const ShareId& id);

// Checks file-list bytes against the record: BLAKE3 equal to its root, a
// valid list, the entry count and total size equal to the record's. The byte
// length is not compared: the fetch asks for exactly that many. Refusals: a
// mismatch with kMismatchReason; a list that does not decode or breaks a
// rule with plain_reason of its error ("a name is not allowed").
std::expected<Manifest, InvalidManifest> check_manifest(const store::ShareRec& rec,
                                                        pt_base::ByteView bytes);

inline constexpr const char* kMismatchReason = "it does not match what was announced";
// What is wrong with a list that Manifest::decode refused, in plain words:
// "it is damaged or in an unknown format", "it is larger
// than 16 MiB", "it lists more than 100,000 files", "a path is empty or too
// deep", "a file is too large", "a name is not allowed", "its entries are
// out of order or repeated", "a path is both a file and a folder"; the
// error's own text for anything else.
std::string plain_reason(const pt_proto::ProtoError& e);

// The user's sentence for a refused list: "{sharer}'s share \"{name}\" has a
// file list this version cannot read: {reason}", or for a mismatch "...
// has a file list that does not match what was announced" (the names from
// the record, cleaned to 32 and 60 clusters).
std::string refused_text(const store::ShareRec& rec, const InvalidManifest& why);

// Puts a checked list into Core.shares.manifests, replacing one under the same id;
// when full, one other entry goes (whichever the map yields first).
void cache_manifest(Core& core, const ShareId& id, ManifestPtr manifest);

// The record's file list: the cache, else the stored file checked anew and
// cached. None when nothing is stored or the stored list fails its checks
// (the file stays). Blocking.
ManifestPtr load_manifest_cached(Core& core, const store::ShareRec& rec);

// Who to ask for a record's file list: only its sharer, and nobody for an
// own share or a sharer key that is not a valid key.
std::vector<pt_proto::PeerKey> manifest_sources(const Core& core, const store::ShareRec& rec);

// Starts, without waiting, a blocking job that trims the stored file lists
// of shares no record names to kManifestCacheBudget bytes (oldest first).
void gc_manifest_cache(Core& core);

}  // namespace pt_node::shares

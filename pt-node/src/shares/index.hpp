// The local search index (Core.shares.index): per searchable share, what a search
// needs to test and order its files quickly: each file's whole path in
// folded search form, the length of its folder part, its folded extension,
// its size and its number in the file list. Everything else (the names as
// written, the content hashes) is read from the verified file list, which
// the index keeps alive by reference.
//
// Memory: the index may hold two million files, so a share's folded paths
// live in one byte arena of exactly their total length, and an entry is 32
// bytes (offsets into the arena, the extension inline, the size). An
// entry's number in the file list is its position in `entries`.
//
// Never written to disk. Callers hold the Core.shares.index lock for every
// operation on an Index; Core.shares.index is taken before Core.shares.records.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "share.hpp"

namespace pt_node::shares::index {

using ShareId = std::array<std::uint8_t, 16>;
using pt_proto::PeerKey;
using pt_proto::room::RoomId;

// Files in the whole index at most; the same figure the share sets divide
// among a room's sharers as their search quota.
inline constexpr std::size_t kIndexBudget = 2'000'000;
// ext_of never gives a longer extension.
inline constexpr std::size_t kMaxExtBytes = 11;

// One file of a share.
struct IEntry {
    std::uint64_t size = 0;
    std::uint32_t path_off = 0;  // folded path: arena bytes [path_off, path_off + path_len)
    std::uint32_t path_len = 0;
    // Bytes of the folded folder part at the start of the path; 0 for a file
    // at the share's root or a folder that folds to nothing.
    std::uint32_t dir_len = 0;
    // The folded extension: ext_len bytes, inline when they fit (always, but
    // for the rare name whose extension grows when folded), else in the
    // arena right after the path.
    std::uint8_t ext_len = 0;
    std::array<char, kMaxExtBytes> ext_bytes{};
};
static_assert(sizeof(IEntry) == 32);

struct ShareIdx {
    std::string name;  // the share's name as in its record (not folded)
    RoomId room{};
    PeerKey from{};
    std::vector<IEntry> entries;  // one per file-list entry, in list order
    std::string arena;            // every entry's folded path, back to back
    std::shared_ptr<const pt_proto::share::Manifest> manifest;

    // The folded path: the words of all components, one space apart.
    std::string_view path(const IEntry& e) const { return {arena.data() + e.path_off, e.path_len}; }
    // The folded extension; empty when the name has none.
    std::string_view ext(const IEntry& e) const {
        if (e.ext_len <= kMaxExtBytes)
            return {e.ext_bytes.data(), e.ext_len};
        return {arena.data() + e.path_off + e.path_len, e.ext_len};
    }
    // The folder part: the path's first dir_len bytes.
    std::string_view dir(const IEntry& e) const { return path(e).substr(0, e.dir_len); }
    // The file name as search scores it: the path after the folder part,
    // without the space that stood for the last "/".
    std::string_view name_of(const IEntry& e) const;
    // The entry's number in the file list.
    std::uint32_t index(const IEntry& e) const {
        return static_cast<std::uint32_t>(&e - entries.data());
    }
    // Bytes this share's own index data takes (entries and arena), without
    // the file list it keeps alive.
    std::size_t own_bytes() const {
        return sizeof(ShareIdx) + entries.capacity() * sizeof(IEntry) + arena.capacity() + name.capacity();
    }
};

// Builds a share's index from its verified file list. Pure and slow (folds
// every path): run it on the blocking pool, holding no lock.
ShareIdx build_share(std::string name, const RoomId& room, const PeerKey& from,
                     std::shared_ptr<const pt_proto::share::Manifest> manifest);

// Share ids are random bytes already: their first word is the hash.
struct IdHash {
    std::size_t operator()(const ShareId& id) const noexcept {
        std::size_t h;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

struct Index {
    std::unordered_map<ShareId, ShareIdx, IdHash> shares;
    // Entries over all shares; never above kIndexBudget.
    std::size_t total = 0;

    // Adds or replaces the share's index within the budget. False, leaving
    // the index as it was (an older index of the share stays), when the new
    // total would pass kIndexBudget; exactly the budget is accepted.
    bool insert(const ShareId& id, ShareIdx share);
    // True when the share was indexed.
    bool remove(const ShareId& id);
    // Removes every share of that sharer in that room; how many went.
    std::size_t remove_from(const RoomId& room, const PeerKey& sharer);
    // Removes every share of the room; how many went.
    std::size_t remove_room(const RoomId& room);
};

}  // namespace pt_node::shares::index

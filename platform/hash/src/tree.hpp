// The hash tree of verified streaming: BLAKE3's own tree, cut at chunk groups
// of 16 chunks (16 KiB). Its root is the plain BLAKE3 hash of the file. The
// parents above the groups are numbered in pre-order; their hash pairs, in
// that order, are the outboard.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "blake3.hpp"
#include "ranges.hpp"

namespace pt_hash {

inline constexpr std::uint64_t kGroupChunks = 16;
inline constexpr std::uint64_t kGroupBytes = kGroupChunks * kChunkBytes;  // 16384
inline constexpr std::uint8_t kGroupExponent = 4;                         // 2^4 chunks
inline constexpr std::size_t kPairBytes = 64;

// A chaining value: the 32-byte output of a tree node.
using Cv = Hash;
// A parent's hash pair: the left child's value, then the right child's.
using Pair = std::array<std::uint8_t, kPairBytes>;

// Chunk and group counts of a file of `size` bytes. The last chunk and group
// may be short; an empty file still has one (empty) group.
struct Geometry {
    std::uint64_t size = 0;

    std::uint64_t chunks() const { return size / kChunkBytes + (size % kChunkBytes != 0); }
    std::uint64_t groups() const {
        std::uint64_t g = size / kGroupBytes + (size % kGroupBytes != 0);
        return g == 0 ? 1 : g;
    }
    // Parents above the groups, and so pairs in the outboard.
    std::uint64_t parents() const { return groups() - 1; }
    std::uint64_t outboard_size() const { return parents() * kPairBytes; }
    std::uint64_t group_start(std::uint64_t g) const { return g * kGroupBytes; }
    std::uint64_t group_len(std::uint64_t g) const;
    // Chunks of group g: [first, end).
    std::uint64_t group_first_chunk(std::uint64_t g) const { return g * kGroupChunks; }
    std::uint64_t group_end_chunk(std::uint64_t g) const;
    // All chunks of the file.
    ChunkRanges all_chunks() const { return ChunkRanges::range(0, chunks()); }
};

// The split of a node over n > 1 leaves: the left subtree holds the largest
// power of two strictly below n.
inline std::uint64_t left_leaves(std::uint64_t n) {
    return std::uint64_t{1} << (63 - __builtin_clzll(n - 1));
}

// Chaining value of one chunk (at most 1024 bytes) with its chunk number;
// `root` when the chunk is the whole file.
Cv chunk_cv(std::span<const std::uint8_t> data, std::uint64_t chunk, bool root);
// Chaining value of a parent from its pair.
Cv parent_cv(const Pair& pair, bool root);
Cv parent_cv(const Cv& left, const Cv& right, bool root);
Pair pair_of(const Cv& left, const Cv& right);
// The two halves of a pair: the left and the right child's value.
Cv left_cv(const Pair& pair);
Cv right_cv(const Pair& pair);
// Chaining value of the subtree over `data` (any length, at least one chunk's
// worth of tree) whose first chunk is number `first_chunk`.
Cv subtree_cv(std::span<const std::uint8_t> data, std::uint64_t first_chunk, bool root);
// Chaining value of group g of a file of g_count groups; `data` is the whole
// group. Full groups below the root go through the SIMD path.
Cv group_cv(std::span<const std::uint8_t> data, std::uint64_t g, std::uint64_t g_count);
// Value of the left-heavy tree over `leaves` (at least one; with one leaf,
// `root` must be false, since a leaf's root form needs its data).
Cv tree_cv(std::span<const Cv> leaves, bool root);
// Chaining values of `n` consecutive full, non-root groups starting at group
// `first`: data holds n * 16384 bytes, out receives n values. Uses the SIMD
// hashing of many chunks at once.
void full_group_cvs(const std::uint8_t* data, std::size_t n, std::uint64_t first, Cv* out);

}  // namespace pt_hash

/*
 * Computes BLAKE3 chaining values for chunks, parents, groups and whole subtrees. Short or root
 * data is split recursively down to single chunks, while full groups below the root are hashed in
 * batches, many inputs per call. Both routes must give the same value for the same data, so chunk
 * numbers and flags have to agree between them. The root flag is applied just once, at the topmost
 * node, and changes its value.
 */
#include "tree.hpp"

#include <algorithm>
#include <cstring>

#include "blake3_internal.hpp"

namespace pt_hash {

namespace {

using internal::kIv;

// Shifting the bytes out gives little-endian output whatever the byte order of the host.
void store_words(const std::uint32_t w[8], std::uint8_t* out) {
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 0] = static_cast<std::uint8_t>(w[i]);
        out[4 * i + 1] = static_cast<std::uint8_t>(w[i] >> 8);
        out[4 * i + 2] = static_cast<std::uint8_t>(w[i] >> 16);
        out[4 * i + 3] = static_cast<std::uint8_t>(w[i] >> 24);
    }
}

// Groups hashed per call of the SIMD path: 512 chunks, 16 KiB of values on
// the stack per level.
constexpr std::size_t kBatchGroups = 32;

}  // namespace

std::uint64_t Geometry::group_len(std::uint64_t g) const {
    std::uint64_t start = group_start(g);
    // Without this check the subtraction below would wrap for a group past the end. Group 0 of an
    // empty file also gets length 0 here.
    if (start >= size)
        return 0;
    return std::min(kGroupBytes, size - start);
}

std::uint64_t Geometry::group_end_chunk(std::uint64_t g) const {
    // For a file of 20000 bytes there are 20 chunks, so group 1 ends at chunk 20, not 32.
    return std::min((g + 1) * kGroupChunks, chunks());
}

Cv chunk_cv(std::span<const std::uint8_t> data, std::uint64_t chunk, bool root) {
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    // Empty data still takes one compression, of a zero-length block.
    std::size_t blocks = std::max<std::size_t>(1, (data.size() + kBlockLen - 1) / kBlockLen);
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint8_t flags = 0;
        if (i == 0)
            flags |= internal::kChunkStart;
        // A chunk of one block carries both the start and the end flag. The root flag goes on the
        // last block alone.
        if (i + 1 == blocks) {
            flags |= internal::kChunkEnd;
            if (root)
                flags |= internal::kRoot;
        }
        std::size_t off = i * kBlockLen;
        std::size_t len = std::min(kBlockLen, data.size() - off);
        if (len == kBlockLen) {
            blake3_compress_in_place(cv, data.data() + off, kBlockLen, chunk, flags);
        } else {
            // The short tail is padded with zeros, but its real length goes into the compression,
            // so data that ends in zeros hashes differently from the padding.
            std::uint8_t block[kBlockLen] = {};
            if (len > 0)
                std::memcpy(block, data.data() + off, len);
            blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(len), chunk, flags);
        }
    }
    Cv out;
    store_words(cv, out.data());
    return out;
}

Cv parent_cv(const Pair& pair, bool root) {
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    std::uint8_t flags = internal::kParent | (root ? internal::kRoot : 0);
    blake3_compress_in_place(cv, pair.data(), kBlockLen, 0, flags);
    Cv out;
    store_words(cv, out.data());
    return out;
}

Pair pair_of(const Cv& left, const Cv& right) {
    Pair p;
    std::memcpy(p.data(), left.data(), kOutLen);
    std::memcpy(p.data() + kOutLen, right.data(), kOutLen);
    return p;
}

Cv left_cv(const Pair& pair) {
    Cv c;
    std::memcpy(c.data(), pair.data(), kOutLen);
    return c;
}

Cv right_cv(const Pair& pair) {
    Cv c;
    std::memcpy(c.data(), pair.data() + kOutLen, kOutLen);
    return c;
}

Cv parent_cv(const Cv& left, const Cv& right, bool root) {
    return parent_cv(pair_of(left, right), root);
}

Cv subtree_cv(std::span<const std::uint8_t> data, std::uint64_t first_chunk, bool root) {
    // The batch path applies no root flag and numbers its chunks from a group number, so it only
    // fits a non-root, aligned group of exactly full size.
    if (!root && data.size() == kGroupBytes && first_chunk % kGroupChunks == 0) {
        Cv out;
        full_group_cvs(data.data(), 1, first_chunk / kGroupChunks, &out);
        return out;
    }
    std::uint64_t n = std::max<std::uint64_t>(1, (data.size() + kChunkLen - 1) / kChunkLen);
    if (n == 1)
        return chunk_cv(data, first_chunk, root);
    // 3616 bytes from chunk 16 make 4 chunks: the left half is 2048 bytes, the right half 1568
    // bytes starting at chunk 18. The left part always consists of full chunks.
    std::uint64_t l = left_leaves(n);
    Cv left = subtree_cv(data.first(l * kChunkLen), first_chunk, false);
    Cv right = subtree_cv(data.subspan(l * kChunkLen), first_chunk + l, false);
    return parent_cv(left, right, root);
}

Cv group_cv(std::span<const std::uint8_t> data, std::uint64_t g, std::uint64_t g_count) {
    return subtree_cv(data, g * kGroupChunks, g_count == 1);
}

Cv tree_cv(std::span<const Cv> leaves, bool root) {
    if (leaves.size() == 1)
        return leaves[0];
    std::uint64_t l = left_leaves(leaves.size());
    return parent_cv(tree_cv(leaves.first(l), false), tree_cv(leaves.subspan(l), false), root);
}

void full_group_cvs(const std::uint8_t* data, std::size_t n, std::uint64_t first, Cv* out) {
    // The first parent level halves the number of values, so b needs half the room of a. The
    // inputs array serves first for chunk pointers, then for pair pointers.
    std::uint8_t a[kBatchGroups * kGroupChunks * kOutLen];
    std::uint8_t b[kBatchGroups * kGroupChunks / 2 * kOutLen];
    const std::uint8_t* inputs[kBatchGroups * kGroupChunks];
    while (n > 0) {
        std::size_t m = std::min(n, kBatchGroups);
        std::size_t chunks = m * kGroupChunks;
        for (std::size_t i = 0; i < chunks; ++i)
            inputs[i] = data + i * kChunkLen;
        // Chunk counters rise by one per input from the first chunk of the batch; the parent calls
        // below keep the counter at 0, as parent_cv does.
        blake3_hash_many(inputs, chunks, kChunkLen / kBlockLen, kIv, first * kGroupChunks, true, 0,
                         internal::kChunkStart, internal::kChunkEnd, a);
        // Four levels of parents inside each group, 16 -> 8 -> 4 -> 2 -> 1;
        // adjacent values pair up, so groups never mix.
        std::uint8_t* src = a;
        std::uint8_t* dst = b;
        // Two groups go 32 -> 16 -> 8 -> 4 -> 2 and stop at one value per group. Each level reads
        // src and writes dst, and the swap makes the newest values the next input, so src holds
        // the result after the loop.
        for (std::size_t count = chunks; count > m; count /= 2) {
            for (std::size_t i = 0; i < count / 2; ++i)
                inputs[i] = src + i * 2 * kOutLen;
            blake3_hash_many(inputs, count / 2, 1, kIv, 0, false, internal::kParent, 0, 0, dst);
            std::swap(src, dst);
        }
        for (std::size_t i = 0; i < m; ++i)
            std::memcpy(out[i].data(), src + i * kOutLen, kOutLen);
        data += m * kGroupBytes;
        out += m;
        first += m;
        n -= m;
    }
}

}  // namespace pt_hash

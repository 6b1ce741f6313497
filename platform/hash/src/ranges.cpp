/*
 * Represents sets of chunk numbers as sorted boundary lists and answers membership, overlap and
 * coverage questions from the parity of a position in that list. Union, difference and
 * intersection all go through one sweep that differs only in the predicate passed in. The free
 * functions below convert between bytes and chunks: starts round down and ends round up on the way
 * in, and results are clipped to the file size on the way out. Segment splitting walks the same
 * boundaries and leaves the remainder to set difference.
 */
#include "ranges.hpp"

#include <algorithm>
#include <cassert>

namespace pt_hash {

namespace {

// Merges two boundary lists by sweeping over both: a point is in the result
// when op(in a, in b). An open last range is simply a membership that never
// toggles off again, so it needs no special case.
template <typename Op>
std::vector<std::uint64_t> sweep(const std::vector<std::uint64_t>& a,
                                 const std::vector<std::uint64_t>& b, Op op) {
    std::vector<std::uint64_t> out;
    std::size_t i = 0, j = 0;
    bool prev = false;
    while (i < a.size() || j < b.size()) {
        // The loop condition leaves at least one list with a boundary, so this start value is
        // always replaced by a real one or equals it.
        std::uint64_t x = UINT64_MAX;
        if (i < a.size())
            x = a[i];
        if (j < b.size())
            x = std::min(x, b[j]);
        if (i < a.size() && a[i] == x)
            ++i;
        if (j < b.size() && b[j] == x)
            ++j;
        // An odd number of consumed boundaries means x lies inside that list's set. For the union
        // of {0, 4} and {2, 6}, the state turns on at 0, stays on at 2 and 4, and turns off at 6,
        // giving {0, 6}.
        bool now = op(i % 2 == 1, j % 2 == 1);
        // Writing only on a change keeps the output strictly increasing and joins touching ranges:
        // {0, 4} united with {4, 8} consumes both 4s in one step, stays on, and yields {0, 8}.
        if (now != prev) {
            out.push_back(x);
            prev = now;
        }
    }
    return out;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return UINT64_MAX;
    return r;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
    // Adding b - 1 before dividing could overflow for a near the top of u64; testing the remainder
    // cannot.
    return a / b + (a % b != 0);
}

}  // namespace

ChunkRanges::ChunkRanges(std::vector<std::uint64_t> boundaries) : b_(std::move(boundaries)) {
    assert(std::adjacent_find(b_.begin(), b_.end(), std::greater_equal<>()) == b_.end());
}

ChunkRanges ChunkRanges::range(std::uint64_t start, std::uint64_t end) {
    if (start >= end)
        return {};
    // An open end is stored as a missing boundary, so an open range has one form and equality can
    // compare the lists directly.
    if (end == kOpenEnd)
        return from(start);
    return ChunkRanges({start, end});
}

ChunkRanges ChunkRanges::from(std::uint64_t start) {
    return ChunkRanges({start});
}

ChunkRanges ChunkRanges::of(std::initializer_list<ChunkRange> ranges) {
    ChunkRanges r;
    for (const auto& x : ranges)
        r |= range(x.start, x.end);
    return r;
}

ChunkRanges ChunkRanges::operator|(const ChunkRanges& o) const {
    return ChunkRanges(sweep(b_, o.b_, [](bool a, bool b) { return a || b; }));
}
ChunkRanges ChunkRanges::operator-(const ChunkRanges& o) const {
    return ChunkRanges(sweep(b_, o.b_, [](bool a, bool b) { return a && !b; }));
}
ChunkRanges ChunkRanges::operator&(const ChunkRanges& o) const {
    return ChunkRanges(sweep(b_, o.b_, [](bool a, bool b) { return a && b; }));
}

bool ChunkRanges::contains(std::uint64_t chunk) const {
    // Number of boundaries at or below the chunk: odd means inside.
    auto n = std::upper_bound(b_.begin(), b_.end(), chunk) - b_.begin();
    return n % 2 == 1;
}

bool ChunkRanges::intersects(std::uint64_t start, std::uint64_t end) const {
    if (start >= end)
        return false;
    if (contains(start))
        return true;
    // Otherwise some range must begin inside (start, end).
    auto it = std::upper_bound(b_.begin(), b_.end(), start);
    // Since start is outside the set, the next boundary above it is an opening one.
    return it != b_.end() && *it < end;
}

bool ChunkRanges::covers(std::uint64_t start, std::uint64_t end) const {
    if (start >= end)
        return true;
    if (!contains(start))
        return false;
    // Inside a range: it must not close before `end`.
    auto it = std::upper_bound(b_.begin(), b_.end(), start);
    return it == b_.end() || *it >= end;
}

std::vector<ChunkRange> ChunkRanges::ranges(std::uint64_t end) const {
    std::vector<ChunkRange> out;
    for (std::size_t i = 0; i < b_.size(); i += 2) {
        std::uint64_t s = b_[i];
        std::uint64_t e = i + 1 < b_.size() ? std::min(b_[i + 1], end) : end;
        if (s >= end)
            break;
        if (s < e)
            out.push_back({s, e});
    }
    return out;
}

std::uint64_t ChunkRanges::count(std::uint64_t end) const {
    std::uint64_t n = 0;
    for (const auto& r : ranges(end))
        n += r.end - r.start;
    return n;
}

ChunkRanges byte_ranges_to_chunks(const std::vector<ByteRange>& ranges) {
    ChunkRanges out;
    for (const auto& r : ranges) {
        if (r.start >= r.end)
            continue;
        // Bytes [1000, 2049) become chunks [0, 3): a chunk touched by a single byte counts whole.
        out |= ChunkRanges::range(r.start / kChunkBytes, ceil_div(r.end, kChunkBytes));
    }
    return out;
}

std::vector<ByteRange> chunks_to_byte_ranges(const ChunkRanges& chunks, std::uint64_t size) {
    std::vector<ByteRange> out;
    const auto& b = chunks.boundaries();
    for (std::size_t i = 0; i < b.size(); i += 2) {
        // A start that saturates is never below e, so the range is dropped instead of wrapping
        // round to a low offset.
        std::uint64_t s = sat_mul(b[i], kChunkBytes);
        std::uint64_t e = i + 1 < b.size() ? std::min(sat_mul(b[i + 1], kChunkBytes), size) : size;
        if (s < e)
            out.push_back({s, e});
    }
    return out;
}

std::uint64_t covered_bytes(const ChunkRanges& chunks, std::uint64_t size) {
    std::uint64_t n = 0;
    for (const auto& r : chunks_to_byte_ranges(chunks, size))
        n += r.end - r.start;
    return n;
}

std::pair<ChunkRanges, ChunkRanges> split_segment(const ChunkRanges& chunks,
                                                  std::uint64_t chunk_count, std::uint64_t budget) {
    std::vector<std::uint64_t> seg;
    const auto& b = chunks.boundaries();
    for (std::size_t i = 0; i < b.size() && budget > 0 && seg.size() / 2 < kMaxSegmentRanges;
         i += 2) {
        std::uint64_t s = b[i];
        // Only the open last range is bounded by chunk_count; a closed one keeps its own end.
        std::uint64_t e = i + 1 < b.size() ? b[i + 1] : chunk_count;
        if (s >= e)
            continue;
        // With chunks {0, 4, 10}, chunk_count 20 and budget 6, the segment becomes {0, 4, 10, 12}
        // and the rest {12}, still open.
        std::uint64_t take = std::min(e - s, budget);
        seg.push_back(s);
        seg.push_back(s + take);
        budget -= take;
    }
    ChunkRanges segment(std::move(seg));
    return {segment, chunks - segment};
}

}  // namespace pt_hash

// Sets of 1 KiB chunk numbers and their conversions to and from byte ranges.
// Requests travel as byte ranges; everything that decides what to send, what
// is present and what is missing works in chunks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace pt_hash {

inline constexpr std::uint64_t kChunkBytes = 1024;

// Half-open byte range [start, end).
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// Half-open chunk range [start, end); an open range (end == kOpenEnd) runs to
// the end of the file.
struct ChunkRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const ChunkRange&) const = default;
};

// A set of chunk numbers as ordered boundaries b0 < b1 < b2 < ..., standing
// for [b0, b1) u [b2, b3) u ...; with an odd count the last range is open and
// runs to the end of the file. Invariant: boundaries strictly increase.
class ChunkRanges {
  public:
    static constexpr std::uint64_t kOpenEnd = UINT64_MAX;

    ChunkRanges() = default;
    // Boundaries as described above; they must strictly increase.
    explicit ChunkRanges(std::vector<std::uint64_t> boundaries);
    // The single range [start, end); empty when start >= end.
    static ChunkRanges range(std::uint64_t start, std::uint64_t end);
    // The open range [start, end of file).
    static ChunkRanges from(std::uint64_t start);
    // The union of the given half-open ranges, in any order, overlapping or not.
    static ChunkRanges of(std::initializer_list<ChunkRange> ranges);

    bool empty() const { return b_.empty(); }
    const std::vector<std::uint64_t>& boundaries() const { return b_; }

    ChunkRanges operator|(const ChunkRanges& o) const;  // union
    ChunkRanges operator-(const ChunkRanges& o) const;  // difference
    ChunkRanges operator&(const ChunkRanges& o) const;  // intersection
    ChunkRanges& operator|=(const ChunkRanges& o) { return *this = *this | o; }
    bool operator==(const ChunkRanges&) const = default;

    bool contains(std::uint64_t chunk) const;
    // Whether some chunk of [start, end) is in the set.
    bool intersects(std::uint64_t start, std::uint64_t end) const;
    // Whether every chunk of [start, end) is in the set (true when empty).
    bool covers(std::uint64_t start, std::uint64_t end) const;

    // The ranges in ascending order, cut to [0, end): an open last range ends
    // at `end`; ranges at or beyond `end` are left out.
    std::vector<ChunkRange> ranges(std::uint64_t end) const;
    // Number of chunks below `end`.
    std::uint64_t count(std::uint64_t end) const;

  private:
    std::vector<std::uint64_t> b_;
};

// The chunks that hold the bytes of each non-empty byte range, united.
ChunkRanges byte_ranges_to_chunks(const std::vector<ByteRange>& ranges);
// Each chunk range as bytes, cut to `size`; ranges that come out empty are left
// out. Chunk numbers too large for bytes in u64 saturate.
std::vector<ByteRange> chunks_to_byte_ranges(const ChunkRanges& chunks, std::uint64_t size);
// Sum of the lengths of chunks_to_byte_ranges(chunks, size).
std::uint64_t covered_bytes(const ChunkRanges& chunks, std::uint64_t size);

// Takes from the front of `chunks` (open range ending at `chunk_count`) at most
// `budget` chunks in at most 64 ranges: returns the segment and the rest.
std::pair<ChunkRanges, ChunkRanges> split_segment(const ChunkRanges& chunks,
                                                  std::uint64_t chunk_count, std::uint64_t budget);

inline constexpr std::size_t kMaxSegmentRanges = 64;

}  // namespace pt_hash

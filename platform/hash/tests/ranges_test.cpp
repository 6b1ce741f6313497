/*
 * Tests sets of chunk numbers kept as a sorted list of boundaries, where membership flips at each
 * one, so an odd count leaves the last range open. The tests cover the set operators and queries,
 * the conversion between byte ranges and 1024-byte chunks, and split_segment, which cuts a set
 * into a segment and a rest. Comparing boundaries checks the form as well as the content: touching
 * ranges must come out merged.
 */
#include "ranges.hpp"

#include <gtest/gtest.h>

namespace pt_hash {
namespace {

using B = std::vector<std::uint64_t>;
constexpr std::uint64_t kOpen = ChunkRanges::kOpenEnd;

TEST(ChunkRanges, SetOperations) {
    struct Case {
        const char* name;
        B a, b, uni, diff, inter;
    };
    // Open ranges can turn into closed ones and back: [4, end) minus [9, end) is {4, 9}, while
    // [10, end) minus [0, 12) is {12}, still open.
    const Case cases[] = {
        {.name = "disjoint",
         .a = {0, 2},
         .b = {5, 7},
         .uni = {0, 2, 5, 7},
         .diff = {0, 2},
         .inter = {}},
        {.name = "touching merge",
         .a = {0, 2},
         .b = {2, 4},
         .uni = {0, 4},
         .diff = {0, 2},
         .inter = {}},
        {.name = "overlap",
         .a = {0, 5},
         .b = {3, 8},
         .uni = {0, 8},
         .diff = {0, 3},
         .inter = {3, 5}},
        {.name = "open and closed",
         .a = {10},
         .b = {0, 12},
         .uni = {0},
         .diff = {12},
         .inter = {10, 12}},
        {.name = "two open", .a = {4}, .b = {9}, .uni = {4}, .diff = {4, 9}, .inter = {9}},
        {.name = "hole punched",
         .a = {0, 10},
         .b = {3, 4},
         .uni = {0, 10},
         .diff = {0, 3, 4, 10},
         .inter = {3, 4}},
        {.name = "empty", .a = {}, .b = {1, 2}, .uni = {1, 2}, .diff = {}, .inter = {}},
    };
    for (const auto& c : cases) {
        ChunkRanges a(c.a), b(c.b);
        EXPECT_EQ((a | b).boundaries(), c.uni) << c.name;
        EXPECT_EQ((a - b).boundaries(), c.diff) << c.name;
        EXPECT_EQ((a & b).boundaries(), c.inter) << c.name;
    }
}

TEST(ChunkRanges, QueriesAndIteration) {
    ChunkRanges r(B{2, 4, 8});  // [2,4) u [8, end)
    EXPECT_FALSE(r.contains(1));
    EXPECT_TRUE(r.contains(2));
    EXPECT_FALSE(r.contains(4));
    EXPECT_TRUE(r.contains(1'000'000));
    EXPECT_TRUE(r.intersects(0, 3));
    // Ends are exclusive, so [4, 8) is exactly the gap and meets neither neighbour.
    EXPECT_FALSE(r.intersects(4, 8));
    EXPECT_TRUE(r.intersects(5, 9));
    EXPECT_TRUE(r.covers(2, 4));
    EXPECT_FALSE(r.covers(2, 5));
    EXPECT_TRUE(r.covers(8, kOpen));
    // The argument is a chunk count that cuts the set: 10 closes the open range to [8, 10), and 3
    // shortens [2, 4) to [2, 3) and drops the open range.
    EXPECT_EQ(r.ranges(10), (std::vector<ChunkRange>{{2, 4}, {8, 10}}));
    EXPECT_EQ(r.ranges(3), (std::vector<ChunkRange>{{2, 3}}));
    EXPECT_EQ(r.count(10), 4u);
    EXPECT_TRUE(ChunkRanges::range(5, 5).empty());
    // The input is neither sorted nor disjoint: {1, 3} and {2, 5} overlap and become [1, 5), while
    // {7, 9} stays apart.
    EXPECT_EQ(ChunkRanges::of({{7, 9}, {1, 3}, {2, 5}}).boundaries(), (B{1, 5, 7, 9}));
}

TEST(ChunkRanges, ByteConversions) {
    // (1000, 1025) touches chunks 0 and 1; empty ranges add nothing.
    EXPECT_EQ(byte_ranges_to_chunks({{1000, 1025}, {5, 5}}).boundaries(), (B{0, 2}));
    // The first two ranges fill chunks 0 and 1 and merge to [0, 2). The single byte at 4096 takes
    // in the whole of chunk 4.
    EXPECT_EQ(byte_ranges_to_chunks({{0, 1024}, {1024, 2048}, {4096, 4097}}).boundaries(),
              (B{0, 2, 4, 5}));
    EXPECT_TRUE(byte_ranges_to_chunks({{9, 3}}).empty());

    // The open range from chunk 10 of a 10,500-byte file.
    EXPECT_EQ(chunks_to_byte_ranges(ChunkRanges::from(10), 10500),
              (std::vector<ByteRange>{{10240, 10500}}));
    EXPECT_EQ(covered_bytes(ChunkRanges::from(10), 10500), 260u);
    // Cut to the size; a range past the end vanishes.
    EXPECT_EQ(chunks_to_byte_ranges(ChunkRanges(B{0, 2, 20, 30}), 1500),
              (std::vector<ByteRange>{{0, 1500}}));
    // Chunk numbers whose bytes overflow u64 saturate instead of wrapping.
    const std::uint64_t huge = UINT64_MAX / 1024 + 5;
    // Here huge is 2^54 + 4, so its byte offset is 2^64 + 4096; wrapped, the end would be 4096
    // instead of the file's size.
    EXPECT_EQ(chunks_to_byte_ranges(ChunkRanges(B{1, huge}), UINT64_MAX),
              (std::vector<ByteRange>{{1024, UINT64_MAX}}));
    EXPECT_TRUE(chunks_to_byte_ranges(ChunkRanges(B{huge}), UINT64_MAX).empty());
    // Chunk 0 counts in full; chunk 3 starts at 3072 and the file ends at 3500, which leaves 428
    // bytes.
    EXPECT_EQ(covered_bytes(ChunkRanges(B{0, 1, 3, 4}), 3500), 1024u + 428u);
}

TEST(ChunkRanges, SplitSegment) {
    struct Case {
        const char* name;
        B set;
        std::uint64_t chunks, budget;
        B segment, rest;
    };
    // The budget counts chunks, not ranges: with 8, [0, 5) uses five and the next range gives 10
    // to 12. The rest keeps an open end, so {10} cut at 50 chunks leaves {50}, which holds no
    // chunk of the file.
    const Case cases[] = {
        {.name = "budget cuts a range",
         .set = {0, 100},
         .chunks = 100,
         .budget = 30,
         .segment = {0, 30},
         .rest = {30, 100}},
        {.name = "open range ends at the chunk count",
         .set = {10},
         .chunks = 50,
         .budget = 1000,
         .segment = {10, 50},
         .rest = {50}},
        {.name = "budget spans ranges",
         .set = {0, 5, 10, 20},
         .chunks = 20,
         .budget = 8,
         .segment = {0, 5, 10, 13},
         .rest = {13, 20}},
        {.name = "zero budget",
         .set = {0, 5},
         .chunks = 5,
         .budget = 0,
         .segment = {},
         .rest = {0, 5}},
        {.name = "empty set", .set = {}, .chunks = 5, .budget = 9, .segment = {}, .rest = {}},
        {.name = "huge budget no overflow",
         .set = {3, 9},
         .chunks = 9,
         .budget = UINT64_MAX,
         .segment = {3, 9},
         .rest = {}},
    };
    for (const auto& c : cases) {
        auto [seg, rest] = split_segment(ChunkRanges(c.set), c.chunks, c.budget);
        EXPECT_EQ(seg.boundaries(), c.segment) << c.name;
        EXPECT_EQ(rest.boundaries(), c.rest) << c.name;
    }

    // 100 one-chunk ranges: the first 64 form the segment, 36 stay.
    B hundred;
    for (std::uint64_t i = 0; i < 100; ++i) {
        hundred.push_back(2 * i);
        hundred.push_back(2 * i + 1);
    }
    // The budget is far above the 100 chunks asked for, so only the limit of 64 ranges can cut
    // here. Range i starts at 2 * i, so the last one kept is 2 * 63 = 126.
    auto [seg, rest] = split_segment(ChunkRanges(hundred), 200, 1'000'000);
    EXPECT_EQ(seg.ranges(200).size(), 64u);
    EXPECT_EQ(rest.ranges(200).size(), 36u);
    EXPECT_EQ(seg.ranges(200).back(), (ChunkRange{126, 127}));
    // Joined again, the two parts must give the whole set, so no chunk is lost at the cut.
    EXPECT_EQ(seg | rest, ChunkRanges(hundred));
}

}  // namespace
}  // namespace pt_hash

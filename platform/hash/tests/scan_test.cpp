#include "scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "outboard.hpp"
#include "random_bytes.hpp"
#include "test_files.hpp"

namespace pt_hash {
namespace {

namespace fs = std::filesystem;

class ScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = tmp_.path();
        part_ = dir_ / "f.part";
        side_ = dir_ / "f.ptobd";
    }

    static void put(const fs::path& p, std::span<const std::uint8_t> b) {
        pt_test::write_file(p, b);
    }
    ChunkRanges missing(std::uint64_t size, const Hash& root) {
        auto r = missing_chunks(part_, side_, size, root);
        EXPECT_TRUE(r) << r.error().full();
        return r ? *r : ChunkRanges{};
    }

    pt_test::TempDir tmp_{"pt_hash_scan_"};
    fs::path dir_, part_, side_;
};

TEST_F(ScanTest, FindsZeroedMiddleGroupAndHalfWrittenLastGroup) {
    const std::size_t size = 7 * kGroupBytes + 5000;  // 8 groups, last one short
    auto data = random_bytes(size, 1);
    Outboard ob = outboard_of(data);
    put(side_, ob.pairs);

    auto part = data;
    std::fill(part.begin() + 3 * kGroupBytes, part.begin() + 4 * kGroupBytes, 0);  // group 3
    part.resize(7 * kGroupBytes + 2500);  // group 7 half written
    put(part_, part);
    EXPECT_EQ(missing(size, ob.root), ChunkRanges::of({{48, 64}, {112, 117}}));

    // Complete files: nothing missing.
    put(part_, data);
    EXPECT_TRUE(missing(size, ob.root).empty());

    // A never-written (zero) pair hides its subtree: pair 2 covers groups 0-1.
    auto side = ob.pairs;
    std::fill(side.begin() + 2 * 64, side.begin() + 3 * 64, 0);
    put(side_, side);
    EXPECT_EQ(missing(size, ob.root), ChunkRanges::range(0, 32));

    // A sidecar cut short ends the scan where it stops: pairs past offset 4*64
    // (the right half of the tree) cannot be read.
    side = ob.pairs;
    side.resize(4 * 64);
    put(side_, side);
    EXPECT_EQ(missing(size, ob.root), ChunkRanges::range(64, 117));

    // Stale files of another content verify nothing.
    auto other = outboard_of(random_bytes(size, 2));
    put(side_, other.pairs);
    EXPECT_EQ(missing(size, ob.root), Geometry{size}.all_chunks());
}

// The part file is read and hashed in blocks of many groups: damage and a
// cut inside later blocks still cost exactly their own groups.
TEST_F(ScanTest, DamageAcrossReadBlocks) {
    const std::size_t size = 199 * kGroupBytes + 300;  // 200 groups
    auto data = random_bytes(size, 6);
    Outboard ob = outboard_of(data);
    put(side_, ob.pairs);
    auto part = data;
    part[63 * kGroupBytes + 5] ^= 1;   // the last group of the first block
    part[64 * kGroupBytes] ^= 1;       // the first of the second
    part[150 * kGroupBytes + 9] ^= 1;  // one in the third
    put(part_, part);
    EXPECT_EQ(missing(size, ob.root), ChunkRanges::of({{63 * 16, 65 * 16}, {150 * 16, 151 * 16}}));

    part.resize(130 * kGroupBytes + 100);  // group 130 half there: the scan ends
    put(part_, part);
    EXPECT_EQ(missing(size, ob.root),
              ChunkRanges::of({{63 * 16, 65 * 16}, {130 * 16, 199 * 16 + 1}}));
}

TEST_F(ScanTest, MissingAndEmptyFiles) {
    const std::size_t size = 3 * kGroupBytes;
    auto data = random_bytes(size, 3);
    Outboard ob = outboard_of(data);
    ChunkRanges all = Geometry{size}.all_chunks();
    EXPECT_EQ(missing(size, ob.root), all);  // no part file
    put(part_, data);
    EXPECT_EQ(missing(size, ob.root), all);  // no sidecar
    put(side_, {});
    EXPECT_EQ(missing(size, ob.root), all);  // empty sidecar

    // One group: the part file alone against the root; no sidecar needed.
    fs::remove(side_);
    auto small = random_bytes(9000, 4);
    Hash root = hash(small);
    put(part_, small);
    EXPECT_TRUE(missing(9000, root).empty());
    small[100] ^= 1;
    put(part_, small);
    EXPECT_EQ(missing(9000, root), ChunkRanges::range(0, 9));
    EXPECT_FALSE(fs::exists(side_));
}

// What a decoder hands over, written as a sidecar batch, is what the scan
// needs to prove the part file on the next start.
TEST_F(ScanTest, DecodedPairsMakeAResumableSidecar) {
    const std::size_t size = 10 * kGroupBytes + 77;
    auto data = random_bytes(size, 5);
    Outboard ob = outboard_of(data);
    ChunkRanges wanted = ChunkRanges::of({{16, 64}, {150, 161}});
    std::vector<std::uint8_t> stream;
    ReadAt file = [&](std::uint64_t off,
                      std::span<std::uint8_t> b) -> pt_base::Result<std::size_t> {
        std::size_t n = std::min<std::size_t>(b.size(), data.size() - off);
        std::memcpy(b.data(), data.data() + off, n);
        return n;
    };
    ASSERT_TRUE(encode(file, ob, wanted, [&](ByteView b) -> pt_base::Status {
        stream.insert(stream.end(), b.begin(), b.end());
        return {};
    }));
    MemorySink mem(size);
    PairBatch batch;
    Decoder dec(size, ob.root, wanted);
    std::size_t pos = 0;
    auto r = decode(
        dec,
        [&](std::span<std::uint8_t> b) -> pt_base::Result<std::size_t> {
            std::size_t n = std::min(b.size(), stream.size() - pos);
            std::memcpy(b.data(), stream.data() + pos, n);
            pos += n;
            return n;
        },
        mem, &batch);
    ASSERT_TRUE(r.ok());
    mem.bytes().resize(size);
    put(part_, mem.bytes());
    ASSERT_TRUE(write_sidecar(side_, batch.entries));
    // Whole groups count; the partly fetched group 9 (chunks 150-159 of
    // 144-159) is still missing.
    EXPECT_EQ(missing(size, ob.root),
              Geometry{size}.all_chunks() - ChunkRanges::of({{16, 64}, {160, 161}}));
}

TEST(SidecarWrites, CoalescesSortedRuns) {
    std::vector<PairWrite> batch;
    for (std::uint64_t i = 0; i < 1100; ++i)
        batch.push_back({(1099 - i) * 64, {}});
    auto runs = plan_sidecar_writes(batch);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].offset, 0u);
    EXPECT_EQ(runs[0].bytes.size(), 65536u);
    EXPECT_EQ(runs[1].offset, 65536u);
    EXPECT_EQ(runs[1].bytes.size(), 4864u);

    Pair a{}, b{};
    a.fill(1);
    b.fill(2);
    runs = plan_sidecar_writes({{640, b}, {0, a}, {64, a}});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].offset, 0u);
    EXPECT_EQ(runs[0].bytes.size(), 128u);
    EXPECT_EQ(runs[1].offset, 640u);
    EXPECT_EQ(runs[1].bytes[0], 2);
}

TEST_F(ScanTest, SidecarWritesLandAtTheirOffsets) {
    ASSERT_TRUE(write_sidecar(side_, {}));
    EXPECT_FALSE(fs::exists(side_));  // an empty batch creates nothing

    Pair a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    ASSERT_TRUE(write_sidecar(side_, {{128, b}, {0, a}}));
    ASSERT_TRUE(write_sidecar(side_, {{64, a}}));  // never truncates
    const std::vector<std::uint8_t> got = pt_test::read_file_bytes(side_);
    ASSERT_EQ(got.size(), 192u);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[64], 0x11);
    EXPECT_EQ(got[191], 0x22);

    auto r = write_sidecar(dir_ / "no" / "such" / "dir", {{0, a}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace pt_hash

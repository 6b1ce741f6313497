/*
 * Checks which chunks of a part file still have to be fetched when the file or its sidecar of hash
 * pairs is damaged, cut, missing or replaced by something else. The fixture writes a complete part
 * file and sidecar before each test; a test spoils them and compares the answer of missing_ranges
 * with the exact range lost. The later tests go the other way and build the sidecar from a
 * PairBatch with write_sidecar. Ranges count 1 KiB chunks with the end left out, 16 to a group, so
 * group 2 is chunks 32 to 48.
 */
#include "transfer/resume.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "node_testing.hpp"
#include "outboard.hpp"
#include "store_fixture.hpp"
#include "transfer_testing.hpp"

namespace pt_node::transfer {
namespace {

namespace fs = std::filesystem;
using pt_hash::ChunkRanges;
using pt_test::read_file;
using pt_test::TempDir;
using testing::run_co;

// A file of six 16 KiB groups, the last one short (81 chunks), with its
// complete part file and sidecar. Its five pairs in pre-order: 0 the root
// (groups 0-3 | 4-5), 1 (0-1 | 2-3), 2 (0 | 1), 3 (2 | 3), 4 (4 | 5).
class ResumeState : public ::testing::Test {
  public:
    // Five full groups make 80 chunks, and the last 1000 bytes make the 81st, which is a group of
    // its own.
    static constexpr std::uint64_t kSize = 5 * 16384 + 1000;
    static constexpr std::uint64_t kChunks = 81;

    void SetUp() override {
        data = testing::pattern(kSize, 1);
        ob = pt_hash::outboard_of(data);
        // Six groups need five pairs to join them, each made of two 32-byte hashes.
        ASSERT_EQ(ob.pairs.size(), 5u * 64);
        part = tmp.path() / "k.part";
        side = tmp.path() / "k.ptobd";
        pt_test::write_file(part, data);
        pt_test::write_file(side, ob.pairs);
    }

    // Checks against the root in ob, so a test that uses other data must replace ob first, and
    // pass the size if that differs.
    pt_base::Result<ChunkRanges> missing(std::uint64_t size = kSize) {
        pt_base::Result<ChunkRanges> out;
        run_co([&]() -> boost::asio::awaitable<void> {
            out = co_await missing_ranges(part, side, size, ob.root);
        });
        return out;
    }

    TempDir tmp{"pt_resume_"};
    std::vector<std::uint8_t> data;
    pt_hash::Outboard ob;
    fs::path part, side;
};

TEST_F(ResumeState, DamageCostsOnlyWhatItTouches) {
    const ChunkRanges all = ChunkRanges::range(0, kChunks);
    struct Case {
        const char* name;
        std::function<void(ResumeState&)> damage;
        ChunkRanges missing;
    };
    const Case cases[] = {
        {"complete", [](ResumeState&) {}, {}},
        {"flipped byte in a group",
         [](ResumeState& t) {
             auto d = t.data;
             // The byte lies in chunk 32, but the sidecar has no hashes below a group, so all 16
             // chunks of group 2 are lost.
             d[2 * 16384 + 77] ^= 0x10;
             pt_test::write_file(t.part, d);
         },
         ChunkRanges::range(32, 48)},
        {"flipped byte in the short last group",
         [](ResumeState& t) {
             auto d = t.data;
             d.back() ^= 1;
             pt_test::write_file(t.part, d);
         },
         ChunkRanges::range(80, 81)},
        {"zeroed pair",
         [](ResumeState& t) {
             auto s = t.ob.pairs;
             // Without a valid pair 1 nothing under it can be verified, though the data is intact:
             // four groups of 16 chunks. Groups 4 and 5 hang from the root by pair 4 and stay.
             std::fill(s.begin() + 64, s.begin() + 128, 0);  // pair 1: groups 0-3
             pt_test::write_file(t.side, s);
         },
         ChunkRanges::range(0, 64)},
        {"zeroed root pair",
         [](ResumeState& t) {
             auto s = t.ob.pairs;
             std::fill(s.begin(), s.begin() + 64, 0);
             pt_test::write_file(t.side, s);
         },
         all},
        {"cut sidecar",
         [](ResumeState& t) {
             // Pair 4 is the last in pre-order, so the cut costs groups 4 and 5, chunks 64 to 81.
             pt_test::write_file(t.side, std::span(t.ob.pairs).first(4 * 64));  // pair 4 unreadable
         },
         ChunkRanges::range(64, 81)},
        {"cut part",
         [](ResumeState& t) {
             // The 500 bytes left of group 3 cannot be verified, so the loss starts at that
             // group's first chunk, 3 * 16 = 48.
             pt_test::write_file(t.part,
                                 std::span(t.data).first(3 * 16384 + 500));  // group 3 half there
         },
         ChunkRanges::range(48, 81)},
        {"another file's sidecar",
         [](ResumeState& t) {
             pt_test::write_file(t.side, pt_hash::outboard_of(testing::pattern(kSize, 2)).pairs);
         },
         all},
        {"no sidecar", [](ResumeState& t) { fs::remove(t.side); }, all},
        {"empty sidecar", [](ResumeState& t) { pt_test::write_file(t.side, ""); }, all},
        {"no part file", [](ResumeState& t) { fs::remove(t.part); }, all},
    };
    for (const auto& c : cases) {
        // Both files are written anew, since the case before may have changed or removed either of
        // them.
        pt_test::write_file(part, data);
        pt_test::write_file(side, ob.pairs);
        c.damage(*this);
        auto got = missing();
        // Damage and missing files are not errors here; they just make more chunks missing.
        ASSERT_TRUE(got) << c.name << ": " << got.error().full();
        EXPECT_EQ(*got, c.missing) << c.name;
    }
}

TEST_F(ResumeState, SmallFileNeedsNoSidecar) {
    auto small = testing::pattern(16384, 3);
    // One group has no pairs: its hash is the root itself, so the part file can be checked alone.
    ob = pt_hash::outboard_of(small);
    EXPECT_TRUE(ob.pairs.empty());
    pt_test::write_file(part, small);
    fs::remove(side);
    ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);  // would hang if it were opened
    auto got = missing(small.size());
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_TRUE(got->empty());
    small[5] ^= 1;
    pt_test::write_file(part, small);
    // The file is a single group, so one wrong byte costs all 16 chunks.
    EXPECT_EQ(missing(small.size()).value(), ChunkRanges::range(0, 16));
}

// Links and special files planted at the part or sidecar path are refused,
// never followed or read.
TEST_F(ResumeState, LinksAndFifosAreRefused) {
    TempDir outside("pt_outside_");
    pt_test::write_file(outside.path() / "real", data);
    struct Case {
        const char* name;
        std::function<void(ResumeState&)> plant;
    };
    const Case cases[] = {
        {"link as part",
         [&](ResumeState& t) {
             fs::remove(t.part);
             // The link leads to the right data, so following it would give a complete file; the
             // error must come from the link itself.
             fs::create_symlink(outside.path() / "real", t.part);
         }},
        {"fifo as part",
         [](ResumeState& t) {
             fs::remove(t.part);
             ASSERT_EQ(::mkfifo(t.part.c_str(), 0600), 0);
         }},
        {"fifo as sidecar",
         [](ResumeState& t) {
             fs::remove(t.side);
             ASSERT_EQ(::mkfifo(t.side.c_str(), 0600), 0);
         }},
        {"folder as sidecar",
         [](ResumeState& t) {
             fs::remove(t.side);
             fs::create_directory(t.side);
         }},
    };
    for (const auto& c : cases) {
        // The case before may have left a link, a FIFO or a folder here, and writing to it would
        // not put a plain file in its place. Removing a link leaves its target alone.
        fs::remove_all(part);
        fs::remove_all(side);
        pt_test::write_file(part, data);
        pt_test::write_file(side, ob.pairs);
        c.plant(*this);
        auto got = missing();
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message().starts_with("cannot read partial file: "))
            << c.name << ": " << got.error().message();
    }
}

TEST_F(ResumeState, BatchedPairsMakeTheirGroupsResumable) {
    fs::remove(side);
    PairBatch batch;
    EXPECT_EQ(missing().value(), ChunkRanges::range(0, kChunks));
    run_co([&]() -> boost::asio::awaitable<void> { co_await write_sidecar(side, batch); });
    EXPECT_FALSE(fs::exists(side));  // an empty batch creates nothing

    // Pairs 0, 1, 2 and 4 (not 3): groups 0, 1, 4 and 5 verify.
    for (std::uint64_t k : {4u, 0u, 2u, 1u})
        batch.save(k, ob.pair(k));
    run_co([&]() -> boost::asio::awaitable<void> { co_await write_sidecar(side, batch); });
    EXPECT_TRUE(batch.entries.empty());
    // Pair 3 is a gap in the sidecar, so groups 2 and 3 are missing, chunks 32 to 64. Pair 4 is
    // stored after the gap and still counts, as pairs have fixed places.
    EXPECT_EQ(missing().value(), ChunkRanges::range(32, 64));
    batch.save(3, ob.pair(3));
    run_co([&]() -> boost::asio::awaitable<void> { co_await write_sidecar(side, batch); });
    EXPECT_TRUE(missing().value().empty());
    // Five pairs of 64 bytes, 320 in all: filling the gap later did not make the file longer.
    EXPECT_EQ(read_file(side).size(), ob.pairs.size());
}

TEST_F(ResumeState, SidecarWritesNeverGoThroughALink) {
    TempDir outside("pt_outside_");
    pt_test::write_file(outside.path() / "victim", "keep me");
    fs::remove(side);
    // The link takes the sidecar's place, so a write that followed it would change victim.
    fs::create_symlink(outside.path() / "victim", side);
    PairBatch batch;
    batch.save(0, ob.pair(0));
    run_co([&]() -> boost::asio::awaitable<void> { co_await write_sidecar(side, batch); });
    EXPECT_EQ(read_file(outside.path() / "victim"), "keep me");
    EXPECT_TRUE(batch.entries.empty());  // taken over even though it failed
}

}  // namespace
}  // namespace pt_node::transfer

/*
 * Pins the exact data behind the demo's shares and the helpers that turn paths into names and
 * counts. The manifest tests call the generators directly and compare sizes, paths and flags, so a
 * changed size formula shows up as a wrong total. `share_info` is a method of the demo and is
 * therefore reached through a `World`. The scan tests build real trees in a temporary folder,
 * because links and FIFOs need a file system to exist on.
 */
#include "demo/shares.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <numeric>
#include <set>

#include "demo_fixture.hpp"
#include "utf8.hpp"

namespace plumtrove::demo {
namespace {

namespace fs = std::filesystem;
using test::World;

// The right-to-left override: a viewer that obeys it shows the text after it reversed, so
// `gpj.exe` reads as `exe.jpg`.
const std::string kRlo = "\u202E";

TEST(DemoShares, BigManifestHasItsFixedShape) {
    const auto rows = shares::big_manifest();
    ASSERT_EQ(rows.size(), 208u);
    std::set<std::uint32_t> indexes;
    std::uint64_t total = 0, generated = 0;
    std::vector<std::uint32_t> had;
    for (const auto& r : rows) {
        indexes.insert(r.index);
        total += r.size;
        if (r.index < 200)
            generated += r.size;
        if (r.have)
            had.push_back(r.index);
    }
    // 208 distinct unsigned values with 207 as the largest can only be 0 to 207, so no index is
    // missing or repeated.
    EXPECT_EQ(indexes.size(), 208u);
    EXPECT_EQ(*indexes.rbegin(), 207u);
    EXPECT_EQ(total, 1'303'917'812u);
    EXPECT_EQ(generated, 397'588'100u);
    // The multiples of 37 below 200, without 0. None of the eight rows from 200 on is marked as
    // present.
    EXPECT_EQ(had, (std::vector<std::uint32_t>{37, 74, 111, 148, 185}));
    EXPECT_EQ(rows.front().path,
              (std::vector<std::string>{"2025", "month-01", "day-01", "IMG_0000.jpg"}));
    EXPECT_EQ(rows[199].path,
              (std::vector<std::string>{"2025", "month-04", "day-05", "IMG_0199.jpg"}));
    // The last row has index 203, so position and index differ: find a row by its index.
    EXPECT_EQ(rows.back().index, 203u);
    EXPECT_EQ(pt_text::count_code_points(rows.back().path.back()), 84u);
}

TEST(DemoShares, SmallManifestNamesTracksWhateverTheFolder) {
    const auto rows = shares::small_manifest("docs", 8, 400'000);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows.front(), shares::row(0, {"docs", "track-00.mp3"}, 400'000, false));
    // Each row is 31,337 bytes larger than the one before: 400,000 + 7 * 31,337 = 619,359.
    EXPECT_EQ(rows.back(), shares::row(7, {"docs", "track-07.mp3"}, 619'359, false));
    EXPECT_EQ(shares::small_manifest("x", 13, 0)[12].path.back(), "track-12.mp3");
    EXPECT_TRUE(shares::small_manifest("docs", 0, 1).empty());
}

// One underscore stands for one character, not one byte: the override takes three bytes in UTF-8
// and still gives a single `_`. `..` passes unchanged because characters are judged, not whole
// names.
TEST(DemoShares, SafeNameReplacesOnlyItsCharacterSet) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a/b:c", "a_b_c"},
        {kRlo + "gpj.exe", "_gpj.exe"},
        {"tab\there", "tab_here"},
        {"line\nfeed", "line_feed"},
        {"\x7f\u0085\u009f", "___"},
        {"\"*/:<>?\\|", "_________"},
        {"café\U0001F389", "café\U0001F389"},
        {"..", ".."},
        {"a\u200Db c.txt", "a\u200Db c.txt"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shares::safe_name(c.in), c.out) << c.in;
}

TEST(DemoShares, FinalComponent) {
    struct Case {
        fs::path in;
        std::optional<std::string> out;
    } cases[] = {
        {"/home/sam/photos", "photos"},
        {"/home/sam/photos/", "photos"},
        {"a/./b", "b"},
        {"notes.txt", "notes.txt"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"a/..", std::nullopt},
        {"a/\xff.txt", "\uFFFD.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shares::final_component(c.in), c.out) << c.in;
}

TEST(DemoShares, ShareInfoSumsTheRows) {
    World w(false);
    const auto empty = w.demo->share_info(share_id(1), 0x0A, person::alice, "alice", "x", {});
    EXPECT_EQ(empty.total_size, 0u);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.room, room_id(0x0A));
    EXPECT_EQ(empty.from, key(person::alice));
    EXPECT_FALSE(empty.mine);
    const auto tracks = w.demo->share_info(share_id(2), 0x0B, person::bob, "bob", "demo-tracks",
                                           shares::small_manifest("tracks", 5, 4'500'000));
    // 5 * 4,500,000 plus 31,337 * (0 + 1 + 2 + 3 + 4) = 22,813,370.
    EXPECT_EQ(tracks.total_size, 22'813'370u);
    EXPECT_EQ(tracks.count, 5u);
}

// ---- the folder scan, on real trees ----

void touch(const fs::path& p, std::size_t size = 0) {
    // The temporary stream closes at the end of the statement, so the full size is on disk before
    // a scan looks.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

TEST(DemoScan, CountsWithoutFollowingOrOpening) {
    plumtrove::test::TempDir d;
    const fs::path root = d.path();

    fs::create_directories(root / "one");
    touch(root / "one" / "f.bin", 1234);

    fs::create_directories(root / "dotgit" / ".git" / "objects");
    touch(root / "dotgit" / ".git" / "objects" / "x", 99);
    touch(root / "dotgit" / "a.txt", 5);

    fs::create_directories(root / "links" / "target");
    touch(root / "links" / "target" / "t", 7);
    fs::create_symlink(root / "links" / "target", root / "links" / "to-target");
    fs::create_symlink(root / "one" / "f.bin", root / "file-link");

    // Opening a FIFO for reading would wait for a writer for ever.
    fs::create_directories(root / "fifo");
    ASSERT_EQ(::mkfifo((root / "fifo" / "pipe").c_str(), 0600), 0);
    touch(root / "fifo" / "b", 10);

    // Counts not named in a row keep their defaults and are compared too. `.git` adds one hidden
    // entry and none of the 99 bytes below it.
    struct Case {
        const char* what;
        fs::path path;
        shares::ScanCounts want;
    } cases[] = {
        {"missing path", root / "nope", {}},
        {"a single file", root / "one" / "f.bin", {.files = 1, .bytes = 1234}},
        {"a link itself", root / "file-link", {.links = 1}},
        {".git and a.txt", root / "dotgit", {.files = 1, .bytes = 5, .hidden = 1}},
        {"a folder with a link", root / "links", {.files = 1, .bytes = 7, .links = 1}},
        {"a FIFO counts as a file", root / "fifo", {.files = 2, .bytes = 10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shares::scan(c.path), c.want) << c.what;
}

TEST(DemoScan, StopsAfterFiveThousandListedEntries) {
    plumtrove::test::TempDir d;
    for (int i = 0; i < 6000; ++i)
        touch(d.path() / ("f" + std::to_string(i)), 1);
    const auto n = shares::scan(d.path());
    // The listing order is unspecified, but with one byte per file the byte count is 5,000
    // whichever files come first.
    EXPECT_EQ(n.files, 5000u);
    EXPECT_EQ(n.bytes, 5000u);
}

}  // namespace
}  // namespace plumtrove::demo

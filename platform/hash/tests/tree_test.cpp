#include "tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "codec.hpp"
#include "outboard.hpp"
#include "random_bytes.hpp"
#include "test_files.hpp"

namespace pt_hash {
namespace {

using pt_base::hex_encode;

namespace fs = std::filesystem;

using pt_test::TempDir;

// b3sum's hex hash of a file, or empty when b3sum is not installed.
std::string b3sum(const fs::path& p) {
    static const bool have = std::system("command -v b3sum >/dev/null 2>&1") == 0;
    if (!have)
        return {};
    std::string cmd = "b3sum --no-names '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f)
        return {};
    char buf[128] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    ::pclose(f);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

TEST(Geometry, CountsAndLengths) {
    struct Case {
        std::uint64_t size, chunks, groups, outboard, last_group_len;
    };
    const Case cases[] = {
        {0, 0, 1, 0, 0},       {1, 1, 1, 0, 1},        {16384, 16, 1, 0, 16384},
        {16385, 17, 2, 64, 1}, {49153, 49, 4, 192, 1}, {(1 << 20) + 7, 1025, 65, 4096, 7},
    };
    for (const auto& c : cases) {
        Geometry g{c.size};
        EXPECT_EQ(g.chunks(), c.chunks) << c.size;
        EXPECT_EQ(g.groups(), c.groups) << c.size;
        EXPECT_EQ(g.outboard_size(), c.outboard) << c.size;
        EXPECT_EQ(g.group_len(g.groups() - 1), c.last_group_len) << c.size;
    }
    EXPECT_EQ(left_leaves(2), 1u);
    EXPECT_EQ(left_leaves(3), 2u);
    EXPECT_EQ(left_leaves(4), 2u);
    EXPECT_EQ(left_leaves(5), 4u);
}

// The root of the tree over groups is BLAKE3 itself: the library's hasher and
// b3sum agree with it at every boundary of chunks and groups, in memory, from
// a file, single-threaded and spread over threads.
TEST(Outboard, RootIsPlainBlake3) {
    TempDir dir;
    const std::size_t sizes[] = {0,     1,     1023,  1024,  1025,          16383,    16384,
                                 16385, 32768, 32769, 49153, (1 << 20) + 7, 5'000'011};
    for (std::size_t size : sizes) {
        auto data = random_bytes(size, static_cast<std::uint32_t>(size));
        Hash expected = hash(data);
        Outboard mem = outboard_of(data);
        EXPECT_EQ(mem.root, expected) << size;
        EXPECT_EQ(mem.pairs.size(), Geometry{size}.outboard_size()) << size;
        EXPECT_EQ(mem.length, size);

        auto path = dir.write("f" + std::to_string(size), data);
        for (unsigned threads : {1u, 0u, 3u}) {
            auto r = compute_outboard(path, {.threads = threads});
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(r->root, expected) << size << " threads " << threads;
            EXPECT_EQ(r->pairs, mem.pairs) << size << " threads " << threads;
            EXPECT_EQ(r->length, size);
        }
        std::string b3 = b3sum(path);
        if (!b3.empty()) {
            EXPECT_EQ(b3, hex_encode(expected)) << size;
        }
    }
}

// Each pair holds the values of the two children: the left-most path of a
// 3-group file checks pair 0 against the root by hand.
TEST(Outboard, PairsAreTheChildrenInPreOrder) {
    auto data = random_bytes(5 * kGroupBytes + 100, 7);  // 6 groups: parents 0..4
    Outboard ob = outboard_of(data);
    ASSERT_EQ(ob.pairs.size(), 5 * kPairBytes);
    std::vector<Cv> g;
    for (std::uint64_t i = 0; i < 6; ++i) {
        std::span<const std::uint8_t> s(data);
        g.push_back(
            group_cv(s.subspan(i * kGroupBytes,
                               std::min<std::size_t>(kGroupBytes, data.size() - i * kGroupBytes)),
                     i, 6));
    }
    // Tree: root [0,6) splits at 4; [0,4) is node 1 with children 2 ([0,2)) and
    // 3 ([2,4)); [4,6) is node 4.
    Cv n2 = parent_cv(g[0], g[1], false), n3 = parent_cv(g[2], g[3], false);
    Cv n1 = parent_cv(n2, n3, false), n4 = parent_cv(g[4], g[5], false);
    EXPECT_EQ(ob.pair(0), pair_of(n1, n4));
    EXPECT_EQ(ob.pair(1), pair_of(n2, n3));
    EXPECT_EQ(ob.pair(2), pair_of(g[0], g[1]));
    EXPECT_EQ(ob.pair(3), pair_of(g[2], g[3]));
    EXPECT_EQ(ob.pair(4), pair_of(g[4], g[5]));
    EXPECT_EQ(parent_cv(ob.pair(0), true), ob.root);
}

TEST(Outboard, CancelAndReadErrors) {
    TempDir dir;
    auto path = dir.write("big", random_bytes(3 << 20, 1));
    std::atomic<bool> cancel{true};
    for (unsigned threads : {1u, 4u}) {
        auto r = compute_outboard(path, {.threads = threads, .cancel = &cancel});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "hashing cancelled");
    }
    auto missing = compute_outboard(dir.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    // A descriptor that cannot be read (a directory) reports the OS error.
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    auto r = compute_outboard(fd);
    ::close(fd);
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace pt_hash

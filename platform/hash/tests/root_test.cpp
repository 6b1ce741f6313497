/*
 * Checks that a file hashed through its descriptor, by several threads or in separate steps, gets
 * the same BLAKE3 root as the hash of its bytes in memory. temp_file makes each input and hands
 * back both the descriptor and the bytes. One test runs compute_root over many sizes; another
 * stores values from hash_root_steps in a RootSteps until none is missing, then asks for the root.
 * The remaining checks tell apart a file that is too short, a cancelled run and a descriptor that
 * cannot be read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "blake3.hpp"
#include "outboard.hpp"
#include "tree.hpp"

namespace pt_hash {
namespace {

// A file of `size` patterned bytes, unlinked at once; the descriptor stays.
int temp_file(std::uint64_t size, std::vector<std::uint8_t>& data) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array.
    char name[] = "/tmp/pt_root_XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    data.resize(size);
    // i * 31 alone repeats every 256 bytes and would make all chunks equal. The i / 1021 term
    // shifts the pattern: byte 0 is 0, byte 1024 is 1.
    for (std::uint64_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i * 31 + i / 1021) & 0xff);
    if (size > 0 && ::write(fd, data.data(), size) != static_cast<ssize_t>(size))
        return -1;
    // Writing leaves the file position at the end and no test rewinds it, so the hashing cannot
    // simply read on from there.
    return fd;
}

TEST(ComputeRoot, IsTheBlake3HashForEverySizeAndThreadCount) {
    const std::uint64_t g = kGroupBytes;
    const std::uint64_t step = 128 * g;
    // The sizes sit at and one byte either side of a group and of 128 groups, where a last piece
    // turns full or a new one starts.
    const std::uint64_t sizes[] = {0,
                                   1,
                                   1024,
                                   g - 1,
                                   g,
                                   g + 1,
                                   3 * g,
                                   step - 1,
                                   step,
                                   step + 1,
                                   step + g,
                                   2 * step,
                                   3 * step + 5 * g + 7,
                                   5 * step,
                                   step + 9 * g + 7};
    for (std::uint64_t size : sizes) {
        std::vector<std::uint8_t> data;
        int fd = temp_file(size, data);
        ASSERT_GE(fd, 0);
        for (unsigned threads : {1u, 3u, 0u}) {
            auto r = compute_root(fd, {.threads = threads});
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->root, hash(data)) << size << " bytes, " << threads << " threads";
            EXPECT_EQ(r->length, size);
        }
        ::close(fd);
    }
}

// Steps hashed out of order, over several calls and after a step was
// forgotten and hashed again, give the file's BLAKE3 hash.
TEST(RootSteps, AnyOrderGivesTheRoot) {
    const std::uint64_t step = RootSteps::kStepBytes;
    const std::uint64_t sizes[] = {0, 1, kGroupBytes + 1, step - 1, step, step + 1, 3 * step + 7};
    for (std::uint64_t size : sizes) {
        std::vector<std::uint8_t> data;
        int fd = temp_file(size, data);
        ASSERT_GE(fd, 0);
        RootSteps steps(size);
        // The count rounds up, so step + 1 bytes make two steps, and an empty file still has one.
        EXPECT_EQ(steps.steps(), std::max<std::uint64_t>(1, (size + step - 1) / step)) << size;
        EXPECT_EQ(steps.step_end(steps.steps() - 1), size);
        std::vector<std::uint64_t> order = steps.missing();
        std::reverse(order.begin(), order.end());
        // The last steps first, then the rest, with two threads.
        const std::size_t half = order.size() / 2;
        // With four steps the parts are {3, 2} and {1, 0}. With one step the first part is empty,
        // and hash_root_steps must still return a value for it.
        for (auto part : {std::span(order).first(half), std::span(order).subspan(half)}) {
            auto values = hash_root_steps(
                fd, size, part, {.threads = 2, .cancel = nullptr, .length = std::nullopt});
            ASSERT_TRUE(values) << values.error().message();
            // Results come in the order of the request, so value i belongs to step part[i], not to
            // step i.
            for (std::size_t i = 0; i < part.size(); ++i)
                steps.set(part[i], (*values)[i]);
        }
        EXPECT_TRUE(steps.missing().empty());
        EXPECT_EQ(steps.root(), hash(data)) << size << " bytes";
        steps.forget(0);
        EXPECT_EQ(steps.missing(), std::vector<std::uint64_t>{0});
        const std::uint64_t first[] = {0};
        auto again = hash_root_steps(fd, size, first);
        ASSERT_TRUE(again);
        steps.set(0, (*again)[0]);
        EXPECT_EQ(steps.root(), hash(data)) << size << " bytes";
        ::close(fd);
    }
    // A file shorter than its size is an error, not a root.
    std::vector<std::uint8_t> data;
    int fd = temp_file(step, data);
    const std::uint64_t second[] = {1};
    // The file holds one step while the size claims two, so step 1 lies wholly past its end.
    auto r = hash_root_steps(fd, 2 * step, second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the file ended before its length while hashing");
    EXPECT_EQ(r.error().kind, HashError::Kind::shrank);
    ::close(fd);
}

TEST(ComputeRoot, StopsWhenCancelled) {
    std::vector<std::uint8_t> data;
    int fd = temp_file(4 * 128 * kGroupBytes, data);
    // The flag is set before hashing starts, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    auto r = compute_root(fd, {.threads = 2, .cancel = &cancel});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "hashing cancelled");
    EXPECT_EQ(r.error().kind, HashError::Kind::cancelled);
    ::close(fd);
    // A descriptor that cannot be read is neither.
    auto bad = compute_root(fd);
    // fd is closed by now, so reading it fails with EBADF, and the error has to carry that code
    // along with its kind.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, HashError::Kind::read);
    EXPECT_EQ(bad.error().os_code(), EBADF);
}

}  // namespace
}  // namespace pt_hash

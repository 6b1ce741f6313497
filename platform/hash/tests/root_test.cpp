#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "blake3.hpp"
#include "outboard.hpp"
#include "tree.hpp"

namespace pt_hash {
namespace {

// A file of `size` patterned bytes, unlinked at once; the descriptor stays.
int temp_file(std::uint64_t size, std::vector<std::uint8_t>& data) {
    char name[] = "/tmp/pt_root_XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    data.resize(size);
    for (std::uint64_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i * 31 + i / 1021) & 0xff);
    if (size > 0 && ::write(fd, data.data(), size) != static_cast<ssize_t>(size))
        return -1;
    return fd;
}

TEST(ComputeRoot, IsTheBlake3HashForEverySizeAndThreadCount) {
    const std::uint64_t g = kGroupBytes;
    const std::uint64_t step = 128 * g;
    const std::uint64_t sizes[] = {0,        1,        1024,     g - 1,        g,
                                   g + 1,    3 * g,    step - 1, step,         step + 1,
                                   step + g, 2 * step, 3 * step + 5 * g + 7, 5 * step};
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

TEST(ComputeRoot, StopsWhenCancelled) {
    std::vector<std::uint8_t> data;
    int fd = temp_file(4 * 128 * kGroupBytes, data);
    std::atomic<bool> cancel{true};
    auto r = compute_root(fd, {.threads = 2, .cancel = &cancel});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "hashing cancelled");
    ::close(fd);
}

}  // namespace
}  // namespace pt_hash

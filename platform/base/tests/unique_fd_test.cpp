#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace pt_base {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhereverTheDescriptorEndsUp) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int r = p[0], w = p[1];
    {
        UniqueFd a(r);
        UniqueFd b(std::move(a));  // a gives it up; only b closes it
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), r);
        UniqueFd c(w);
        c = std::move(b);  // c closes w and takes r
        EXPECT_FALSE(is_open(w));
        EXPECT_TRUE(is_open(r));
        c.reset(c.get());  // the same descriptor again: kept, not closed
        EXPECT_TRUE(is_open(r));
    }
    EXPECT_FALSE(is_open(r));

    ASSERT_EQ(::pipe(p), 0);
    int kept = -1;
    {
        UniqueFd d(p[0]);
        kept = d.release();
        UniqueFd e(p[1]);
        e.reset();
        EXPECT_FALSE(is_open(p[1]));
    }
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
}

}  // namespace
}  // namespace pt_base

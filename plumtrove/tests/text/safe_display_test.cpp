#include <gtest/gtest.h>

#include "text/safe.hpp"

namespace plumtrove::safe {
namespace {

TEST(SafeDisplay, CleansAndCapsClusters) {
    EXPECT_EQ(safe("anything at all", 0), "");
    EXPECT_EQ(safe("a\tb\ncd", 10), "abcd");
    EXPECT_EQ(safe("a\xe2\x80\x8b"
                   "b\xe2\x80\xae"
                   "c",
                   10),
              "abc");
    EXPECT_EQ(safe("\xe4\xb8\xad\xe6\x96\x87text", 3), "\xe4\xb8\xad\xe6\x96\x87t");
    // A huge input: only 40 * 2 + 64 code points reach the cleaning, and two
    // clusters come out.
    std::string big(10'000'000, 'x');
    EXPECT_EQ(safe(big, 2), "xx");
    // Invisible padding longer than the cleaning window hides what follows.
    std::string padded(200, '\x01');
    padded += "visible";
    EXPECT_EQ(safe(padded, 2), "");
    EXPECT_EQ(safe(padded, 5), "visib");
    // The window saturates instead of overflowing.
    EXPECT_EQ(safe("ok", static_cast<std::size_t>(-1)), "ok");
}

}  // namespace
}  // namespace plumtrove::safe

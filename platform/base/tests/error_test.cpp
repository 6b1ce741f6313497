/*
 * Checks how an Error collects context around its cause, how with_context treats a Result, and
 * that errors made from errno keep the number beside the system's text.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace pt_base {
namespace {

TEST(Error, ContextWrapsOutermostFirst) {
    Error e("disk full");
    // Each context() call wraps what is already there, so the one added last is outermost and is
    // what message() gives alone.
    e.context("could not save state.json").context("saving failed");
    EXPECT_EQ(e.message(), "saving failed");
    EXPECT_EQ(e.root_cause(), "disk full");
    EXPECT_EQ(e.full(), "saving failed: could not save state.json: disk full");
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"saving failed", "could not save state.json",
                                                   "disk full"}));
}

TEST(Error, WithContextTouchesOnlyFailures) {
    Result<int> good = 7;
    EXPECT_EQ(with_context(good, "outer").value(), 7);
    Result<int> bad = fail("inner");
    auto r = with_context(bad, "outer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "outer: inner");
}

TEST(Error, OsErrorKeepsCodeAndSystemText) {
    Error e = os_error(ENOSPC, "writing x");
    EXPECT_EQ(e.os_code(), ENOSPC);
    EXPECT_EQ(e.message(), "writing x: No space left on device");
    // Set right before the call, since last_os_error reads errno and calls in between could change
    // it.
    errno = ENOENT;
    EXPECT_EQ(last_os_error("open").os_code(), ENOENT);
    EXPECT_EQ(Error("plain").os_code(), 0);
}

}  // namespace
}  // namespace pt_base

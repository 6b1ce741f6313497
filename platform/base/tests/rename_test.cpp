/*
 * Tests rename_retry() with the rename and wait steps passed as two separate callables, first with
 * scripted errno results and recorded waits, then without them on real files. The first test pins
 * down which errors are repeated and after what waits, the second that an existing target is
 * replaced.
 */
#include "rename.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace pt_base {
namespace {

TEST(RenameRetry, RetriesOnlyPermissionErrorsWithGrowingWaits) {
    struct Case {
        const char* name;
        std::vector<int> results;  // per attempt: 0 or an errno value
        int attempts;
        std::vector<int> waits_ms;
        int error;  // 0: success
    };
    // The sixth result of "denied always" is a success that must not be reached: one attempt too
    // many would turn the expected EACCES into success.
    const Case cases[] = {
        {.name = "first try", .results = {0}, .attempts = 1, .waits_ms = {}, .error = 0},
        {.name = "denied twice", .results = {EACCES, EPERM, 0}, .attempts = 3,
         .waits_ms = {15, 35}, .error = 0},
        {.name = "denied always", .results = {EACCES, EACCES, EACCES, EACCES, EACCES, 0},
         .attempts = 5, .waits_ms = {15, 35, 70, 120}, .error = EACCES},
        {.name = "other error at once", .results = {ENOSPC}, .attempts = 1, .waits_ms = {},
         .error = ENOSPC},
        {.name = "I/O error is not retried", .results = {EACCES, EIO}, .attempts = 2,
         .waits_ms = {15}, .error = EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        std::vector<int> waits;
        auto r = rename_retry(
            "a", "b",
            [&](const std::filesystem::path&, const std::filesystem::path&) {
                // at() throws once the script is used up, so an extra attempt fails the test
                // instead of reading outside the vector.
                return c.results.at(attempts++);
            },
            [&](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); });
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(waits, c.waits_ms);
        if (c.error == 0) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().os_code(), c.error);
        }
    }
}

TEST(RenameRetry, ReplacesTheTarget) {
    auto dir = std::filesystem::path(::testing::TempDir()) / "rename_retry_test";
    // Clears what an earlier run may have left, since a failed ASSERT returns before the cleanup
    // at the end.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the rename.
    std::ofstream(dir / "a") << "new";
    std::ofstream(dir / "b") << "old";
    ASSERT_TRUE(rename_retry(dir / "a", dir / "b").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    std::ifstream in(dir / "b");
    std::string s;
    in >> s;
    EXPECT_EQ(s, "new");
    auto missing = rename_retry(dir / "nope", dir / "b");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pt_base

/*
 * Checks rename_retry() on two levels: with a scripted pair of rename and wait callbacks, and on
 * real files in a temporary directory. In the scripted test each table row feeds a list of errno
 * values through Scripted, whose records then show how often the function tried and how long it
 * asked to wait, without any real sleeping.
 */
#include "rename_retry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <vector>

#include "test_files.hpp"

namespace pt_base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct Scripted {
    std::vector<int> results;  // errno per attempt; past the end: success
    int attempts = 0;
    std::vector<milliseconds> waits;
    // The callbacks capture this, so the Scripted object must stay alive and in place while
    // rename_retry() uses them.
    RenameOps ops() {
        return {[this](const fs::path&, const fs::path&) {
                    int i = attempts++;
                    return i < static_cast<int>(results.size()) ? results[i] : 0;
                },
                [this](milliseconds d) { waits.push_back(d); }};
    }
};

TEST(RenameRetry, RetriesTransientFailuresOnTheFixedSchedule) {
    // One wait falls between two attempts, so five attempts use all four entries, while EACCES
    // followed by success makes two attempts and a single wait of 15 ms.
    const std::vector<milliseconds> full = {milliseconds(15), milliseconds(35), milliseconds(70),
                                            milliseconds(120)};
    struct Case {
        const char* name;
        std::vector<int> results;
        bool ok;
        int attempts;
        int code;
    };
    const Case cases[] = {
        {.name = "first try", .results = {}, .ok = true, .attempts = 1, .code = 0},
        {.name = "EACCES then success", .results = {EACCES}, .ok = true, .attempts = 2, .code = 0},
        {.name = "four refusals then success",
         .results = {EPERM, EBUSY, EACCES, EPERM},
         .ok = true,
         .attempts = 5,
         .code = 0},
        {.name = "five refusals: last error",
         .results = {EACCES, EACCES, EACCES, EACCES, EBUSY},
         .ok = false,
         .attempts = 5,
         .code = EBUSY},
        {.name = "other error at once",
         .results = {ENOENT},
         .ok = false,
         .attempts = 1,
         .code = ENOENT},
        {.name = "other error after a refusal",
         .results = {EACCES, EXDEV},
         .ok = false,
         .attempts = 2,
         .code = EXDEV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.results = c.results;
        auto r = rename_retry("a", "b", s.ops());
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().os_code(), c.code);
        }
        EXPECT_EQ(s.attempts, c.attempts);
        // Has to end the test on a mismatch: the loop below indexes full by the same count, and
        // full has only four entries.
        ASSERT_EQ(s.waits.size(), static_cast<std::size_t>(c.attempts - 1));
        for (std::size_t i = 0; i < s.waits.size(); ++i)
            EXPECT_EQ(s.waits[i], full[i]);
    }
}

TEST(RenameRetry, ReplacesAnExistingFileForReal) {
    const pt_test::TempDir tmp("pt-rename-");
    const fs::path& dir = tmp.path();
    tmp.write("new", "new");
    tmp.write("old", "old");
    ASSERT_TRUE(rename_retry(dir / "new", dir / "old").has_value());
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(tmp.read("old"), "new");

    // The source was never written, so the real rename reports ENOENT, an error the table above
    // expects back without a retry.
    auto missing = rename_retry(dir / "absent", dir / "old");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace pt_base

/*
 * Checks how the program finds its root and data folders, where received files go by default, and
 * whether a folder can be written to. The path tests compare plain results, while the folder tests
 * work in a TempDir and use names_in to see which files remain. ensure_writable is called with
 * just a folder, or with a fixed number and a counter, which together make the probe file names
 * predictable.
 */
#include "core/portable.hpp"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

#include "log_fixture.hpp"
#include "store_fixture.hpp"

namespace pt_node::portable {
namespace {

namespace fs = std::filesystem;
using pt_node::store::testing::names_in;
using pt_test::TempDir;

TEST(Portable, AppRootFromTheEnvironmentOrTheProgram) {
    core::MapEnv env{{"PLUMTROVE_HOME", "/opt/pt home"}};
    EXPECT_EQ(app_root(env).value(), fs::path("/opt/pt home"));

    core::MapEnv empty{{"PLUMTROVE_HOME", ""}};  // as if unset
    auto root = app_root(empty);
    ASSERT_TRUE(root.has_value()) << root.error();
    // Without the variable, the root is the folder holding the running binary, here the test
    // program itself, read through Linux's /proc link.
    EXPECT_EQ(*root, fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(data_dir_in(*root), *root / "data");
}

TEST(Portable, DefaultIncoming) {
    struct Case {
        fs::path data, incoming;
    } cases[] = {
        {"/media/stick/data", "/media/stick/incoming"},
        {"/media/stick/mydata", "/media/stick/mydata/incoming"},
        {"/media/stick/Data", "/media/stick/Data/incoming"},  // exactly "data" only
        {"data", "data/incoming"},                            // no parent part
        {"rel/data", "rel/incoming"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_incoming(c.data), c.incoming) << c.data;
}

TEST(Portable, WritableFolderIsMadeAndLeftClean) {
    TempDir dir;
    // Neither "a" nor "b" exists yet, so missing parents have to be created too.
    const fs::path target = dir.path() / "a" / "b";
    ASSERT_TRUE(ensure_writable(target).has_value());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(names_in(target).empty());
}

// A probe left by a crash with the same name does not make a writable
// folder look unwritable.
TEST(Portable, LeftoverProbesAreSkipped) {
    TempDir dir;
    for (int n : {0, 1})
        pt_test::write_file(dir.path() / (".pt-write-test-777-" + std::to_string(n)), "x");
    std::atomic<std::uint64_t> counter{0};
    ASSERT_TRUE(ensure_writable(dir.path(), 777, counter).has_value());
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".pt-write-test-777-0", ".pt-write-test-777-1"}));
    // Each try takes the next number: 0 and 1 collide, 2 succeeds, and the counter stands at 3.
    EXPECT_EQ(counter.load(), 3u);

    // Every name taken: the folder cannot be proved writable.
    std::atomic<std::uint64_t> again{0};
    // With 0 and 1 still there from above, this fills all numbers below kProbeAttempts, and the
    // fresh counter starts again at 0.
    for (int n = 2; n < kProbeAttempts; ++n)
        pt_test::write_file(dir.path() / (".pt-write-test-777-" + std::to_string(n)), "x");
    auto r = ensure_writable(dir.path(), 777, again);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("(File exists)"), std::string::npos) << r.error();
}

TEST(Portable, UnwritableFolderGivesTheMessageAndNoProbe) {
    TempDir dir;
    const fs::path target = dir.path() / "locked";
    fs::create_directory(target);
    // Others may enter the parent, so the refusal comes from the target folder and not from the
    // way to it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    // Kept outside the branches so that the ids and permissions are restored before an assertion
    // can return from the test.
    std::expected<void, std::string> r;
    if (::geteuid() == 0) {
        // Root writes anywhere: check as "nobody" for this thread's file
        // access (the file-system ids are per thread on Linux).
        ::setfsgid(65534);
        ::setfsuid(65534);
        // setfsuid reports no error and returns the previous id, so a second call with the same id
        // shows whether the first one took effect.
        if (::setfsuid(65534) != 65534) {
            ::setfsuid(0);
            ::setfsgid(0);
            GTEST_SKIP() << "cannot take another file-system user id here";
        }
        r = ensure_writable(target);
        ::setfsuid(0);
        ::setfsgid(0);
    } else {
        r = ensure_writable(target);
    }
    fs::permissions(target, fs::perms::owner_all);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Plumtrove keeps everything in its own folder, but it cannot write to " +
                             target.string() +
                             " (Permission denied).\n  Move the Plumtrove folder somewhere you can "
                             "write (Documents, a USB stick), or choose a folder with --data-dir "
                             "<path>.");
    EXPECT_TRUE(names_in(target).empty());
}

}  // namespace
}  // namespace pt_node::portable

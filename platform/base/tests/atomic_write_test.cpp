/*
 * Runs atomic_write on real files in a temporary directory and checks the target's content, its
 * permission bits and the names left beside it. Faults are made by replacing one entry in a copy
 * of the system operations, so the steps before the failing one still act on the disk.
 */
#include "atomic_write.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace pt_base {
namespace {

namespace fs = std::filesystem;

using pt_test::TempDir;

// Sorted because directory_iterator gives no fixed order. Dot files are listed too, so a leftover
// .doc.tmp breaks a comparison with {"doc"}.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The span only borrows the characters, so the text must outlive it; string literals do.
std::span<const std::uint8_t> view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(AtomicWrite, ReplacesTheTargetThroughTheTemporaryFile) {
    TempDir d;
    const auto target = d.path() / "doc";
    const AtomicWriteOptions opts{.temp = d.path() / ".doc.tmp", .sync_folder = true};
    ASSERT_TRUE(atomic_write(target, view("one"), opts).has_value());
    // The second write meets an existing target, and it can succeed only if the first left the
    // temporary name free.
    ASSERT_TRUE(atomic_write(target, view("two"), opts).has_value());
    EXPECT_EQ(pt_test::read_file(target), "two");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc"});
}

TEST(AtomicWrite, ExactModeIgnoresTheUmask) {
    TempDir d;
    // The umask belongs to the whole process, so it is put back before the first ASSERT can leave
    // the test early.
    const mode_t old = ::umask(077);
    auto plain = atomic_write(d.path() / "plain", view("x"),
                              {.temp = d.path() / ".plain.tmp", .mode = 0644});
    auto exact = atomic_write(d.path() / "exact", view("x"),
                              {.temp = d.path() / ".exact.tmp", .mode = 0644, .exact_mode = true});
    ::umask(old);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(exact.has_value());
    // The umask 077 takes the group and other bits from 0644, which leaves 0600.
    EXPECT_EQ(fs::status(d.path() / "plain").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(d.path() / "exact").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

TEST(AtomicWrite, FailuresKeepTheTargetAndLeaveNoTemporaryFile) {
    enum Fault { kWrite, kFsync, kClose, kRename };
    struct Case {
        const char* name;
        Fault fault;
        int err;
        AtomicWriteStep step;
    };
    const Case cases[] = {
        {.name = "write", .fault = kWrite, .err = ENOSPC, .step = AtomicWriteStep::write},
        {.name = "fsync", .fault = kFsync, .err = EIO, .step = AtomicWriteStep::flush},
        {.name = "close", .fault = kClose, .err = EIO, .step = AtomicWriteStep::close},
        {.name = "rename", .fault = kRename, .err = EXDEV, .step = AtomicWriteStep::rename},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const auto target = d.path() / "doc";
        pt_test::write_file(target, "old");
        AtomicWriteOps ops = system_atomic_write_ops();
        // The comma expression sets errno and then yields -1, as a failing system call does.
        if (c.fault == kWrite)
            ops.write = [&](int, const void*, std::size_t) -> ssize_t { return errno = c.err, -1; };
        if (c.fault == kFsync)
            ops.fsync = [&](int) { return errno = c.err, -1; };
        // The real descriptor is closed first so that the test does not leak it, and errno is set
        // after that because ::close may change it.
        if (c.fault == kClose)
            ops.close = [&](int fd) {
                ::close(fd);
                return errno = c.err, -1;
            };
        // This entry returns the errno value itself instead of setting errno, and its sleep does
        // nothing, so no retry could slow the test.
        if (c.fault == kRename)
            ops.rename = {[&](const fs::path&, const fs::path&) { return c.err; },
                          [](std::chrono::milliseconds) {}};
        auto r = atomic_write(target, view("new"), {.temp = d.path() / ".doc.tmp"}, ops);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().step, c.step);
        EXPECT_EQ(r.error().error.os_code(), c.err);
        EXPECT_EQ(pt_test::read_file(target), "old");
        EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc"});
    }
}

TEST(AtomicWrite, ShortWritesAreContinued) {
    TempDir d;
    AtomicWriteOps ops = system_atomic_write_ops();
    ops.write = [](int fd, const void* buf, std::size_t len) {
        // If the caller asks for the whole rest each time, eight bytes go out as 4, 2, 1 and 1. A
        // single byte is passed on whole, since 1 / 2 would write nothing and make no progress.
        return ::write(fd, buf, len > 1 ? len / 2 : len);
    };
    ASSERT_TRUE(
        atomic_write(d.path() / "doc", view("abcdefgh"), {.temp = d.path() / ".doc.tmp"}, ops));
    EXPECT_EQ(pt_test::read_file(d.path() / "doc"), "abcdefgh");
}

TEST(AtomicWrite, ALeftoverTemporaryFileIsNeitherWrittenThroughNorRemoved) {
    TempDir d;
    pt_test::write_file(d.path() / ".doc.tmp", "leftover");
    auto r = atomic_write(d.path() / "doc", view("new"), {.temp = d.path() / ".doc.tmp"});
    ASSERT_FALSE(r.has_value());
    // EEXIST at the create step shows that an existing file is not opened. This call did not make
    // that file, so its cleanup must leave it alone.
    EXPECT_EQ(r.error().step, AtomicWriteStep::create);
    EXPECT_EQ(r.error().error.os_code(), EEXIST);
    EXPECT_EQ(pt_test::read_file(d.path() / ".doc.tmp"), "leftover");
    EXPECT_FALSE(fs::exists(d.path() / "doc"));
}

}  // namespace
}  // namespace pt_base

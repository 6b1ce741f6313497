/*
 * Checks how a download's part file is named, written and moved to its final place, on real files
 * in temporary folders. part_paths decides where the part file and its sidecar go, PartWriter
 * gathers pieces and writes them at their offsets, and place_final or place_job moves the finished
 * part to a clean, unused name inside the download folder. The placement tests share one fixture
 * and write the part file anew for each attempt, because a successful placement moves it away.
 * Refusals that a real disk seldom gives are produced by replacing single functions in PlaceOps.
 */
#include "transfer/part_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "store_fixture.hpp"
#include "transfer_testing.hpp"

namespace pt_node::transfer {
namespace {

using pt_test::read_file;
using pt_test::TempDir;
using pt_test::write_file;
using store::testing::names_in;

// n counts copies, not bytes: thirty copies of a two-byte letter make 60 bytes.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The fixed key makes the part file's name predictable. The source is an empty share, since
// nothing is fetched in these tests.
Job queue_job(std::vector<std::string> dest) {
    Job j;
    j.dest.value = JobDest::Path{std::move(dest)};
    j.source.value = JobSource::Share{{}, 0};
    j.key.fill(0xab);
    return j;
}

// The part file lies beside the download folder, not in it, so an empty folder proves that nothing
// was placed. Both are under one temporary folder and so on one file system, which a rename needs.
class Placement : public ::testing::Test {
  protected:
    void SetUp() override {
        dl = tmp.path() / "incoming";
        fs::create_directories(dl);
        part = tmp.path() / "x.part";
    }
    // A fresh part file holding `content`.
    const fs::path& make_part(std::string_view content = "payload") {
        write_file(part, content);
        return part;
    }

    TempDir tmp{"pt_place_"};
    fs::path dl, part;
};

TEST_F(Placement, CollisionFreeNames) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        std::string placed;
    };
    // A taken name gets the first free number from 1 up, put before the last extension: with a.txt
    // and a (1).txt there, the file lands as a (2).txt. Only the last dot counts, so report.tar.gz
    // becomes report.tar (1).gz, and a name without a dot gets its number at the end. CON is a
    // device name on Windows, hence the underscore.
    const Case cases[] = {
        {"a.txt", {}, "a.txt"},
        {"a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
        {"archive", {"archive"}, "archive (1)"},
        // Cleaning trims dots at the ends, so the dot never comes first.
        {".bashrc", {"bashrc"}, "bashrc (1)"},
        {"report.tar.gz", {"report.tar.gz"}, "report.tar (1).gz"},
        {"CON", {}, "_CON"},
        {"../../evil", {}, "evil"},
        {"a:b", {}, "a_b"},
    };
    for (const auto& c : cases) {
        // The folder starts empty for each case, since files left by an earlier one would count as
        // taken names.
        fs::remove_all(dl);
        fs::create_directories(dl);
        for (const auto& e : c.existing)
            write_file(dl / e, "old " + e);
        auto got = place_final(dl, c.name, make_part("new"));
        ASSERT_TRUE(got) << c.name << ": " << got.error().full();
        EXPECT_EQ(*got, dl / c.placed) << c.name;
        EXPECT_EQ(read_file(*got), "new") << c.name;
        EXPECT_FALSE(fs::exists(part));
        for (const auto& e : c.existing)  // nothing replaced
            EXPECT_EQ(read_file(dl / e), "old " + e) << c.name;
    }
}

TEST_F(Placement, TenThousandTakenNamesIsTheEnd) {
    write_file(dl / "a.txt", "");
    // With the plain name this makes 10,000 taken names, a.txt and the numbers 1 to 9999. The
    // search must give up there instead of trying 10000.
    for (int n = 1; n <= 9999; ++n)
        write_file(dl / ("a (" + std::to_string(n) + ").txt"), "");
    auto got = place_final(dl, "a.txt", make_part());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "too many files with that name");
    EXPECT_EQ(read_file(part), "payload");  // the part file stays
}

TEST_F(Placement, QueueItemsMakeTheirFoldersInsideTheDownloadFolder) {
    auto got = place_job(dl, JobDest{JobDest::Path{{"Music", "Album", "01.flac"}}}, make_part());
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, dl / "Music" / "Album" / "01.flac");
    EXPECT_EQ(read_file(*got), "payload");

    // Components are cleaned like any peer-given name.
    got = place_job(dl, JobDest{JobDest::Path{{"a:b", "CON", "x?.txt"}}}, make_part());
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, dl / "a_b" / "_CON" / "x_.txt");

    // Music is there because the first placement made it, so these steps depend on that one.
    // Single is a file, so no folder can be made or entered under that name.
    write_file(dl / "Music" / "Single", "a file where a folder should be");
    got = place_job(dl, JobDest{JobDest::Path{{"Music", "Single", "02.flac"}}}, make_part());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "a link or file is in the way of this folder");
    EXPECT_TRUE(fs::exists(part));
}

// Whatever a damaged or edited queue file says, nothing lands outside the
// download folder.
TEST_F(Placement, HostileDestinationsStayInside) {
    TempDir outside("pt_outside_");
    // This link leads out of the download folder. If folders were entered through links, the case
    // "link", "x" would put its file in the outside folder.
    fs::create_directory_symlink(outside.path(), dl / "link");
    struct Case {
        std::vector<std::string> dest;
        std::string error;  // empty: placed inside
    };
    // Unlike place_final, which cleans ../../evil to evil, a queue path with such a component is
    // refused as a whole. The NUL case gives its length, 4, because the string would otherwise end
    // at the n. The two C:\x cases hold no separator on Linux, so they are cleaned and placed like
    // ordinary names.
    const Case cases[] = {
        {{}, "empty destination"},
        {{".."}, std::string(kUnsafeDestination)},
        {{"..", "x"}, std::string(kUnsafeDestination)},
        {{"/etc/x"}, std::string(kUnsafeDestination)},
        {{"a/b"}, std::string(kUnsafeDestination)},
        {{"."}, std::string(kUnsafeDestination)},
        {{""}, std::string(kUnsafeDestination)},
        {{"ok", std::string("n\0ul", 4)}, std::string(kUnsafeDestination)},
        {{"link", "x"}, "a link or file is in the way of this folder"},
        {{"C:\\x"}, ""},
        {{"sub", "C:\\x"}, ""},
    };
    for (const auto& c : cases) {
        auto got = place_job(dl, JobDest{JobDest::Path{c.dest}}, make_part());
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().full();
            // rfind with position 0 looks only at the start, so 0 means the path begins with the
            // download folder. The canonical form is compared as well, because a link on the way
            // would not show in the plain path.
            EXPECT_EQ(got->parent_path().string().rfind(dl.string(), 0), 0u) << *got;
            EXPECT_EQ(fs::canonical(*got).string().rfind(fs::canonical(dl).string(), 0), 0u);
        } else {
            ASSERT_FALSE(got) << got.value();
            EXPECT_EQ(got.error().message(), c.error);
        }
        EXPECT_TRUE(fs::is_empty(outside.path()));

        // part_paths refuses the same destinations before anything is fetched.
        if (!c.dest.empty() && c.error == std::string(kUnsafeDestination)) {
            auto paths = part_paths(dl, queue_job(c.dest));
            ASSERT_FALSE(paths);
            EXPECT_EQ(paths.error(), DlErr::failed(std::string(kUnsafeDestination)));
        }
    }
    // The empty destination has its own message, so the loop leaves it out and it is checked here.
    EXPECT_EQ(part_paths(dl, queue_job({})).error(), DlErr::failed("empty destination"));
}

TEST_F(Placement, OnlyARegularPartFileIsPlaced) {
    TempDir outside("pt_outside_");
    write_file(outside.path() / "secret", "s");
    // The link points to a regular file, so a check that followed links would accept it. The
    // rename would then move the link itself into the download folder, leading to a file outside.
    fs::create_symlink(outside.path() / "secret", part);
    auto got = place_final(dl, "a.txt", part);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the part file is not a regular file");
    EXPECT_TRUE(fs::is_empty(dl));
}

// A file system without RENAME_NOREPLACE: each name is reserved first, and
// a failed rename takes its reservation back.
TEST_F(Placement, ReservesNamesWhereNoReplaceIsRefused) {
    PlaceOps ops = system_place_ops();
    int refused_renames = 0;
    // Answers EINVAL to any flag, as Linux does where the file system lacks it, and lets plain
    // renames through. These functions return the error number itself, with 0 for success.
    ops.renameat2 = [&](int fd, const char* from, int to_dir, const char* to, unsigned flags) {
        if (flags != 0)
            return EINVAL;
        if (refused_renames > 0) {
            --refused_renames;
            return EROFS;
        }
        return system_place_ops().renameat2(fd, from, to_dir, to, 0);
    };
    // A plain rename replaces what it finds, so only the reservation step keeps this file from
    // being overwritten.
    write_file(dl / "a.txt", "old");
    auto got = place_final(dl, "a.txt", make_part(), ops);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, dl / "a (1).txt");
    EXPECT_EQ(read_file(dl / "a.txt"), "old");

    // One refusal is enough to fail the placement, which shows that EROFS is not retried: a second
    // attempt would have gone through.
    refused_renames = 1;
    got = place_final(dl, "b.txt", make_part(), ops);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().os_code(), EROFS);
    EXPECT_EQ(read_file(part), "payload");
    EXPECT_FALSE(fs::exists(dl / "b.txt"));  // the reservation went
}

TEST_F(Placement, ShortRefusalsAreRetried) {
    struct Case {
        int fail_times;
        int error;
        bool placed;
        std::vector<int> waits;
    };
    // Two EBUSY refusals cost waits of 15 and 35 ms, and the third attempt succeeds. Five EACCES
    // refusals use up all five attempts with four waits between them, 240 ms in all; a sixth
    // attempt would have succeeded, so the case also fixes the limit.
    const Case cases[] = {
        {2, EBUSY, true, {15, 35}},
        {5, EACCES, false, {15, 35, 70, 120}},
        {1, ENOENT, false, {}},  // not a short refusal: at once
    };
    for (const auto& c : cases) {
        PlaceOps ops = system_place_ops();
        int left = c.fail_times;
        std::vector<int> waits;
        // The waits are recorded and not slept, so the exact delays can be compared and the test
        // takes no time.
        ops.sleep = [&](std::chrono::milliseconds d) {
            waits.push_back(static_cast<int>(d.count()));
        };
        ops.renameat2 = [&](int fd, const char* from, int to_dir, const char* to, unsigned flags) {
            if (left > 0) {
                --left;
                return c.error;
            }
            return system_place_ops().renameat2(fd, from, to_dir, to, flags);
        };
        // A file placed by an earlier case would make the name taken and send the next one on to a
        // numbered name.
        fs::remove(dl / "r.txt");
        auto got = place_final(dl, "r.txt", make_part(), ops);
        EXPECT_EQ(got.has_value(), c.placed) << c.error;
        if (!got) {
            EXPECT_EQ(got.error().os_code(), c.error);
        }
        EXPECT_EQ(waits, c.waits) << c.error;
    }
}

TEST_F(Placement, RemoveRetriesShortRefusalsAndIgnoresTheRest) {
    struct Case {
        std::vector<int> errors;  // returned by successive attempts, then success
        std::vector<int> waits;
    };
    // The waits tell how often removal was tried, one attempt more than there are waits. Five
    // EBUSY in a row give 15, 35 and 70 ms, so the fourth attempt is the last and the fifth error
    // is never reached. ENOENT and EIO end it at the first attempt.
    const Case cases[] = {
        {{}, {}},
        {{ENOENT}, {}},
        {{EBUSY, EPERM}, {15, 35}},
        {{EBUSY, EBUSY, EBUSY, EBUSY, EBUSY}, {15, 35, 70}},  // four attempts at most
        {{EIO}, {}},
    };
    for (const auto& c : cases) {
        PlaceOps ops = system_place_ops();
        std::size_t at = 0;
        std::vector<int> waits;
        ops.sleep = [&](std::chrono::milliseconds d) {
            waits.push_back(static_cast<int>(d.count()));
        };
        // Nothing is removed here: each attempt takes the next error from the list, and 0 once the
        // list is used up.
        ops.unlinkat = [&](int, const char*) { return at < c.errors.size() ? c.errors[at++] : 0; };
        remove_file_retry(tmp.path() / "f", ops);
        EXPECT_EQ(waits, c.waits);
    }
    write_file(tmp.path() / "f", "x");
    remove_file_retry(tmp.path() / "f");
    EXPECT_FALSE(fs::exists(tmp.path() / "f"));
    remove_file_retry(tmp.path() / "f");  // gone already: fine
}

TEST_F(Placement, PartPathsOfQueueItemsAndOffers) {
    Job item = queue_job({"s", "f"});
    // Neither new nor deeper exists yet, so part_paths has to make the whole chain of folders and
    // the partial folder in it.
    auto p = part_paths(dl / "new" / "deeper", item);
    ASSERT_TRUE(p);
    const fs::path partial = dl / "new" / "deeper" / ".plumtrove-partial";
    EXPECT_TRUE(fs::is_directory(partial));
    EXPECT_EQ(p->part.parent_path(), partial);
    EXPECT_EQ(p->part.filename(), "abababababababababababababababab.part");
    EXPECT_EQ(p->sidecar.filename(), "abababababababababababababababab.ptobd");

    // A link or a file as the partial folder is refused.
    TempDir outside("pt_outside_");
    // If this link were followed, part files would be written into the outside folder.
    fs::create_directory_symlink(outside.path(), dl / ".plumtrove-partial");
    EXPECT_EQ(part_paths(dl, item).error(),
              DlErr::failed("refusing to use a link or file as .plumtrove-partial"));
    // Removes the link itself, not the folder it points to, so that a plain file can take its
    // name.
    fs::remove(dl / ".plumtrove-partial");
    write_file(dl / ".plumtrove-partial", "");
    EXPECT_EQ(part_paths(dl, item).error(),
              DlErr::failed("refusing to use a link or file as .plumtrove-partial"));

    struct Case {
        std::string name;
        std::string part;
    };
    // An offer's part name is the cleaned name, cut at 24 clusters or 32 bytes, whichever comes
    // first, and then eight hex digits of the key. The cut pays no heed to the extension, so the
    // long video name loses its .mp4. A name with nothing left after cleaning becomes file.
    const Case cases[] = {
        {"holiday.mp4", "holiday.mp4.abababab.part"},
        // Cut to 24 clusters of the cleaned name.
        {"a-very-long-name-for-a-video-file.mp4", "a-very-long-name-for-a-v.abababab.part"},
        {"", "file.abababab.part"},
        {"../../x", "x.abababab.part"},
        {"/abs", "abs.abababab.part"},
        {"..", "file.abababab.part"},
        {"CON", "_CON.abababab.part"},
        {"\x1b[31mred\nline", "_[31mred_line.abababab.part"},
        // 24 clusters would be 48 bytes here: cut at 32 bytes.
        {repeat("\xc3\xa9", 30), repeat("\xc3\xa9", 16) + ".abababab.part"},
    };
    for (const auto& c : cases) {
        Job offer;
        // A Name destination marks an offer. Its part file lies directly in the download folder,
        // not in the partial folder used for queue items.
        offer.dest.value = JobDest::Name{c.name};
        offer.key.fill(0xab);
        auto op = part_paths(dl, offer);
        ASSERT_TRUE(op);
        EXPECT_EQ(op->part, dl / c.part) << c.name;
        // Takes off the five characters of .part, so the sidecar must share the rest of the name:
        // holiday.mp4.abababab.ptobd goes with holiday.mp4.abababab.part.
        EXPECT_EQ(op->sidecar, dl / (c.part.substr(0, c.part.size() - 5) + ".ptobd"));
    }
}

TEST_F(Placement, OpenRegularRefusesLinksAndFifos) {
    write_file(tmp.path() / "real", "abc");
    fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
    // On success the caller owns the descriptor and has to close it.
    auto fd = open_regular(tmp.path() / "real", O_RDONLY);
    ASSERT_TRUE(fd);
    ::close(*fd);
    auto link = open_regular(tmp.path() / "link", O_RDONLY);
    ASSERT_FALSE(link);
    // ELOOP is what open gives when it is told not to follow a link and the last component is one.
    EXPECT_EQ(link.error().os_code(), ELOOP);
    // Opening a FIFO for reading would block with no writer: it must fail
    // at once instead.
    auto fifo = open_regular(tmp.path() / "fifo", O_RDONLY);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(), (tmp.path() / "fifo").string() + " is not a regular file");
    auto made = open_regular(tmp.path() / "new", O_WRONLY | O_CREAT);
    ASSERT_TRUE(made);
    ::close(*made);
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "new"));
}

// Verified pieces land at their own offsets however they come: runs that
// follow on, gaps, runs out of order, more pieces than one write takes; a
// piece handed over for copying may be overwritten at once.
TEST(PartWriter, PiecesLandAtTheirOffsets) {
    struct Add {
        std::uint64_t offset;
        std::size_t len;
        // When true, the writer keeps its own copy. Otherwise the caller's buffer must stay alive
        // and unchanged until the piece is written.
        bool copy = false;
    };
    struct Case {
        const char* name;
        std::vector<Add> adds;
    };
    // 300 pieces of 10 bytes, every third one copied. They follow on without a gap, so it is their
    // number alone that can force a write before the flush.
    std::vector<Add> many;
    for (std::uint64_t off = 0; off < 3000; off += 10)
        many.push_back({off, 10, off % 30 == 0});
    const Case cases[] = {
        {"one run", {{0, 100}, {100, 5000}, {5100, 1}}},
        {"gaps", {{10, 20}, {100, 50}, {150, 50}, {4000, 3}}},
        {"backwards", {{500, 100}, {0, 100}, {100, 400}}},
        {"copies", {{0, 64, true}, {64, 64}, {128, 64, true}, {300, 64, true}}},
        {"many pieces", many},
    };
    TempDir tmp{"pt_partwriter_"};
    for (const auto& c : cases) {
        const fs::path path = tmp.path() / "x.part";
        // Bytes left by an earlier case would otherwise show up in the gaps of this one.
        fs::remove(path);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Each piece is its own buffer, the file's bytes at its offset.
        const auto want = testing::pattern(6000, 3);
        // Separate buffers mean that pieces next to each other in the file are not next to each
        // other in memory. They are declared before the writer and live until after the flush, as
        // pieces not copied need.
        std::vector<std::vector<std::uint8_t>> sources;
        for (const auto& a : c.adds)
            sources.emplace_back(want.begin() + static_cast<std::ptrdiff_t>(a.offset),
                                 want.begin() + static_cast<std::ptrdiff_t>(a.offset + a.len));
        PartWriter w(fd);
        // Gaps are expected as zeros, which is how a file reads where nothing was written before a
        // later offset.
        std::vector<std::uint8_t> expected(6000, 0);
        for (std::size_t i = 0; i < c.adds.size(); ++i) {
            const auto& a = c.adds[i];
            ASSERT_TRUE(w.add(a.offset, sources[i], a.copy)) << c.name;
            if (a.copy)
                std::fill(sources[i].begin(), sources[i].end(), 0xee);
            std::copy_n(want.begin() + static_cast<std::ptrdiff_t>(a.offset), a.len,
                        expected.begin() + static_cast<std::ptrdiff_t>(a.offset));
        }
        // Writes what is still held; without it the last run would be missing from the file.
        ASSERT_TRUE(w.flush()) << c.name;
        EXPECT_EQ(w.held(), 0u);
        ::close(fd);
        auto got = pt_test::read_file_bytes(path);
        // The file ends at the last byte written, for example 4003 in the gaps case, so it is
        // filled up with zeros to the length compared.
        got.resize(6000, 0);
        EXPECT_TRUE(got == expected) << c.name;
    }
}

// A write the system refuses names the part file and keeps the OS code;
// the held pieces are gone after it.
TEST(PartWriter, WriteErrorsKeepTheirCode) {
    TempDir tmp{"pt_partwriter_"};
    const fs::path path = tmp.path() / "x.part";
    write_file(path, "");
    // A read-only descriptor makes every write fail with EBADF. The file has to exist beforehand,
    // since this open does not create it.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    PartWriter w(fd);
    const std::vector<std::uint8_t> bytes(100, 7);
    // This succeeds although the descriptor cannot be written to, because the piece is only held
    // at this point.
    ASSERT_TRUE(w.add(0, bytes, false));
    EXPECT_EQ(w.held(), 100u);
    // A piece that does not follow on writes what is held first.
    auto gap = w.add(1000, bytes, false);
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error().os_code(), EBADF);
    EXPECT_EQ(gap.error().message().rfind("cannot write the download file", 0), 0u);
    // Neither piece is kept after the failure: the held one is dropped and the new one is not
    // taken in.
    EXPECT_EQ(w.held(), 0u);
    ::close(fd);
}

// A reservation sets blocks aside without growing the file: a part file's
// size stays what was written, which is what resuming reads it by.
TEST(PartFileHelpers, ReservedBlocksKeepTheSize) {
    TempDir tmp{"pt_partwriter_"};
    const fs::path path = tmp.path() / "x.part";
    write_file(path, std::string(100, 'a'));
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const bool reserved = reserve_blocks(fd, 4096, 1 << 20);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 100);
    // Not every file system can reserve blocks, so false is accepted and the blocks are counted
    // only on success. st_blocks is in units of 512 bytes, so 1 MiB is at least 2048 of them.
    if (reserved) {
        EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
    }
    EXPECT_FALSE(reserve_blocks(fd, 0, 0));
    // The end of this range would wrap round to 89, so the sum has to be checked before it is
    // used.
    EXPECT_FALSE(reserve_blocks(fd, UINT64_MAX - 10, 100));
    ::close(fd);
    // Read-only: refused, and nothing changes.
    const int ro = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_FALSE(reserve_blocks(ro, 0, 1 << 20));
    ::close(ro);
    EXPECT_EQ(fs::file_size(path), 100u);
}

TEST(PartFileHelpers, DiskFullHumanAndMtime) {
    EXPECT_TRUE(is_disk_full(pt_base::os_error(ENOSPC, "w")));
    // A used-up quota counts as a full disk too: the user cannot write more in either case.
    EXPECT_TRUE(is_disk_full(pt_base::os_error(EDQUOT, "w")));
    // The raw numbers of another system mean other things here.
    for (int code : {39 /* ENOTEMPTY */, 112 /* EHOSTDOWN */, EIO, EPIPE, 0})
        EXPECT_FALSE(is_disk_full(pt_base::os_error(code, "w"))) << code;
    // Only the OS code decides; an error that has none does not count, whatever its text says.
    EXPECT_FALSE(is_disk_full(pt_base::Error("disk full")));

    struct Case {
        std::uint64_t n;
        const char* text;
    };
    // Units go up in steps of 1024, with one decimal from KiB on: 1536 is 1.5 KiB. TiB is the
    // largest unit, so 2 PiB is written as 2048.0 TiB.
    const Case cases[] = {{0, "0 B"},
                          {1023, "1023 B"},
                          {1024, "1.0 KiB"},
                          {1536, "1.5 KiB"},
                          {5ull << 20, "5.0 MiB"},
                          {(3ull << 30) + (1ull << 29), "3.5 GiB"},
                          {2ull << 50, "2048.0 TiB"}};
    for (const auto& c : cases)
        EXPECT_EQ(human(c.n), c.text) << c.n;

    struct stat st {};
    st.st_mtim = {1'700'000'000, 123'456'789};
    EXPECT_EQ(mtime_of(st), (std::pair<std::uint64_t, std::uint32_t>{1'700'000'000, 123'456'789}));
    // A time before 1970 does not fit the unsigned seconds, so the answer is none and not a huge
    // wrapped number.
    st.st_mtim = {-5, 0};
    EXPECT_EQ(mtime_of(st), std::nullopt);
}

}  // namespace
}  // namespace pt_node::transfer

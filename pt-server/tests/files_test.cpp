/*
 * Checks how the server keeps its state in a data folder: atomic replacement, the identity key,
 * the remembered port, the record store, numbered snapshots and the folder lock. Each test works
 * in its own temporary folder, damages or blocks a file there, then compares the returned error,
 * the bytes left on disk and sometimes the captured log lines. Rename, waiting and the wall clock
 * are passed in where a test must control them, so retries take no real time and file names built
 * from the time are known beforehand.
 */
#include "files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "log_capture.hpp"
#include "records.hpp"
#include "test_files.hpp"

namespace pt_server::server {
namespace {

using namespace pt_server::testing;
namespace fs = std::filesystem;

// Each test starts with the log capture emptied.
struct TempDir : pt_test::TempDir {
    // The capture is shared by the whole test binary, so lines left by an earlier test would
    // otherwise reach this one's counts and emptiness checks.
    TempDir() : pt_test::TempDir("pt-server-files-") { LogCapture::get().take(); }
};

TEST(WriteAtomic, ReplacesAndLeavesNoTemporary) {
    TempDir d;
    const auto target = d.path() / "records.bin";
    ASSERT_TRUE(write_atomic(target, pt_proto::Bytes{1, 2, 3}));
    ASSERT_TRUE(write_atomic(target, pt_proto::Bytes{4}));
    EXPECT_EQ(pt_test::read_file_bytes(target), pt_proto::Bytes{4});
    EXPECT_EQ(d.entries(), std::vector<std::string>{"records.bin"});

    // With the parent folder absent, the write already fails at the temporary file. The error
    // shows that this file sits beside the target under a dotted name; the part before .tmp is
    // left unchecked.
    auto r = write_atomic(d.path() / "missing" / "x.bin", pt_proto::Bytes{1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("cannot write " + (d.path() / "missing").string() +
                                                "/.x.bin."))
        << r.error().full();
    EXPECT_TRUE(r.error().message().ends_with(".tmp"));
}

TEST(WriteAtomic, RenameRetrySchedule) {
    TempDir d;
    const auto target = d.path() / "records.bin";
    struct Case {
        int failures;  // refusals before the rename goes through
        int err;
        bool ok;
        std::vector<int> waits;
    };
    // Four refusals use up all four waits and the fifth call succeeds; a fifth refusal ends the
    // attempt. EXDEV gets no wait at all, so only some errors are retried.
    const Case cases[] = {
        {4, EACCES, true, {15, 35, 70, 120}},
        {5, EBUSY, false, {15, 35, 70, 120}},
        {1, EXDEV, false, {}},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::vector<int> waits;
        pt_base::RenameOps ops{
            [&](const fs::path& from, const fs::path& to) {
                // Once the planned refusals are spent, the real rename runs. A retry too many
                // would therefore succeed and show up as a wrong result: in the EXDEV case a
                // second call would go through.
                if (calls++ < c.failures)
                    return c.err;
                return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
            },
            [&](std::chrono::milliseconds ms) { waits.push_back(static_cast<int>(ms.count())); }};
        auto r = write_atomic(target, pt_proto::Bytes{7}, 0644, ops);
        EXPECT_EQ(r.has_value(), c.ok) << c.failures;
        EXPECT_EQ(waits, c.waits) << c.failures;
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), "cannot replace " + target.string());
        }
        // The first case leaves records.bin in place for the later ones, so only names ending in
        // .tmp are looked for, after success and failure alike.
        for (const auto& n : d.entries())
            EXPECT_FALSE(n.ends_with(".tmp")) << n;
    }
}

TEST(Identity, CreatedOnceWithOwnerOnlyAccess) {
    TempDir d;
    auto k = load_or_create_identity(d.path());
    ASSERT_TRUE(k) << k.error().full();
    const auto path = d.path() / "identity.key";
    EXPECT_EQ(fs::file_size(path), 32u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = load_or_create_identity(d.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), k->public_key());

    // One byte short and one byte long. The size check after each load shows that a damaged key is
    // left in place, not replaced by a new identity.
    for (std::size_t n : {31u, 33u}) {
        pt_test::write_file(path, pt_proto::Bytes(n, 1));
        auto r = load_or_create_identity(d.path());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(
            "identity.key is damaged (expected 32 bytes); restore your backup"));
        EXPECT_EQ(fs::file_size(path), n);
    }
}

TEST(PortFile, WhatItHoldsAndWhatItRefuses) {
    TempDir d;
    auto missing = load_port(d.path());
    ASSERT_TRUE(missing) << missing.error().full();
    // No file is a success holding an empty optional, which keeps a first start apart from a
    // damaged file.
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(remember_port(d.path(), 4711));
    EXPECT_EQ(pt_test::read_file_bytes(d.path() / "udp-port"),
              pt_proto::Bytes({'4', '7', '1', '1'}));
    const auto path = d.path() / "udp-port";
    const std::string damaged = path.string() +
                                " is damaged (expected a port number from 1 to 65535): fix it, or "
                                "delete it to let the server choose a new port (its pts1: code "
                                "then changes)";
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;  // none: refused as damaged
    };
    // Surrounding blanks and leading zeros are accepted, while signs, a second number and trailing
    // letters are not. 65536 is one past the 16-bit range and the hundred digits overflow any
    // integer type; both must be refused, not wrapped.
    const Case cases[] = {
        {"4711", 4711},
        {" 80\n", 80},
        {"65535", 65535},
        {"1", 1},
        {"0", {}},
        {"65536", {}},
        {"", {}},
        {"+80", {}},
        {"-1", {}},
        {"80 81", {}},
        {"8o", {}},
        {"000080", 80},
        {std::string(100, '1'), {}},
    };
    for (const auto& c : cases) {
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // load_port reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        auto r = load_port(d.path());
        if (c.port) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().full();
            EXPECT_EQ(*r, c.port) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), damaged) << c.text;
        }
    }
    // A folder in the file's place exists but can't be read, and must be reported as neither
    // missing nor damaged.
    fs::remove(path);
    fs::create_directory(path);
    auto folder = load_port(d.path());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().full().starts_with("cannot read " + path.string()))
        << folder.error().full();
}

std::uint64_t fixed_wall() {
    return kNow;
}

TEST(LoadStore, MissingUnreadableAndDamaged) {
    TempDir d;
    auto s = load_store(d.path(), 100, 5, fixed_wall);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->live_size(), 0u);
    // A first start is normal: it logs nothing and creates no file.
    EXPECT_TRUE(LogCapture::get().take().empty());
    EXPECT_TRUE(d.entries().empty());

    fs::create_directory(d.path() / "records.bin");
    auto r = load_store(d.path(), 100, 5, fixed_wall);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot read " + (d.path() / "records.bin").string() +
                                       " (Is a directory); refusing to start empty and risk "
                                       "overwriting existing records");
    fs::remove(d.path() / "records.bin");

    // One trailing byte after a valid list: moved aside, start empty.
    store::DirStore st(100, 5);
    ASSERT_TRUE(st.put(signed_record(key_of(1), {}), kNow));
    auto bytes = st.snapshot().value();
    bytes.push_back(0);
    pt_test::write_file(d.path() / "records.bin", bytes);
    s = load_store(d.path(), 100, 5, fixed_wall);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->live_size(), 0u);
    const std::string aside = "records.bin.corrupt-" + std::to_string(kNow);
    EXPECT_EQ(d.entries(), std::vector<std::string>{aside});
    EXPECT_EQ(pt_test::read_file_bytes(d.path() / aside), bytes);
    auto lines = LogCapture::get().take();
    EXPECT_EQ(
        count_lines(lines, {"\"ERROR\"", "records.bin is damaged: moved aside to " +
                                             (d.path() / aside).string() + " and starting empty"}),
        1u);

    // Damaged and cannot be moved aside: refuse to start, keep the file.
    pt_test::write_file(d.path() / "records.bin", bytes);
    // The fixed clock makes the aside name the same as before. A folder that isn't empty under
    // that name makes the rename fail.
    fs::remove(d.path() / aside);
    fs::create_directories(d.path() / aside / "in-the-way");
    r = load_store(d.path(), 100, 5, fixed_wall);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("records.bin is damaged and cannot be moved aside"))
        << r.error().message();
    EXPECT_EQ(pt_test::read_file_bytes(d.path() / "records.bin"), bytes);
    EXPECT_TRUE(LogCapture::get().take().empty());
}

TEST(LoadStore, ExpiredRecordsAreRejected) {
    TempDir d;
    store::DirStore st(100, 5);
    ASSERT_TRUE(st.put(signed_record(key_of(1), {.name = "one"}), kNow));
    ASSERT_TRUE(st.put(signed_record(key_of(1), {.name = "two"}), kNow));
    // This shares its key and name with the second put and takes its place, so three puts leave
    // two records. Its expiry equals the load time, yet the first load still accepts it.
    ASSERT_TRUE(st.put(signed_record(key_of(1), {.name = "two", .seq = 2, .expires = kNow}), kNow));
    ASSERT_TRUE(write_snapshot(st.snapshot_records(), d.path() / "records.bin"));
    auto s = load_store(d.path(), 100, 5, fixed_wall);
    ASSERT_TRUE(s);
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"directory loaded", "\"records\":2", "\"rejected\":0"}), 1u);

    // Forty days later both records are past their time. Dropping them while loading doesn't mark
    // the store as changed.
    s = load_store(d.path(), 100, 5, [] { return kNow + 40 * 86400; });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->live_size() + s->tombstone_count(), 0u);
    EXPECT_FALSE(s->dirty());
    lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"directory loaded", "\"records\":0", "\"rejected\":2"}), 1u);
}

TEST(SnapshotWriter, OlderCopiesNeverReplaceNewerOnes) {
    TempDir d;
    const auto path = d.path() / "records.bin";
    auto a = key_of(1);
    std::vector<pt_proto::dir::Signed> older = {signed_record(a, {.name = "old"})};
    std::vector<pt_proto::dir::Signed> newer = {signed_record(a, {.name = "new"})};
    SnapshotWriter w;
    const auto g1 = w.next_generation();  // the background copy
    const auto g2 = w.next_generation();  // the final copy at shutdown
    ASSERT_TRUE(w.write(g2, newer, path));
    // The skipped write still reports success. Order comes from when the generation was drawn, not
    // from when the write runs.
    ASSERT_TRUE(w.write(g1, older, path));  // late: skipped
    EXPECT_EQ(pt_test::read_file_bytes(path), pt_proto::msg::to_body(newer).value());
    const auto g3 = w.next_generation();
    // The same old content now replaces the newer, because g3 is the highest generation: the
    // number decides, not the records.
    ASSERT_TRUE(w.write(g3, older, path));
    EXPECT_EQ(pt_test::read_file_bytes(path), pt_proto::msg::to_body(older).value());
    // An empty store is the single byte 0.
    ASSERT_TRUE(write_snapshot({}, path));
    EXPECT_EQ(pt_test::read_file_bytes(path), pt_proto::Bytes{0});
}

TEST(FolderLock, SecondHolderIsRefused) {
    TempDir d;
    auto first = FolderLock::acquire(d.path());
    ASSERT_TRUE(first) << first.error().full();
    auto second = FolderLock::acquire(d.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another pt-server is already using " + d.path().string());
    { auto moved = std::move(*first); }
    // The moved-to lock ended with its block while first is still in scope, so this succeeds only
    // if the move left first holding nothing.
    EXPECT_TRUE(FolderLock::acquire(d.path()));
    auto missing = FolderLock::acquire(d.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "cannot open the lock file");
}

}  // namespace
}  // namespace pt_server::server

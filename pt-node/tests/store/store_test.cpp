/*
 * Checks the ground that the other stored documents rest on: the folder lock, the identity key,
 * atomic writes, raw documents, setting damaged files aside, and the encoding of signed objects.
 * Opening a store creates the folder, takes the lock on node.lock and clears temporary files left
 * by earlier runs. A write goes to a temporary file in the target's folder, is flushed, and is
 * then renamed over the target, so a failure at any of these steps leaves the old content.
 * FaultOps makes one system call fail at a chosen moment, and a fixed clock makes the names of
 * set-aside files predictable.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "store_fixture.hpp"

namespace pt_node::store {
namespace {

using namespace testing;
using std::chrono::seconds;
using std::chrono::system_clock;

// The folder appears exactly as it was passed to Store::open, so callers hand in the same path.
std::string busy(const fs::path& dir) {
    return "another Plumtrove instance is already using " + dir.string() + " (close it first)";
}

// The view owns nothing; the string behind it must outlive the call that uses it.
ByteView view(std::string_view s) {
    return pt_base::as_bytes(s);
}

TEST(StoreLock, SecondOpenFailsUntilTheFirstReleases) {
    TempDir tmp;
    fs::path dir = tmp.path() / "a" / "b" / "data";  // parents are created too
    auto first = Store::open(dir);
    ASSERT_TRUE(first.has_value()) << first.error().full();
    EXPECT_TRUE((*first)->is_lock_held());
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the owner alone may enter the
    // folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // In this process, through a second descriptor.
    auto second = Store::open(dir);
    // The lock belongs to the open file, not to the process, so a second open in the same process
    // is turned away as well.
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), busy(dir));
    EXPECT_EQ(second.error().chain().size(), 1u);  // the OS error is dropped

    // From another process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so no destructor of the objects copied by the fork runs in it,
    // and the test framework does not carry on a second time. Its exit code is the verdict: 0
    // means it was refused with the expected message.
    if (child == 0) {
        auto r = Store::open(dir);
        ::_exit(!r.has_value() && r.error().message() == busy(dir) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The end of the child, which had inherited the lock's descriptor, must not release the
    // parent's lock.
    EXPECT_TRUE((*first)->is_lock_held());

    (*first)->release_lock();
    EXPECT_FALSE((*first)->is_lock_held());
    (*first)->release_lock();  // a second call does nothing
    // Releasing leaves the lock file on disk. Nothing is written into it, and the next open takes
    // the lock on the same file.
    EXPECT_EQ(fs::file_size(dir / "node.lock"), 0u);
    auto third = Store::open(dir);
    ASSERT_TRUE(third.has_value()) << third.error().full();
    EXPECT_EQ(fs::file_size(dir / "node.lock"), 0u);
}

TEST(StoreLock, AChildHoldingTheLockKeepsUsOut) {
    TempDir tmp;
    // ready carries the child's report to the parent, done the parent's permission to quit to the
    // child. Both must exist before the fork so that the two processes share them.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto r = Store::open(tmp.path());
        char c = r.has_value() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);  // hold the lock until the parent says so
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has tried to take the lock, so the order of the two opens is fixed
    // without any sleeping.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto r = Store::open(tmp.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), busy(tmp.path()));
    // One byte ends the child's read. The wait that follows must come before the next open, or the
    // lock might still be held.
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The lock went with the process.
    EXPECT_TRUE(Store::open(tmp.path()).has_value());
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

TEST(StoreLock, OtherFailuresSayWhatHappened) {
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    auto under_file = Store::open(tmp.path() / "file" / "data");
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error().message(),
              "cannot create data dir " + (tmp.path() / "file" / "data").string());
    // The outer message tells what the store was doing, the root cause is the text of the system
    // error beneath it.
    EXPECT_EQ(under_file.error().root_cause(), "Not a directory");

    fs::create_directories(tmp.path() / "d" / "node.lock");  // a folder where the file goes
    auto no_lock_file = Store::open(tmp.path() / "d");
    ASSERT_FALSE(no_lock_file.has_value());
    EXPECT_EQ(no_lock_file.error().message(), "cannot open lock file");
    EXPECT_EQ(no_lock_file.error().root_cause(), "Is a directory");

    auto ops = std::make_shared<FaultOps>();
    // ENOLCK means that the system could not provide a lock, not that someone holds it. The error
    // must not send the user looking for a second instance.
    ops->fail_flock = ENOLCK;
    auto no_locks = Store::open(tmp.path() / "e", {.ops = ops, .clock = nullptr});
    ASSERT_FALSE(no_locks.has_value());
    EXPECT_EQ(no_locks.error().root_cause(), "No locks available");
    EXPECT_EQ(no_locks.error().message().find("another Plumtrove"), std::string::npos);
}

TEST(StoreIdentity, CreatedOnceThenReadBack) {
    TempDir tmp;
    auto store = Store::open(tmp.path()).value();
    auto key = store->load_or_create_identity();
    ASSERT_TRUE(key.has_value()) << key.error().full();
    fs::path file = tmp.path() / "identity.key";
    // The file is the bare seed, 32 bytes with no header or text encoding.
    EXPECT_EQ(fs::file_size(file), 32u);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = store->load_or_create_identity();
    ASSERT_TRUE(again.has_value());
    // The second call reads the file; a store that made a new key each time would change the
    // node's identity.
    EXPECT_EQ(again->seed(), key->seed());
    EXPECT_EQ(again->public_key(), key->public_key());
    EXPECT_NE(key->seed(), pt_proto::sign::Seed{});
    // Kept in a local so that begin and end below come from the same object.
    const auto seed = key->seed();
    EXPECT_EQ(read_file(file), std::string(seed.begin(), seed.end()));
    // Nothing but the key, the lock and the folder itself.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"identity.key", "node.lock"}));
}

TEST(StoreIdentity, DamagedOrUnreadableFilesAreRefusedAndKept) {
    // The lengths lie on both sides of 32, plus an empty file. Even the empty one counts as
    // damaged and not as missing: creating a new key over it would hide the loss of the old one.
    for (std::size_t len : {0u, 31u, 33u}) {
        TempDir tmp;
        std::string content(len, '\x5a');
        write_file(tmp.path() / "identity.key", content);
        auto store = Store::open(tmp.path()).value();
        auto key = store->load_or_create_identity();
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().message(),
                  "identity.key is damaged (expected 32 bytes). Restore your backup or move the "
                  "file away to create a new identity");
        EXPECT_EQ(read_file(tmp.path() / "identity.key"), content);
    }
    TempDir tmp;
    fs::create_directories(tmp.path() / "identity.key");
    auto store = Store::open(tmp.path()).value();
    auto key = store->load_or_create_identity();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), "Is a directory");
}

TEST(StoreAtomicWrite, TemporaryNames) {
    // The name is a dot, the target's name, the process id, the counter and .tmp, in the target's
    // own folder so that the rename stays within one file system.
    EXPECT_EQ(temp_path("/data/state.json", 4242, 7), fs::path("/data/.state.json.4242.7.tmp"));
    // A path that ends in a slash has no file name, and the word file is used in its place.
    EXPECT_EQ(temp_path("/data/", 1, 0), fs::path("/data/.file.1.0.tmp"));

    TempDir tmp;
    auto ops = std::make_shared<FaultOps>();
    auto store = Store::open(tmp.path(), {.ops = ops, .clock = nullptr}).value();
    // Drops whatever was recorded while the store was opened, so the list below holds the two
    // writes alone.
    ops->opened.clear();
    ASSERT_TRUE(store->save_raw("a.bin", view("one")).has_value());
    ASSERT_TRUE(store->atomic_write(tmp.path() / "b.bin", view("two")).has_value());
    std::string pid = std::to_string(::getpid());
    // Both ways of writing draw on one counter, which starts at 0 for this store; the second write
    // gets 1 although its target is another file.
    EXPECT_EQ(ops->opened,
              (std::vector<std::string>{".a.bin." + pid + ".0.tmp", ".b.bin." + pid + ".1.tmp"}));
    EXPECT_EQ(read_file(tmp.path() / "a.bin"), "one");
    EXPECT_EQ(read_file(tmp.path() / "b.bin"), "two");
}

TEST(StoreAtomicWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
    struct Case {
        const char* name;
        // A pointer to a member, so that each row can name the fault it switches on and one loop
        // body serves the three.
        int FaultOps::*fault;
        int err;
        const char* error;
    };
    const Case cases[] = {
        {.name = "write",
         .fault = &FaultOps::fail_write,
         .err = ENOSPC,
         .error = "No space left on device"},
        {.name = "flush",
         .fault = &FaultOps::fail_fsync,
         .err = EIO,
         .error = "Input/output error"},
        {.name = "rename",
         .fault = &FaultOps::fail_rename,
         .err = EXDEV,
         .error = "Invalid cross-device link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto ops = std::make_shared<FaultOps>();
        auto store = Store::open(tmp.path(), {.ops = ops, .clock = nullptr}).value();
        // This save has to succeed before the fault is set: it provides the old content that the
        // failed save must not touch.
        ASSERT_TRUE(store->save_raw("doc", view("old")).has_value());  // counter 0
        (*ops).*c.fault = c.err;
        auto r = store->save_raw("doc", view("new"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(read_file(tmp.path() / "doc"), "old");
        // The temporary file is removed after each kind of failure, even when it was complete and
        // just the rename failed.
        EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"doc", "node.lock"}));
    }

    // A real rename failure: the target is a folder that is not empty.
    TempDir tmp;
    auto store = Store::open(tmp.path()).value();
    fs::create_directories(tmp.path() / "doc" / "inside");
    auto r = store->save_raw("doc", view("new"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"doc", "node.lock"}));
    // A target in a folder that is a file.
    write_file(tmp.path() / "plain", "x");
    EXPECT_FALSE(store->atomic_write(tmp.path() / "plain" / "doc", view("x")).has_value());
}

// A run killed between create and rename leaves its temporary file; a later
// run with the same process id (PID 1 in a container) meets those names.
TEST(StoreAtomicWrite, LeftoversOfEarlierRunsNeverMakeASaveFail) {
    TempDir tmp;
    const auto pid = ::getpid();
    const fs::path shares = tmp.path() / "shares";
    fs::create_directories(shares);
    // Leftovers of this process id and others, in the folder and in
    // `shares`; and names that only look alike, which stay.
    for (std::uint64_t n = 0; n < 4; ++n)
        write_file(temp_path(tmp.path() / "state.json", pid, n), "leftover");
    // Leftovers are recognised by the shape of their name, so one from a foreign process id goes
    // too. Holding the folder lock means that no other store is writing there.
    write_file(temp_path(tmp.path() / "queue.v2.json", 99999, 3), "leftover");
    write_file(temp_path(shares / "ab.manifest", pid, 1), "leftover");
    // Each name misses one part of the pattern: no numbers at all, a single number, no leading
    // dot, a process id that is not decimal, and finally a name of another kind altogether.
    const std::vector<std::string> kept = {".state.json.tmp", ".x.1.tmp", "state.json.1.2.tmp",
                                           ".state.json.1a.2.tmp", "mine.txt"};
    for (const auto& name : kept)
        write_file(tmp.path() / name, "kept");

    // Opening does the clearing, in the data folder and in shares, before any save is made.
    auto store = Store::open(tmp.path()).value();
    // Expected are the spared names, the new lock file and the shares folder, sorted because the
    // listing is compared in order.
    std::vector<std::string> left = kept;
    left.push_back("node.lock");
    left.push_back("shares");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(tmp.path()), left);
    EXPECT_TRUE(names_in(shares).empty());

    // One made while the store is open (nothing does that but a test):
    // removed, and the save goes through.
    write_file(temp_path(tmp.path() / "state.json", pid, 0), "leftover");
    // The first save of this store uses counter 0, which gives exactly the name planted above.
    // Creating the temporary file must cope with the name being taken.
    ASSERT_TRUE(store->save_raw("state.json", view("new")).has_value());
    EXPECT_EQ(read_file(tmp.path() / "state.json"), "new");
    left.push_back("state.json");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(tmp.path()), left);
}

TEST(StoreAtomicWrite, ConcurrentWritersNeverShareATemporaryFile) {
    TempDir tmp;
    auto store = Store::open(tmp.path()).value();
    std::vector<std::thread> threads;
    // The threads just count failures; the assertion is made once they have been joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // thread runs. The rest is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            std::string mine = "doc" + std::to_string(t);
            for (int i = 0; i < 25; ++i) {
                std::string body = std::to_string(t) + ":" + std::to_string(i);
                // Eight threads with 25 rounds of two saves make 400 writes through one store. If
                // two of them shared a temporary file, one rename would find it gone, or the
                // content of one document would end up in another.
                if (!store->save_raw("shared", view(body)) || !store->save_raw(mine, view(body)))
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(names_in(tmp.path()).size(), 10u);  // 8 own docs, shared, node.lock
    std::string last = read_file(tmp.path() / "shared");
    // Whichever thread renamed last had no further round to come, so its text ends in round 24.
    // The thread number in front is left open.
    EXPECT_TRUE(last.ends_with(":24")) << last;
}

TEST(StoreRaw, MissingIsAbsentAndUnreadableIsAnErrorThatProtectsTheFile) {
    TempDir tmp;
    auto ops = std::make_shared<FaultOps>();
    auto store = Store::open(tmp.path(), {.ops = ops, .clock = nullptr}).value();
    auto missing = store->load_raw("queue.v2.json");
    // A missing document is a success with nothing in it, so callers can tell it from one that
    // cannot be read.
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(store->save_raw("queue.v2.json", view("{\"q\":1}")).has_value());
    EXPECT_EQ(store->load_raw("queue.v2.json").value().value(),
              Bytes(view("{\"q\":1}").begin(), view("{\"q\":1}").end()));

    // The file still exists but cannot be read. An answer of missing would invite the caller to
    // start empty and save over it.
    ops->fail_read = EIO;
    auto unreadable = store->load_raw("queue.v2.json");
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message(), "Input/output error");
    // Not replaced while it cannot be read...
    auto refused = store->save_raw("queue.v2.json", view("{}"));
    ASSERT_FALSE(refused.has_value());
    // The refusal names the document and the reason, unlike the bare system error that the load
    // returns.
    EXPECT_EQ(refused.error().message(), "not overwriting queue.v2.json, which could not be read");
    ops->fail_read = 0;
    EXPECT_EQ(read_file(tmp.path() / "queue.v2.json"), "{\"q\":1}");
    // ...and written normally once it can be read again.
    ASSERT_TRUE(store->save_raw("queue.v2.json", view("{}")).has_value());
    EXPECT_EQ(read_file(tmp.path() / "queue.v2.json"), "{}");
}

TEST(StoreCorruptName, SequenceWithinOneSecond) {
    TempDir tmp;
    const auto t = system_clock::time_point(seconds(1700000000));
    fs::path dir = tmp.path();
    EXPECT_EQ(unique_corrupt_path(dir, "x", t), dir / "x.corrupt-1700000000");
    write_file(dir / "x.corrupt-1700000000", "");
    EXPECT_EQ(unique_corrupt_path(dir, "x", t), dir / "x.corrupt-1700000000-1");
    write_file(dir / "x.corrupt-1700000000-1", "");
    EXPECT_EQ(unique_corrupt_path(dir, "x", t), dir / "x.corrupt-1700000000-2");
    // Together with the plain name and -1 from above, this takes the names up to -999. The search
    // ends there and falls back to the plain name, even though a file of that name exists.
    for (int n = 2; n <= 999; ++n)
        write_file(dir / ("x.corrupt-1700000000-" + std::to_string(n)), "");
    EXPECT_EQ(unique_corrupt_path(dir, "x", t), dir / "x.corrupt-1700000000");
    // Another second starts afresh; a clock before the epoch counts as 0.
    EXPECT_EQ(unique_corrupt_path(dir, "x", t + seconds(1)), dir / "x.corrupt-1700000001");
    EXPECT_EQ(unique_corrupt_path(dir, "x", system_clock::time_point(seconds(-5))),
              dir / "x.corrupt-0");

    // The store asks its own clock.
    auto store = Store::open(dir / "s", {.ops = nullptr, .clock = [&] { return t; }}).value();
    // The method works on the folder it is given, here dir and not the store's own folder dir /
    // "s"; the store contributes just the time.
    EXPECT_EQ(store->unique_corrupt_path(dir, "x"), dir / "x.corrupt-1700000000");
}

TEST(StoreQuarantine, MovesOnlyDamagedDocuments) {
    const auto t = system_clock::time_point(seconds(1234));
    // The caller supplies the test for a sound document. This one accepts the two bytes ok and
    // nothing else, so the moving can be checked without a real format.
    auto is_ok = [](ByteView b) { return b.size() == 2 && b[0] == 'o' && b[1] == 'k'; };
    TempDir tmp;
    auto ops = std::make_shared<FaultOps>();
    auto store = Store::open(tmp.path(), {.ops = ops, .clock = [&] { return t; }}).value();

    // No message means nothing to report, which covers both a missing file and a sound one.
    EXPECT_EQ(store->quarantine_unreadable("shares.v2.json", is_ok), std::nullopt);
    write_file(tmp.path() / "shares.v2.json", "ok");
    EXPECT_EQ(store->quarantine_unreadable("shares.v2.json", is_ok), std::nullopt);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"node.lock", "shares.v2.json"}));

    write_file(tmp.path() / "shares.v2.json", "bad");
    EXPECT_EQ(store->quarantine_unreadable("shares.v2.json", is_ok),
              "shares.v2.json was damaged and could not be read. It was kept as "
              "shares.v2.json.corrupt-1234 (in the data folder) and this part starts empty.");
    // The clock has not moved, so the name with the bare second is taken and the suffix -1 is
    // used. The earlier copy is not replaced.
    write_file(tmp.path() / "shares.v2.json", "bad again");
    EXPECT_EQ(store->quarantine_unreadable("shares.v2.json", is_ok),
              "shares.v2.json was damaged and could not be read. It was kept as "
              "shares.v2.json.corrupt-1234-1 (in the data folder) and this part starts empty.");
    EXPECT_EQ(read_file(tmp.path() / "shares.v2.json.corrupt-1234-1"), "bad again");
    EXPECT_FALSE(fs::exists(tmp.path() / "shares.v2.json"));

    write_file(tmp.path() / "queue.v2.json", "bad");
    // When the rename fails, the damaged file stays under its own name. The message then warns
    // that it will be overwritten, in contrast to a file that could not be read.
    ops->fail_rename = EBUSY;
    EXPECT_EQ(store->quarantine_unreadable("queue.v2.json", is_ok),
              "queue.v2.json was damaged and could not be read, and could not be moved aside "
              "(Device or resource busy); this part starts empty and the file will be "
              "overwritten.");
    ops->fail_rename = 0;
    EXPECT_EQ(read_file(tmp.path() / "queue.v2.json"), "bad");

    // Unreadable is not damaged: reported, left in place and not overwritten.
    fs::create_directories(tmp.path() / "sets.v2.bin");
    // The content was never seen here, so nothing may be concluded about it. The folder keeps its
    // name, and the save below is refused.
    EXPECT_EQ(store->quarantine_unreadable("sets.v2.bin", is_ok),
              "sets.v2.bin could not be read (Is a directory); it was left as it is, this part "
              "starts empty, and the file will not be overwritten until it can be read.");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "sets.v2.bin"));
    EXPECT_FALSE(store->save_raw("sets.v2.bin", view("x")).has_value());
}

}  // namespace
}  // namespace pt_node::store

namespace pt_node::store {
namespace {

// The tag determines both the seed and the first byte of the signed content, so objects with
// different tags differ in signer and in payload.
pt_proto::sign::Signed sample_obj(std::uint8_t tag) {
    pt_proto::sign::Seed seed;
    seed.fill(tag);
    auto key = pt_proto::sign::SecretKey::from_seed(seed);
    return pt_proto::sign::sign_bytes(key, 1, Bytes{tag, 2, 3}).value();
}

TEST(StoredObjects, RoundTripAndDamage) {
    auto obj = sample_obj(7);
    Bytes enc = encode_obj(obj);
    EXPECT_EQ(decode_obj(enc).value(), obj);
    // What follows the record is ignored.
    Bytes longer = enc;
    longer.insert(longer.end(), {0xde, 0xad});
    EXPECT_EQ(decode_obj(longer).value(), obj);
    // Without its last byte the record is incomplete. The error names the kind of record and gives
    // no position.
    auto cut = decode_obj(ByteView(enc).first(enc.size() - 1));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "bad stored object: decode error");

    // The start-up check of sets.v2.bin: a list of records, trailing bytes ignored.
    pt_proto::Writer w;
    put(w, std::vector<pt_proto::sign::Signed>{obj, sample_obj(9)});
    // take() hands over the writer's buffer; w is not used after this.
    Bytes list = std::move(w).take();
    EXPECT_TRUE(parses_as_signed_list(list));
    list.push_back(0x42);
    EXPECT_TRUE(parses_as_signed_list(list));
    // The list still carries the extra byte 0x42, so taking off five bytes removes that one and
    // the last four of the second record.
    EXPECT_FALSE(parses_as_signed_list(ByteView(list).first(list.size() - 5)));
    // Input of no length is not read as a list without records.
    EXPECT_FALSE(parses_as_signed_list(Bytes{}));
}

TEST(StoredObjects, PeerKeysFromBytes) {
    auto good = sample_obj(1).signer;
    EXPECT_EQ(peer_from_bytes(good.bytes).value(), good);
    // The length is checked first and reported with both numbers, before the question of the curve
    // arises.
    EXPECT_EQ(peer_from_bytes(Bytes(31, 0)).error().message(),
              "bad peer key: expected 32 bytes, found 31");
    // About half of all 32-byte strings are no curve point; take the first.
    std::array<std::uint8_t, 32> bad{};
    // The condition is tested before the byte is set, so the loop ends with bad holding the first
    // string that is_curve_point refuses. Just the first byte changes, through 2, 3 and so on.
    for (int y = 2; pt_proto::is_curve_point(bad); ++y)
        bad[0] = static_cast<std::uint8_t>(y);
    EXPECT_EQ(peer_from_bytes(bad).error().message(),
              "bad peer key: not a point of the Ed25519 curve");
}

}  // namespace
}  // namespace pt_node::store

// Verified downloads between real nodes over loopback QUIC: ann serves her
// own offered files, bob downloads them with the download engine into his
// download folder.
#include "transfer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "codec.hpp"
#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/limit.hpp"
#include "core/core.hpp"
#include "node_testing.hpp"
#include "notify.hpp"
#include "obs/translog.hpp"
#include "outboard.hpp"
#include "select.hpp"
#include "shares/shares_state.hpp"
#include "task.hpp"
#include "test_net.hpp"
#include "transfer/fetch.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/queue/plan.hpp"
#include "transfer/resume.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer_testing.hpp"

namespace pt_node::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_test::read_file_bytes;
using testing::TestNet;
using testing::TestNode;

// Names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class DownloadTest : public ::testing::Test {
  protected:
    DownloadTest() {
        ann = &net.add("ann");
        testing::CoreFixture::Options o;
        o.download_override = incoming.path();
        bob = &net.add("bob", o);
        room = net.make_roommates({ann, bob});
        net.give_hints(*bob, *ann);
    }

    // Ann offers the file with these bytes under `name`; bob's job for it.
    Job offer(const std::string& name, const std::vector<std::uint8_t>& bytes, std::uint8_t tag) {
        const fs::path path = outgoing.path() / name;
        pt_test::write_file(path, bytes);
        auto rec = testing::own_offer(path, room, ann->key, tag);
        ann->core->state.with([&](core::State& s) { s.persist.offers.push_back(rec); });
        rec.mine = false;
        rec.path.reset();
        auto job = Job::from_offer(rec);
        EXPECT_TRUE(job.has_value());
        return *job;
    }

    // Bob's download of `job`, the shared clock moving while both nodes are
    // idle (a changed file is hashed again while its requester hears
    // Preparing every 4 s of that clock).
    DlResult<fs::path> fetch(const Job& job, std::shared_ptr<Ctl> ctl = Ctl::make()) {
        const std::uint64_t id = bob->core->transfer.next_xfer.fetch_add(1);
        auto fut = std::async(std::launch::async, [&] {
            return bob->run(download(bob->core, job, id, std::move(ctl)), 120s);
        });
        EXPECT_TRUE(net.run_until([&] { return fut.wait_for(0s) == std::future_status::ready; },
                                  "the download", {.step = 1s}));
        return fut.get();
    }

    PartPaths parts_of(const Job& job) { return *part_paths(incoming.path(), job); }

    TestNet net;
    pt_test::TempDir incoming, outgoing;
    TestNode* ann = nullptr;
    TestNode* bob = nullptr;
    core::RoomId room;
};

// Sizes around the chunk-group and segment edges arrive byte-equal, and
// nothing but the placed files is left in the download folder.
TEST_F(DownloadTest, RoundTripSizes) {
    const std::vector<std::size_t> sizes = {
        0, 1, 16383, 16384, 16385, (1 << 20) + 7, (40u << 20) + 3};
    std::vector<std::string> want;
    std::uint8_t tag = 1;
    for (const auto size : sizes) {
        const std::string name = "f" + std::to_string(size) + ".bin";
        const auto bytes = testing::pattern(size, tag);
        const auto job = offer(name, bytes, tag++);
        auto got = fetch(job);
        ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message;
        EXPECT_EQ(*got, incoming.path() / name);
        EXPECT_TRUE(read_file_bytes(*got) == bytes) << name;
        want.push_back(name);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(incoming.path()), want);
}

// The sharer's history holds the upload, fetched in three segments, as one:
// a start line and an end line with the same run and id, naming bob, the
// file, the room and the bytes sent, and its finished row reads as an upload.
TEST_F(DownloadTest, SharerHistoryHoldsTheUpload) {
    const auto bytes = testing::pattern((32u << 20) + 5, 9);
    const auto job = offer("up.bin", bytes, 9);
    // The sharer names the peer by the nick it knows, which comes with the
    // peer's hello: a request it serves before that names "anon". Here bob
    // is connected and greeted first, as a room-mate usually is.
    auto conn = bob->run(conn::ensure_conn(bob->core, ann->key));
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(net.wait_until([&] { return ann->core->nick_of(bob->key) == "bob"; },
                               "bob's hello at ann"));
    ASSERT_TRUE(fetch(job).has_value());
    // The sharer ends its line once it has seen bob stop the stream.
    std::vector<obs::translog::Rec> ups;
    ASSERT_TRUE(net.wait_until(
        [&] {
            ups.clear();
            for (auto& r : ann->core->transfer_log->all())
                if (r.dir == "up")
                    ups.push_back(r);
            return !ups.empty() && ups.back().t == "end";
        },
        10s, "the upload's end line"));
    ASSERT_EQ(ups.size(), 2u);
    const obs::translog::Rec& start = ups[0];
    const obs::translog::Rec& end = ups[1];
    EXPECT_EQ(start.t, "start");
    EXPECT_EQ(end.t, "end");
    EXPECT_EQ(end.run, start.run);
    EXPECT_EQ(end.id, start.id);
    for (const auto* r : {&start, &end}) {
        EXPECT_EQ(r->peer, bob->key.hex());
        EXPECT_EQ(r->nick, "bob");
        EXPECT_EQ(r->name, "up.bin");
        EXPECT_EQ(r->size, bytes.size());
        EXPECT_EQ(r->room, "room");
        EXPECT_EQ(r->root16, pt_base::hex_encode(std::span(job.root).first(8)));
    }
    EXPECT_EQ(start.bytes, 0u);
    EXPECT_EQ(end.result, "done");
    EXPECT_EQ(end.bytes, bytes.size());
    EXPECT_EQ(end.detail, "");
    EXPECT_FALSE(end.path.has_value());

    const auto recent = ann->core->transfer_log->recent(10);
    ASSERT_EQ(recent.total, 1u);
    const auto row = recent.records[0].to_entry();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->direction, api::Direction::Upload);
}

// The same name again is placed beside the first, never over it; an empty
// file whose root is not the hash of nothing is refused without a request.
TEST_F(DownloadTest, PlacementAndEmptyRoot) {
    const auto bytes = testing::pattern(5000, 3);
    const auto job = offer("same.txt", bytes, 1);
    ASSERT_TRUE(fetch(job).has_value());
    auto second = fetch(job);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->filename(), "same (1).txt");
    EXPECT_TRUE(read_file_bytes(*second) == bytes);

    auto empty = offer("empty", {}, 2);
    empty.root[0] ^= 1;
    auto bad = fetch(empty);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), DlErr::failed("offer for an empty file has the wrong hash"));
}

// A finished file that the disk did not take (its flush failed) is never
// placed nor reported saved, empty or not; a full disk reads as such.
TEST_F(DownloadTest, AFailedFlushIsNeverReportedSaved) {
    struct Case {
        const char* name;
        std::size_t size;
        int err;
        DlErr want;
    };
    const Case cases[] = {
        {"empty, I/O error", 0, EIO,
         DlErr::failed("could not save the file: cannot flush the download file to the disk: "
                       "Input/output error")},
        {"empty, disk full", 0, ENOSPC, DlErr::disk_full()},
        {"whole file, I/O error", 70'000, EIO,
         DlErr::failed("cannot re-check the downloaded file: cannot flush the part file to the "
                       "disk: Input/output error")},
        {"whole file, disk full", 70'000, ENOSPC, DlErr::disk_full()},
    };
    std::uint8_t tag = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "flushed" + std::to_string(tag) + ".bin";
        const auto job = offer(name, testing::pattern(c.size, tag), tag);
        ++tag;
        const int err = c.err;
        bob->core->transfer.flush_file = [err](int) { return err; };
        auto got = fetch(job);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want) << got.error().message;
        EXPECT_FALSE(fs::exists(incoming.path() / name));
    }
    // The same file once the disk takes it.
    bob->core->transfer.flush_file = flush_to_disk;
    const auto job = offer("flushed.bin", testing::pattern(70'000, 1), 1);
    ASSERT_TRUE(fetch(job).has_value());
}

// A small file is verified in memory and then written whole: the bytes the
// part file holds are checked again before it is placed, so a write that
// put other bytes there, or too few or too many, leaves nothing behind,
// and a failed write says so. The same file downloads once writes work.
TEST_F(DownloadTest, ASmallFileWrittenWrongIsNeverPlaced) {
    using Write = int (*)(int fd, std::span<const std::uint8_t> data);
    struct Case {
        const char* name;
        Write write;
        DlErr want;
    };
    const DlErr mismatch =
        DlErr::failed("the finished file did not match its signed hash and was discarded");
    const Case cases[] = {
        {"a flipped byte",
         [](int fd, std::span<const std::uint8_t> data) {
             std::vector<std::uint8_t> b(data.begin(), data.end());
             b[b.size() / 2] ^= 0x01;
             return write_from_start(fd, b);
         },
         mismatch},
        {"a byte short, said to be written",
         [](int fd, std::span<const std::uint8_t> data) {
             return write_from_start(fd, data.first(data.size() - 1));
         },
         mismatch},
        {"a byte more",
         [](int fd, std::span<const std::uint8_t> data) {
             std::vector<std::uint8_t> b(data.begin(), data.end());
             b.push_back(0);
             return write_from_start(fd, b);
         },
         mismatch},
        {"an I/O error", [](int, std::span<const std::uint8_t>) { return EIO; },
         DlErr::failed("cannot write the download file: Input/output error")},
        {"a full disk", [](int, std::span<const std::uint8_t>) { return ENOSPC; },
         DlErr::disk_full()},
    };
    const auto bytes = testing::pattern(70'000, 90);
    const auto job = offer("small.bin", bytes, 90);
    const auto paths = parts_of(job);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bob->core->transfer.write_whole = c.write;
        auto got = fetch(job);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want) << got.error().message;
        EXPECT_EQ(names_in(incoming.path()), std::vector<std::string>{});
    }
    bob->core->transfer.write_whole = write_from_start;
    auto got = fetch(job);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(read_file_bytes(*got) == bytes);
    EXPECT_FALSE(fs::exists(paths.part));
}

// A resume state that is damaged in any way only costs bytes: the result is
// byte-equal. With an intact state the sharer is asked only for the rest.
TEST_F(DownloadTest, ResumeFromDamagedState) {
    constexpr std::size_t kSize = 3 << 20;
    struct Case {
        const char* name;
        // Changes the part file and sidecar written for the first half.
        void (*damage)(const fs::path& part, const fs::path& sidecar);
    };
    const Case cases[] = {
        {"intact", [](const fs::path&, const fs::path&) {}},
        {"flipped byte in a group",
         [](const fs::path& part, const fs::path&) {
             auto b = read_file_bytes(part);
             b[20000] ^= 0x40;
             pt_test::write_file(part, b);
         }},
        {"zeroed pair",
         [](const fs::path&, const fs::path& sidecar) {
             auto b = read_file_bytes(sidecar);
             std::fill(b.begin(), b.begin() + 64, 0);
             pt_test::write_file(sidecar, b);
         }},
        {"cut sidecar",
         [](const fs::path&, const fs::path& sidecar) { fs::resize_file(sidecar, 100); }},
        {"cut part", [](const fs::path& part, const fs::path&) { fs::resize_file(part, 5000); }},
        {"other file's sidecar",
         [](const fs::path&, const fs::path& sidecar) {
             pt_test::write_file(sidecar, pt_hash::outboard_of(testing::pattern(kSize, 99)).pairs);
         }},
        {"no sidecar", [](const fs::path&, const fs::path& sidecar) { fs::remove(sidecar); }},
        // Without a sidecar nothing in the part file counts, bytes past the
        // end included.
        {"no sidecar, part longer than the file",
         [](const fs::path& part, const fs::path& sidecar) {
             fs::remove(sidecar);
             fs::resize_file(part, kSize + 100);
         }},
    };
    std::uint8_t tag = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = testing::pattern(kSize, tag);
        const auto job = offer("r" + std::to_string(tag) + ".bin", bytes, tag);
        ++tag;
        const auto paths = parts_of(job);
        pt_test::write_file(paths.part,
                            std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kSize / 2));
        pt_test::write_file(paths.sidecar, pt_hash::outboard_of(bytes).pairs);
        c.damage(paths.part, paths.sidecar);

        auto got = fetch(job);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_TRUE(read_file_bytes(*got) == bytes);
        EXPECT_FALSE(fs::exists(paths.part));
        EXPECT_FALSE(fs::exists(paths.sidecar));
        if (std::string(c.name) == "intact") {
            // Ann records what she sent this peer of the file.
            ann->core->transfer.xfer.sent.with([&](auto& sent) {
                auto it = sent.find({std::get<JobSource::Offer>(job.source.value).id, bob->key});
                ASSERT_NE(it, sent.end());
                EXPECT_FALSE(it->second.contains(0));
                EXPECT_EQ(pt_hash::covered_bytes(it->second, kSize), kSize / 2);
            });
        }
    }
}

// A part file that does not read back as the signed file once every byte is
// in is discarded, never placed: here every byte verifies, but one more
// lies past the end. Nothing is left, and the next run fetches it whole.
TEST_F(DownloadTest, FinishedPartFileThatDoesNotMatchIsDiscarded) {
    const auto bytes = testing::pattern(3 << 20, 60);
    const auto job = offer("long.bin", bytes, 60);
    const auto paths = parts_of(job);
    auto longer = bytes;
    longer.push_back(0x5A);
    pt_test::write_file(paths.part, longer);
    pt_test::write_file(paths.sidecar, pt_hash::outboard_of(bytes).pairs);

    auto got = fetch(job);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(),
              DlErr::failed("the finished file did not match its signed hash and was discarded"));
    EXPECT_FALSE(fs::exists(paths.part));
    EXPECT_FALSE(fs::exists(paths.sidecar));
    EXPECT_EQ(names_in(incoming.path()), std::vector<std::string>{});

    auto again = fetch(job);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(read_file_bytes(*again) == bytes);
}

// A pause part-way keeps what came: the pairs verified so far reach the
// sidecar, so the scan finds those bytes whole and the next run asks the
// sharer only for the rest.
TEST_F(DownloadTest, APausePartWayKeepsWhatCame) {
    constexpr std::size_t kSize = 3 << 20;
    const auto bytes = testing::pattern(kSize, 70);
    const auto job = offer("slow.bin", bytes, 70);
    const auto paths = parts_of(job);
    // Slow enough that the pause comes part-way: the first 64 KiB go at
    // once, the rest 4 KiB per wait of the clock.
    ann->core->conn.up_limit.set_rate(256 * 1024);
    constexpr std::uint64_t kPauseAt = 128 << 10;

    auto ctl = Ctl::make();
    const std::uint64_t id = bob->core->transfer.next_xfer.fetch_add(1);
    auto fut = std::async(std::launch::async,
                          [&] { return bob->run(download(bob->core, job, id, ctl), 120s); });
    bool paused = false;
    EXPECT_TRUE(net.run_until(
        [&] {
            std::error_code ec;
            if (!paused && fs::file_size(paths.part, ec) >= kPauseAt && !ec) {
                ctl->set(kModePause);
                paused = true;
            }
            return fut.wait_for(0s) == std::future_status::ready;
        },
        "the paused download", {.step = 1s}));
    auto first = fut.get();
    ASSERT_FALSE(first.has_value());
    ASSERT_EQ(first.error(), DlErr::paused());

    pt_hash::Hash root{};
    std::copy(job.root.begin(), job.root.end(), root.begin());
    auto missing = bob->run(missing_ranges(paths.part, paths.sidecar, kSize, root), 30s);
    ASSERT_TRUE(missing.has_value()) << missing.error().full();
    const std::uint64_t lacking = pt_hash::covered_bytes(*missing, kSize);
    EXPECT_LE(lacking, kSize - kPauseAt);

    ann->core->conn.up_limit.set_rate(0);
    auto again = fetch(job);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(read_file_bytes(*again) == bytes);
    ann->core->transfer.xfer.sent.with([&](auto& sent) {
        auto it = sent.find({std::get<JobSource::Offer>(job.source.value).id, bob->key});
        ASSERT_NE(it, sent.end()) << "the whole file was sent again";
        EXPECT_EQ(pt_hash::covered_bytes(it->second, kSize), lacking);
    });
}

// What a faulty or changed sharer leads to: the right failure, and no
// placed file; corrupt data also leaves no part file or sidecar.
TEST_F(DownloadTest, SharerFaults) {
    constexpr std::size_t kSize = 200 * 1024 + 11;
    struct Case {
        const char* name;
        std::uint64_t flip_at;  // Xfer::kNoFlip: none
        bool change_file;
        DlErr want;
        bool parts_removed;
    };
    const std::string corrupt = kCorruptText;
    const Case cases[] = {
        {"bit flipped in a pair", 10, false, DlErr::corrupt(corrupt), true},
        {"bit flipped in a group", 64 * 3 + 100, false, DlErr::corrupt(corrupt), true},
        {"bit flipped in the short last group", kSize + 64 * 12 - 5, false, DlErr::corrupt(corrupt),
         true},
        {"file changed after the offer", Xfer::kNoFlip, true,
         DlErr::failed("the sender changed or moved the file after offering it — ask them to "
                       "share it again"),
         false},
    };
    std::uint8_t tag = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = testing::pattern(kSize, tag);
        const std::string name = "x" + std::to_string(tag) + ".bin";
        const auto job = offer(name, bytes, tag);
        ++tag;
        if (c.change_file) {
            auto other = bytes;
            other[7] ^= 1;
            pt_test::write_file(outgoing.path() / name, other);
        }
        ann->core->transfer.xfer.test_flip_at.store(c.flip_at);
        auto got = fetch(job);
        ann->core->transfer.xfer.test_flip_at.store(Xfer::kNoFlip);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
        EXPECT_FALSE(fs::exists(incoming.path() / name));
        const auto paths = parts_of(job);
        if (c.parts_removed) {
            EXPECT_FALSE(fs::exists(paths.part));
            EXPECT_FALSE(fs::exists(paths.sidecar));
        }
    }
}

// A pause set before the download starts ends it at once, as paused;
// cancelling removes what was fetched.
TEST_F(DownloadTest, PauseAndCancelBeforeStart) {
    const auto bytes = testing::pattern(100000, 5);
    const auto job = offer("p.bin", bytes, 5);
    const auto paths = parts_of(job);
    pt_test::write_file(paths.part,
                        std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40000));
    pt_test::write_file(paths.sidecar, pt_hash::outboard_of(bytes).pairs);

    auto ctl = Ctl::make();
    ctl->set(kModePause);
    auto paused = fetch(job, ctl);
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error(), DlErr::paused());
    EXPECT_TRUE(fs::exists(paths.part));

    ctl->set(kModeCancel);
    auto cancelled = fetch(job, ctl);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), DlErr::cancelled());
    EXPECT_FALSE(fs::exists(paths.part));
    EXPECT_FALSE(fs::exists(paths.sidecar));
}

// A full download drive stops the download with its part file kept; once
// there is room again the next run resumes and finishes byte-equal.
// Mounting a small file system needs root; the test skips without it.
TEST(DownloadDiskFull, KeepsPartAndResumes) {
    pt_test::TempDir top;
    const fs::path mnt = top.path() / "small";
    fs::create_directories(mnt);
    if (std::system(("mount -t tmpfs -o size=8m tmpfs " + mnt.string() + " 2>/dev/null").c_str()) !=
        0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        fs::path p;
        ~Unmount() { (void)std::system(("umount " + p.string()).c_str()); }
    } unmount{mnt};
    // The disk fills part-way through the file, and in the last of its
    // writes, which may still be under way when the last segment is in.
    for (const std::size_t size : {std::size_t{12} << 20, (std::size_t{8} << 20) + (256u << 10)}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(std::system(("mount -o remount,size=8m " + mnt.string()).c_str()), 0);
        TestNet net;
        pt_test::TempDir outgoing;
        auto& ann = net.add("ann");
        testing::CoreFixture::Options o;
        o.download_override = mnt;
        auto& bob = net.add("bob", o);
        const auto room = net.make_roommates({&ann, &bob});
        net.give_hints(bob, ann);

        const auto bytes = testing::pattern(size, 4);
        const fs::path path = outgoing.path() / "big.bin";
        pt_test::write_file(path, bytes);
        const auto rec = testing::own_offer(path, room, ann.key, 0x77);
        ann.core->state.with([&](core::State& s) { s.persist.offers.push_back(rec); });
        auto job = Job::from_offer(rec);
        ASSERT_TRUE(job.has_value());

        auto first = bob.run(download(bob.core, *job, 1, Ctl::make()), 120s);
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error(), DlErr::disk_full());
        const auto paths = *part_paths(mnt, *job);
        EXPECT_TRUE(fs::exists(paths.part));

        ASSERT_EQ(std::system(("mount -o remount,size=64m " + mnt.string()).c_str()), 0);
        auto second = bob.run(download(bob.core, *job, 2, Ctl::make()), 120s);
        ASSERT_TRUE(second.has_value()) << second.error().message;
        EXPECT_TRUE(read_file_bytes(*second) == bytes);
        EXPECT_FALSE(fs::exists(paths.part));
        for (const auto& e : fs::directory_iterator(mnt))
            fs::remove_all(e.path());
    }
}

// A reader that delivers at once, after `delay`, or never; a read that
// waits ends early only when the half is stopped, like a stream's.
struct FakeReader {
    FakeReader(bool s, pt_rt::Clock* c, pt_rt::Duration d = {}) : silent(s), clock(c), delay(d) {}
    bool silent = false;
    conn::io::Task<conn::io::StreamResult<std::size_t>> read(std::span<std::uint8_t> buf) {
        if (silent || delay > pt_rt::Duration{}) {
            const auto wait = silent ? pt_rt::Duration(std::chrono::hours(24 * 365)) : delay;
            auto r = co_await pt_rt::select(pt_rt::after(wait, *clock), stopped.on_notified());
            if (r.index() == 1)
                co_return std::unexpected(pt_net::StreamError{pt_net::StreamError::closed, 0, {}});
        }
        buf[0] = 7;
        co_return 1;
    }
    void stop(std::uint64_t) { stopped.notify_one(); }
    pt_rt::Clock* clock = nullptr;
    pt_rt::Duration delay{};
    pt_rt::Notify stopped;
};

// A read that waits ends as silence when the limit has passed since it
// began, and not a second earlier.
boost::asio::awaitable<void> expect_silence_at_limit(
    pt_rt::ManualClock& clock, pt_rt::testing::VirtualTime& vt,
    pt_rt::Task<conn::io::StreamResult<std::size_t>>& read, const bool& silent) {
    PT_CO_ASSERT(co_await vt.co_advance(kDataSilenceLimit - 1s));
    PT_CO_ASSERT(co_await vt.co_idle());
    EXPECT_FALSE(read.is_finished());
    clock.advance(1s);
    auto r = co_await read.join();
    PT_CO_ASSERT(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(silent);
}

// The data phase's time limit counts the sender's silence only: a wait for
// our own download budget, however long, is not silence.
TEST(SilenceLimit, CountsSenderSilenceNotLimiterWaits) {
    testing::run_co([]() -> boost::asio::awaitable<void> {
        pt_rt::ManualClock clock;
        pt_rt::testing::VirtualTime vt(clock);
        std::array<std::uint8_t, 64> buf{};

        FakeReader quiet{true, &clock};
        SilenceLimitR<FakeReader> timed_quiet(quiet, clock);
        auto task = pt_rt::spawn(co_await boost::asio::this_coro::executor, timed_quiet.read(buf));
        co_await expect_silence_at_limit(clock, vt, task, timed_quiet.silent);

        // The budget is spent: the next bytes come only after a limiter wait
        // longer than the limit, then at once from the stream.
        conn::limit::Limiter limiter(1, clock);
        (void)limiter.take(16384);
        FakeReader prompt{false, &clock};
        SilenceLimitR<FakeReader> timed(prompt, clock);
        conn::limit::ThrottledR<SilenceLimitR<FakeReader>> throttled(timed, limiter);
        auto slow = pt_rt::spawn(co_await boost::asio::this_coro::executor, throttled.read(buf));
        PT_CO_ASSERT(co_await vt.co_advance(kDataSilenceLimit + 5s));
        auto got = co_await slow.join();
        PT_CO_ASSERT(got.has_value());
        EXPECT_TRUE(got->has_value());
        EXPECT_FALSE(timed.silent);
    });
}

// The limit is each read's own: reads that each deliver within it go on
// however long the data phase lasts, and the first one to stay silent for
// the whole limit, counted from its own start, ends it.
TEST(SilenceLimit, CountsEachReadFromItsOwnStart) {
    testing::run_co([]() -> boost::asio::awaitable<void> {
        pt_rt::ManualClock clock;
        pt_rt::testing::VirtualTime vt(clock);
        const auto ex = co_await boost::asio::this_coro::executor;
        std::array<std::uint8_t, 64> buf{};

        FakeReader slow{false, &clock, kDataSilenceLimit - 5s};
        SilenceLimitR<FakeReader> timed(slow, clock);
        for (int i = 0; i < 3; ++i) {
            auto read = pt_rt::spawn(ex, timed.read(buf));
            PT_CO_ASSERT(co_await vt.co_advance(kDataSilenceLimit - 5s));
            auto got = co_await read.join();
            PT_CO_ASSERT(got.has_value());
            EXPECT_TRUE(got->has_value()) << "read " << i;
        }
        EXPECT_FALSE(timed.silent);

        slow.silent = true;
        auto quiet = pt_rt::spawn(ex, timed.read(buf));
        co_await expect_silence_at_limit(clock, vt, quiet, timed.silent);
    });
}

// The sender's waits: Busy 5 s, RetryAfter kept within 1..60 s.
TEST(BusyWait, Table) {
    using pt_proto::FetchReply;
    EXPECT_EQ(busy_wait(FetchReply::Busy{}), 5000ms);
    EXPECT_EQ(busy_wait(FetchReply::RetryAfter{0}), 1000ms);
    EXPECT_EQ(busy_wait(FetchReply::RetryAfter{1500}), 1500ms);
    EXPECT_EQ(busy_wait(FetchReply::RetryAfter{120000}), 60000ms);
    EXPECT_EQ(busy_wait(FetchReply::Go{}), std::nullopt);
    EXPECT_EQ(retry_wait(1), 2s);
    EXPECT_EQ(retry_wait(4), 16s);
    EXPECT_EQ(retry_wait(5), 16s);
}

}  // namespace
}  // namespace pt_node::transfer

namespace pt_node::transfer::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestNet;
using testing::TestNode;

// Ann's own share of the files under `folder` (paths relative to it,
// sorted), and the record bob holds of it with its file list stored.
struct SharePair {
    store::ShareRec mine, theirs;
    pt_proto::share::Manifest manifest;
};

SharePair share_between(TestNode& ann, TestNode& bob, const api::RoomId& room,
                        const fs::path& folder, const std::vector<std::vector<std::string>>& files,
                        bool bob_has_list = true) {
    SharePair out;
    std::vector<store::FileStamp> stamps;
    for (const auto& parts : files) {
        fs::path p = folder;
        for (const auto& c : parts)
            p /= c;
        pt_proto::share::ManifestEntry e;
        e.path = pt_proto::share::Path(parts);
        struct stat s;
        EXPECT_EQ(::lstat(p.c_str(), &s), 0);
        e.size = static_cast<std::uint64_t>(s.st_size);
        e.hash = pt_hash::compute_outboard(p)->root;
        const auto mt = transfer::mtime_of(s).value();
        stamps.push_back({e.size, mt.first, mt.second});
        out.manifest.entries.push_back(std::move(e));
    }
    const auto bytes = out.manifest.encode().value();
    store::ShareRec& rec = out.mine;
    rec.raw.fill(0x52);
    rec.id = pt_proto::share::effective_id(room, ann.key, rec.raw);
    rec.room = room.bytes;
    rec.from = ann.key.bytes;
    rec.name = "Holiday photos";
    rec.count = static_cast<std::uint32_t>(out.manifest.entries.size());
    rec.total_size = out.manifest.total_size();
    rec.manifest_root = pt_hash::hash(pt_hash::ByteView(bytes));
    rec.manifest_size = bytes.size();
    rec.mine = true;
    rec.root_dir = folder;
    EXPECT_TRUE(ann.core->store->write_manifest(rec.id, bytes).has_value());
    EXPECT_TRUE(ann.core->store->write_local_meta(rec.id, stamps).has_value());
    ann.core->shares.records.lock()->push_back(rec);

    out.theirs = rec;
    out.theirs.mine = false;
    out.theirs.root_dir.reset();
    if (bob_has_list) {
        EXPECT_TRUE(bob.core->store->write_manifest(out.theirs.id, bytes).has_value());
    }
    bob.core->shares.records.lock()->push_back(out.theirs);
    return out;
}

// A selection of a room-mate's share planned, confirmed and downloaded by
// the queue: nested folders arrive byte-equal under the share's folder, the
// partial folder ends empty, and a second confirmation queues nothing.
TEST(QueueDownload, PlanConfirmAndFinish) {
    TestNet net;
    pt_test::TempDir incoming, outgoing;
    auto& ann = net.add("ann");
    testing::CoreFixture::Options o;
    o.download_override = incoming.path();
    auto& bob = net.add("bob", o);
    const auto room = net.make_roommates({&ann, &bob});
    net.give_hints(bob, ann);

    const fs::path folder = outgoing.path() / "photos";
    fs::create_directories(folder / "a" / "b");
    const std::vector<std::vector<std::string>> files = {
        {"a", "b", "deep.bin"}, {"a", "x.bin"}, {"empty"}, {"top.bin"}};
    const std::vector<std::size_t> sizes = {70000, 16385, 0, (2u << 20) + 5};
    for (std::size_t i = 0; i < files.size(); ++i) {
        fs::path p = folder;
        for (const auto& c : files[i])
            p /= c;
        const auto b = testing::pattern(sizes[i], static_cast<std::uint32_t>(i + 1));
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // bob has no copy of the file list: planning fetches it from ann.
    const auto pair = share_between(ann, bob, room, folder, files, false);
    const auto share = pair.theirs.id;

    const std::vector<std::uint32_t> picked = {3, 0, 1, 2, 0};
    auto planned = bob.run(plan_enqueue(bob.core, share, picked));
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    auto plan =
        net.wait_event(bob, [](const api::Event& e) { return e.is<api::Event::DownloadPlan>(); });
    ASSERT_TRUE(plan);
    const auto& p = *plan->as<api::Event::DownloadPlan>();
    EXPECT_EQ(p.files, 4u);
    EXPECT_EQ(p.skipped, 0u);
    EXPECT_EQ(p.total_bytes, 70000u + 16385u + (2u << 20) + 5);
    EXPECT_EQ(p.destination, incoming.path() / "Holiday photos");

    auto queued = bob.run(enqueue(bob.core, share, picked, p.plan));
    ASSERT_TRUE(queued.has_value()) << queued.error().message();
    const bool all_done = net.wait_until(
        [&] {
            auto q = bob.core->transfer.queue.lock();
            return q->items.size() == 4 &&
                   std::all_of(q->items.begin(), q->items.end(),
                               [](const QItem& i) { return i.state.is<QS::Done>(); });
        },
        60s, "every item done");
    ASSERT_TRUE(all_done);
    for (std::size_t i = 0; i < files.size(); ++i) {
        fs::path p = incoming.path() / "Holiday photos";
        for (const auto& c : files[i])
            p /= c;
        EXPECT_TRUE(read_file_bytes(p) ==
                    testing::pattern(sizes[i], static_cast<std::uint32_t>(i + 1)))
            << p;
    }
    EXPECT_TRUE(fs::is_empty(incoming.path() / ".plumtrove-partial"));
    EXPECT_EQ(queued_indices(*bob.core, share), (std::set<std::uint32_t>{0, 1, 2, 3}));

    auto again = bob.run(enqueue(bob.core, share, picked, p.plan));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              "everything you selected is already in your queue or downloaded");
}

// The dialog's plan is the one queued: a share whose file list changed
// after its plan was shown queues nothing, and its new plan is shown again
// with a mark of its own; that mark queues the new files. A confirmation
// without a mark queues nothing either.
TEST(QueueDownload, AShareThatChangesAfterItsPlanIsShownAgain) {
    TestNet net;
    pt_test::TempDir incoming, outgoing;
    auto& ann = net.add("ann");
    testing::CoreFixture::Options o;
    o.download_override = incoming.path();
    auto& bob = net.add("bob", o);
    const auto room = net.make_roommates({&ann, &bob});

    const fs::path folder = outgoing.path() / "photos";
    fs::create_directories(folder);
    const std::vector<std::vector<std::string>> files = {{"a.bin"}, {"b.bin"}};
    for (const auto& [name, size] : {std::pair{"a.bin", 1000u}, std::pair{"b.bin", 2000u}}) {
        const auto b = testing::pattern(size, size);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    const auto pair = share_between(ann, bob, room, folder, files);
    const auto share = pair.theirs.id;
    auto plan_event = [&] {
        auto e = net.wait_event(
            bob, [](const api::Event& e) { return e.is<api::Event::DownloadPlan>(); });
        EXPECT_TRUE(e);
        return e ? *e->as<api::Event::DownloadPlan>() : api::Event::DownloadPlan{};
    };
    auto queued_here = [&] {
        std::vector<std::uint64_t> sizes;
        auto q = bob.core->transfer.queue.lock();
        for (const auto& i : q->items)
            if (i.share == share)
                sizes.push_back(i.size);
        return sizes;
    };

    const std::vector<std::uint32_t> picked = {0, 1};
    ASSERT_TRUE(bob.run(plan_enqueue(bob.core, share, picked)).has_value());
    const auto shown = plan_event();
    EXPECT_EQ(shown.total_bytes, 3000u);
    EXPECT_FALSE(shown.again);
    EXPECT_NE(shown.plan, 0u);

    // The sharer's new list under the same share: b.bin is another file.
    pt_proto::share::Manifest changed = pair.manifest;
    changed.entries[1].size = 5000;
    changed.entries[1].hash = pt_hash::hash(pt_hash::ByteView(testing::pattern(5000, 3)));
    const auto bytes = changed.encode().value();
    ASSERT_TRUE(bob.core->store->write_manifest(share, bytes).has_value());
    bob.core->shares.manifests.lock()->erase(share);
    for (auto& rec : *bob.core->shares.records.lock())
        if (rec.id == share) {
            rec.manifest_root = pt_hash::hash(pt_hash::ByteView(bytes));
            rec.manifest_size = bytes.size();
            rec.total_size = changed.total_size();
        }

    const struct {
        const char* name;
        std::uint64_t mark;
    } stale[] = {{"the mark of the plan shown before", shown.plan}, {"no mark", 0}};
    api::Event::DownloadPlan now;
    for (const auto& c : stale) {
        ASSERT_TRUE(bob.run(enqueue(bob.core, share, picked, c.mark)).has_value()) << c.name;
        EXPECT_TRUE(queued_here().empty()) << c.name;
        now = plan_event();
        EXPECT_TRUE(now.again) << c.name;
        EXPECT_EQ(now.total_bytes, 6000u) << c.name;
        EXPECT_NE(now.plan, shown.plan) << c.name;
        ASSERT_FALSE(now.notes.empty()) << c.name;
        EXPECT_NE(now.notes[0].find("changed after you saw its plan"), std::string::npos)
            << now.notes[0];
    }

    ASSERT_TRUE(bob.run(enqueue(bob.core, share, picked, now.plan)).has_value());
    EXPECT_EQ(queued_here(), (std::vector<std::uint64_t>{1000, 5000}));
}

}  // namespace
}  // namespace pt_node::transfer::queue

// Two friends on one machine, each at their own plumtrove under tmux: ann
// makes a room, bob joins with her invite, they chat, bob shares a folder
// and ann searches it, downloads from it and reads her transfer history.
// Then a download cut short by killing ann's client outright: it resumes
// after a restart, and the file never shows at its final place unfinished.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "friends.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_e2e::Friend;

// Big enough that a transfer takes a while; smaller under the sanitizers.
constexpr std::uint64_t kBig = (pt_e2e::kSanitized ? 64ULL : 200ULL) << 20;
constexpr auto kTransferLimit = 120s;

class Friends : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pt_e2e::have_tmux())
            GTEST_SKIP() << "tmux is not installed";
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << ann_.report() << "\n" << bob_.report() << "\n";
    }

    // Both clients running and named; ann owns #den and has let bob in.
    void meet() {
        ASSERT_TRUE(ann_.start()) << ann_.screen();
        ASSERT_TRUE(bob_.start()) << bob_.screen();
        for (Friend* f : {&ann_, &bob_}) {
            f->type("/nick " + f->name());
            ASSERT_TRUE(f->wait_for("Your name is now \"" + f->name() + "\""));
        }
        ann_.type("/create den");
        ASSERT_TRUE(ann_.wait_for("You joined #den"));
        ann_.type("/invite");
        ASSERT_TRUE(ann_.wait_for("Invite ready"));
        const std::string code = pt_e2e::invite_on(ann_.screen());
        ASSERT_FALSE(code.empty());
        bob_.type("/join " + code);
        ASSERT_TRUE(ann_.wait_for("bob wants to join this room."));
        ann_.type("/accept-join 1");
        ASSERT_TRUE(bob_.wait_for("You joined #den"));
        ASSERT_TRUE(ann_.wait_for("bob joined"));
        EXPECT_EQ(ann_.screen().find("joined the room"), std::string::npos)
            << "the arrival is told once";
    }

    // bob shares `folder` with the room and waits until it is ready.
    void share(const fs::path& folder, const std::string& files) {
        bob_.type("/share " + folder.string());
        ASSERT_TRUE(bob_.wait_for("Share " + files)) << "the share dialog did not open";
        bob_.keys("Enter");
        ASSERT_TRUE(bob_.wait_for("You shared \"" + folder.filename().string() + "\"", 60s));
        // Ready for ann too: her list shows the shares she has heard of.
        ASSERT_TRUE(ann_.wait_for("bob shared \"" + folder.filename().string() + "\"", 60s));
    }

    // ann opens bob's share in /files, ticks with `tick` and confirms the
    // download of `files`.
    void download(const std::string& share, const std::string& last_row,
                  const std::function<void()>& tick, const std::string& files) {
        ann_.type("/files");
        ASSERT_TRUE(ann_.wait_for(share));
        ann_.keys("Enter");
        ASSERT_TRUE(ann_.wait_for(last_row)) << "the share's tree did not load";
        tick();
        ann_.keys("d");
        ASSERT_TRUE(ann_.wait_for("Download " + files)) << "no download dialog";
        ann_.keys("y");
    }

    plumtrove::test::TempDir dir_;
    Friend ann_{"ann", dir_.path() / "ann"};
    Friend bob_{"bob", dir_.path() / "bob"};
};

// 1,000 small files of assorted sizes in two levels of folders, one of them
// with a name to search for; the paths relative to `root`.
std::vector<fs::path> small_files(const fs::path& root) {
    std::vector<fs::path> out;
    pt_e2e::Bytes sizes(7);
    for (int i = 0; i < 1000; ++i) {
        fs::path rel =
            fs::path("d" + std::to_string(i / 100)) / ("s" + std::to_string(i / 10 % 10)) /
            (i == 901 ? std::string("needle-notes.txt") : "f" + std::to_string(i) + ".txt");
        pt_e2e::write_random(root / rel, sizes.next() % 3000, 1000 + static_cast<unsigned>(i));
        out.push_back(std::move(rel));
    }
    return out;
}

TEST_F(Friends, ChatShareSearchDownloadAndHistory) {
    const fs::path shared = dir_.path() / "bshare";
    std::vector<fs::path> want;
    for (const fs::path& rel : small_files(shared / "files"))
        want.push_back("files" / rel);
    pt_e2e::write_random(shared / "big.bin", kBig, 42);
    want.push_back("big.bin");
    std::sort(want.begin(), want.end());

    ASSERT_NO_FATAL_FAILURE(meet());
    // ann is known by her name from the first line bob sees.
    EXPECT_TRUE(bob_.wait_for("People here: ann, bob"));

    // Chat both ways, a topic and a private message.
    bob_.type("hello from bob");
    EXPECT_TRUE(ann_.wait_for("<bob> hello from bob"));
    ann_.type("hi bob, ann here");
    EXPECT_TRUE(bob_.wait_for("<ann> hi bob, ann here"));
    ann_.type("/topic movie night");
    EXPECT_TRUE(bob_.wait_for("ann changed the topic to: movie night"));
    EXPECT_TRUE(bob_.wait_for("#den - movie night"));
    ann_.type("/msg bob psst, cake at six");
    EXPECT_TRUE(bob_.wait_for("Private message from ann"));
    bob_.type("/query ann");
    EXPECT_TRUE(bob_.wait_for("<ann> psst, cake at six"));
    EXPECT_EQ(bob_.screen().find("anon"), std::string::npos) << bob_.screen();

    // Both back to the room, whose window is the second.
    for (Friend* f : {&ann_, &bob_}) {
        f->type("/win 2");
        ASSERT_TRUE(f->wait_for("#den - movie night | 2 people"));
    }
    ASSERT_NO_FATAL_FAILURE(share(shared, "1001 files"));

    // A search by part of a name finds the file in its folder.
    ann_.type("/search needle");
    EXPECT_TRUE(ann_.wait_for("needle-notes.txt files/d9/s0")) << "no search hit";
    ASSERT_TRUE(ann_.close_panel("Search in #den"));

    // The folder (first row) and the big file (last row).
    ASSERT_NO_FATAL_FAILURE(download(
        "bshare", "big.bin",
        [&] {
            ann_.keys("Space");
            ann_.keys("End");
            ann_.keys("Space");
        },
        "1001 files"));
    const fs::path got = ann_.incoming() / "bshare";
    ASSERT_TRUE(pt_e2e::wait_until(
        [&] {
            std::error_code ec;
            return pt_e2e::files_below(got).size() == want.size() &&
                   fs::file_size(got / "big.bin", ec) == kBig;
        },
        kTransferLimit, 200ms))
        << pt_e2e::files_below(got).size() << " files arrived";
    EXPECT_EQ(pt_e2e::files_below(got), want);
    for (const fs::path& rel : want)
        ASSERT_TRUE(pt_e2e::same_content(got / rel, shared / rel)) << rel;
    EXPECT_TRUE(ann_.wait_for("bshare from bob · 1001/1001 files")) << ann_.screen();

    // The history overlay counts every file and finds a late one by name;
    // it loads only the newest rows, so the big file, which may have
    // finished early, is looked up in the history file behind it.
    ann_.type("/history");
    ASSERT_TRUE(ann_.wait_for(" of 1001")) << ann_.screen();
    ann_.keys("/");
    ASSERT_TRUE(ann_.wait_for("Filter: ")) << ann_.screen();
    ann_.keys("-l needle");
    EXPECT_TRUE(ann_.wait_for("Transfer history - 1 of 1001")) << ann_.screen();
    EXPECT_TRUE(ann_.wait_for("bshare/files/d9/s0/needle-notes.txt")) << ann_.screen();
    std::size_t done = 0;
    bool big_done = false;
    std::ifstream history(ann_.data() / "transfers.jsonl");
    for (std::string line; std::getline(history, line);) {
        if (line.find("\"t\":\"end\"") == std::string::npos ||
            line.find("\"result\":\"done\"") == std::string::npos)
            continue;
        ++done;
        big_done = big_done || line.find("\"name\":\"bshare/big.bin\"") != std::string::npos;
    }
    EXPECT_EQ(done, want.size());
    EXPECT_TRUE(big_done);
}

TEST_F(Friends, KilledDownloadResumesAndNeverShowsUnfinished) {
    const fs::path shared = dir_.path() / "movies";
    pt_e2e::write_random(shared / "film.bin", kBig, 9);

    ASSERT_NO_FATAL_FAILURE(meet());
    ASSERT_NO_FATAL_FAILURE(share(shared, "1 file"));

    // Watch the final place from before the download starts to the end: it
    // is absent, or holds the whole file.
    const fs::path final_path = ann_.incoming() / "movies" / "film.bin";
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::atomic<std::uint64_t> bad_size{0};
    std::atomic<int> seen{0};
    std::thread watch([&] {
        while (!stop) {
            std::error_code ec;
            const auto size = fs::file_size(final_path, ec);
            if (!ec) {
                ++seen;
                if (size != kBig) {
                    bad_size = size;
                    bad = true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, watch};

    // Slowed to about ten seconds for the whole file, so the kill lands
    // mid-way, well after the queue has been saved.
    ann_.type(std::string("/limit down ") + (pt_e2e::kSanitized ? "6MB" : "20MB"));
    ASSERT_NO_FATAL_FAILURE(download(
        "movies", "film.bin", [&] { ann_.keys("Space"); }, "1 file"));

    // Killed once a quarter of the file has arrived.
    const fs::path partial = ann_.incoming() / ".plumtrove-partial";
    std::uint64_t part_size = 0;
    ASSERT_TRUE(pt_e2e::wait_until(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(partial, ec))
                if (e.path().extension() == ".part")
                    part_size = std::max<std::uint64_t>(part_size, e.file_size(ec));
            return part_size >= kBig / 4;
        },
        kTransferLimit, 1ms))
        << "no part file grew";
    ASSERT_FALSE(fs::exists(final_path)) << "the download finished before the kill";
    ann_.kill_hard();
    ASSERT_TRUE(ann_.tty().wait_exit(10s).has_value()) << "the client outlived SIGKILL";
    EXPECT_FALSE(fs::exists(final_path));
    EXPECT_LT(part_size, kBig);

    // The same folders again: the queue picks the download up by itself.
    ASSERT_TRUE(ann_.start()) << ann_.screen();
    ann_.type("/limit down off");
    ASSERT_TRUE(pt_e2e::wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(final_path, ec) == kBig;
        },
        kTransferLimit, 100ms))
        << "the download did not finish after the restart";
    EXPECT_TRUE(pt_e2e::same_content(final_path, shared / "film.bin"));
    ann_.type("/queue");
    EXPECT_TRUE(ann_.wait_for("Queue: 1/1 file done")) << ann_.screen();
    stop = true;
    EXPECT_GT(seen.load(), 0);
    EXPECT_FALSE(bad.load()) << "an unfinished file was at its final place: " << bad_size.load()
                             << " of " << kBig << " bytes";
    // Nothing is left behind in the part-file folder.
    EXPECT_TRUE(pt_e2e::wait_until(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(partial, ec))
                if (e.path().extension() == ".part")
                    return false;
            return true;
        },
        10s));
}

}  // namespace

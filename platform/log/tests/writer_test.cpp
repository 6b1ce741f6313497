#include "writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "log_fixture.hpp"

namespace pt_log {
namespace {

namespace fs = std::filesystem;

using pt_test::read_file;
using pt_test::TempDir;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

TimePoint utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return TimePoint(
        std::chrono::seconds(days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss));
}

TEST(DailyFileOutput, RollsOverAtUtcMidnight) {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(utc(2026, 12, 31, 23, 59, 59));
    auto out = DailyFileOutput::open(dir.path(), "plumtrove", 7, clock);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    auto* file = out->get();
    EXPECT_EQ(file->current_path(), dir.path() / "plumtrove.2026-12-31.log");
    BackgroundWriter writer(std::move(*out));

    writer.push("before\n");
    ASSERT_TRUE(writer.flush());
    clock->advance(std::chrono::seconds(1));  // 2027-01-01T00:00:00Z
    writer.push("after\n");
    writer.push("after again\n");
    ASSERT_TRUE(writer.flush());

    EXPECT_EQ(read_file(dir.path() / "plumtrove.2026-12-31.log"), "before\n");
    EXPECT_EQ(read_file(dir.path() / "plumtrove.2027-01-01.log"), "after\nafter again\n");
    EXPECT_EQ(file->current_path(), dir.path() / "plumtrove.2027-01-01.log");
    EXPECT_STREQ(file->current_path_cstr(), (dir.path() / "plumtrove.2027-01-01.log").c_str());
}

TEST(DailyFileOutput, AppendsToTodaysFile) {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(utc(2026, 3, 4, 12));
    std::ofstream(dir.path() / "audit.2026-03-04.log") << "old\n";
    {
        BackgroundWriter w(std::move(*DailyFileOutput::open(dir.path(), "audit", 7, clock)));
        w.push("new\n");
    }  // the destructor writes what is queued
    EXPECT_EQ(read_file(dir.path() / "audit.2026-03-04.log"), "old\nnew\n");
}

TEST(DailyFileOutput, KeepsSevenFilesOfItsPrefix) {
    TempDir dir;
    // Nine dated files from earlier days, created oldest first, and files of
    // other kinds that must survive.
    for (unsigned d = 1; d <= 9; ++d) {
        std::ofstream(dir.path() /
                      DailyFileOutput::file_name("plumtrove", days_from_civil(2026, 5, d)))
            << d << "\n";
    }
    std::ofstream(dir.path() / "audit.2026-05-01.log") << "a\n";
    std::ofstream(dir.path() / "plumtrove.notes.txt") << "n\n";
    auto clock = std::make_shared<ManualClock>(utc(2026, 5, 10, 8));
    auto out = DailyFileOutput::open(dir.path(), "plumtrove", 7, clock);
    ASSERT_TRUE(out.has_value());

    const std::set<std::string> want = {
        "plumtrove.2026-05-05.log", "plumtrove.2026-05-06.log", "plumtrove.2026-05-07.log",
        "plumtrove.2026-05-08.log", "plumtrove.2026-05-09.log", "plumtrove.2026-05-10.log",
        "plumtrove.2026-05-04.log", "audit.2026-05-01.log",     "plumtrove.notes.txt"};
    EXPECT_EQ(names_in(dir.path()), want);

    // Moving to the next day prunes again.
    BackgroundWriter w(std::move(*out));
    clock->advance(std::chrono::hours(24));
    w.push("x\n");
    ASSERT_TRUE(w.flush());
    EXPECT_FALSE(fs::exists(dir.path() / "plumtrove.2026-05-04.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "plumtrove.2026-05-11.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "plumtrove.2026-05-05.log"));
}

TEST(DailyFileOutput, FailsWhenTheFileCannotBeCreated) {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(utc(2026, 1, 1));
    auto out = DailyFileOutput::open(dir.path() / "missing", "plumtrove", 7, clock);
    EXPECT_FALSE(out.has_value());
}

// An output that holds the writer thread inside write() until released.
class GateOutput final : public Output {
  public:
    void write(std::string_view lines) override {
        std::unique_lock lock(mu_);
        got_ += lines;
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void wait_entered() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    std::string got() {
        std::lock_guard lock(mu_);
        return got_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
    std::string got_;
};

TEST(BackgroundWriter, DropsNewLinesWhenFull) {
    auto gate = std::make_unique<GateOutput>();
    GateOutput* g = gate.get();
    BackgroundWriter w(std::move(gate), 3);
    ASSERT_TRUE(w.push("0\n"));
    g->wait_entered();  // the writer is stuck in write() with line 0
    EXPECT_TRUE(w.push("1\n"));
    EXPECT_TRUE(w.push("2\n"));
    EXPECT_TRUE(w.push("3\n"));
    EXPECT_FALSE(w.push("4\n"));
    EXPECT_EQ(w.dropped(), 1u);
    g->open();
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(g->got(), "0\n1\n2\n3\n");
}

// Each batch a writer handed to its output, in order; outlives the writer.
class Batches {
  public:
    void add(std::string_view lines) {
        std::lock_guard lock(mu_);
        batches_.emplace_back(lines);
        cv_.notify_all();
    }
    // The batches once there are `n` of them; fails after a minute.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mu_);
        EXPECT_TRUE(
            cv_.wait_for(lock, std::chrono::minutes(1), [&] { return batches_.size() >= n; }))
            << "the writer wrote " << batches_.size() << " batches, not " << n;
        return batches_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> batches_;
};

class BatchOutput final : public Output {
  public:
    explicit BatchOutput(Batches& into) : into_(into) {}
    void write(std::string_view lines) override { into_.add(lines); }

  private:
    Batches& into_;
};

// A line that finds the writer asleep goes out at once; later lines wait for
// the end of its linger (an hour here) unless one is urgent or someone
// flushes, and nothing is lost at the end.
TEST(BackgroundWriter, LingersAfterABatchUntilUrgentOrFlushed) {
    Batches got;
    {
        BackgroundWriter w(std::make_unique<BatchOutput>(got), 100, std::chrono::hours(1));
        ASSERT_TRUE(w.push("first\n"));
        ASSERT_EQ(got.wait_for(1), std::vector<std::string>{"first\n"});
        ASSERT_TRUE(w.push("info\n"));
        ASSERT_TRUE(w.push("error\n", true));
        EXPECT_EQ(got.wait_for(2), (std::vector<std::string>{"first\n", "info\nerror\n"}));
        ASSERT_TRUE(w.push("later\n"));
        ASSERT_TRUE(w.flush());
        EXPECT_EQ(got.wait_for(3).back(), "later\n");
        ASSERT_TRUE(w.push("last\n"));
    }
    EXPECT_EQ(got.wait_for(4).back(), "last\n");
}

// A burst that fills half the queue during a linger is written at once,
// so a long linger never drops lines the queue could have held.
TEST(BackgroundWriter, AHalfFullQueueEndsTheLinger) {
    Batches got;
    BackgroundWriter w(std::make_unique<BatchOutput>(got), 8, std::chrono::hours(1));
    ASSERT_TRUE(w.push("first\n"));
    ASSERT_EQ(got.wait_for(1).size(), 1u);
    for (const char* line : {"a\n", "b\n", "c\n", "d\n"})
        ASSERT_TRUE(w.push(line));
    EXPECT_EQ(got.wait_for(2), (std::vector<std::string>{"first\n", "a\nb\nc\nd\n"}));
    EXPECT_EQ(w.dropped(), 0u);
}

TEST(FdOutput, WritesToADescriptorItDoesNotOwn) {
    TempDir dir;
    const fs::path p = dir.path() / "stdout.txt";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
        BackgroundWriter w(std::make_unique<FdOutput>(fd));
        w.push("one\n");
        w.push("two\n");
    }
    EXPECT_EQ(::write(fd, "three\n", 6), 6);  // still open
    ::close(fd);
    EXPECT_EQ(read_file(p), "one\ntwo\nthree\n");
}

}  // namespace
}  // namespace pt_log

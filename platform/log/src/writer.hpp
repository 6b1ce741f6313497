// Background writers: a bounded queue of finished lines and one thread that
// writes them out, so that logging never waits for a disk or a terminal.
// When the queue is full a new line is dropped (and counted) rather than
// making the logging thread wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "error.hpp"

namespace pt_log {

// Where a writer thread puts its lines. Called on the writer thread only.
class Output {
  public:
    virtual ~Output() = default;
    // Writes a batch of whole lines (each ending in a line feed). Failures are
    // the output's own business: there is nobody to tell.
    virtual void write(std::string_view lines) = 0;
};

// Appends to a file descriptor it does not own (standard output, say).
class FdOutput final : public Output {
  public:
    explicit FdOutput(int fd) : fd_(fd) {}
    void write(std::string_view lines) override;

  private:
    int fd_;
};

// Daily files "{prefix}.YYYY-MM-DD.log" in one folder, by UTC date. The file
// of the current day is opened at creation (appending when it exists) and the
// first write after UTC midnight moves to the new day's file. Each time a
// file is opened the oldest files whose names start with the prefix and end
// with "log" are deleted (by creation time, then name), so that with the file
// being opened at most `keep` remain.
class DailyFileOutput final : public Output {
  public:
    // Fails when the first file cannot be opened. The folder must exist.
    static pt_base::Result<std::unique_ptr<DailyFileOutput>> open(
        std::filesystem::path dir, std::string prefix, std::size_t keep,
        std::shared_ptr<const Clock> clock);
    ~DailyFileOutput() override;

    void write(std::string_view lines) override;

    // The file written now. Readable from any thread.
    std::filesystem::path current_path() const;
    // The same as a C string that stays valid for the life of the process:
    // for fatal-error handlers that may not allocate.
    const char* current_path_cstr() const { return path_cstr_.load(std::memory_order_acquire); }

    // "{prefix}.YYYY-MM-DD.log" for a day count since 1970-01-01.
    static std::string file_name(std::string_view prefix, std::int64_t day);

  private:
    DailyFileOutput(std::filesystem::path dir, std::string prefix, std::size_t keep,
                    std::shared_ptr<const Clock> clock);
    pt_base::Status open_day(std::int64_t day);
    void prune(const std::string& keep_name);

    std::filesystem::path dir_;
    std::string prefix_;
    std::size_t keep_;
    std::shared_ptr<const Clock> clock_;
    int fd_ = -1;
    std::int64_t day_ = 0;
    std::atomic<const char*> path_cstr_{nullptr};
    // Every path ever published through path_cstr_, so that none dangles.
    std::vector<std::unique_ptr<char[]>> paths_;
};

// A queue of lines and the thread that drains it into an Output. The
// destructor writes what is queued and joins the thread.
//
// A line that finds the thread asleep wakes it. After each batch the thread
// lingers for a while, and lines that come meanwhile go out together with
// the next batch instead of each waking it: a steady trickle of lines costs
// one wake-up per linger rather than one per line. An urgent line, a queue
// half full, a flush() and the destructor end the linger at once.
class BackgroundWriter {
  public:
    static constexpr std::size_t kDefaultCapacity = 16384;
    static constexpr std::chrono::milliseconds kDefaultLinger{25};

    explicit BackgroundWriter(std::unique_ptr<Output> output,
                              std::size_t capacity = kDefaultCapacity,
                              std::chrono::milliseconds linger = kDefaultLinger);
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Copies one line (with its line feed) into the queue. Returns false,
    // dropping the line, when the queue holds `capacity` lines already.
    // Never blocks on I/O. An urgent line is written without waiting for
    // the end of a linger.
    bool push(std::string_view line, bool urgent = false);
    // Waits until every line queued before the call was handed to the output,
    // at most `limit`. Returns whether it got there.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Lines dropped because the queue was full.
    std::uint64_t dropped() const;

  private:
    struct State;
    void run();
    std::unique_ptr<Output> output_;
    std::unique_ptr<State> state_;
};

}  // namespace pt_log

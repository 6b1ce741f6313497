// The node's transfer history: "transfers.jsonl" in the data folder, one JSON
// line when a single-file transfer starts and one when it ends. The file is
// rotated once it reaches 5 MiB, keeping five older files ("transfers.jsonl.1"
// the most recent of them, ".5" the oldest); ".rotating" names the current
// file while a rotation is under way, and the next open finishes a rotation
// that a crash cut short.
//
// Every file is optional and every line stands alone: a missing file reads
// as empty and a line that is not a valid record (torn by a crash, edited by
// hand, not UTF-8) is skipped without hiding the lines around it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "error.hpp"

namespace pt_node::obs::translog {

// One history line. The node fills the values (texts already cleaned for
// display); the history stores, rotates, reads and converts them.
struct Rec {
    std::string t;            // "start" or "end"
    std::uint64_t run = 0;    // the node run that wrote the line (its start, Unix ms)
    std::uint64_t id = 0;     // the transfer's id within its run
    std::uint64_t ts_ms = 0;  // when the line was written, Unix ms
    std::string dir;          // "down" or "up"
    std::string peer;         // the other side's key, 64 lower-case hex digits
    std::string nick;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t bytes = 0;  // 0 on start lines
    float secs = 0;           // 0 on start lines; always finite
    std::string result;       // empty on start lines
    std::string detail;
    std::string room;
    std::optional<std::string> path;  // a finished download's saved path
    std::string root16;

    // The line as written: compact JSON, the keys in the order above, and a
    // line feed.
    std::string to_line() const;
    // Reads one line (without its line feed). Keys may come in any order and
    // unknown keys are ignored; a missing required key, a repeated key, a
    // value of the wrong type or anything but white space after the object
    // gives nothing.
    static std::optional<Rec> parse(std::string_view line);
    // The interface's row; nothing when "peer" is not a valid peer key.
    std::optional<api::TransferLogEntry> to_entry() const;

    bool operator==(const Rec&) const = default;
};

// The newest end records, newest first, and how many end records the whole
// history holds.
struct Recent {
    std::vector<Rec> records;
    std::uint64_t total = 0;
};

// Rotation threshold: the current file is rotated before a line is written
// once it holds this many bytes.
inline constexpr std::uint64_t kRotateBytes = 5 * 1024 * 1024;
// Older files kept.
inline constexpr int kRotatedFiles = 5;
// Bounds of `recent`'s limit.
inline constexpr std::size_t kMaxRecent = 5000;
// How long the writer gathers lines after the first before it writes them.
inline constexpr std::chrono::milliseconds kGatherLines{5};

// Safe from any thread. Lines are written by a thread of the history's own,
// so that a transfer never waits for the disk: append only queues the line.
// Every other operation holds the history's lock for its whole run and
// first writes what is queued, so it sees every line appended before it.
// Keeps no file open between writes.
class TransferLog {
  public:
    // Creates the data folder when missing and finishes a rotation an earlier
    // run left half done. Never fails: problems show up as failed appends.
    explicit TransferLog(const std::filesystem::path& data_dir);
    // Writes what is still queued.
    ~TransferLog();
    TransferLog(const TransferLog&) = delete;
    TransferLog& operator=(const TransferLog&) = delete;
    static std::unique_ptr<TransferLog> open(const std::filesystem::path& data_dir) {
        return std::make_unique<TransferLog>(data_dir);
    }

    // Queues one line and returns; the writer appends it soon after (within
    // kGatherLines), rotating first when the current file is full. Lines are written in the
    // order they were appended; a batch holding an end line is flushed to
    // disk (start lines alone are not). A failure is logged as a warning, not
    // reported: the history must never stop a transfer.
    void append(const Rec& rec);
    // Writes every line appended before the call, on the calling thread.
    // Blocks on the file system.
    void flush();

    // At most `limit` end records (0 counts as 1, more than 5000 as 5000),
    // newest first, and the number of end records in all six files. Only
    // lines carrying the exact marker "t":"end" (or "t": "end") are parsed.
    Recent recent(std::size_t limit);

    // Every readable record of all six files, oldest first.
    std::vector<Rec> all();

    // Deletes every history file; missing files are no error.
    void clear();

    // Writes an "interrupted" end line for every start line of an earlier run
    // that has no end line, and returns how many it wrote. Call once at start
    // with the new run's id.
    std::size_t reconcile_interrupted(std::uint64_t run, std::uint64_t now_ms);

    // Writes the finished transfers as a spreadsheet-safe CSV file (UTF-8
    // with a byte order mark, CRLF line ends), replacing `target` only with a
    // complete file. Returns the number of rows, or the I/O error; leaves no
    // temporary file behind on failure.
    pt_base::Result<std::size_t> export_csv(const std::filesystem::path& target);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path staging_path() const;
    // n from 1 (the most recent older file) to 5 (the oldest).
    std::filesystem::path rotated(int n) const;

  private:
    // Writes the queued lines; holds lock_.
    void write_queued_locked();
    void writer_loop();
    std::vector<Rec> all_locked();

    std::filesystem::path path_;
    std::mutex lock_;  // the files
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::vector<std::string> queued_;  // under queue_mu_: lines not yet taken
    bool queued_end_ = false;          // under queue_mu_: an end line among them
    bool stop_ = false;                // under queue_mu_
    std::thread writer_;               // last: starts once the rest is made
};

// One CSV cell: line breaks become spaces; a text that a spreadsheet would
// run as a formula gets an apostrophe in front; a text holding a quote or a
// comma, or changed by either rule, is quoted with inner quotes doubled.
std::string csv_cell(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" in UTC, milliseconds dropped.
std::string csv_time(std::uint64_t ts_ms);

}  // namespace pt_node::obs::translog

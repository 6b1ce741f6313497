// The demo's search, history and log pieces: the open searches, the fake
// log folder with its file, 200 made-up transfer-history rows and the cell
// quoting of the history's CSV export.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"

namespace plumtrove::demo {

namespace api = pt_node::api;

// A search the client keeps open: re-run whenever the number of shares that
// have "answered" in its room changes.
struct ActiveSearch {
    std::uint64_t id = 0;
    api::RoomId room;
    std::string query;  // as typed
    std::uint32_t limit = 0;
    // Searchable shares of the last answer; none before the first.
    std::optional<std::uint32_t> reported;
};

// The demo's private log folder: made with mkdtemp (mode 0700, a name no
// other user can guess or plant first) and holding one file written with
// O_EXCL|O_NOFOLLOW. remove() deletes exactly the folder that was made (same
// device and inode), without following any link planted inside it.
class LogFolder {
  public:
    static constexpr const char* kPrefix = "plumtrove-demo-logs-";
    static constexpr const char* kFile = "plumtrove.log";

    LogFolder() = default;
    // Makes the folder under `parent` and writes `text` as its log file.
    // Never fails: when the folder cannot be made, path() is the name that
    // was tried and nothing will be removed; a file that cannot be written
    // is left out.
    static LogFolder create(const std::filesystem::path& parent, std::string_view text);

    LogFolder(LogFolder&& o) noexcept;
    LogFolder& operator=(LogFolder&& o) noexcept;
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;
    ~LogFolder() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    // Removes the folder with everything in it; errors are ignored. Safe to
    // call again: only the first call after create() does anything.
    void remove();

  private:
    std::filesystem::path path_;
    bool owned_ = false;  // made by us and not yet removed
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

struct ExtraState {
    std::vector<ActiveSearch> searches;  // in the order they were started
    std::string level;                   // "info" once the world has started
    LogFolder log;                       // empty path until the world has started
    bool history_cleared = false;        // once set, the history stays empty
};

namespace extra {

// The whole fake log file: 60 JSON lines, one line that is not JSON and one
// JSON line without timestamp and target; 62 lines, each ended by "\n".
std::string demo_log_lines();

// Row k = 0..199, newest first, one every 90 minutes back from `now_ms`.
std::vector<api::TransferLogEntry> demo_history(std::uint64_t now_ms);

// One quoted CSV cell. A text that a spreadsheet would read as a formula
// (after any leading blanks) gets an apostrophe in front; quotes double.
std::string csv_cell(std::string_view text);

// The exported history: byte-order mark, header line, one line per row.
std::string history_csv(const std::vector<api::TransferLogEntry>& rows);

}  // namespace extra
}  // namespace plumtrove::demo

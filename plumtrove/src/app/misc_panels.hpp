#pragma once

// The models of the transfer history and the log viewer: cleaning history
// rows as they arrive, reading the newest lines of the log file, parsing a
// log line into its fields, and the small text edits of their filters. The
// views themselves are declared with the other panel data (app/panels.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/api.hpp"
#include "app/panels.hpp"
#include "error.hpp"

namespace plumtrove::misc_panels {

// Rows asked of the node for the history overlay.
inline constexpr std::uint32_t kHistoryRows = 500;
// Filters hold at most this many grapheme clusters.
inline constexpr std::size_t kFilterClusters = 60;
// At most this much of the end of the log file is read.
inline constexpr std::uint64_t kLogWindow = 1'048'576;
// Lines per read of the log file.
inline constexpr std::uint64_t kMaxLogLines = 200;
// Log lines nested deeper than this are shown raw.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The row made display-safe: nick 24, name 255, result 24, detail 240,
// room 32, root16 only its first 64 hexadecimal digits.
pt_node::api::TransferLogEntry clean_entry(pt_node::api::TransferLogEntry e);

// The newest `n` (1 to 200; 0 reads 1) non-blank lines of the log file's
// last 1 MiB, oldest first; a line cut by the window's start is dropped.
// The file is opened non-blocking and must be a regular file, so a FIFO or
// a device at the path fails at once instead of hanging the screen. On
// failure the error's message says what went wrong in words.
pt_base::Result<std::vector<std::string>> tail_lines(const std::filesystem::path& path,
                                                     std::uint64_t n);

// One log line parsed into time, level, target and message; anything that
// is not one JSON object with a time, target or message (or is nested over
// 64 deep) is kept raw with level "?". Never fails.
LogLine parse_log_line(std::string_view line);

// The short display form of a JSON value: a string as itself, anything
// else as compact JSON, display-safe at 60 and cut to 40 cells with "~".
std::string compact_value(const nlohmann::json& v);

// Removes the last grapheme cluster (nothing when empty).
void pop_grapheme(std::string& s);
// Removes trailing white space and then the last word, keeping the white
// space before that word.
void kill_word_back_str(std::string& s);
// Appends `text` to a filter, one cluster at a time, dropping characters
// that may never be typed, up to kFilterClusters clusters.
void append_to_filter(std::string& filter, std::string_view text);

// The download folder joined with "plumtrove-transfers.csv", or the bare
// name without a download folder.
std::string default_export_path(const std::optional<std::filesystem::path>& download_dir);

}  // namespace plumtrove::misc_panels

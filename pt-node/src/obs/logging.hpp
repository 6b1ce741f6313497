// The client process's logging: one JSON line per event in a main log file
// and, for events of the "audit" target, also in an audit log file, both
// daily by UTC date in the log folder with seven of each kept; the level
// filter from PT_LOG or PLUMTROVE_LOG, changeable while the program runs; a
// record of fatal errors in the newest main log; and readers of the newest
// files and their last lines for the diagnostics report.
//
// Nothing may log an invite code, an invite secret, a knock or key material:
// log tails end up in diagnostics reports that users pass on.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "dispatch.hpp"
#include "error.hpp"
#include "filter.hpp"
#include "writer.hpp"

namespace pt_node::obs::logging {

// Daily files of each kind kept in the log folder.
inline constexpr std::size_t kKeepFiles = 7;
// How much of a file's end tail_lines reads at most.
inline constexpr std::uint64_t kTailWindow = 512 * 1024;

// The process-wide handle on logging, shared by reference.
class LogHandle {
  public:
    LogHandle(std::filesystem::path dir, std::shared_ptr<pt_log::Dispatch> filter_handle,
              std::string level_text,
              std::vector<std::shared_ptr<pt_log::BackgroundWriter>> writer_guards);

    const std::filesystem::path& dir() const { return dir_; }
    // The newest main log file, else the folder joined with "plumtrove.log".
    std::filesystem::path current_file() const;
    // The newest audit log file, else the folder joined with "audit.log".
    std::filesystem::path current_audit_file() const;
    // The filter text last set (as read from the environment at start).
    std::string level() const;
    // Replaces the filter in force for every thread at once and logs the
    // change on the audit target. On a text the parser refuses returns
    // "not a valid log level or filter: {}" and changes nothing.
    pt_base::Status set_level(std::string_view text);

    // Waits until both writers have written what was logged before the call.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  private:
    std::filesystem::path dir_;
    std::shared_ptr<pt_log::Dispatch> filter_handle_;
    mutable std::mutex level_mu_;  // held only to copy or replace level_text_
    std::string level_text_;
    std::vector<std::shared_ptr<pt_log::BackgroundWriter>> writer_guards_;
};

// What init reads from outside; tests pass their own.
struct InitOptions {
    // The raw values of PT_LOG and PLUMTROVE_LOG; nullopt when unset.
    std::optional<std::string> pt_log;
    std::optional<std::string> plumtrove_log;
    std::shared_ptr<const pt_log::Clock> clock = pt_log::system_clock();

    static InitOptions from_environment();
};

// Sets logging up on the first call in the process and returns the handle,
// or null when logging could not be set up (the program then runs without).
// Every later call, whatever its folder, returns the first call's result.
// Call first thing at start-up.
std::shared_ptr<LogHandle> init(const std::filesystem::path& dir);
std::shared_ptr<LogHandle> init(const std::filesystem::path& dir, const InitOptions& options);

// The filter text the environment asks for: PT_LOG when set and valid UTF-8,
// else PLUMTROVE_LOG under the same condition, else "info". A variable set to
// the empty text counts as set.
std::string filter_text_from_env(const std::optional<std::string>& pt_log,
                                 const std::optional<std::string>& plumtrove_log);

// The directives a user's filter text stands for: a bare lower-case level
// word sets that level for pt_node, pt_proto and plumtrove and errors for the
// rest; any other text is kept. Audit events are always admitted.
std::string filter_directives(std::string_view text);
// The filter for a user's text, or "not a valid log level or filter: {}".
pt_base::Result<pt_log::Filter> make_filter(std::string_view text);

// A daily rolling writer in `dir`: "{prefix}.YYYY-MM-DD.log", seven kept.
pt_base::Result<std::unique_ptr<pt_log::DailyFileOutput>> appender(
    const std::filesystem::path& dir, std::string_view prefix,
    std::shared_ptr<const pt_log::Clock> clock = pt_log::system_clock());

// The most recently written "{prefix}…log" file in `dir` (the later listed
// one on equal times), or nothing; nothing too when `dir` cannot be listed.
std::optional<std::filesystem::path> newest_with_prefix(const std::filesystem::path& dir,
                                                        std::string_view prefix);

// Up to `n` last lines of a file, read from at most its last 512 KiB (a line
// cut by that window is dropped). Invalid UTF-8 becomes U+FFFD. An unreadable
// file gives an empty list; a failed read gives what was read before it.
std::vector<std::string> tail_lines(const std::filesystem::path& path, std::size_t n);

// The operating system and processor architecture of this build ("linux",
// "x86_64"), as the log's start line and the diagnostics report name them.
std::string_view build_os();
std::string_view build_arch();

}  // namespace pt_node::obs::logging

// The diagnostics report: a text file a user can pass to a friend when
// something does not work. It holds the version, the platform, counts,
// limits, the download folder and the newest node log lines, and must never
// hold anything personal or secret: the home folder becomes "~", hex runs
// of 64 or more digits (keys, signatures, digests) "<redacted-key>",
// invite and server codes "<redacted-code>", and base32 runs of 26 or more
// letters (secrets, keys) "<redacted>".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "rename_retry.hpp"

namespace pt_node::obs {

// Log lines the report shows at most, and how many of the log's last lines
// are looked at for them.
inline constexpr std::size_t kReportLines = 300;
inline constexpr std::size_t kReportTail = 600;

// Replaces each occurrence of `home` in `text` by "~", comparing with ASCII
// letters lower-cased; occurrences do not overlap. `home` must not be empty.
std::string replace_home(std::string_view text, std::string_view home);
// Replaces each maximal run of 64 or more hex digits by "<redacted-key>".
std::string redact_hex64(std::string_view text);
// Replaces "pt1:" or "pts1:" (any letter case) with the code characters
// after it by "<redacted-code>", then each run of 26 or more base32 letters
// (A-Z, a-z, 2-7) by "<redacted>".
std::string redact_secrets(std::string_view text);

// The filter every text of the report goes through: the home folder (JSON
// escaped, then plain) to "~", then redact_hex64, then redact_secrets.
class ReportFilter {
  public:
    // No home folder, or an empty one: nothing is replaced by "~".
    explicit ReportFilter(const std::optional<std::filesystem::path>& home);
    std::string apply(std::string_view text) const;

  private:
    std::string escaped_;  // every backslash doubled, as JSON log lines write it
    std::string plain_;
};

// Of the given log lines (oldest first), those that are a JSON object whose
// "target" text starts with pt_node, pt_proto or plumtrove, or is audit or
// panic; the newest 300 of them, oldest first.
std::vector<std::string> select_log_lines(const std::vector<std::string>& lines);

// Writes `text` to `target` through a new temporary file beside it
// (target + ".{pid}.{counter}.tmp") and the retried rename. On failure the
// temporary file is removed and the target is untouched; the error is the
// system's.
pt_base::Status write_report(const std::filesystem::path& target, std::string_view text,
                             const pt_base::RenameOps& ops = pt_base::system_rename_ops());

}  // namespace pt_node::obs

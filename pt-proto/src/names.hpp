// Cleaning text that comes from other people: display_safe for anything the
// node or the terminal shows (nicknames, chat lines, topics, labels, file
// names), sanitize_nick for nicknames, safe_filename for local file names
// derived from a peer's file list.
//
// Handled: characters that draw nothing but change what is shown or how it
// reads (controls, bidi overrides, zero-width characters, fillers);
// look-alike and overflow tricks from joiners, variation selectors, tag
// characters and stacked combining marks; names that Windows would treat
// specially (kept on every system so peers all derive the same names).
//
// Every function is pure and total: any input, ill-formed UTF-8 included
// (read as U+FFFD, which is dropped), gives a result.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace pt_proto::names {

inline constexpr std::size_t kMaxCombiningRun = 4;
inline constexpr std::size_t kMaxTagRun = 14;
inline constexpr std::size_t kMaxClusterChars = 16;
inline constexpr std::size_t kNickClusters = 24;
// The longest nickname, in bytes: what sanitize_nick keeps and what a
// peer's frames may carry.
inline constexpr std::size_t kMaxNickBytes = 128;
inline constexpr std::size_t kMaxNameBytes = 200;
// How much of a peer's names the node and the client show, in clusters: a
// nickname in a row (kNickClusters in a sentence), a share's or a file's
// name quoted in a sentence or shown in a row, one component of a path.
inline constexpr std::size_t kShownNickClusters = 32;
inline constexpr std::size_t kQuotedShareNameClusters = 60;
inline constexpr std::size_t kQuotedFileNameClusters = 100;
inline constexpr std::size_t kShownShareNameClusters = 100;
inline constexpr std::size_t kShownFileNameClusters = 200;
inline constexpr std::size_t kShownComponentClusters = 255;
inline constexpr std::size_t kMaxExtensionBytes = 17;
inline constexpr int kMaxFilenamePasses = 7;
inline constexpr std::size_t kNoByteLimit = std::numeric_limits<std::size_t>::max();

// Controls, format and filler characters that draw nothing (tab, line feed
// and U+FFFD included, so cleaned text is always one line).
bool is_hard_invisible(char32_t c) noexcept;

// One forward pass that drops hard-invisible characters (or writes
// `replacement` for each), joiners that do not sit between two non-ASCII,
// non-alphabet-block characters, tag characters outside a flag sequence
// (at most 14), misplaced variation selectors and combining marks past four
// in a row. Joiners left at the end are removed.
std::string clean_text(std::string_view text, std::optional<char32_t> replacement = std::nullopt);

// clean_text, then at most `max_clusters` grapheme clusters, each cut to 16
// characters, stopping before the first cluster that would pass `max_bytes`.
std::string display_safe_bytes(std::string_view text, std::size_t max_clusters,
                               std::size_t max_bytes);
inline std::string display_safe(std::string_view text, std::size_t max_clusters) {
    return display_safe_bytes(text, max_clusters, kNoByteLimit);
}

// display_safe, except that each character the cleaning drops is written
// as an escape, "\u{200B}" (hex digits in upper case), and so is a
// backslash ("\u{5C}"): names that differ only by characters that draw
// nothing never look the same, and reading the escapes back gives the text
// (when it is valid UTF-8 and within the cap). An escape is 5 to 10
// clusters of the cap.
std::string visible_text(std::string_view text, std::size_t max_clusters);

// At most 24 clusters and 128 bytes, white space and '#' as '_', no '_' at
// the ends; "anon" when nothing is left.
std::string sanitize_nick(std::string_view nick);

// One pass of file-name cleaning (see safe_filename).
std::string filename_pass(std::string_view name);
// The last path component, cleaned with '_' for invisible and reserved
// characters, without white space and dots at the ends, cut to 200 bytes
// keeping a short extension, and with '_' before a reserved device name;
// repeated until stable (at most 7 passes). Never empty ("file").
std::string safe_filename(std::string_view name);

// Removes a dangling end left by cutting inside a cluster: tag characters,
// U+FE0E/U+FE0F and joiners, or, when the text ends with the cancel tag
// U+E007F (`ends_with_cancel_tag`), only joiners and those selectors so a
// completed tag sequence stays.
std::string_view trim_dangling(std::string_view text, bool ends_with_cancel_tag) noexcept;
// The file-name rule: joiners and tag characters, or only joiners when the
// text ends with U+E007F; variation selectors stay.
std::string_view trim_dangling_filename(std::string_view text, bool ends_with_cancel_tag) noexcept;

}  // namespace pt_proto::names

#pragma once

// Measuring and fitting text for the terminal screen. Widths are terminal
// columns summed over grapheme clusters; no function here ever splits a
// cluster. All functions are pure and never fail; text is UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "names.hpp"

namespace plumtrove::safe {

// Columns of one grapheme cluster (the same measure the drawing layer uses).
std::size_t gwidth(std::string_view cluster);
// Columns of a text: the sum over its clusters.
std::size_t width(std::string_view text);

// The longest run of whole leading clusters whose width fits `budget`; a
// zero-width cluster right at the budget is kept. A view into `text`.
std::string_view take_width(std::string_view text, std::size_t budget);

// `text` when it fits `budget`, else a cut text ending in `marker`, never
// wider than the budget (the marker alone, cut, when even it does not fit).
std::string truncate_width(std::string_view text, std::size_t budget, std::string_view marker);

// Greedy word wrap at single spaces to lines of at most max(width, 2)
// columns (a cluster wider than that gets a line of its own). Never empty.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// Untrusted text made safe to show: at most 40 * max_clusters + 64 code
// points are cleaned, and at most `max_clusters` clusters remain.
std::string safe(std::string_view text, std::size_t max_clusters);
// The most clusters of one line in a window (a notice, a shown text).
inline constexpr std::size_t kLineClusters = 4096;

// The caps of shown texts by what they are, in clusters: what safe() keeps
// of a peer's or the node's text, or of the user's own typing quoted back.
// Names take the protocol's caps where it has them.
inline constexpr std::size_t kNickClusters = pt_proto::names::kNickClusters;
// A word the user typed, quoted back: a setting, a theme, a server code.
inline constexpr std::size_t kWordClusters = 24;
inline constexpr std::size_t kTagClusters = 12;  // a member's tag
inline constexpr std::size_t kFingerprintClusters = 64;
// A room's name, or the start of one the directory is asked for.
inline constexpr std::size_t kRoomNameClusters = 32;
// A name a room is listed under in the directory.
inline constexpr std::size_t kListedNameClusters = 40;
inline constexpr std::size_t kShareNameClusters = pt_proto::names::kShownShareNameClusters;
inline constexpr std::size_t kFileNameClusters = pt_proto::names::kShownFileNameClusters;
// One part of a path in a share.
inline constexpr std::size_t kComponentClusters = pt_proto::names::kShownComponentClusters;
// A sentence of a peer's or the node's: a topic, a label, why something
// failed.
inline constexpr std::size_t kSentenceClusters = 200;
inline constexpr std::size_t kPathClusters = 200;   // a path on this computer
inline constexpr std::size_t kFlashClusters = 120;  // the flash line

// True when scrub() would change the text.
bool needs_scrub(std::string_view text);
// Control characters (C0, DEL, C1) become "?", U+2028 and U+2029 a space.
std::string scrub(std::string_view text);

// Every non-ASCII cluster replaced by as many "?" as it is wide (one for a
// zero-width cluster).
std::string ascii_fallback(std::string_view text);

}  // namespace plumtrove::safe

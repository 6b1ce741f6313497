#pragma once

// Grapheme clusters and their display width, as the whole client measures
// them. Internal to the drawing layer.

#include <cstddef>
#include <string_view>

namespace pt_tui::detail {

// Byte offset of the end of the extended grapheme cluster starting at `pos`.
std::size_t cluster_end(std::string_view text, std::size_t pos);
// Terminal columns of one cluster.
std::size_t cluster_width(std::string_view cluster);

}  // namespace pt_tui::detail

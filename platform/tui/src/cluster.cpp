#include "cluster.hpp"

#include "grapheme.hpp"
#include "width.hpp"

namespace pt_tui::detail {

// The drawing layer measures with the same functions as every layout
// computation of the client, so text never shifts between the two.
std::size_t cluster_end(std::string_view text, std::size_t pos) {
    return pt_text::next_grapheme_end(text, pos);
}
std::size_t cluster_width(std::string_view cluster) {
    return pt_text::gwidth(cluster);
}

}  // namespace pt_tui::detail

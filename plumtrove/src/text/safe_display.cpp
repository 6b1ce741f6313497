#include <limits>

#include "names.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::safe {

std::string safe(std::string_view text, std::size_t max_clusters) {
    // However long the input, only what could survive the cluster limit is
    // cleaned: no cluster is shown with more than 16 code points, and 40 per
    // cluster leaves room for what cleaning removes.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t budget = max_clusters > (kMax - 64) / 40 ? kMax : max_clusters * 40 + 64;
    return pt_proto::names::display_safe(pt_text::take_code_points(text, budget), max_clusters);
}

}  // namespace plumtrove::safe

// The local search index (Core.index), declared here in its smallest form:
// the map from share id to that share's index and the change counter. The
// search work completes the per-share index and adds indexing and searching.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace pt_node::index {

struct ShareIndex {};

struct SearchIndex {
    std::map<std::array<std::uint8_t, 16>, ShareIndex> shares;
    std::uint64_t counter = 0;  // bumped on every change
};

}  // namespace pt_node::index

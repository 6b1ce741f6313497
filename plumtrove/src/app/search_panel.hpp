#pragma once

// The search overlay's model: cleaning hits as they arrive, choosing a
// hit's source, the key that follows a hit across result updates, and
// splitting a hit's size over its files. SearchView itself is declared with
// the other panel data (app/panels.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.hpp"

namespace plumtrove::search_panel {

// How long typing must pause before the query goes out.
inline constexpr auto kDebounce = std::chrono::milliseconds(150);
// Results asked for with every search.
inline constexpr std::uint32_t kResultLimit = 200;
// Hits kept from one answer.
inline constexpr std::size_t kMaxHits = 500;
// Note texts are cut to this many clusters.
inline constexpr std::size_t kNoteCap = 240;

// Two hits with the same key are the same result across updates.
using HitKey = std::pair<std::optional<pt_node::api::ContentHash>, std::vector<std::string>>;

// The display-safe copy of a hit: name and path components at 255, share
// names at 100, nicks at 24; the rest unchanged.
pt_node::api::SearchHit clean_hit(pt_node::api::SearchHit hit);
// The first source that is online and verified; none without one.
std::optional<std::size_t> best_source(const std::vector<pt_node::api::HitSource>& sources);
HitKey hit_key(const pt_node::api::SearchHit& hit);
// `n` sizes adding up to the hit's size: size / n each, the remainder on
// the first. Empty for n = 0.
std::vector<std::uint64_t> hit_file_sizes(const pt_node::api::SearchHit& hit, std::size_t n);

}  // namespace plumtrove::search_panel

#pragma once

// The download cart: the remote files the user ticked, per share, until a
// download plan takes them. The totals are kept up to date by every
// operation, so readers take them as they are.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/panels.hpp"

namespace plumtrove::cart {

using pt_node::api::ShareId;
using Files = std::vector<std::pair<std::uint32_t, std::uint64_t>>;  // (entry, size)

// Adds files to a share's part; entries already there are ignored.
void add(Cart& c, const ShareId& share, std::string name, std::string nick, const Files& files);
// Replaces a share's part (repeated entries keep their first occurrence);
// an empty list removes it.
void set(Cart& c, const ShareId& share, std::string name, std::string nick, Files files);
void drop_share(Cart& c, const ShareId& share);
// Removes the n-th file in cart order; none when there is no such file.
std::optional<std::pair<ShareId, std::uint32_t>> remove_nth(Cart& c, std::size_t n);
void remove_indices(Cart& c, const ShareId& share, const std::vector<std::uint32_t>& entries);
bool contains_all(const Cart& c, const ShareId& share, const std::vector<std::uint32_t>& entries);
void clear(Cart& c);
std::set<std::uint32_t> indices(const Cart& c, const ShareId& share);
// One request per part in cart order, entries in the order they were added.
std::vector<std::pair<ShareId, std::vector<std::uint32_t>>> requests(const Cart& c);

// Writes a share browser's ticks into the cart (a share picker is left
// alone); the name and nick come from the known shares, else "share", "?".
void sync_cart(panels::Panels& p, const tree::TreeView& view);
// Drops the hit labels of shares without a part in the cart.
void prune_hit_labels(panels::Panels& p);

}  // namespace plumtrove::cart

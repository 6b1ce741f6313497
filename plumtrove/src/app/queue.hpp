#pragma once

// The model behind the download queue table: entries grouped per share in
// display order, the counts and totals of any set of entries, an entry's
// status text; queue::Queue (app/panels.hpp) keeps the application's copy
// of the queue with them. Pure computation: nothing is sent and nothing is
// drawn.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/panels.hpp"

namespace plumtrove::queue {

using pt_node::api::QueueEntry;

// Done or Cancelled. (Failed entries can still be retried: unfinished.)
bool finished(const QueueEntry& e);

// The table's rows: shares with work left first, by their earliest queued
// entry, then shares whose entries are all finished; a share of two or
// more entries gets a group row (folded as `expanded` says, else unfolded
// below 7 entries) followed, when unfolded, by its entries.
std::vector<Row> build_rows(const QueueMap& queue,
                            const std::unordered_map<ShareId, bool, panels::ShareIdHash>& expanded);

// Counts and totals of the entries; sums saturate.
QueueStats stats(const std::vector<const QueueEntry*>& entries);
// The same from running sums.
QueueStats stats(const Totals& totals);

// "Waiting", "Failed: {}", "queued by sender: #{}", ...
std::string state_text(const QueueEntry& e);

// The ids of the share's entries in display order.
std::vector<std::uint64_t> group_ids(const QueueMap& queue, const ShareId& share);

// True when none of the share's entries is unfinished.
bool share_finished(const QueueMap& queue, const ShareId& share);

// Adds or takes out one entry's part of running sums.
void add(Totals& t, const QueueEntry& e);
void remove(Totals& t, const QueueEntry& e);

}  // namespace plumtrove::queue

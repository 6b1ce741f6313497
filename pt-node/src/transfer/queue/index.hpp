// Where the queue engine finds things in a long queue without walking it:
// each sharer's Waiting items and every WaitingPeer item by their place in
// the queue, the Active items of each sharer, each item's place by id, the
// item a transfer runs, and how many unfinished items come before a place.
//
// Places are positions in Queue::items. The index is built from the items
// as they are, and only for that vector (its buffer and length): the
// engine's frequent steps (a start, a finished or parked item, a transfer id
// given or taken) update it; every other change of the items (an enqueue, a
// move, a removal, a command) drops it, and the next use builds it again.
// Not thread-safe: it lives in the Queue, under the queue's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "api/api.hpp"

namespace pt_node::transfer::queue {

struct QItem;
using IndexKey = std::array<std::uint8_t, 32>;

class QueueIndex {
  public:
    // Whether it describes `items` (built for this vector and still valid).
    bool built_for(const std::vector<QItem>& items) const {
        return built_ && size_ == items.size() && data_ == items.data();
    }
    void build(const std::vector<QItem>& items);
    // The next use builds it again.
    void drop() { built_ = false; }
    // What the index keeps of an item.
    struct Seen {
        api::QueueState state;
        std::optional<std::uint64_t> xfer;
        bool placing = false;
    };
    static Seen seen(const QItem& item);
    // The item at `pos` was as `was`; it is now as the item says.
    void changed(const std::vector<QItem>& items, std::size_t pos, const Seen& was);

    std::optional<std::size_t> find(std::uint64_t id) const;
    std::optional<std::size_t> find_xfer(std::uint64_t xfer) const;
    // Unfinished items at places below `pos`.
    std::uint64_t unfinished_before(std::size_t pos) const;

    // Active items that fetch (not placing), in all and of one sharer.
    std::size_t active() const { return active_; }
    std::size_t active_of(const IndexKey& sharer) const;
    std::size_t placing() const { return placing_; }
    // Places of Waiting items, by sharer, and of WaitingPeer items.
    const std::map<IndexKey, std::set<std::size_t>>& waiting() const { return waiting_; }
    const std::set<std::size_t>& parked() const { return parked_; }

    // Whether two indexes say the same (a check of one kept up to date
    // against one built anew).
    bool same_as(const QueueIndex& o) const;

  private:
    void add(const QItem& item, std::size_t pos);
    void remove(const IndexKey& sharer, const Seen& was, std::size_t pos);
    void count_unfinished(std::size_t pos, int delta);

    bool built_ = false;
    std::size_t size_ = 0;
    const QItem* data_ = nullptr;
    std::unordered_map<std::uint64_t, std::size_t> by_id_;
    std::unordered_map<std::uint64_t, std::size_t> by_xfer_;
    std::map<IndexKey, std::set<std::size_t>> waiting_;  // no empty sets
    std::set<std::size_t> parked_;
    std::map<IndexKey, std::size_t> active_by_;  // no zero counts
    std::size_t active_ = 0;
    std::size_t placing_ = 0;
    std::vector<std::int32_t> unfinished_;  // a Fenwick tree over the places
};

}  // namespace pt_node::transfer::queue

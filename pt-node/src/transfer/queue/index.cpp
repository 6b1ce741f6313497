/*
 * Keeps lookup tables over the queue's vector in step with its items. A build walks the vector
 * once and files each item through the same step that later single-item updates use. An update
 * takes the item out under its earlier state, then files it under its present one, so the caller
 * must capture that earlier state with seen() before altering the item and pass it to changed()
 * afterwards. The lookups read the tables as they stand, without testing whether the index is
 * still valid.
 */
#include "transfer/queue/index.hpp"

#include "transfer/queue/queue.hpp"

namespace pt_node::transfer::queue {

void QueueIndex::build(const std::vector<QItem>& items) {
    by_id_.clear();
    by_xfer_.clear();
    waiting_.clear();
    parked_.clear();
    active_by_.clear();
    active_ = 0;
    placing_ = 0;
    // One slot more than there are items: the tree counts from 1, so place pos has slot pos + 1
    // and slot 0 stays unused.
    unfinished_.assign(items.size() + 1, 0);
    by_id_.reserve(items.size());
    for (std::size_t pos = 0; pos < items.size(); ++pos) {
        by_id_.emplace(items[pos].id, pos);
        add(items[pos], pos);
    }
    built_ = true;
    size_ = items.size();
    data_ = items.data();
}

void QueueIndex::add(const QItem& item, std::size_t pos) {
    if (item.state.is<QS::Waiting>())
        waiting_[item.from].insert(pos);
    else if (item.state.is<QS::WaitingPeer>())
        parked_.insert(pos);
    else if (item.state.is<QS::Active>() && item.placing)
        ++placing_;
    else if (item.state.is<QS::Active>()) {
        ++active_by_[item.from];
        ++active_;
    }
    if (item.xfer)
        by_xfer_[*item.xfer] = pos;
    if (unfinished(item.state))
        count_unfinished(pos, 1);
}

QueueIndex::Seen QueueIndex::seen(const QItem& item) {
    return Seen{item.state, item.xfer, item.placing};
}

// `was` picks the table to clean, but `sharer` comes from the item as it is now, so an item's
// sharer must not change between seen() and changed().
void QueueIndex::remove(const IndexKey& sharer, const Seen& was, std::size_t pos) {
    if (was.state.is<QS::Waiting>()) {
        auto it = waiting_.find(sharer);
        if (it != waiting_.end()) {
            it->second.erase(pos);
            if (it->second.empty())
                waiting_.erase(it);
        }
    } else if (was.state.is<QS::WaitingPeer>()) {
        parked_.erase(pos);
    } else if (was.state.is<QS::Active>() && was.placing) {
        if (placing_ > 0)
            --placing_;
    } else if (was.state.is<QS::Active>()) {
        auto it = active_by_.find(sharer);
        if (it != active_by_.end() && --it->second == 0)
            active_by_.erase(it);
        if (active_ > 0)
            --active_;
    }
    if (was.xfer) {
        auto it = by_xfer_.find(*was.xfer);
        // add() overwrites, so another item may have taken this transfer id since; its entry must
        // survive.
        if (it != by_xfer_.end() && it->second == pos)
            by_xfer_.erase(it);
    }
    if (unfinished(was.state))
        count_unfinished(pos, -1);
}

void QueueIndex::changed(const std::vector<QItem>& items, std::size_t pos, const Seen& was) {
    if (!built_for(items) || pos >= items.size())
        return;
    remove(items[pos].from, was, pos);
    add(items[pos], pos);
}

std::optional<std::size_t> QueueIndex::find(std::uint64_t id) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::size_t> QueueIndex::find_xfer(std::uint64_t xfer) const {
    auto it = by_xfer_.find(xfer);
    if (it == by_xfer_.end())
        return std::nullopt;
    return it->second;
}

std::size_t QueueIndex::active_of(const IndexKey& sharer) const {
    auto it = active_by_.find(sharer);
    return it == active_by_.end() ? 0 : it->second;
}

void QueueIndex::count_unfinished(std::size_t pos, int delta) {
    // i & (~i + 1) is the lowest set bit of i. With 8 items, place 4 starts at slot 5 and updates
    // slots 5, 6 and 8.
    for (std::size_t i = pos + 1; i < unfinished_.size(); i += i & (~i + 1))
        unfinished_[i] += delta;
}

std::uint64_t QueueIndex::unfinished_before(std::size_t pos) const {
    std::int64_t sum = 0;
    // Place 6 sums slots 6 and 4, which cover places 0 to 5. A place past the end is cut to the
    // last slot.
    for (std::size_t i = std::min(pos, unfinished_.size() - 1); i > 0; i -= i & (~i + 1))
        sum += unfinished_[i];
    return static_cast<std::uint64_t>(sum);
}

bool QueueIndex::same_as(const QueueIndex& o) const {
    if (by_id_ != o.by_id_ || by_xfer_ != o.by_xfer_ || waiting_ != o.waiting_ ||
        parked_ != o.parked_ || active_by_ != o.active_by_ || active_ != o.active_ ||
        placing_ != o.placing_ || unfinished_.size() != o.unfinished_.size())
        return false;
    for (std::size_t pos = 0; pos + 1 < unfinished_.size(); ++pos)
        if (unfinished_before(pos) != o.unfinished_before(pos))
            return false;
    return true;
}

}  // namespace pt_node::transfer::queue

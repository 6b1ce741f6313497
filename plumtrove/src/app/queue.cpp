// Queue rows, statistics, and the queue with the table and the totals kept
// beside it.

#include "app/queue.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "text/str_cat.hpp"

namespace plumtrove::queue {

namespace {

using pt_node::api::QueueState;
// Serves both as the cap in sat and as the position given to finished units in build_rows.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sums too large for 64 bits stop at the maximum instead of wrapping round to a small number.
std::uint64_t sat(unsigned __int128 v) {
    return v > kMax ? kMax : static_cast<std::uint64_t>(v);
}

// false sorts before true, so unfinished entries come first, then lower positions; the id settles
// equal positions and keeps the order stable between rebuilds.
bool display_less(const QueueEntry* a, const QueueEntry* b) {
    return std::make_tuple(finished(*a), a->position, a->id) <
           std::make_tuple(finished(*b), b->position, b->id);
}

// All entries of one share, moved as a block when the rows are ordered; the first_ fields are its
// sort key.
struct Unit {
    std::vector<const QueueEntry*> items;
    std::uint64_t first_position = 0;
    std::uint64_t first_id = 0;
    ShareId share{};
    bool finished = false;
};

}  // namespace

// Failed and paused entries do not count as finished: they keep a place in the order and are
// renumbered with the rest.
bool finished(const QueueEntry& e) {
    return e.state.is<QueueState::Done>() || e.state.is<QueueState::Cancelled>();
}

// A cancelled entry raises only the entry count, which Queue::update needs to know when a share
// has nothing left. Every change here must have its exact opposite in remove().
void add(Totals& t, const QueueEntry& e) {
    ++t.entries;
    if (e.state.is<QueueState::Cancelled>())
        return;
    ++t.files;
    t.bytes += e.size;
    // Capped at the size so that size minus got cannot wrap below zero. With size 100 and done
    // 120, got is 100 and 0 is left.
    const std::uint64_t got = std::min(e.done, e.size);
    if (e.state.is<QueueState::Done>()) {
        ++t.done;
        t.bytes_done += e.size;
    } else if (e.state.is<QueueState::Failed>()) {
        ++t.failed;
        t.bytes_done += got;
    } else {
        // Everything not done, failed or cancelled counts as waiting, paused and active entries
        // included; active ones are counted a second time on their own, and only they add to the
        // rate.
        ++t.waiting;
        t.bytes_done += got;
        t.left += e.size - got;
        if (e.state.is<QueueState::Active>()) {
            ++t.active;
            t.rate += e.rate;
        }
    }
}

// Must be given the entry exactly as it was added. If its state, size, done or rate had changed in
// between, the totals would stay off until the next replace().
void remove(Totals& t, const QueueEntry& e) {
    --t.entries;
    if (e.state.is<QueueState::Cancelled>())
        return;
    --t.files;
    t.bytes -= e.size;
    const std::uint64_t got = std::min(e.done, e.size);
    if (e.state.is<QueueState::Done>()) {
        --t.done;
        t.bytes_done -= e.size;
    } else if (e.state.is<QueueState::Failed>()) {
        --t.failed;
        t.bytes_done -= got;
    } else {
        --t.waiting;
        t.bytes_done -= got;
        t.left -= e.size - got;
        if (e.state.is<QueueState::Active>()) {
            --t.active;
            t.rate -= e.rate;
        }
    }
}

QueueStats stats(const Totals& t) {
    QueueStats s;
    s.files = t.files;
    s.done = t.done;
    s.failed = t.failed;
    s.active = t.active;
    s.bytes = sat(t.bytes);
    s.bytes_done = sat(t.bytes_done);
    s.rate = sat(t.rate);
    const std::uint64_t left = sat(t.left);
    // No estimate is set when nothing is left or nothing moves, which also avoids dividing by
    // zero. The division rounds down: 1000 bytes at 300 a second give 3.
    if (left != 0 && s.rate != 0)
        s.eta = left / s.rate;
    return s;
}

QueueStats stats(const std::vector<const QueueEntry*>& entries) {
    Totals t;
    for (const QueueEntry* e : entries)
        add(t, *e);
    return stats(t);
}

// The most specific text wins: a place in the sender's line first, then a busy sender, then the
// plain state. A line place is ignored for paused, failed and finished entries, where it would
// mislead.
std::string state_text(const QueueEntry& e) {
    const bool placeable = e.state.is<QueueState::Waiting>() || e.state.is<QueueState::Active>() ||
                           e.state.is<QueueState::WaitingPeer>();
    if (placeable && e.line_place)
        return str::cat("queued by sender: #", *e.line_place);
    if (e.sender_busy && e.state.is<QueueState::Active>())
        return str::cat("Waiting: ", e.from_nick, " is busy");
    return std::visit(
        [&](const auto& st) -> std::string {
            using S = std::decay_t<decltype(st)>;
            if constexpr (std::is_same_v<S, QueueState::Waiting>)
                return "Waiting";
            else if constexpr (std::is_same_v<S, QueueState::Active>)
                return "Active";
            else if constexpr (std::is_same_v<S, QueueState::WaitingPeer>)
                return str::cat("Waiting for ", e.from_nick, " (offline)");
            else if constexpr (std::is_same_v<S, QueueState::Paused>)
                return "Paused";
            else if constexpr (std::is_same_v<S, QueueState::Done>)
                return "Done";
            else if constexpr (std::is_same_v<S, QueueState::Failed>)
                return str::cat("Failed: ", st.message);
            else
                return "Cancelled";
        },
        e.state.value);
}

// Groups entries by share, orders each group and then the groups, and turns them into rows. Rows
// hold ids rather than pointers to entries, so they can outlive a change to an entry.
std::vector<Row> build_rows(
    const QueueMap& queue, const std::unordered_map<ShareId, bool, panels::ShareIdHash>& expanded) {
    std::map<ShareId, std::vector<const QueueEntry*>> per_share;
    for (const auto& [id, e] : queue)
        per_share[e.share].push_back(&e);

    std::vector<Unit> units;
    units.reserve(per_share.size());
    for (auto& [share, items] : per_share) {
        Unit u;
        u.share = share;
        std::stable_sort(items.begin(), items.end(), display_less);
        u.items = std::move(items);
        u.finished = std::none_of(u.items.begin(), u.items.end(),
                                  [](const QueueEntry* e) { return !finished(*e); });
        // Finished units all get the same position, so among themselves they are ordered by
        // first_id alone; the finished flag already puts them after the others.
        if (u.finished) {
            u.first_position = kMax;
            u.first_id = u.items.front()->id;
        } else {
            // Display order puts the smallest unfinished (position, id) first.
            u.first_position = u.items.front()->position;
            u.first_id = u.items.front()->id;
        }
        units.push_back(std::move(u));
    }
    std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
        return std::make_tuple(a.finished, a.first_position, a.first_id) <
               std::make_tuple(b.finished, b.first_position, b.first_id);
    });

    std::vector<Row> rows;
    rows.reserve(queue.size());
    for (const Unit& u : units) {
        // A share with one entry is shown as a bare file row, without a group header.
        if (u.items.size() == 1) {
            rows.push_back(Row{Row::File{u.items.front()->id}});
            continue;
        }
        // Groups of up to 6 entries start open and those of 7 or more start closed, unless a
        // choice was stored by set_expanded.
        bool open = u.items.size() < 7;
        if (auto it = expanded.find(u.share); it != expanded.end())
            open = it->second;
        const QueueEntry& first = *u.items.front();
        rows.push_back(Row{Row::Group{stats(u.items), first.share_name, first.from_nick, u.share,
                                      u.items.size(), open}});
        if (open)
            for (const QueueEntry* e : u.items)
                rows.push_back(Row{Row::File{e->id}});
    }
    return rows;
}

// Uses the same ordering as build_rows, so the ids come in the order of the rows under the group's
// header.
std::vector<std::uint64_t> group_ids(const QueueMap& queue, const ShareId& share) {
    std::vector<const QueueEntry*> items;
    for (const auto& [id, e] : queue)
        if (e.share == share)
            items.push_back(&e);
    std::stable_sort(items.begin(), items.end(), display_less);
    std::vector<std::uint64_t> ids;
    ids.reserve(items.size());
    for (const QueueEntry* e : items)
        ids.push_back(e->id);
    return ids;
}

// Also true for a share with no entries in the queue.
bool share_finished(const QueueMap& queue, const ShareId& share) {
    return std::none_of(queue.begin(), queue.end(), [&](const auto& kv) {
        return kv.second.share == share && !finished(kv.second);
    });
}

const QueueEntry* Queue::find(std::uint64_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

// Counts both kinds of totals afresh, while expanded_ and the cursor are kept; ensure_rows later
// brings the cursor back into range.
void Queue::replace(QueueMap entries) {
    entries_ = std::move(entries);
    totals_ = {};
    share_totals_.clear();
    for (const auto& [id, e] : entries_) {
        add(totals_, e);
        add(share_totals_[e.share], e);
    }
    rows_dirty_ = true;
}

// Adds, changes or, with no entry given, removes one entry, and adjusts the totals by the
// difference instead of recounting. A rebuild of the rows is requested only when their order or
// grouping can change; progress on a file just refreshes its group header.
void Queue::update(std::uint64_t id, std::optional<QueueEntry> entry) {
    auto it = entries_.find(id);
    bool structural = true;
    if (it != entries_.end()) {
        const QueueEntry& old = it->second;
        if (entry)
            structural = old.share != entry->share || finished(old) != finished(*entry) ||
                         old.position != entry->position;
        // Has to happen before the entry is stored below, because old refers to the stored entry
        // and would by then hold the new values.
        remove(totals_, old);
        auto st = share_totals_.find(old.share);
        remove(st->second, old);
        if (st->second.entries == 0)
            share_totals_.erase(st);
    } else if (!entry) {
        return;
    }
    if (entry) {
        entry->id = id;
        add(totals_, *entry);
        add(share_totals_[entry->share], *entry);
        // Copied first, since the entry is moved from on the next line and refresh_group still
        // needs its share.
        const ShareId share = entry->share;
        entries_.insert_or_assign(id, std::move(*entry));
        if (!structural)
            refresh_group(share);
    } else {
        // The iterator is still valid and not the end: an unknown id without an entry returned
        // above, and entries_ has not been changed since.
        entries_.erase(it);
    }
    if (structural)
        rows_dirty_ = true;
}

// Brings rows, group set and cursor up to date; call it before using them after a change. Without
// a change it only checks the cursor.
void Queue::ensure_rows() {
    if (rows_dirty_) {
        // (position, id, entry): the entry itself, so that renumbering
        // needs no second look-up per entry.
        std::vector<std::tuple<std::uint64_t, std::uint64_t, QueueEntry*>> order;
        order.reserve(entries_.size());
        for (auto& [id, e] : entries_)
            if (!finished(e))
                order.emplace_back(e.position, id, &e);
        // Ids are unique, so the comparison is settled before it reaches the pointers.
        std::sort(order.begin(), order.end());
        // Closes gaps, so unfinished positions 2, 5 and 9 become 0, 1 and 2. This comes before
        // build_rows, which sorts by these positions; finished entries keep theirs.
        for (std::size_t i = 0; i < order.size(); ++i)
            std::get<2>(order[i])->position = i;
        rows_ = build_rows(entries_, expanded_);
        groups_.clear();
        for (const Row& r : rows_)
            if (const auto* g = std::get_if<Row::Group>(&r.value))
                groups_.insert(g->share);
        rows_dirty_ = false;
    }
    // The empty case is separate because size() - 1 would wrap round to a huge number.
    if (rows_.empty())
        cursor_ = 0;
    else
        cursor_ = std::min(cursor_, rows_.size() - 1);
}

void Queue::set_expanded(const ShareId& share, bool expanded) {
    expanded_[share] = expanded;
    rows_dirty_ = true;
}

// A group header stands for all its entries, finished ones and those of a closed group included.
// Changes not yet taken in by ensure_rows can leave the cursor past the end, which gives an empty
// list.
std::vector<std::uint64_t> Queue::selection() const {
    if (rows_.empty() || cursor_ >= rows_.size())
        return {};
    const Row& r = rows_[cursor_];
    if (const auto* f = std::get_if<Row::File>(&r.value))
        return {f->id};
    return group_ids(entries_, std::get<Row::Group>(r.value).share);
}

// Null when the share has no entries. The pointer leads into share_totals_, so do not keep it
// across replace() or update().
const Totals* Queue::share_totals(const ShareId& share) const {
    auto it = share_totals_.find(share);
    return it == share_totals_.end() ? nullptr : &it->second;
}

// True only the first time for a sender, until sender_active forgets it, so a caller can react
// once for each absence.
bool Queue::sender_went_offline(const PeerKey& from) {
    return offline_senders_.insert(from).second;
}

void Queue::sender_active(const PeerKey& from) {
    offline_senders_.erase(from);
}

// Updates the header in place from the kept totals. A share shown as a single file has no header,
// and then nothing changes.
void Queue::refresh_group(const ShareId& share) {
    for (Row& r : rows_) {
        auto* g = std::get_if<Row::Group>(&r.value);
        if (!g || g->share != share)
            continue;
        auto it = share_totals_.find(share);
        g->stats = it == share_totals_.end() ? QueueStats{} : stats(it->second);
        return;
    }
}

}  // namespace plumtrove::queue

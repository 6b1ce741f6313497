/*
 * Keeps the bounded set of connection places and decides who gets one when it is full. admit hands
 * out a Slot tied to an entry, the Slot reports activity through note, and releasing it removes
 * the entry. On a full table admit displaces an idle entry and signals its holder, whose own later
 * release then finds nothing to remove. The per-source counts change together with the entries
 * under the one mutex mu_, and the choice of whom to turn away or displace rests on them.
 */
#include "conn_table.hpp"

#include <algorithm>
#include <utility>

namespace pt_server::server {

// Gives back the place held so far before taking over the other's; without the self check, a
// self-assignment would release the very place it should keep.
ConnTable::Slot& ConnTable::Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        release();
        table_ = std::move(o.table_);
        id_ = o.id_;
        signal_ = std::move(o.signal_);
    }
    return *this;
}

void ConnTable::Slot::note(Instant now, bool request) {
    if (table_)
        table_->note(id_, now, request);
}

// Safe to repeat, since table_ is empty after the first call. Must not run while mu_ is held,
// because remove locks it.
void ConnTable::Slot::release() {
    if (!table_)
        return;
    table_->remove(id_);
    table_.reset();
    signal_.reset();
}

// Needs a Slot that still holds its place: release clears signal_.
pt_rt::Notify::Notified ConnTable::Slot::on_evicted() {
    return signal_->notify.on_notified();
}

bool ConnTable::Slot::evicted() const {
    if (!table_)
        return false;
    // admit sets the flag under the same mutex, so the read needs it too.
    std::lock_guard lk(table_->mu_);
    return signal_->evicted;
}

ConnTable::ConnTable(std::size_t capacity, std::chrono::steady_clock::duration min_idle)
    : capacity_(capacity), min_idle_(min_idle) {}

std::shared_ptr<ConnTable> ConnTable::create(std::size_t capacity,
                                             std::chrono::steady_clock::duration min_idle) {
    return std::make_shared<ConnTable>(capacity, min_idle);
}

std::optional<ConnTable::Slot> ConnTable::admit(Instant now, std::optional<std::uint64_t> source) {
    std::shared_ptr<Signal> victim;
    std::optional<Slot> out;
    {
        std::lock_guard lk(mu_);
        if (capacity_ == 0)
            return std::nullopt;
        if (entries_.size() >= capacity_) {
            if (turns_away_locked(source))
                return std::nullopt;
            // Of the entries idle long enough, one that never asked goes
            // first, else one that asked; either only if its going leaves its
            // source's share as it is or no smaller than the newcomer's: one
            // of the newcomer's source, of no known source, or of a source
            // whose share is at least two places more. Each displacement
            // between sources that changes a share then brings two shares
            // closer (the sum of their squares falls), so sources cannot
            // pass places round in a loop.
            const auto own = per_source_.find(*source);
            const std::size_t mine = own != per_source_.end() ? own->second.share() : 0;
            const auto may_go = [&](const Entry& e) {
                if (!e.source || *e.source == *source)
                    return true;
                auto s = per_source_.find(*e.source);
                if (s == per_source_.end())
                    return true;
                // An entry that asked weighs on its source's share only once that source has more
                // than kFullTableAskedFree of them.
                const bool counted = !e.requested || s->second.asked() > kFullTableAskedFree;
                // With mine at 1, a source at 3 may lose a place: both end at 2, and the squares
                // fall from 10 to 8. A source at 2 may not, as the two would merely swap shares.
                return !counted || s->second.share() >= mine + 2;
            };
            // One pass: of two equally idle, the one admitted first.
            const auto idler = [](auto a, auto b) {
                return std::pair(a->second.last, a->first) < std::pair(b->second.last, b->first);
            };
            auto fresh = entries_.end();
            auto asked = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                const Entry& e = it->second;
                if (now - e.last < min_idle_ || !may_go(e))
                    continue;
                auto& best = e.requested ? asked : fresh;
                if (best == entries_.end() || idler(it, best))
                    best = it;
            }
            auto chosen = fresh != entries_.end() ? fresh : asked;
            if (chosen == entries_.end())
                return std::nullopt;
            // The signal is taken out and the counts adjusted before the erase, as both read the
            // entry.
            victim = std::move(chosen->second.signal);
            victim->evicted = true;
            count(chosen->second.source, false, !chosen->second.requested);
            entries_.erase(chosen);
            ++evictions_;
        }
        const std::uint64_t id = next_id_++;
        auto signal = std::make_shared<Signal>();
        // A new entry counts as unasked and as active now, so it cannot be displaced until
        // min_idle_ has passed.
        entries_.emplace(id, Entry{false, now, source, signal});
        count(source, true, true);
        out.emplace(Slot(shared_from_this(), id, std::move(signal)));
    }
    // Outside the lock: the victim's task wakes on its own executor.
    if (victim)
        victim->notify.notify_one();
    return out;
}

bool ConnTable::turns_away(std::optional<std::uint64_t> source) const {
    std::lock_guard lk(mu_);
    return entries_.size() >= capacity_ && turns_away_locked(source);
}

// Unlike turns_away, this spends from the source's refusal allowance, so each call counts as one
// attempt.
ConnTable::TurnAway ConnTable::turn_away(Instant now, std::optional<std::uint64_t> source) {
    std::lock_guard lk(mu_);
    if (entries_.size() < capacity_ || !turns_away_locked(source))
        return TurnAway::no;
    if (!source)
        return TurnAway::refuse;
    // Held: turns_away_locked found the source holding its share.
    PerSource& s = per_source_.at(*source);
    const Instant spent = std::max(s.refusals_spent, now);
    // refusals_spent runs ahead of now by one kRefusalEvery per refusal. Were the burst 3,
    // attempts at one instant would find it 0, 1 and 2 steps ahead and be refused; the fourth
    // finds 3, more than 2, and is ignored. One step later a refusal is possible again.
    if (spent - now > (kRefusalBurst - 1) * kRefusalEvery) {
        ++ignored_;
        return TurnAway::ignore;
    }
    s.refusals_spent = spent + kRefusalEvery;
    return TurnAway::refuse;
}

// The caller holds mu_ and has found the table full; the answer means nothing otherwise.
bool ConnTable::turns_away_locked(const std::optional<std::uint64_t>& source) const {
    if (!source)
        return true;
    auto held = per_source_.find(*source);
    return held != per_source_.end() && held->second.share() >= kFullTablePerSource;
}

void ConnTable::note(std::uint64_t id, Instant now, bool request) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end())
        return;  // displaced already
    Entry& e = it->second;
    // A time older than the last one noted never makes an entry look more idle.
    e.last = std::max(e.last, now);
    // Only the first request moves the entry from unasked to asked; held stays the same.
    if (request && !e.requested) {
        e.requested = true;
        if (e.source) {
            if (auto s = per_source_.find(*e.source); s != per_source_.end() && s->second.unasked)
                --s->second.unasked;
        }
    }
}

void ConnTable::remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end())
        return;  // displaced already
    count(it->second.source, false, !it->second.requested);
    entries_.erase(it);
}

// The caller holds mu_ and passes the entry's current state as unasked, or the counts drift from
// the entries.
void ConnTable::count(const std::optional<std::uint64_t>& source, bool add, bool unasked) {
    if (!source)
        return;
    if (add) {
        PerSource& s = per_source_[*source];
        ++s.held;
        if (unasked)
            ++s.unasked;
        return;
    }
    auto it = per_source_.find(*source);
    if (it == per_source_.end())
        return;
    // The last place takes the whole record with it, refusals_spent included, so sources without
    // entries use no memory.
    if (it->second.held <= 1) {
        per_source_.erase(it);
        return;
    }
    --it->second.held;
    if (unasked && it->second.unasked)
        --it->second.unasked;
}

std::size_t ConnTable::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

std::size_t ConnTable::free() const {
    std::lock_guard lk(mu_);
    // The clamp keeps the unsigned subtraction from wrapping below zero.
    return capacity_ - std::min(capacity_, entries_.size());
}

std::uint64_t ConnTable::evictions() const {
    std::lock_guard lk(mu_);
    return evictions_;
}

std::uint64_t ConnTable::ignored() const {
    std::lock_guard lk(mu_);
    return ignored_;
}

}  // namespace pt_server::server

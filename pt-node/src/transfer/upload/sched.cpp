/*
 * Decides which large transfers hold slots and which wait, and counts the small ones. A request is
 * granted, refused or put in line; slots come back when a Permit is dropped and places when a
 * Ticket is dropped, and both end in reschedule_locked, which passes free slots on. The tick asks
 * an overdue lease to yield but takes nothing away itself. All shared state is in `in_` under
 * `mu_`, and the methods ending in _locked expect the caller to hold that lock.
 */
#include "transfer/upload/sched.hpp"

#include <algorithm>
#include <limits>

namespace pt_node::transfer::upload {

std::optional<std::chrono::milliseconds> parse_quantum_ms(const std::optional<std::string>& value) {
    if (!value)
        return std::nullopt;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    if (v.empty())
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161, d = 5
        // still fits and gives the largest u64; d = 6 lowers the limit to 1844674407370955160 and
        // the text is rejected.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::nullopt;
        n = n * 10 + d;
    }
    // A duration of milliseconds holds any u64 count only up to its own
    // range; past it the slice is simply as long as it can be.
    using Rep = std::chrono::milliseconds::rep;
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    return std::chrono::milliseconds(static_cast<Rep>(std::min(n, max)));
}

UploadConfig upload_config(const core::Env& env) {
    UploadConfig c;
    // An unset or malformed value leaves the default slice. A value of 0 makes every lease overdue
    // at once, so each tick with someone waiting picks one.
    if (auto ms = parse_quantum_ms(env.get("PT_UPLOAD_QUANTUM_MS"))) {
        // Steady durations count nanoseconds: a huge slice saturates
        // rather than wraps.
        const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
        c.slice = std::chrono::duration_cast<Duration>(std::min(*ms, cap));
    }
    return c;
}

// ---- Permit ----

Permit::Permit(Permit&& o) noexcept
    : peer_(o.peer_),
      preempt_rx_(std::move(o.preempt_rx_)),
      sched_(std::move(o.sched_)),
      slot_(o.slot_),
      armed_(std::exchange(o.armed_, false)) {}

// Gives back what this permit held before taking over the other. That can lock the scheduler, so
// an armed permit must not be assigned to under the lock.
Permit& Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        drop();
        peer_ = o.peer_;
        preempt_rx_ = std::move(o.preempt_rx_);
        sched_ = std::move(o.sched_);
        slot_ = o.slot_;
        // Disarming the source leaves one owner of the slot; otherwise it would be released twice.
        armed_ = std::exchange(o.armed_, false);
    }
    return *this;
}

Permit::~Permit() {
    drop();
}

void Permit::drop() {
    if (armed_ && sched_) {
        armed_ = false;
        sched_->release(peer_, slot_, sched_->now());
    }
}

bool Permit::preempted() const {
    return preempt_rx_.borrow();
}

// ---- Ticket ----

Ticket::~Ticket() {
    // A moved-from ticket has a null `sched_`, so only the final owner leaves the line.
    if (sched_)
        sched_->leave(id_, sched_->now());
    // permit_rx_ goes after this body, with the lock released.
}

// ---- UploadSched ----

std::shared_ptr<UploadSched> UploadSched::make(UploadConfig config, pt_rt::Clock& clock) {
    return std::make_shared<UploadSched>(config, clock);
}

// A peer that already has a lease is bound by its own slot limit, not by max_peers: with four
// peers at one slot each, a fifth must wait while any of the four can take a second. A preempted
// lease gets no further slot until its last one is returned and the lease is gone.
bool UploadSched::can_serve_locked(const PeerKey& peer) const {
    if (auto it = in_.leases.find(peer); it != in_.leases.end())
        return it->second.slots < config_.max_slots_per_peer && !it->second.preempted;
    return in_.leases.size() < config_.max_peers;
}

Permit UploadSched::grant_slot_locked(const PeerKey& peer, Instant now) {
    auto it = in_.leases.find(peer);
    if (it == in_.leases.end()) {
        Lease lease;
        // Set only when the lease is created: a second slot does not restart the time slice.
        lease.since = now;
        lease.preempt_tx = pt_rt::watch(false).first;
        it = in_.leases.emplace(peer, std::move(lease)).first;
    }
    ++it->second.slots;
    return Permit(shared_from_this(), peer, it->second.preempt_tx.subscribe(), true);
}

void UploadSched::drop_slot_locked(const PeerKey& peer) {
    auto it = in_.leases.find(peer);
    if (it == in_.leases.end())
        return;
    // Erasing the lease also forgets `since` and `preempted`, so the peer's next grant starts a
    // fresh slice.
    if (it->second.slots <= 1)
        in_.leases.erase(it);  // drops the preemption sender
    else
        --it->second.slots;
}

Admission UploadSched::request(const PeerKey& peer, std::uint64_t size, Instant now) {
    std::lock_guard lk(mu_);
    // Small requests never look at the line or the leases; they are refused only when the peer's
    // own count or the total is at its limit.
    if (size <= kSmallMax) {
        auto it = in_.small_by_peer.find(peer);
        const std::uint32_t mine = it == in_.small_by_peer.end() ? 0 : it->second;
        if (mine >= config_.max_small_per_peer || in_.small_active >= config_.max_small)
            return Refused{kRetrySmallMs};
        ++in_.small_active;
        ++in_.small_by_peer[peer];
        // Small transfers are never preempted: their channel's sender is
        // gone at once.
        auto rx = pt_rt::watch(false).second;
        return Granted{Permit(shared_from_this(), peer, std::move(rx), false)};
    }
    if (in_.line.empty() && can_serve_locked(peer))
        return Granted{grant_slot_locked(peer, now)};
    // A newcomer never jumps a non-empty line.
    const auto own = static_cast<std::uint64_t>(std::count_if(
        in_.line.begin(), in_.line.end(), [&](const Waiter& w) { return w.peer == peer; }));
    if (own >= config_.max_waiting_per_peer || in_.line.size() >= config_.max_waiting)
        return Refused{kRetryLargeMs};
    // The newcomer is last, so its position equals the new length: behind three waiters it starts
    // as {4, 4}. The others learn the new length from the rescheduling below.
    const auto n = static_cast<std::uint16_t>(in_.line.size() + 1);
    auto [permit_tx, permit_rx] = pt_rt::oneshot<Permit>();
    auto [position_tx, position_rx] = pt_rt::watch(Place{n, n});
    Waiter w;
    w.permit_tx = std::move(permit_tx);
    w.position_tx = std::move(position_tx);
    w.id = in_.next_id++;
    w.peer = peer;
    w.position = n;
    w.waiting = n;
    const std::uint64_t id = w.id;
    in_.line.push_back(std::move(w));
    // The ticket's receivers exist before anything is published to them.
    Ticket ticket(shared_from_this(), std::move(position_rx), id, std::move(permit_rx));
    // Needed even though nothing was freed: the line may hold only waiters stopped by their own
    // limits. If A waits with both its slots in use and B joins behind it while a lease is free,
    // this pass skips A and grants B.
    reschedule_locked(now);
    return Waiting{std::move(ticket)};
}

void UploadSched::reschedule_locked(Instant now) {
    std::size_t i = 0;
    while (i < in_.line.size()) {
        // Copied, because the waiter is moved out and erased before the key is last used.
        const PeerKey p = in_.line[i].peer;
        if (!can_serve_locked(p)) {
            ++i;
            continue;
        }
        Waiter w = std::move(in_.line[i]);
        // The next waiter slides into index i, so i stays as it is after a removal.
        in_.line.erase(in_.line.begin() + static_cast<std::ptrdiff_t>(i));
        auto sent = w.permit_tx.send(grant_slot_locked(p, now));
        if (!sent) {
            // The request has gone: take the grant back here, under the lock,
            // and disarm the permit so its drop does not lock again.
            Permit back = std::move(sent.error());
            back.armed_ = false;
            // Restores the state from before the grant, so the loop can offer the same slot to the
            // next waiter.
            drop_slot_locked(p);
        }
    }
    const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(in_.line.size(), 0xFFFF));
    std::uint16_t pos = 0;
    for (auto& w : in_.line) {
        ++pos;
        // Only waiters whose place changed are told. When the first of three leaves, {2, 3}
        // becomes {1, 2} and {3, 3} becomes {2, 2}; a pass that changes nothing wakes nobody.
        if (w.position != pos || w.waiting != len) {
            w.position = pos;
            w.waiting = len;
            (void)w.position_tx.send(Place{pos, len});
        }
    }
}

void UploadSched::release(const PeerKey& peer, bool slot, Instant now) {
    std::lock_guard lk(mu_);
    if (!slot) {
        if (in_.small_active > 0)
            --in_.small_active;
        if (auto it = in_.small_by_peer.find(peer); it != in_.small_by_peer.end()) {
            if (it->second <= 1)
                in_.small_by_peer.erase(it);
            else
                --it->second;
        }
    } else {
        drop_slot_locked(peer);
    }
    reschedule_locked(now);
}

void UploadSched::leave(std::uint64_t id, Instant now) {
    std::lock_guard lk(mu_);
    // Matches nothing if the waiter was already granted; its permit is then released when the
    // ticket's receiver goes.
    std::erase_if(in_.line, [&](const Waiter& w) { return w.id == id; });
    reschedule_locked(now);
}

void UploadSched::tick(Instant now) {
    std::lock_guard lk(mu_);
    if (in_.line.empty())
        return;
    Lease* oldest = nullptr;
    for (auto& [peer, lease] : in_.leases) {
        // Leases already asked are passed over, so later ticks reach the next oldest. With a 300 s
        // slice and leases aged 400, 350 and 100 s, the first tick asks the 400 s one, the next
        // the 350 s one, and the third lease is left alone until it is 300 s old.
        if (lease.preempted || now - lease.since < config_.slice)
            continue;
        if (!oldest || lease.since < oldest->since)
            oldest = &lease;
    }
    if (oldest) {
        // Stops new slots for this peer at once; the slots it holds stay counted until their
        // permits are dropped.
        oldest->preempted = true;
        (void)oldest->preempt_tx.send(true);
    }
}

bool UploadSched::has_waiters() const {
    std::lock_guard lk(mu_);
    return !in_.line.empty();
}

// Everything is read under one lock, so the numbers belong to the same moment.
UploadSched::Counts UploadSched::counts() const {
    std::lock_guard lk(mu_);
    Counts c;
    c.waiting = in_.line.size();
    c.peers = in_.leases.size();
    for (const auto& [peer, lease] : in_.leases)
        c.slots += lease.slots;
    c.small = in_.small_active;
    return c;
}

std::uint32_t UploadSched::slots_of(const PeerKey& peer) const {
    std::lock_guard lk(mu_);
    auto it = in_.leases.find(peer);
    return it == in_.leases.end() ? 0 : it->second.slots;
}

}  // namespace pt_node::transfer::upload

// The upload-slot scheduler: who may send a file now, who waits in line, and
// who yields. Large transfers (above 1 MiB) need a slot: at most
// `max_peers` peers hold slots, `max_slots_per_peer` each, the others wait
// in one first-come-first-served line; a peer that has held slots for a
// time slice while someone waits is asked to yield (tick). Small transfers
// skip the line and are only counted. What cannot even wait is refused with
// a delay after which the requester may ask again.
//
// Everything sits behind one plain mutex, held for in-memory work only.
// Every operation takes it once and never waits under it. Time comes in as
// `now`; the node's upload-tick task calls tick once a second.
//
// Permits travel to waiting requests through one-shot channels, places in
// the line through one watch per waiter, preemption through one watch per
// lease shared by all of that peer's permits. Dropping an armed Permit gives
// its slot back (and takes the lock): the scheduler therefore never drops an
// armed permit while it holds the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "api/api.hpp"
#include "core/env.hpp"
#include "oneshot.hpp"
#include "time.hpp"
#include "watch.hpp"

namespace pt_node::transfer::upload {

using api::PeerKey;
using pt_rt::Duration;
using pt_rt::Instant;

// A transfer of at most this many bytes is small.
inline constexpr std::uint64_t kSmallMax = 1'048'576;
// Delays of the refusals, in milliseconds.
inline constexpr std::uint32_t kRetryLargeMs = 10'000;
inline constexpr std::uint32_t kRetrySmallMs = 300;
// The time slice when PT_UPLOAD_QUANTUM_MS does not give one.
inline constexpr Duration kDefaultSlice = std::chrono::seconds(300);

struct UploadConfig {
    Duration slice = kDefaultSlice;  // how long a peer may hold slots while others wait
    std::uint64_t max_peers = 4;     // peers holding large-file slots at once
    std::uint64_t max_waiting = 128;
    std::uint64_t max_waiting_per_peer = 2;
    std::uint32_t max_slots_per_peer = 2;
    std::uint32_t max_small_per_peer = 4;
    std::uint32_t max_small = 16;
};

// PT_UPLOAD_QUANTUM_MS as a slice: an optional "+" and at least one decimal
// digit, nothing else, no overflow (0 is valid). Anything else, or unset:
// nothing.
std::optional<std::chrono::milliseconds> parse_quantum_ms(const std::optional<std::string>& value);
// The node's settings: the table's values, the slice from the environment.
UploadConfig upload_config(const core::Env& env);

class UploadSched;

// The right to send one transfer. Move-only; dropping an armed permit gives
// its slot (or small-transfer count) back and reschedules, so it must never
// be dropped under the scheduler's lock.
class Permit {
  public:
    Permit() = default;
    Permit(Permit&& o) noexcept;
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();

    const PeerKey& peer() const { return peer_; }
    bool slot() const { return slot_; }
    // Whether the lease has been asked to yield.
    bool preempted() const;
    // The lease's preemption flag; a small permit's sender is gone at once.
    pt_rt::WatchReceiver<bool>& preempt_rx() { return preempt_rx_; }

  private:
    friend class UploadSched;
    Permit(std::shared_ptr<UploadSched> sched, PeerKey peer, pt_rt::WatchReceiver<bool> rx,
           bool slot)
        : peer_(peer),
          preempt_rx_(std::move(rx)),
          sched_(std::move(sched)),
          slot_(slot),
          armed_(true) {}
    void drop();

    PeerKey peer_{};
    pt_rt::WatchReceiver<bool> preempt_rx_;
    std::shared_ptr<UploadSched> sched_;
    bool slot_ = false;
    bool armed_ = false;
};

using Place = std::pair<std::uint16_t, std::uint16_t>;  // (position from 1, line length)

// A request's place in the line. Dropping it leaves the line (if still
// there) and reschedules; only then is the permit receiver dropped, since a
// permit waiting in it takes the lock when it goes.
class Ticket {
  public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    std::uint64_t id() const { return id_; }
    pt_rt::WatchReceiver<Place>& position_rx() { return position_rx_; }
    pt_rt::OneshotReceiver<Permit>& permit_rx() { return permit_rx_; }

  private:
    friend class UploadSched;
    Ticket(std::shared_ptr<UploadSched> sched, pt_rt::WatchReceiver<Place> position_rx,
           std::uint64_t id, pt_rt::OneshotReceiver<Permit> permit_rx)
        : permit_rx_(std::move(permit_rx)),
          sched_(std::move(sched)),
          position_rx_(std::move(position_rx)),
          id_(id) {}

    // Declared first so that it is destroyed last, after the destructor's
    // body has left the line and unlocked.
    pt_rt::OneshotReceiver<Permit> permit_rx_;
    std::shared_ptr<UploadSched> sched_;
    pt_rt::WatchReceiver<Place> position_rx_;
    std::uint64_t id_ = 0;
};

struct Granted {
    Permit permit;
};
struct Waiting {
    Ticket ticket;
};
struct Refused {
    std::uint32_t ms = 0;
};
using Admission = std::variant<Granted, Waiting, Refused>;

class UploadSched : public std::enable_shared_from_this<UploadSched> {
  public:
    // `clock` gives the instant of the reschedulings that permit and ticket
    // drops run; it must outlive the scheduler.
    static std::shared_ptr<UploadSched> make(UploadConfig config,
                                             pt_rt::Clock& clock = pt_rt::steady_clock());
    UploadSched(UploadConfig config, pt_rt::Clock& clock) : config_(config), clock_(&clock) {}
    UploadSched(const UploadSched&) = delete;
    UploadSched& operator=(const UploadSched&) = delete;

    const UploadConfig& config() const { return config_; }

    // Granted, queued (the rescheduling in the same call may already have
    // granted it: its permit then waits in the ticket), or refused with
    // kRetryLargeMs / kRetrySmallMs.
    Admission request(const PeerKey& peer, std::uint64_t size, Instant now);
    // Gives back what a permit held, then reschedules. Called by Permit.
    void release(const PeerKey& peer, bool slot, Instant now);
    // Removes the waiter with this id (if still in line) and reschedules.
    // Called by Ticket.
    void leave(std::uint64_t id, Instant now);
    // While someone waits, asks the oldest lease older than the slice to
    // yield (at most one per call).
    void tick(Instant now);
    bool has_waiters() const;

    // For tests and diagnostics: a copy of the counts.
    struct Counts {
        std::size_t waiting = 0;
        std::size_t peers = 0;    // leases
        std::uint32_t slots = 0;  // large slots held in all
        std::uint32_t small = 0;  // small transfers running
        bool operator==(const Counts&) const = default;
    };
    Counts counts() const;
    std::uint32_t slots_of(const PeerKey& peer) const;

    Instant now() const { return clock_->now(); }

  private:
    struct Waiter {
        pt_rt::OneshotSender<Permit> permit_tx;
        pt_rt::WatchSender<Place> position_tx;
        std::uint64_t id = 0;
        PeerKey peer{};
        std::uint16_t position = 0;
        std::uint16_t waiting = 0;
    };
    struct Lease {
        Instant since;
        pt_rt::WatchSender<bool> preempt_tx;
        std::uint32_t slots = 0;
        bool preempted = false;
    };
    struct Inner {
        std::deque<Waiter> line;
        std::unordered_map<PeerKey, Lease> leases;
        std::unordered_map<PeerKey, std::uint32_t> small_by_peer;
        std::uint64_t next_id = 1;
        std::uint32_t small_active = 0;
    };

    // Hands free slots to waiters front to back, then renumbers the line.
    void reschedule_locked(Instant now);
    // One more slot of `peer`'s lease (created when missing); the permit.
    Permit grant_slot_locked(const PeerKey& peer, Instant now);
    // Takes one slot of `peer` back (the lease goes with its last slot).
    void drop_slot_locked(const PeerKey& peer);
    bool can_serve_locked(const PeerKey& peer) const;

    const UploadConfig config_;
    pt_rt::Clock* clock_;
    mutable std::mutex mu_;
    Inner in_;
};

}  // namespace pt_node::transfer::upload

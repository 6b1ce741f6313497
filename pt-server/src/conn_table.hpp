// The directory's connection table: one entry per admitted connection
// attempt, from admission to the end of its connection task, with what the
// connection has done so far. The table bounds how many connections (and so
// how much memory) the directory holds; when it is full, a newcomer takes
// the place of the entry that has been idle longest, so that connections
// which hold a place and ask nothing cannot shut everyone else out.
//
// Every decision here is synchronous and given `now`; the connection tasks
// report what happens and wait on their slot's eviction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "notify.hpp"

namespace pt_server::server {

using Instant = std::chrono::steady_clock::time_point;

// A source (an address, an IPv6 /64, a relayed peer) whose share of a full
// table is this many places may not take another: it is refused, cheaply,
// before any handshake. Attackers holding the table cannot churn it (each of
// their new attempts would cost a handshake and push others back in the
// queue for one), while a client holding few places still gets in. A
// source's share is its places that have made no request yet (handshakes in
// flight included), plus those that have, past the first
// kFullTableAskedFree: a client whose connections each asked gets in while
// many of them are still closing, and connections that ask once and then
// hold their place are counted all the same.
inline constexpr std::size_t kFullTablePerSource = 8;
inline constexpr std::size_t kFullTableAskedFree = 16;

// A source turned away from a full table is answered with a refusal
// kRefusalBurst times at once and then once per kRefusalEvery; its other
// attempts go unanswered. A refused dialler tries again at once, one that
// hears nothing only after its retransmission time-out (a second or more),
// so a source hammering a full table slows down to a trickle instead of
// keeping the endpoint's one network thread busy with refusals, while a
// client that tries now and then is still told at once.
inline constexpr std::chrono::milliseconds kRefusalEvery{500};
inline constexpr std::size_t kRefusalBurst = 4;

// An entry idle for less than this is never displaced: a newcomer to a full
// table of such entries is refused. It keeps a connection that is about to
// ask safe from a flood of newcomers, and bounds how fast attempts can churn
// the table (at most its size per this time).
inline constexpr std::chrono::seconds kEvictMinIdle{1};

class ConnTable : public std::enable_shared_from_this<ConnTable> {
    struct Signal;

  public:
    // One admitted attempt's place. Destroying it frees the place, unless
    // the entry was displaced already.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&& o) noexcept;
        ~Slot() { release(); }

        // The connection's progress, each at the instant it happened.
        void handshake_done(Instant now) { note(now, false); }
        void request_read(Instant now) { note(now, true); }
        void reply_sent(Instant now) { note(now, false); }

        // Branch: ready once the entry has been displaced by a newcomer; the
        // connection should then be closed (or its handshake given up).
        pt_rt::Notify::Notified on_evicted();
        bool evicted() const;

      private:
        friend class ConnTable;
        Slot(std::shared_ptr<ConnTable> t, std::uint64_t id, std::shared_ptr<Signal> s)
            : table_(std::move(t)), id_(id), signal_(std::move(s)) {}
        void note(Instant now, bool request);
        void release();
        std::shared_ptr<ConnTable> table_;
        std::uint64_t id_ = 0;
        std::shared_ptr<Signal> signal_;
    };

    static std::shared_ptr<ConnTable> create(
        std::size_t capacity, std::chrono::steady_clock::duration min_idle = kEvictMinIdle);

    // A place at `now` for an attempt from `source` (its key; none for an
    // unknown kind): a free one, or, in a full table, the place of a victim,
    // whose slot is told it was evicted. The victim is, of the entries idle
    // for at least the minimum, the one idle longest among those that never
    // completed a request, else the one idle longest of those that did;
    // either only if it is the newcomer's source's own, of no known source,
    // or of a source whose share its going leaves as it is or still at least
    // the newcomer's once admitted. None, to refuse the attempt, when the table
    // is full and the source is unknown or its share is kFullTablePerSource,
    // or no entry idle for the minimum may go.
    std::optional<Slot> admit(Instant now, std::optional<std::uint64_t> source);

    // True when admit would refuse `source` now whatever the entries' ages:
    // the table is full and the source unknown or holding its share. Lets
    // the accept loop refuse such an attempt before asking for a Retry.
    bool turns_away(std::optional<std::uint64_t> source) const;

    // The same for an attempt arriving at `now`, with how to answer it:
    // `refuse`, or `ignore` once a known source has had its refusals
    // (kRefusalBurst, kRefusalEvery); an unknown source is always refused.
    enum class TurnAway { no, refuse, ignore };
    TurnAway turn_away(Instant now, std::optional<std::uint64_t> source);

    std::size_t capacity() const { return capacity_; }
    // Places taken and free; free() is what the Retry threshold looks at.
    std::size_t size() const;
    std::size_t free() const;
    // Entries displaced since the start.
    std::uint64_t evictions() const;
    // Attempts turn_away answered with `ignore` since the start.
    std::uint64_t ignored() const;

    ConnTable(std::size_t capacity, std::chrono::steady_clock::duration min_idle);

  private:
    struct Signal {
        pt_rt::Notify notify;
        bool evicted = false;  // under the table's mutex
    };
    struct Entry {
        // Completed at least one request (the handshake alone does not count).
        bool requested = false;
        // The last thing the connection completed: admission, handshake, a
        // request read or a reply sent. Bytes of a request still coming in do
        // not count, so a stream fed a byte at a time stays idle.
        Instant last{};
        std::optional<std::uint64_t> source;
        std::shared_ptr<Signal> signal;
    };
    // One place more (`add`) or less for `source`; `unasked`: a place that
    // has made no request.
    void count(const std::optional<std::uint64_t>& source, bool add, bool unasked);
    bool turns_away_locked(const std::optional<std::uint64_t>& source) const;
    void note(std::uint64_t id, Instant now, bool request);
    void remove(std::uint64_t id);

    const std::size_t capacity_;
    const std::chrono::steady_clock::duration min_idle_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    struct PerSource {
        std::size_t held = 0;
        // Of those, the places that have made no request yet.
        std::size_t unasked = 0;
        std::size_t asked() const { return held - unasked; }
        // What a full table looks at (kFullTablePerSource).
        std::size_t share() const {
            return unasked + (asked() > kFullTableAskedFree ? asked() - kFullTableAskedFree : 0);
        }
        // When the source's refusals are all spent again: each one answered
        // moves it kRefusalEvery later (from now at the latest).
        Instant refusals_spent{};
    };
    // Per source key, for the sources that hold any places.
    std::unordered_map<std::uint64_t, PerSource> per_source_;
    std::uint64_t next_id_ = 1;
    std::uint64_t evictions_ = 0;
    std::uint64_t ignored_ = 0;
};

}  // namespace pt_server::server

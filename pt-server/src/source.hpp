// Counting connection attempts by source, so that one address, one IPv6
// network or one relayed peer cannot hold more than its share of the
// directory's connections. Raw addresses are never kept: only keyed hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "addr.hpp"  // with the transport's PeerKey

namespace pt_server::server {

// Where an attempt came from, as the endpoint reports it before the
// handshake.
struct Source {
    enum Kind { direct, relayed, other } kind = other;
    pt_net::SocketAddr addr;  // direct: the sender's address
    pt_net::PeerKey peer;     // relayed: the key the relay saw prove itself
};

class SourceTracker;

// One counted attempt, from admission to the end of its connection task;
// destroying it gives the count back.
class SourceGuard {
  public:
    SourceGuard() = default;
    SourceGuard(SourceGuard&& o) noexcept
        : tracker_(std::move(o.tracker_)), key_(o.key_), relayed_(o.relayed_) {}
    SourceGuard& operator=(SourceGuard&& o) noexcept;
    ~SourceGuard() { release(); }

    // Whether anything was counted (false for exempt sources).
    bool counted() const { return tracker_ != nullptr; }

  private:
    friend class SourceTracker;
    SourceGuard(std::shared_ptr<SourceTracker> t, std::uint64_t key, bool relayed)
        : tracker_(std::move(t)), key_(key), relayed_(relayed) {}
    void release();
    std::shared_ptr<SourceTracker> tracker_;
    std::uint64_t key_ = 0;
    bool relayed_ = false;
};

class SourceTracker : public std::enable_shared_from_this<SourceTracker> {
  public:
    // `per_source` 0 turns per-source counting off. The relayed cap is 3/4
    // of `max_connections` (all of them below 4).
    static std::shared_ptr<SourceTracker> create(std::size_t per_source,
                                                 std::uint64_t max_connections);

    // None when the source is over its cap or the relayed total is at its
    // cap (refuse the attempt); otherwise a guard (one that counts nothing
    // for loopback and unknown kinds of source).
    std::optional<SourceGuard> try_acquire(const Source& source);

    // The key a source is counted under, for loopback sources too (they
    // are exempt from the caps, not from sharing a full table fairly); none
    // for unknown kinds of source.
    std::optional<std::uint64_t> key_of(const Source& source) const;

    std::size_t relayed_cap() const { return relayed_cap_; }
    // For tests: sources with open connections, and the relayed total.
    std::size_t entries() const;
    std::size_t relayed() const;

    SourceTracker(std::size_t per_source, std::size_t relayed_cap);

  private:
    friend class SourceGuard;
    void give_back(std::uint64_t key, bool relayed);

    std::array<std::uint8_t, 16> hash_key_{};  // never stored or shown
    const std::size_t per_source_;
    const std::size_t relayed_cap_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, std::size_t> counts_;
    std::size_t relayed_ = 0;
};

}  // namespace pt_server::server

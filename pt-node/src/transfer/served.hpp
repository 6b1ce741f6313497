// Outboards of the files this node serves, kept in memory so that repeated
// and parallel fetches of one file read it once (Xfer.served).
//
// ServedCache is plain synchronous data: the caller holds Xfer.served around
// every call and passes the current instant. It keeps at most 64 records and
// 64 MiB of outboards, plus one larger outboard in a slot of its own that is
// dropped 30 s after its last use. A record that has left the cache but is
// still held by a running transfer is found again through a weak reference.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "outboard.hpp"
#include "time.hpp"

namespace pt_node::transfer {

// Names one served file: served_key of (share, index) for a share's file or
// file list, the offer id for an offer.
using ServedKey = std::array<std::uint8_t, 16>;

// One computed outboard; immutable once built.
struct Served {
    pt_hash::Outboard outboard;  // pairs, root and the length actually hashed
    std::uint64_t size = 0;      // the size the caller expected (offered or listed)
    std::uint8_t exponent = 4;   // chunk-group size: 2^4 chunks of 1 KiB

    const pt_hash::Hash& root() const { return outboard.root; }
    std::uint64_t outboard_bytes() const { return outboard.pairs.size(); }
};

inline constexpr std::size_t kServedMaxEntries = 64;
inline constexpr std::uint64_t kServedMaxBytes = 64ull * 1024 * 1024;  // exactly this is allowed
inline constexpr pt_rt::Duration kLargeServedAge = std::chrono::seconds(30);
// Size of the weak map at which dead references are pruned on insert.
inline constexpr std::size_t kServedWeakPrune = 256;

class ServedCache {
  public:
    // Stores the record under the key (replacing what the key had). An
    // outboard over 64 MiB goes to the large slot; otherwise the least
    // recently used records are evicted until it fits.
    void insert(const ServedKey& key, std::shared_ptr<const Served> record, pt_rt::Instant now);
    // The record, refreshing its recency; a record held only by running
    // transfers is returned without entering the cache again.
    std::shared_ptr<const Served> get(const ServedKey& key, pt_rt::Instant now);
    // Forgets the key everywhere.
    void remove(const ServedKey& key);
    // Drops the large slot when its last use is more than 30 s past.
    void expire_large(pt_rt::Instant now);

    std::size_t entries() const { return entries_.size(); }
    std::uint64_t total_bytes() const { return total_bytes_; }
    bool has_large() const { return large_.has_value(); }
    std::size_t weak_size() const { return weak_.size(); }

  private:
    struct KeyHash {
        std::size_t operator()(const ServedKey& k) const noexcept;
    };
    struct Entry {
        std::uint64_t stamp = 0;
        std::shared_ptr<const Served> record;
    };
    struct Large {
        pt_rt::Instant at;
        ServedKey key{};
        std::shared_ptr<const Served> record;
    };
    void drop_entry(std::unordered_map<ServedKey, Entry, KeyHash>::iterator it);

    std::optional<Large> large_;
    std::unordered_map<ServedKey, Entry, KeyHash> entries_;
    std::unordered_map<ServedKey, std::weak_ptr<const Served>, KeyHash> weak_;
    std::uint64_t clock_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace pt_node::transfer

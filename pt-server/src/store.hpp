// The room directory held in memory: at most one signed room record per name
// key, the releases kept as tombstones that hold back their owner's older
// records, and the indexes that keep expiry, listing pages and the per-owner
// limit cheap.
//
// DirStore is a plain single-threaded value: the server keeps it behind one
// mutex and calls every operation with that mutex held. It does no I/O, no
// logging and no signature checks: every record it is given was opened by
// dir::open_record already. `now` is always the caller's Unix time in seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dir.hpp"
#include "error.hpp"

namespace pt_server::store {

using pt_proto::PeerKey;
using pt_proto::dir::DirError;
using pt_proto::dir::RoomRecord;
using pt_proto::dir::Signed;

// A record older than this (by `issued`) is refused, except while loading.
inline constexpr std::uint64_t kIssueSlackSecs = 600;
// How long a release blocks its owner's records with a seq not above it.
inline constexpr std::uint64_t kTombstoneSecs = 2'592'000;
inline constexpr std::size_t kMaxTombstonesPerOwner = 64;
// The tombstone cap is the larger of this and max_records.
inline constexpr std::uint64_t kMinTombstoneCap = 50'000;
inline constexpr std::size_t kPageEntries = 50;
inline constexpr std::size_t kPageBudget = 49'152;
// Counted per page entry on top of its body and signature lengths.
inline constexpr std::size_t kPageEntryOverhead = 64;

enum class PutCheck { Proceed, NothingToRelease };

struct PutOutcome {
    enum class Kind { Stored, Released };
    Kind kind = Kind::Stored;
    std::uint64_t until = 0;  // the stored record's expires (Stored only)

    static PutOutcome stored(std::uint64_t until) { return {Kind::Stored, until}; }
    static PutOutcome released() { return {Kind::Released, 0}; }
    bool operator==(const PutOutcome&) const = default;
};

struct Entry {
    Signed signed_;  // exactly as received: what look-ups and snapshots return
    RoomRecord record;
};

struct Page {
    std::vector<Signed> entries;
    std::optional<std::string> next;  // the `after` of the following page
};

struct Loaded;

// Hashes owner keys with a per-process random key, so that publishers cannot
// pick keys that collide in the owner maps.
struct OwnerHash {
    std::size_t operator()(const PeerKey& k) const noexcept;
};

class DirStore {
  public:
    DirStore(std::uint64_t max_records, std::uint64_t max_per_owner);

    // The checks of a publication or release before the caller charges the
    // publish allowance. Never answers Full. May purge expired live entries.
    std::expected<PutCheck, DirError> precheck_put(const RoomRecord& rec, std::uint64_t now);
    // Stores a publication or a release, repeating every check. `loading`
    // skips the 600 s issue check and, for releases, the look-up of `live`.
    std::expected<PutOutcome, DirError> put_verified_inner(const Signed& signed_record,
                                                           RoomRecord rec, std::uint64_t now,
                                                           bool loading);
    std::expected<PutOutcome, DirError> put_verified(const Signed& signed_record, RoomRecord rec,
                                                     std::uint64_t now) {
        return put_verified_inner(signed_record, std::move(rec), now, false);
    }
    // Opens the record first: Expired for "record has expired", else Invalid.
    std::expected<PutOutcome, DirError> put(const Signed& signed_record, std::uint64_t now);

    // The live record of a name as typed: NotFound, or Invalid for a name
    // that gives no key. Unlisted records are found too.
    std::expected<Signed, DirError> resolve(std::string_view name, std::uint64_t now) const;
    // One page of listed, live names starting with fold(search), after the
    // key `after` (empty for the first page).
    Page list(std::string_view search, std::string_view after, std::uint64_t now) const;

    std::uint64_t purge(std::uint64_t now);
    std::uint64_t purge_expired_live(std::uint64_t now);
    std::uint64_t purge_expired_tombstones(std::uint64_t now);
    // Live entries that have not expired; removes nothing.
    std::uint64_t live_len(std::uint64_t now) const;
    std::uint64_t live_len_purging(std::uint64_t now);
    std::uint64_t names_of_purging(const PeerKey& owner, std::uint64_t now);

    // These leave `dirty` to their callers.
    void remove_live(const std::string& key);
    void remove_tombstone(const std::string& key, const PeerKey& owner);
    void dec_owner(const PeerKey& owner);

    // Every tombstone in (key, owner) order, then every live entry in key
    // order, expired ones included.
    std::vector<Signed> snapshot_records() const;
    pt_proto::ProtoResult<pt_proto::Bytes> snapshot() const;
    // Rebuilds a store from the bytes of records.bin; single bad records are
    // dropped and counted. Fails only when the bytes are not one whole list.
    static pt_base::Result<Loaded> from_snapshot(pt_proto::ByteView bytes,
                                                 std::uint64_t max_records,
                                                 std::uint64_t max_per_owner, std::uint64_t now);

    bool dirty() const { return dirty_; }
    void set_dirty(bool d) { dirty_ = d; }
    std::size_t live_size() const { return live_.size(); }
    std::size_t tombstone_count() const { return tombstones_.size(); }
    std::size_t listed_count() const { return listed_.size(); }
    std::uint64_t owner_count(const PeerKey& owner) const;
    std::size_t owner_tombstone_count(const PeerKey& owner) const;
    bool has_tombstone(const std::string& key, const PeerKey& owner) const {
        return tombstones_.contains({key, owner});
    }
    std::uint64_t max_records() const { return max_records_; }
    std::uint64_t max_per_owner() const { return max_per_owner_; }

  private:
    using TombKey = std::pair<std::string, PeerKey>;
    bool is_live(const Entry& e, std::uint64_t now) const;
    std::optional<DirError> common_checks(const RoomRecord& rec, std::uint64_t now, bool loading,
                                          std::string& key) const;
    bool tombstone_blocks(const std::string& key, const RoomRecord& rec, std::uint64_t now) const;
    std::uint64_t tombstone_cap() const;
    void store_tombstone(const std::string& key, const Signed& s, RoomRecord rec,
                         std::uint64_t now);

    std::map<std::string, Entry, std::less<>> live_;
    std::set<std::string, std::less<>> listed_;
    std::unordered_map<PeerKey, std::uint64_t, OwnerHash> owner_counts_;
    std::set<std::pair<std::uint64_t, std::string>> expiry_;
    std::map<TombKey, Entry> tombstones_;
    std::set<std::tuple<std::uint64_t, std::string, PeerKey>> tombstone_expiry_;
    std::unordered_map<PeerKey, std::set<std::pair<std::uint64_t, std::string>>, OwnerHash>
        owner_tombstones_;
    std::uint64_t max_records_;
    std::uint64_t max_per_owner_;
    bool dirty_ = false;
};

struct Loaded {
    DirStore store;
    std::uint64_t dropped = 0;
};

// Sums of a time and a constant stop at the largest u64.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The name the audit lines and tests use for a code: "Invalid", "NameTaken"...
std::string_view error_name(DirError e);

}  // namespace pt_server::store

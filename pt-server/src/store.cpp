/*
 * Decides which signed room records are kept and keeps the indexes in step. A record passes
 * common_checks and tombstone_blocks, then the rules for a publication or a release; precheck_put
 * applies these rules without storing the record. live_ and tombstones_ hold the records, while
 * the listing, expiry and per-owner maps are derived from them, so an entry has to enter and leave
 * all of its maps together. from_snapshot rebuilds a store by replaying saved records through the
 * same checks.
 */
#include "store.hpp"

#include <sodium.h>

#include <cstring>

#include "search.hpp"

namespace pt_server::store {

namespace {

using pt_proto::ProtoError;

// Equal times mark a release: issued 1000 with expires 1000 is one, with expires 1001 it is a
// publication.
bool is_release(const RoomRecord& r) {
    return r.issued == r.expires;
}

struct ShortHashKey {
    unsigned char key[crypto_shorthash_KEYBYTES];
    ShortHashKey() {
        if (sodium_init() < 0)
            std::abort();
        randombytes_buf(key, sizeof key);
    }
};

const ShortHashKey& hash_key() {
    // Made on first use and then kept: a changed key would send look-ups to the wrong buckets.
    static const ShortHashKey k;
    return k;
}

}  // namespace

std::size_t OwnerHash::operator()(const PeerKey& k) const noexcept {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, k.bytes.data(), k.bytes.size(), hash_key().key);
    std::size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

std::string_view error_name(DirError e) {
    switch (e) {
        case DirError::Invalid:
            return "Invalid";
        case DirError::NameTaken:
            return "NameTaken";
        case DirError::Stale:
            return "Stale";
        case DirError::Expired:
            return "Expired";
        case DirError::NotFound:
            return "NotFound";
        case DirError::RateLimited:
            return "RateLimited";
        case DirError::Full:
            return "Full";
        case DirError::TooManyNames:
            return "TooManyNames";
        case DirError::Busy:
            return "Busy";
    }
    return "Invalid";
}

DirStore::DirStore(std::uint64_t max_records, std::uint64_t max_per_owner)
    : max_records_(max_records), max_per_owner_(max_per_owner) {}

bool DirStore::is_live(const Entry& e, std::uint64_t now) const {
    // The second of expiry still counts: with expires 1000 the entry is live at 1000 and no longer
    // at 1001. purge_expired_live uses the same boundary.
    return e.record.expires >= now && !is_release(e.record);
}

std::optional<DirError> DirStore::common_checks(const RoomRecord& rec, std::uint64_t now,
                                                bool loading, std::string& key) const {
    auto k = pt_proto::dir::name_key(rec.name);
    if (!k)
        return DirError::Invalid;
    key = std::move(*k);
    // A record issued at 1000 is taken up to 1600 and refused from 1601. sat_add keeps a huge
    // `issued` from wrapping round to a small sum and looking old.
    if (!loading && sat_add(rec.issued, kIssueSlackSecs) < now)
        return DirError::Expired;
    if (!is_release(rec) && rec.expires < now)
        return DirError::Expired;
    // A release has no lifetime in `expires`, so its age is measured against the tombstone period.
    // This only decides while loading, because otherwise the shorter 600 s limit has refused it
    // already.
    if (is_release(rec) && sat_add(rec.issued, kTombstoneSecs) < now)
        return DirError::Expired;
    return std::nullopt;
}

bool DirStore::tombstone_blocks(const std::string& key, const RoomRecord& rec,
                                std::uint64_t now) const {
    auto it = tombstones_.find({key, rec.owner});
    if (it == tombstones_.end())
        return false;
    const RoomRecord& t = it->second.record;
    // While a release with seq 5 is in force, its owner's records with seq 5 or less are blocked
    // and seq 6 passes. Sending that same release again is therefore Stale.
    return sat_add(t.issued, kTombstoneSecs) >= now && rec.seq <= t.seq;
}

std::expected<PutCheck, DirError> DirStore::precheck_put(const RoomRecord& rec, std::uint64_t now) {
    std::string key;
    if (auto e = common_checks(rec, now, false, key))
        return std::unexpected(*e);
    if (tombstone_blocks(key, rec, now))
        return std::unexpected(DirError::Stale);
    auto it = live_.find(key);
    const Entry* cur = (it != live_.end() && is_live(it->second, now)) ? &it->second : nullptr;
    if (!is_release(rec)) {
        if (cur) {
            if (cur->record.owner != rec.owner)
                return std::unexpected(DirError::NameTaken);
            if (cur->record.seq >= rec.seq)
                return std::unexpected(DirError::Stale);
            if (cur->record.room != rec.room)
                return std::unexpected(DirError::Invalid);
            return PutCheck::Proceed;
        }
        // This may erase the entry `it` points to; neither `it` nor `cur` is used after it.
        if (names_of_purging(rec.owner, now) >= max_per_owner_)
            return std::unexpected(DirError::TooManyNames);
        return PutCheck::Proceed;
    }
    if (!cur)
        return PutCheck::NothingToRelease;
    if (cur->record.owner != rec.owner)
        return std::unexpected(DirError::NameTaken);
    if (rec.seq > cur->record.seq)
        return PutCheck::Proceed;
    return std::unexpected(DirError::Stale);
}

std::expected<PutOutcome, DirError> DirStore::put_verified_inner(const Signed& signed_record,
                                                                 RoomRecord rec, std::uint64_t now,
                                                                 bool loading) {
    std::string key;
    if (auto e = common_checks(rec, now, loading, key))
        return std::unexpected(*e);
    if (tombstone_blocks(key, rec, now))
        return std::unexpected(DirError::Stale);

    if (!is_release(rec)) {
        auto it = live_.find(key);
        bool update = false;
        if (it != live_.end() && is_live(it->second, now)) {
            const RoomRecord& cur = it->second.record;
            if (cur.owner != rec.owner)
                return std::unexpected(DirError::NameTaken);
            if (cur.seq >= rec.seq)
                return std::unexpected(DirError::Stale);
            if (cur.room != rec.room)
                return std::unexpected(DirError::Invalid);
            update = true;
        }
        if (!update) {
            if (names_of_purging(rec.owner, now) >= max_per_owner_)
                return std::unexpected(DirError::TooManyNames);
            // Asks live_ again because names_of_purging may have erased the entry `it` pointed to.
            // A key still present here is an expired entry about to be replaced, so it needs no
            // extra room.
            if (!live_.contains(key) && live_.size() >= max_records_) {
                purge(now);
                if (live_.size() >= max_records_)
                    return std::unexpected(DirError::Full);
            }
        }
        // Has to come before the inserts: it takes the old record out of the indexes by its old
        // expiry and owner, and std::map::emplace would otherwise leave the old entry in place.
        remove_live(key);
        const std::uint64_t expires = rec.expires;
        if (rec.listed)
            listed_.insert(key);
        ++owner_counts_[rec.owner];
        expiry_.emplace(expires, key);
        // Comes last because the key is moved away here, and the indexes above need their copies
        // of it.
        live_.emplace(std::move(key), Entry{signed_record, std::move(rec)});
        dirty_ = true;
        return PutOutcome::stored(expires);
    }

    // While loading there is no live record to release, since from_snapshot replays releases
    // before publications; the tombstone is simply restored. Otherwise a release that finds
    // nothing live succeeds and leaves no tombstone.
    if (!loading) {
        auto it = live_.find(key);
        if (it == live_.end() || !is_live(it->second, now))
            return PutOutcome::released();
        const RoomRecord& cur = it->second.record;
        if (cur.owner != rec.owner)
            return std::unexpected(DirError::NameTaken);
        if (cur.seq >= rec.seq)
            return std::unexpected(DirError::Stale);
        remove_live(key);
    }
    store_tombstone(key, signed_record, std::move(rec), now);
    dirty_ = true;
    return PutOutcome::released();
}

std::uint64_t DirStore::tombstone_cap() const {
    return max_records_ > kMinTombstoneCap ? max_records_ : kMinTombstoneCap;
}

// Takes out an older tombstone of the same key and owner first, then makes room under the owner's
// limit and the overall cap, then inserts. An owner with 64 tombstones who replaces one is thus at
// 63 when the limit is tested and loses no other.
void DirStore::store_tombstone(const std::string& key, const Signed& s, RoomRecord rec,
                               std::uint64_t now) {
    const std::uint64_t cap = tombstone_cap();
    const PeerKey owner = rec.owner;
    const std::uint64_t t = rec.issued;
    remove_tombstone(key, owner);
    if (auto it = owner_tombstones_.find(owner);
        it != owner_tombstones_.end() && it->second.size() >= kMaxTombstonesPerOwner) {
        // Copy: removing it erases the element the reference points into.
        const std::string oldest = it->second.begin()->second;
        remove_tombstone(oldest, owner);
    }
    // Expired ones go first; if that does not free a place, the oldest by `issued` goes, whoever
    // owns it.
    if (tombstones_.size() >= cap) {
        purge_expired_tombstones(now);
        if (tombstones_.size() >= cap && !tombstone_expiry_.empty()) {
            auto first = *tombstone_expiry_.begin();
            remove_tombstone(std::get<1>(first), std::get<2>(first));
        }
    }
    tombstone_expiry_.emplace(t, key, owner);
    owner_tombstones_[owner].emplace(t, key);
    tombstones_.emplace(TombKey{key, owner}, Entry{s, std::move(rec)});
}

std::expected<PutOutcome, DirError> DirStore::put(const Signed& signed_record, std::uint64_t now) {
    auto rec = pt_proto::dir::open_record(signed_record, now);
    if (!rec) {
        const ProtoError& e = rec.error();
        // The reason is told apart by its exact text, so this string must stay equal to the one
        // open_record gives; any difference turns Expired into Invalid.
        if (e.kind() == ProtoError::Kind::Invalid && e.phrase() == "record has expired")
            return std::unexpected(DirError::Expired);
        return std::unexpected(DirError::Invalid);
    }
    return put_verified_inner(signed_record, std::move(*rec), now, false);
}

std::expected<Signed, DirError> DirStore::resolve(std::string_view name, std::uint64_t now) const {
    auto key = pt_proto::dir::name_key(name);
    if (!key)
        return std::unexpected(DirError::Invalid);
    auto it = live_.find(*key);
    if (it == live_.end() || !is_live(it->second, now))
        return std::unexpected(DirError::NotFound);
    return it->second.signed_;
}

Page DirStore::list(std::string_view search, std::string_view after, std::uint64_t now) const {
    const std::string prefix = pt_proto::search::fold(search);
    // With a prefix and an empty `after`, the scan starts at the first key that can match. On
    // later pages `after` is the last key sent, and upper_bound skips exactly that one, even when
    // it equals the prefix.
    auto it =
        after < std::string_view(prefix) ? listed_.lower_bound(prefix) : listed_.upper_bound(after);
    Page page;
    std::size_t total = 0;
    bool full = false;
    const std::string* last = nullptr;
    for (; it != listed_.end(); ++it) {
        const std::string& k = *it;
        if (!prefix.empty() && !k.starts_with(prefix))
            break;
        auto e = live_.find(k);
        if (e == live_.end() || !is_live(e->second, now) || !e->second.record.listed)
            continue;
        const Signed& s = e->second.signed_;
        const std::size_t size = s.body.size() + s.sig.size() + kPageEntryOverhead;
        // The first entry is taken whatever its size, so that a page is never empty while a match
        // remains and paging always moves on.
        if (page.entries.empty()) {
            total = size;
        } else {
            if (page.entries.size() >= kPageEntries) {
                full = true;
                break;
            }
            total += size;
            // Entries counted at 1,024 bytes each fill the budget exactly at 48, so the 49th
            // closes the page before the limit of 50 entries does.
            if (total > kPageBudget) {
                full = true;
                break;
            }
        }
        page.entries.push_back(s);
        last = &k;
    }
    // Set only when a further match was seen, so a page that ends exactly at the last match has no
    // `next`.
    if (full && last)
        page.next = *last;
    return page;
}

std::uint64_t DirStore::purge(std::uint64_t now) {
    const std::uint64_t n = purge_expired_live(now) + purge_expired_tombstones(now);
    if (n > 0)
        dirty_ = true;
    return n;
}

std::uint64_t DirStore::purge_expired_live(std::uint64_t now) {
    std::uint64_t n = 0;
    while (!expiry_.empty() && expiry_.begin()->first < now) {
        auto node = expiry_.extract(expiry_.begin());
        const std::string& key = node.value().second;
        auto it = live_.find(key);
        if (it != live_.end()) {
            listed_.erase(key);
            dec_owner(it->second.record.owner);
            live_.erase(it);
            ++n;
        }
    }
    if (n > 0)
        dirty_ = true;
    return n;
}

std::uint64_t DirStore::purge_expired_tombstones(std::uint64_t now) {
    std::uint64_t n = 0;
    // Sorted by `issued`, so the first one still in force ends the loop. The boundary matches
    // tombstone_blocks: a tombstone is dropped here only once it no longer blocks.
    while (!tombstone_expiry_.empty() &&
           sat_add(std::get<0>(*tombstone_expiry_.begin()), kTombstoneSecs) < now) {
        auto node = tombstone_expiry_.extract(tombstone_expiry_.begin());
        const auto& [t, key, owner] = node.value();
        n += tombstones_.erase(TombKey{key, owner});
        if (auto it = owner_tombstones_.find(owner); it != owner_tombstones_.end()) {
            std::erase_if(it->second, [&](const auto& p) { return p.second == key; });
            if (it->second.empty())
                owner_tombstones_.erase(it);
        }
    }
    return n;
}

std::uint64_t DirStore::live_len(std::uint64_t now) const {
    std::uint64_t expired = 0;
    // With expiries 10, 20 and 30 at time 20, only the first is counted and two remain.
    for (auto it = expiry_.begin(); it != expiry_.end() && it->first < now; ++it)
        ++expired;
    return live_.size() > expired ? live_.size() - expired : 0;
}

std::uint64_t DirStore::live_len_purging(std::uint64_t now) {
    purge_expired_live(now);
    return live_.size();
}

std::uint64_t DirStore::owner_count(const PeerKey& owner) const {
    auto it = owner_counts_.find(owner);
    return it == owner_counts_.end() ? 0 : it->second;
}

std::size_t DirStore::owner_tombstone_count(const PeerKey& owner) const {
    auto it = owner_tombstones_.find(owner);
    return it == owner_tombstones_.end() ? 0 : it->second.size();
}

// The plain count includes expired entries, so it can only be too high, and a count below the
// limit needs no correction. The purge runs just when the owner is at the limit and the earliest
// expiry has passed.
std::uint64_t DirStore::names_of_purging(const PeerKey& owner, std::uint64_t now) {
    const std::uint64_t c = owner_count(owner);
    if (c < max_per_owner_)
        return c;
    if (expiry_.empty() || expiry_.begin()->first >= now)
        return c;
    if (purge_expired_live(now) > 0)
        dirty_ = true;
    return owner_count(owner);
}

void DirStore::remove_live(const std::string& key) {
    auto it = live_.find(key);
    if (it == live_.end())
        return;
    listed_.erase(key);
    dec_owner(it->second.record.owner);
    expiry_.erase({it->second.record.expires, key});
    live_.erase(it);
}

void DirStore::remove_tombstone(const std::string& key, const PeerKey& owner) {
    auto it = tombstones_.find(TombKey{key, owner});
    if (it == tombstones_.end())
        return;
    // Read before the erase, as both indexes are searched by it. `key` and `owner` are used after
    // the erase too, so they must not refer into the stored tombstone.
    const std::uint64_t t = it->second.record.issued;
    tombstones_.erase(it);
    tombstone_expiry_.erase({t, key, owner});
    if (auto o = owner_tombstones_.find(owner); o != owner_tombstones_.end()) {
        o->second.erase({t, key});
        if (o->second.empty())
            owner_tombstones_.erase(o);
    }
}

void DirStore::dec_owner(const PeerKey& owner) {
    auto it = owner_counts_.find(owner);
    if (it == owner_counts_.end())
        return;
    if (it->second <= 1)
        owner_counts_.erase(it);
    else
        --it->second;
}

std::vector<Signed> DirStore::snapshot_records() const {
    std::vector<Signed> out;
    out.reserve(tombstones_.size() + live_.size());
    for (const auto& [k, e] : tombstones_)
        out.push_back(e.signed_);
    for (const auto& [k, e] : live_)
        out.push_back(e.signed_);
    return out;
}

pt_proto::ProtoResult<pt_proto::Bytes> DirStore::snapshot() const {
    return pt_proto::msg::to_body(snapshot_records());
}

pt_base::Result<Loaded> DirStore::from_snapshot(pt_proto::ByteView bytes, std::uint64_t max_records,
                                                std::uint64_t max_per_owner, std::uint64_t now) {
    auto list = pt_proto::msg::from_body<std::vector<Signed>>(bytes);
    if (!list)
        return std::unexpected(
            pt_base::Error("records do not decode as one list: " + list.error().to_string()));
    Loaded out{DirStore(max_records, max_per_owner), 0};
    DirStore& st = out.store;
    std::vector<std::pair<const Signed*, RoomRecord>> publications;
    // Releases go in during this pass and publications wait for the next, whatever their order in
    // the bytes. A publication with seq 4 is then dropped if the same owner's release with seq 5
    // is in force.
    for (const Signed& s : *list) {
        auto rec = pt_proto::dir::open_record(s, now);
        if (!rec) {
            ++out.dropped;
            continue;
        }
        if (is_release(*rec)) {
            if (!st.put_verified_inner(s, std::move(*rec), now, true))
                ++out.dropped;
        } else {
            publications.emplace_back(&s, std::move(*rec));
        }
    }
    // The limits apply here as well: if max_records was lowered, the publications late in the list
    // are the ones dropped.
    for (auto& [s, rec] : publications)
        if (!st.put_verified_inner(*s, std::move(rec), now, true))
            ++out.dropped;
    // The puts above set the flag, though the content came from the snapshot.
    st.dirty_ = false;
    return out;
}

}  // namespace pt_server::store

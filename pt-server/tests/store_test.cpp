/*
 * Checks the store of room names: who may take, update or release a name, how long it lasts, the
 * caps on names and tombstones, paging, and saving and loading. Many tests go through Fixture,
 * whose pre and put build the same record from a short Rec, so the check and the write can be
 * compared on equal input, and err turns either result into one word. Time is an argument, so a
 * test moves the clock by passing another number. State builds up in the store from call to call,
 * so the order of the steps within a test matters.
 */
#include "store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records.hpp"

namespace pt_server::store {
namespace {

using namespace pt_server::testing;
using pt_proto::sign::SecretKey;

// "{prefix}{i}" with i zero-padded to `width` digits.
std::string nm(const char* prefix, int i, int width = 2) {
    // The padding makes name order equal number order for the paging tests: unpadded, cat10 would
    // sort before cat2. A number with more digits than the width is kept whole.
    std::string d = std::to_string(i);
    if (static_cast<int>(d.size()) < width)
        d.insert(0, width - d.size(), '0');
    return prefix + d;
}

// The store trusts its caller to have opened the record, so most tests skip
// signing and hand it the record with a placeholder envelope.
Signed envelope_of(const RoomRecord& r) {
    // Fit only for the put_verified calls, which get the opened record alongside the envelope.
    // DirStore::put checks the signature itself and needs signed_record instead.
    Signed s;
    s.kind = 16;
    s.signer = r.owner;
    s.body = pt_proto::msg::to_body(r).value();
    s.sig.assign(64, 0);
    return s;
}

// The store takes two limits: names in total, here 50,000, and names per owner, here 5. Tests that
// need other limits assign a new store to st before the first put.
struct Fixture {
    DirStore st{50'000, 5};
    SecretKey a = key_of(1);
    SecretKey b = key_of(2);

    // With loading set, the store takes records whose issue time is too far back for a new put,
    // which the tests use to bring in old releases.
    std::expected<PutOutcome, DirError> put(const SecretKey& k, Rec r, std::uint64_t now = kNow,
                                            bool loading = false) {
        auto rec = room_record(k, r);
        return st.put_verified_inner(envelope_of(rec), rec, now, loading);
    }
    // Needs no envelope, since the check looks at the record alone. It stores nothing, but it can
    // purge expired names on the way.
    std::expected<PutCheck, DirError> pre(const SecretKey& k, Rec r, std::uint64_t now = kNow) {
        return st.precheck_put(room_record(k, r), now);
    }
};

// Puts both kinds of success and every error into one string, so a single comparison covers the
// whole outcome and a failed one prints a readable word.
std::string err(const std::expected<PutOutcome, DirError>& r) {
    return r ? (r->kind == PutOutcome::Kind::Stored ? "Stored" : "Released")
             : std::string(error_name(r.error()));
}
std::string err(const std::expected<PutCheck, DirError>& r) {
    return r ? (*r == PutCheck::Proceed ? "Proceed" : "NothingToRelease")
             : std::string(error_name(r.error()));
}

TEST(DirStore, UpdatesBySameOwner) {
    Fixture f;
    ASSERT_EQ(err(f.put(f.a, {.seq = 5})), "Stored");
    // An equal seq is stale, so an update needs a strictly higher one. The room of a held name
    // cannot change even with a newer seq, and another owner is refused however high its seq is.
    // Each check is followed by the same put, to show that the two agree.
    EXPECT_EQ(err(f.pre(f.a, {.seq = 5})), "Stale");
    EXPECT_EQ(err(f.put(f.a, {.seq = 5})), "Stale");
    EXPECT_EQ(err(f.pre(f.a, {.room = 2, .seq = 6})), "Invalid");
    EXPECT_EQ(err(f.put(f.a, {.room = 2, .seq = 6})), "Invalid");
    EXPECT_EQ(err(f.pre(f.b, {.seq = 9})), "NameTaken");
    EXPECT_EQ(err(f.put(f.b, {.seq = 9})), "NameTaken");
    auto r = f.put(f.a, {.seq = 6, .expires = kNow + 7200});
    ASSERT_EQ(err(r), "Stored");
    EXPECT_EQ(r->until, kNow + 7200);
    // The update replaced the entry instead of adding one, so both counts stay at 1.
    EXPECT_EQ(f.st.owner_count(f.a.public_key()), 1u);
    EXPECT_EQ(f.st.live_size(), 1u);
}

TEST(DirStore, UpdateKeepsCountAtOwnerLimitAndWhenFull) {
    Fixture f;
    // With 5 names in total and 5 per owner, the first owner fills both limits at once.
    f.st = DirStore(5, 5);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(err(f.put(f.a, {.name = nm("room", i, 1)})), "Stored");
    // Both limits are reached here, and the owner's is the one reported. The second owner has no
    // names yet, so it meets the total instead.
    EXPECT_EQ(err(f.put(f.a, {.name = "room5"})), "TooManyNames");
    EXPECT_EQ(err(f.put(f.b, {.name = "other"})), "Full");
    // The check does not report a full store, so Proceed is no promise that the put will succeed.
    EXPECT_EQ(err(f.pre(f.b, {.name = "other"})), "Proceed");
    // An update adds no entry, so neither limit stops it.
    EXPECT_EQ(err(f.put(f.a, {.name = "room3", .seq = 2})), "Stored");
    EXPECT_EQ(f.st.owner_count(f.a.public_key()), 5u);
}

TEST(DirStore, ExpiredNameIsFreeForAnyone) {
    Fixture f;
    // Stored 100 seconds in the past, when the record was still valid, because a put at kNow would
    // refuse it as expired.
    ASSERT_TRUE(f.put(f.a, {.seq = 9, .issued = kNow - 100, .expires = kNow - 1}, kNow - 100));
    // Expiry alone removes nothing: the name still counts for its old owner until someone takes it
    // or a purge runs.
    ASSERT_EQ(f.st.owner_count(f.a.public_key()), 1u);
    EXPECT_EQ(err(f.pre(f.b, {.seq = 1})), "Proceed");
    // Seq 1 is enough although the expired record had 9, since seq is not compared with an expired
    // holder's record.
    EXPECT_EQ(err(f.put(f.b, {.seq = 1})), "Stored");
    EXPECT_EQ(f.st.owner_count(f.a.public_key()), 0u);
    EXPECT_EQ(f.st.owner_count(f.b.public_key()), 1u);
    EXPECT_EQ(f.st.live_size(), 1u);
}

TEST(DirStore, OwnerLimitPurgesExpiredNames) {
    Fixture f;
    ASSERT_TRUE(
        f.put(f.a, {.name = "old-one", .issued = kNow - 100, .expires = kNow - 1}, kNow - 100));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(f.put(f.a, {.name = nm("room", i, 1)}));
    ASSERT_EQ(f.st.owner_count(f.a.public_key()), 5u);
    // Cleared so that the dirty flag seen after the check can only come from the purge.
    f.st.set_dirty(false);
    EXPECT_EQ(err(f.pre(f.a, {.name = "room9"})), "Proceed");
    EXPECT_TRUE(f.st.dirty());  // the purge inside the check stays done
    // The purge dropped old-one and left 4 names, so room9 is the fifth. For room10 there is
    // nothing expired left to drop, and the owner limit holds.
    EXPECT_EQ(err(f.put(f.a, {.name = "room9"})), "Stored");
    EXPECT_EQ(err(f.put(f.a, {.name = "room10"})), "TooManyNames");
}

TEST(DirStore, CapacityPurgesOrRefuses) {
    Fixture f;
    f.st = DirStore(3, 5);
    ASSERT_TRUE(f.put(f.a, {.name = "aaa", .issued = kNow - 10, .expires = kNow - 1}, kNow - 10));
    ASSERT_TRUE(f.put(f.a, {.name = "bbb"}));
    ASSERT_TRUE(f.put(f.a, {.name = "ccc"}));
    EXPECT_EQ(err(f.pre(f.b, {.name = "ddd"})), "Proceed");
    // The store is at 3 of 3, but aaa has expired and makes room for ddd. When eee comes, all
    // three names are live, so it is refused.
    EXPECT_EQ(err(f.put(f.b, {.name = "ddd"})), "Stored");
    EXPECT_EQ(f.st.live_size(), 3u);
    EXPECT_EQ(err(f.pre(f.b, {.name = "eee"})), "Proceed");
    EXPECT_EQ(err(f.put(f.b, {.name = "eee"})), "Full");
}

TEST(DirStore, TimeWindowEdges) {
    Fixture f;
    // An issue time may lie 600 seconds back but not 601.
    EXPECT_EQ(err(f.pre(f.a, {.issued = kNow - 601})), "Expired");
    EXPECT_EQ(err(f.put(f.a, {.issued = kNow - 601})), "Expired");
    EXPECT_EQ(err(f.put(f.a, {.issued = kNow - 601}, kNow, true)), "Stored");  // loading
    EXPECT_EQ(err(f.put(f.a, {.name = "edge", .issued = kNow - 600})), "Stored");
    EXPECT_EQ(err(f.put(f.a, {.name = "late", .issued = kNow - 10, .expires = kNow - 1})),
              "Expired");
    // The expiry second itself still counts: the name resolves at kNow and is gone at kNow + 1.
    EXPECT_EQ(err(f.put(f.a, {.name = "now-exp", .issued = kNow - 10, .expires = kNow})), "Stored");
    EXPECT_TRUE(f.st.resolve("now-exp", kNow));
    EXPECT_EQ(f.st.resolve("now-exp", kNow + 1).error(), DirError::NotFound);
    EXPECT_EQ(err(f.put(f.a, {.name = "x"})), "Invalid");
    EXPECT_EQ(f.st.resolve("a b", kNow).error(), DirError::Invalid);
    // A release older than 30 days only reaches the store while loading.
    const std::uint64_t t = kNow - kTombstoneSecs - 1;
    EXPECT_EQ(err(f.put(f.a, {.name = "gone", .issued = t, .expires = t}, kNow, true)), "Expired");
}

TEST(DirStore, ReleasesAndTombstones) {
    Fixture f;
    // A release of a name nobody holds: released, no tombstone.
    EXPECT_EQ(err(f.pre(f.a, {.seq = 5, .expires = kNow})), "NothingToRelease");
    EXPECT_EQ(err(f.put(f.a, {.seq = 5, .expires = kNow})), "Released");
    EXPECT_EQ(f.st.tombstone_count(), 0u);
    // Nothing changed in the store, so there is nothing to save.
    EXPECT_FALSE(f.st.dirty());
    // The release above had seq 5 but left no tombstone, so the lower seq 1 is accepted.
    EXPECT_EQ(err(f.put(f.a, {.seq = 1})), "Stored");

    // A release of a held name must come from its owner, and its seq must be above the held 1: seq
    // 1 is stale, seq 3 goes through.
    EXPECT_EQ(err(f.pre(f.b, {.seq = 9, .expires = kNow})), "NameTaken");
    EXPECT_EQ(err(f.pre(f.a, {.seq = 1, .expires = kNow})), "Stale");
    EXPECT_EQ(err(f.pre(f.a, {.seq = 3, .expires = kNow})), "Proceed");
    EXPECT_EQ(err(f.put(f.a, {.seq = 3, .expires = kNow})), "Released");
    EXPECT_EQ(f.st.tombstone_count(), 1u);
    EXPECT_EQ(f.st.resolve("family-photos", kNow).error(), DirError::NotFound);
    EXPECT_TRUE(f.st.list("", "", kNow).entries.empty());

    // Anyone else may take the name at once, with any seq.
    EXPECT_EQ(err(f.put(f.b, {.room = 7, .seq = 1})), "Stored");
    // The releasing owner only with a seq above the release, for 30 days.
    EXPECT_EQ(err(f.pre(f.a, {.seq = 3})), "Stale");
    EXPECT_EQ(err(f.put(f.a, {.seq = 3})), "Stale");
    const std::uint64_t later = kNow + kTombstoneSecs + 1;
    // Seq 2 is below the released 3, but the tombstone has run out and so has the second owner's
    // record.
    EXPECT_EQ(err(f.put(f.a, {.seq = 2, .issued = later, .expires = later + 60}, later)), "Stored");
    // The one item purged is the old tombstone, as the record just stored runs for another 60
    // seconds. A tombstone that has run out stays in the store until a purge.
    EXPECT_EQ(f.st.purge(later), 1u);
    EXPECT_EQ(f.st.tombstone_count(), 0u);
}

TEST(DirStore, TombstoneCaps) {
    Fixture f;
    // 65 releases by one owner keep 64: the oldest goes.
    for (int i = 0; i < 65; ++i) {
        // Release times rise with i, so name000 is the oldest. Loading is needed twice over: the
        // first times are more than 600 seconds back, and an ordinary release of a name nobody
        // holds would leave no tombstone.
        const std::uint64_t t = kNow - 1000 + i;
        ASSERT_TRUE(f.put(f.a, {.name = nm("name", i, 3), .issued = t, .expires = t}, kNow, true));
    }
    EXPECT_EQ(f.st.owner_tombstone_count(f.a.public_key()), 64u);
    EXPECT_EQ(f.st.tombstone_count(), 64u);
    EXPECT_FALSE(f.st.has_tombstone("name000", f.a.public_key()));
    EXPECT_TRUE(f.st.has_tombstone("name001", f.a.public_key()));

    // The 50,001st tombstone drops the one with the lowest release time.
    DirStore st(50'000, 5);
    const SecretKey k = key_of(3);
    std::uint64_t n = 0;
    PeerKey first_owner;
    // At 64 releases each, no owner goes over its own cap, so only the total can drop one. 50,001
    // releases take 782 owners, which is why the owner number is spread over two key bytes.
    for (int o = 0; n < 50'001; ++o) {
        // Distinct owners: vary the record's owner field, not the signer.
        PeerKey owner = k.public_key();
        owner.bytes[0] = static_cast<std::uint8_t>(o);
        owner.bytes[1] = static_cast<std::uint8_t>(o >> 8);
        for (int i = 0; i < 64 && n < 50'001; ++i, ++n) {
            RoomRecord r = room_record(k, {.name = nm("nm", i, 1)});
            r.owner = owner;
            // Each release gets its own second and n = 0 gets the lowest, so the tombstone to go
            // is known: nm0 of the first owner.
            r.issued = r.expires = kNow - 100'000 + n;
            if (n == 0)
                first_owner = owner;
            ASSERT_TRUE(st.put_verified_inner(envelope_of(r), r, kNow, true));
        }
    }
    EXPECT_EQ(st.tombstone_count(), 50'000u);
    EXPECT_FALSE(st.has_tombstone("nm0", first_owner));
}

TEST(DirStore, Listing) {
    Fixture f;
    // Wide limits, because one owner publishes all 62 names here.
    f.st = DirStore(1000, 1000);
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(f.put(f.a, {.name = nm("cat", i)}));
    ASSERT_TRUE(f.put(f.a, {.name = "dog-house"}));
    ASSERT_TRUE(f.put(f.a, {.name = "cat-secret", .listed = false}));

    auto p = f.st.list("", "", kNow);
    // A page ends after 50 entries, and next is the last name on it. Passed back as `after`, it is
    // itself left out, so the second page starts at cat50.
    ASSERT_EQ(p.entries.size(), 50u);
    EXPECT_EQ(p.next, "cat49");
    p = f.st.list("", *p.next, kNow);
    EXPECT_EQ(p.entries.size(), 11u);  // cat50..cat59, dog house
    EXPECT_FALSE(p.next);

    // "CAT" folds to "cat": an `after` equal to the prefix starts after it.
    p = f.st.list("CAT", "", kNow);
    EXPECT_EQ(p.entries.size(), 50u);
    p = f.st.list("cat5", "cat5", kNow);
    EXPECT_EQ(p.entries.size(), 10u);
    EXPECT_FALSE(p.next);
    // Of cat50 to cat59, those after cat55 are cat56 to cat59.
    p = f.st.list("cat5", "cat55", kNow);
    EXPECT_EQ(p.entries.size(), 4u);
    // Unlisted names resolve but never show in pages.
    EXPECT_TRUE(f.st.resolve("cat-secret", kNow));
    EXPECT_TRUE(f.st.list("cat secret", "", kNow).entries.empty());

    // Exactly 50 qualifying entries: no `next`.
    DirStore st(1000, 1000);
    for (int i = 0; i < 50; ++i) {
        auto r = room_record(f.a, {.name = nm("bee", i)});
        ASSERT_TRUE(st.put_verified(envelope_of(r), r, kNow));
    }
    p = st.list("", "", kNow);
    EXPECT_EQ(p.entries.size(), 50u);
    EXPECT_FALSE(p.next);
}

TEST(DirStore, PageSizeBudget) {
    DirStore st(1000, 1000);
    auto a = key_of(1);
    for (int i = 0; i < 30; ++i) {
        auto r = room_record(a, {.name = nm("big", i)});
        Signed s = envelope_of(r);
        // The body no longer matches the record, which put_verified does not notice.
        s.body.resize(2048);  // the largest body open_record lets through
        ASSERT_TRUE(st.put_verified(s, r, kNow));
    }
    auto p = st.list("", "", kNow);
    // Only 30 names exist, so size ends this page and not the limit of 50: the 22 bodies alone
    // take 45,056 bytes.
    EXPECT_EQ(p.entries.size(), 22u);
    EXPECT_EQ(p.next, "big21");
}

TEST(DirStore, LiveLenAndPurge) {
    Fixture f;
    ASSERT_TRUE(f.put(f.a, {.name = "short", .expires = kNow + 10}));
    ASSERT_TRUE(f.put(f.a, {.name = "long", .expires = kNow + 1000}));
    f.st.set_dirty(false);
    // live_len leaves the expired name out of its count but keeps it in the store, so live_size
    // stays at 2 and the store is not dirty. purge and live_len_purging do remove expired names
    // and lower the owner's count.
    EXPECT_EQ(f.st.live_len(kNow + 11), 1u);
    EXPECT_EQ(f.st.live_size(), 2u);
    EXPECT_FALSE(f.st.dirty());
    EXPECT_EQ(f.st.purge(kNow + 11), 1u);
    EXPECT_TRUE(f.st.dirty());
    EXPECT_EQ(f.st.live_size(), 1u);
    EXPECT_EQ(f.st.owner_count(f.a.public_key()), 1u);
    EXPECT_EQ(f.st.live_len_purging(kNow + 2000), 0u);
    EXPECT_EQ(f.st.owner_count(f.a.public_key()), 0u);
}

TEST(DirStore, SnapshotRoundTripAndLoadOrder) {
    auto a = key_of(1), b = key_of(2);
    DirStore st(100, 5);
    // These records carry real signatures, because put and from_snapshot both open each envelope.
    // The second gamma record expires when it is issued, which makes it a release and leaves a
    // tombstone to be saved.
    ASSERT_TRUE(st.put(signed_record(a, {.name = "alpha", .seq = 1}), kNow));
    ASSERT_TRUE(st.put(signed_record(b, {.name = "beta", .seq = 1, .listed = false}), kNow));
    ASSERT_TRUE(st.put(signed_record(a, {.name = "gamma", .seq = 1}), kNow));
    ASSERT_TRUE(st.put(signed_record(a, {.name = "gamma", .seq = 2, .expires = kNow}), kNow));
    auto bytes = st.snapshot().value();
    auto loaded = DirStore::from_snapshot(bytes, 100, 5, kNow + 5).value();
    EXPECT_EQ(loaded.dropped, 0u);
    // What was loaded equals what was saved, so there is no need to write it again.
    EXPECT_FALSE(loaded.store.dirty());
    EXPECT_EQ(loaded.store.snapshot_records(), st.snapshot_records());
    EXPECT_TRUE(loaded.store.has_tombstone("gamma", a.public_key()));
    EXPECT_TRUE(loaded.store.resolve("beta", kNow));

    // A publication followed by a newer release of the same name: the
    // release goes in first, so the publication is stale and dropped.
    std::vector<Signed> recs = {signed_record(a, {.name = "delta", .seq = 4}),
                                signed_record(a, {.name = "delta", .seq = 5, .expires = kNow}),
                                signed_record(b, {.name = "bad", .seq = 1})};
    // One flipped bit breaks the signature. That record is dropped along with the stale
    // publication, which makes 2, and the rest still loads.
    recs[2].sig[0] ^= 1;
    auto l2 = DirStore::from_snapshot(pt_proto::msg::to_body(recs).value(), 100, 5, kNow).value();
    EXPECT_EQ(l2.dropped, 2u);
    EXPECT_EQ(l2.store.live_size(), 0u);
    EXPECT_EQ(l2.store.tombstone_count(), 1u);

    // A stray byte at the end refuses the whole snapshot, unlike a bad record, which costs only
    // itself.
    bytes.push_back(0);
    EXPECT_FALSE(DirStore::from_snapshot(bytes, 100, 5, kNow));
    EXPECT_EQ(DirStore(1, 1).snapshot().value(), pt_proto::Bytes{0});
}

TEST(DirStore, PutOpensTheRecord) {
    auto a = key_of(1);
    DirStore st(100, 5);
    auto s = signed_record(a, {.issued = kNow - 5000, .expires = kNow - 1000});
    EXPECT_EQ(st.put(s, kNow).error(), DirError::Expired);
    // The times are valid again, so the refusal below comes from the altered signature alone.
    s = signed_record(a, {});
    s.sig[3] ^= 4;
    EXPECT_EQ(st.put(s, kNow).error(), DirError::Invalid);
}

}  // namespace
}  // namespace pt_server::store

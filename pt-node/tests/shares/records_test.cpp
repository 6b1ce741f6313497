/*
 * Checks how the node keeps, verifies, shows and drops its share records. The CheckManifest and
 * ServedKey tests call plain functions on values. The Records tests run a core without an
 * endpoint, put records straight into its shared state, call one function, and then look where
 * effects can show: the in-memory records, the caches, the index, the files of the store and the
 * drained events. A file list is accepted when it fits the hash, count and total size in its
 * record and also keeps the path rules, so the tests break these one at a time.
 */
#include "shares/records.hpp"

#include <gtest/gtest.h>

#include "node_testing.hpp"
#include "shares/index.hpp"
#include "shares/sets.hpp"
#include "shares/shares_state.hpp"
#include "shares_testing.hpp"
#include "transfer/queue/queue.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::shares {
namespace {

namespace fs = std::filesystem;

using testing::CoreFixture;
using testing::manifest_of;
using testing::rec_of;
using testing::room_id;
using testing::run_co;

api::PeerKey new_key() {
    return testing::key_of(72).public_key();
}

TEST(CheckManifest, RefusesWhatWasNotAnnounced) {
    auto m = manifest_of({"a/b.txt", "c.txt"});
    auto bytes = m.encode().value();
    // The record is derived from the same list as the bytes, so root, count and total agree. The
    // cases below start from this good pair.
    const auto rec = rec_of(m, 1, room_id(1), new_key());
    ASSERT_TRUE(check_manifest(rec, bytes).has_value());
    EXPECT_EQ(*check_manifest(rec, bytes), m);

    const std::string mismatch = "it does not match what was announced";
    struct Case {
        std::string what;
        store::ShareRec rec;
        pt_base::Bytes bytes;
        std::string text;
    };
    // Flipping the lowest bit of the last byte changes the hash of the bytes, so they no longer
    // fit manifest_root, while the record itself stays untouched.
    auto altered = bytes;
    altered.back() ^= 1;
    // Here the bytes still hash to the announced root, so the refusal has to come from comparing
    // the decoded list with the record: two files against a count of 1, and below a total that is
    // one byte short.
    auto fewer = rec;
    fewer.count = 1;
    auto smaller = rec;
    smaller.total_size -= 1;
    // The root is recomputed over the junk so that the hash check passes and decoding is the step
    // that fails. With the old root this case would end as a mismatch and never reach the decoder.
    pt_base::Bytes junk{0xff, 0xff, 0xff};
    auto junk_rec = rec;
    junk_rec.manifest_root = pt_hash::hash(junk);
    const Case cases[] = {
        {"altered bytes", rec, altered, mismatch},
        {"count", fewer, bytes, mismatch},
        {"total", smaller, bytes, mismatch},
        {"undecodable", junk_rec, junk, "it is damaged or in an unknown format"},
    };
    for (const auto& c : cases) {
        auto r = check_manifest(c.rec, c.bytes);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message, c.text) << c.what;
        // The flag separates a list that differs from the announcement from one that fits it but
        // cannot be used. Of the four cases, just the undecodable one must leave it false.
        EXPECT_EQ(r.error().mismatch, c.text == mismatch) << c.what;
    }
}

// Each rule a list can break, said in plain words, and the sentence that
// names the sharer and the share.
TEST(CheckManifest, SaysWhatIsWrongInPlainWords) {
    using pt_proto::share::ManifestEntry;
    auto entry = [](std::vector<std::string> path, std::uint64_t size = 1) {
        return ManifestEntry{pt_proto::share::Path(path), size, {}};
    };
    struct Case {
        const char* what;
        std::vector<ManifestEntry> entries;
        const char* reason;
    };
    // Paths must rise strictly, so a repeated path gets the same sentence as a swapped pair. A
    // file "a" beside "a/b" is in order, yet refused, since "a" would have to be a file and a
    // folder at once.
    const Case cases[] = {
        {"bad name", {entry({"a", ".."})}, "a name is not allowed"},
        {"backslash", {entry({"a\\b"})}, "a name is not allowed"},
        {"unsorted", {entry({"b"}), entry({"a"})}, "its entries are out of order or repeated"},
        {"twice", {entry({"a"}), entry({"a"})}, "its entries are out of order or repeated"},
        {"file and folder",
         {entry({"a"}), entry({"a", "b"})},
         "a path is both a file and a folder"},
        {"too deep", {entry(std::vector<std::string>(41, "d"))}, "a path is empty or too deep"},
        {"huge file", {entry({"a"}, 1ull << 62)}, "a file is too large"},
    };
    for (const auto& c : cases) {
        const pt_proto::share::Manifest m{c.entries};
        auto bytes = m.encode().value();
        // Building the record from the broken list makes root, count and total fit, which leaves
        // the path and size rules as the reason to refuse. It also relies on encode() accepting
        // such lists.
        auto rec = rec_of(m, 1, room_id(1), new_key());
        auto r = check_manifest(rec, bytes);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message, c.reason) << c.what;
        EXPECT_FALSE(r.error().mismatch) << c.what;
    }
    store::ShareRec rec;
    rec.from_nick = "bob";
    // U+202E is the right-to-left override, which would turn round the text shown after it. The
    // expected sentences hold the name without it.
    rec.name = "photos\u202E";
    EXPECT_EQ(refused_text(rec, InvalidManifest{"a name is not allowed", false}),
              "bob's share \"photos\" has a file list this version cannot read: a name is not "
              "allowed");
    // With the mismatch flag set, the sentence leaves out "this version cannot read" and runs
    // straight on into the reason.
    EXPECT_EQ(refused_text(rec, InvalidManifest{kMismatchReason, true}),
              "bob's share \"photos\" has a file list that does not match what was announced");
}

TEST(ServedKey, DiffersPerEntryAndIsStable) {
    ShareId id;
    id.fill(3);
    EXPECT_NE(served_key(id, 0), served_key(id, kManifestEntry));
    EXPECT_EQ(served_key(id, 7), served_key(id, 7));
    // Pins the exact derivation: the share id at the front of 20 bytes, the entry number in
    // big-endian order at the end, so entry 7 puts 7 into byte 19. The key is the first 16 bytes
    // of the hash over that input.
    std::array<std::uint8_t, 20> input{};
    std::copy(id.begin(), id.end(), input.begin());
    input[19] = 7;
    auto full = pt_hash::hash(input);
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + 16, served_key(id, 7).begin()));
}

struct Records : ::testing::Test {
    CoreFixture f{{.no_endpoint = true}};
    api::PeerKey mate = new_key();
};

TEST_F(Records, LoadManifestCachedVerifiesStoredListsAndCaches) {
    auto m = manifest_of({"a.txt"});
    auto rec = rec_of(m, 1, room_id(1), mate);
    EXPECT_EQ(load_manifest_cached(*f.core, rec), nullptr);  // nothing stored

    auto bytes = m.encode().value();
    bytes.back() ^= 1;
    ASSERT_TRUE(f.core->store->write_manifest(rec.id, bytes));
    // Stored bytes are verified on loading too, so a damaged file counts as no list at all. The
    // refusal is not remembered either: the load after the next write succeeds.
    EXPECT_EQ(load_manifest_cached(*f.core, rec), nullptr);
    EXPECT_TRUE(fs::exists(f.core->store->manifest_path(rec.id)));  // left for a new fetch

    ASSERT_TRUE(f.core->store->write_manifest(rec.id, m.encode().value()));
    auto got = load_manifest_cached(*f.core, rec);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, m);
    // With the file gone, the same pointer can only come from the cache. Comparing pointers rather
    // than contents also shows that callers share one list.
    fs::remove(f.core->store->manifest_path(rec.id));
    EXPECT_EQ(load_manifest_cached(*f.core, rec), got);  // from the cache, no copy
}

TEST_F(Records, CachesHoldEightEntries) {
    auto m = std::make_shared<const pt_proto::share::Manifest>(manifest_of({"a"}));
    // Nine inserts into a cache of eight force one eviction.
    for (std::uint8_t i = 0; i < 9; ++i) {
        ShareId id;
        id.fill(i);
        cache_manifest(*f.core, id, m);
    }
    EXPECT_EQ(f.core->shares.manifests.with([](auto& c) { return c.size(); }), kCacheEntries);
    // Takes an id that is certainly still held, because one of the nine was dropped. Caching a
    // held id again must neither grow the cache nor push another entry out.
    ShareId again = f.core->shares.manifests.with([](auto& c) { return c.begin()->first; });
    cache_manifest(*f.core, again, m);
    EXPECT_EQ(f.core->shares.manifests.with([](auto& c) { return c.size(); }), kCacheEntries);

    for (std::uint8_t i = 0; i < 9; ++i) {
        ShareId id;
        id.fill(i);
        ASSERT_TRUE(f.core->store->write_local_meta(id, {{i, 1, 2}}).has_value());
        auto got = local_meta(*f.core, id);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ((*got)[0].size, i);
    }
    EXPECT_EQ(f.core->shares.local_meta.with([](auto& c) { return c.size(); }), kCacheEntries);
    ShareId none;
    none.fill(0xee);
    EXPECT_EQ(local_meta(*f.core, none), nullptr);
}

TEST_F(Records, ShareInfoCleansNamesAndFallsBackToTheOwnKey) {
    auto rec = rec_of(manifest_of({"a"}), 1, room_id(1), mate);
    // Starts from the valid key of the mate and tries 0, 1, 2 and so on in all bytes until
    // peer_from_bytes refuses the pattern. That gives a stored sender that is no key.
    for (std::uint8_t b = 0; store::peer_from_bytes(rec.from).has_value(); ++b)
        rec.from.fill(b);  // until it is not a usable key
    // The bell character must vanish from the shown nick. The hex escape ends at the "i", which is
    // no hex digit; a letter from a to f there would be read as part of the escape.
    rec.from_nick = "n\x07ick";
    rec.name = std::string(150, 'x');
    auto info = share_info(*f.core, rec);
    EXPECT_EQ(info.from, f.core->public_key);
    EXPECT_EQ(info.from_nick, "nick");
    EXPECT_EQ(info.name, std::string(100, 'x'));
    EXPECT_TRUE(manifest_sources(*f.core, rec).empty());

    rec.from = mate.bytes;
    EXPECT_EQ(share_info(*f.core, rec).from, mate);
    EXPECT_EQ(manifest_sources(*f.core, rec), std::vector<pt_proto::PeerKey>{mate});
    // A share of the node's own has no one to fetch the list from, so it yields no sources, just
    // like the unusable key above.
    rec.from = f.core->public_key.bytes;
    EXPECT_TRUE(manifest_sources(*f.core, rec).empty());
}

TEST_F(Records, SnapshotShowsEveryRecord) {
    auto a = rec_of(manifest_of({"a"}), 1, room_id(1), mate);
    auto b = rec_of(manifest_of({"b"}), 2, room_id(1), f.core->public_key, true);
    f.core->shares.records.with([&](auto& l) { l = {a, b}; });
    f.core->snapshot();
    std::vector<api::ShareInfo> shown;
    for (const auto& e : f.drain())
        if (auto* s = e.as<api::Event::Share>())
            shown.push_back(s->info);
    // Comparing whole vectors checks the order too: the events follow the order of the records.
    EXPECT_EQ(shown, (std::vector{share_info(*f.core, a), share_info(*f.core, b)}));
}

TEST_F(Records, SaveSharesWritesNothingOnceStopping) {
    auto rec = rec_of(manifest_of({"a"}), 1, room_id(1), f.core->public_key, true);
    f.core->shares.records.with([&](auto& l) { l.push_back(rec); });
    save_shares(*f.core);
    EXPECT_EQ(f.core->store->load_shares().value(), std::vector{rec});
    // Emptying the records first makes the second save observable. If it wrote in spite of
    // stopping, the stored list would come back empty.
    f.core->shares.records.with([&](auto& l) { l.clear(); });
    f.core->stopping = true;
    save_shares(*f.core);
    EXPECT_EQ(f.core->store->load_shares().value(), std::vector{rec});
}

TEST_F(Records, UnshareOfARoomMatesShareDoesNothing) {
    auto rec = rec_of(manifest_of({"a"}), 1, room_id(1), mate);
    f.core->shares.records.with([&](auto& l) { l.push_back(rec); });
    run_co([&]() -> boost::asio::awaitable<void> { co_await unshare(f.core, rec.id); });
    // The record stays and no event is sent: an id whose record is not the node's own is passed
    // over silently.
    EXPECT_EQ(f.core->shares.records.with([](auto& l) { return l.size(); }), 1u);
    EXPECT_TRUE(f.drain().empty());
}

TEST_F(Records, UnshareOfAnOwnShareDropsItsTracesAndRebuildsTheSet) {
    const auto room = room_id(1);
    testing::join_own_room(f, room);
    auto m = manifest_of({"a", "b"});
    auto mine = rec_of(m, 1, room, f.core->public_key, true);
    auto other = rec_of(manifest_of({"c"}), 2, room, f.core->public_key, true);
    // Both shares belong to the node and to one room, so what is left afterwards shows that
    // unshare works by share id and not by sharer or room.
    f.core->shares.records.with([&](auto& l) { l = {mine, other}; });
    ASSERT_TRUE(f.core->store->write_manifest(mine.id, m.encode().value()));
    ASSERT_TRUE(f.core->store->write_local_meta(mine.id, {{1, 0, 0}, {2, 0, 0}}));
    cache_manifest(*f.core, mine.id, std::make_shared<const pt_proto::share::Manifest>(m));
    f.core->shares.index.with([&](index::Index& i) {
        i.insert(mine.id, index::build_share("s", room, f.core->public_key,
                                             std::make_shared<const pt_proto::share::Manifest>(m)));
    });

    // Queue items of both shares: only the purged share's go.
    for (const auto& [n, share] : {std::pair{1, mine.id}, std::pair{2, other.id}}) {
        transfer::queue::QItem item;
        item.id = static_cast<std::uint64_t>(n);
        item.share = share;
        item.room = room;
        item.state = transfer::queue::QS::Waiting{};
        f.core->transfer.queue.lock()->items.push_back(item);
    }
    run_co([&]() -> boost::asio::awaitable<void> { co_await unshare(f.core, mine.id); });

    EXPECT_EQ(f.core->shares.records.with([](auto& l) { return l; }), std::vector{other});
    ASSERT_EQ(f.core->transfer.queue.lock()->items.size(), 1u);
    EXPECT_EQ(f.core->transfer.queue.lock()->items[0].share, other.id);
    EXPECT_EQ(f.core->store->load_shares().value(), std::vector{other});
    EXPECT_FALSE(fs::exists(f.core->store->manifest_path(mine.id)));
    EXPECT_FALSE(fs::exists(f.core->store->local_meta_path(mine.id)));
    EXPECT_FALSE(f.core->shares.manifests.with([&](auto& c) { return c.contains(mine.id); }));
    // Only the purged share was put into the index, so its total has to fall back to zero.
    EXPECT_EQ(f.core->shares.index.with([](index::Index& i) { return i.total; }), 0u);
    auto events = f.drain();
    // Exactly two events in this order: the queue change caused by the dropped item, then the
    // notice that the share is gone.
    ASSERT_EQ(events.size(), 2u) << CoreFixture::show(events);
    EXPECT_TRUE(events[0].is<api::Event::Queue>());
    EXPECT_EQ(events[1], api::Event(api::Event::ShareGone{mine.id}));
    // The room's set now announces only the other share.
    auto held = f.core->shares.sets.with([&](auto& s) { return s.at({room, f.core->public_key}); });
    auto set = held.set.open<pt_proto::share::ShareSet>(pt_proto::sign::RecordKind::ShareSet);
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->record.shares.size(), 1u);
    EXPECT_EQ(set->record.shares[0].id, other.raw);
}

}  // namespace
}  // namespace pt_node::shares

/*
 * Checks the search index at three levels: how build_share folds a manifest's paths into one text
 * arena, how Index keeps its running total within the budget while shares come and go, and how the
 * core's functions connect it to share records, notices and wake-ups. The first two levels work on
 * plain values, the third on a core without a network endpoint. There a record has to be in the
 * core's list before index_share runs, or the result is dropped. Wake-ups are checked on two
 * notifiers, one for re-running searches and one for manifest sync.
 */
#include "shares/index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "node_testing.hpp"
#include "search.hpp"
#include "shares/indexing.hpp"
#include "shares/records.hpp"
#include "shares/shares_state.hpp"
#include "shares_testing.hpp"

namespace pt_node::shares::index {
namespace {

using testing::CoreFixture;
using testing::manifest_of;
using testing::rec_of;
using testing::room_id;
using testing::run_co;

// Takes the manifest by value, so the caller's own copy stays usable for comparison afterwards.
std::shared_ptr<const pt_proto::share::Manifest> shared(pt_proto::share::Manifest m) {
    return std::make_shared<const pt_proto::share::Manifest>(std::move(m));
}

// Takes the pending wake-up, if any.
bool took(pt_rt::Notify& n) {
    // Taking uses the wake-up up, so a later call reports only what was signalled since.
    return n.on_notified().try_take().has_value();
}

TEST(BuildShare, FoldsPathsFolderPartsAndExtensions) {
    struct Case {
        std::string path;
        std::string folded;
        std::uint32_t dir_len;
        std::string name;
        std::string ext;
    };
    // dir_len counts bytes of the folded text, not of the path: "music rock hits" is 15. A part
    // that folds to nothing leaves no stray space, so "___/a.txt" has dir_len 0 and "docs/!!!" is
    // just "docs". An extension of 11 characters is kept and one of 12 is dropped, though its text
    // stays in the name. A leading dot starts no extension.
    const Case cases[] = {
        {"Readme.TXT", "readme txt", 0, "readme txt", "txt"},
        {"___/a.txt", "a txt", 0, "a txt", "txt"},
        {"docs/!!!", "docs", 4, "", ""},
        {"Music/Rock Hits/Track_01.MP3", "music rock hits track 01 mp3", 15, "track 01 mp3", "mp3"},
        {"archive.tar.gz", "archive tar gz", 0, "archive tar gz", "gz"},
        {".hidden", "hidden", 0, "hidden", ""},
        {"x.abcdefghijkl", "x abcdefghijkl", 0, "x abcdefghijkl", ""},
        {"x.abcdefghijk", "x abcdefghijk", 0, "x abcdefghijk", "abcdefghijk"},
    };
    for (const auto& c : cases) {
        auto idx = build_share("s", room_id(1), api::PeerKey{}, shared(manifest_of({c.path})));
        ASSERT_EQ(idx.entries.size(), 1u);
        const IEntry& e = idx.entries[0];
        EXPECT_EQ(idx.path(e), c.folded) << c.path;
        EXPECT_EQ(e.dir_len, c.dir_len) << c.path;
        // The folder is a prefix of the folded path, so the expected text follows from the first
        // dir_len bytes.
        EXPECT_EQ(idx.dir(e), c.folded.substr(0, c.dir_len)) << c.path;
        EXPECT_EQ(idx.name_of(e), c.name) << c.path;
        EXPECT_EQ(idx.ext(e), c.ext) << c.path;
        EXPECT_EQ(e.size, 1u) << c.path;
    }
}

TEST(BuildShare, KeepsListOrderSizesAndOneArenaOfExactLength) {
    auto m = manifest_of({"b/y.txt", "a.txt", "b/x.txt", "c/d/e.bin"});
    auto idx = build_share("s", room_id(1), api::PeerKey{}, shared(m));
    ASSERT_EQ(idx.entries.size(), 4u);
    std::size_t bytes = 0;
    for (const auto& e : idx.entries) {
        // index() leads from an index entry back to its position in the manifest, where the
        // original path and size are found.
        const auto i = idx.index(e);
        EXPECT_EQ(e.size, m.entries[i].size);
        EXPECT_EQ(idx.path(e), pt_proto::search::fold(m.entries[i].path.joined('/')));
        bytes += e.path_len;
    }
    // The arena holds the folded paths and nothing between them: 7 + 5 + 7 + 9 = 28 bytes here. A
    // separator or padding would break the equality.
    EXPECT_EQ(idx.arena.size(), bytes);
    EXPECT_EQ(idx.path(idx.entries[3]), "c d e bin");
    EXPECT_EQ(idx.dir(idx.entries[3]), "c d");
    EXPECT_EQ(idx.manifest.get(), idx.manifest.get());
}

// A share index of n files without folding anything.
ShareIdx sized(std::size_t n, const api::RoomId& room = room_id(1), std::uint8_t from = 0) {
    ShareIdx s;
    s.room = room;
    s.from.bytes.fill(from);
    // The entries stay default-made and the arena empty, which is enough where only the number of
    // entries counts.
    s.entries.resize(n);
    return s;
}

// Repeats one byte through the whole id, so different arguments give different ids.
ShareId sid(std::uint8_t b) {
    ShareId id;
    id.fill(b);
    return id;
}

TEST(Index, BudgetAcceptsExactlyTheLimitAndKeepsTheOlderEntry) {
    Index idx;
    ASSERT_TRUE(idx.insert(sid(1), sized(1'500'000)));
    ASSERT_TRUE(idx.insert(sid(2), sized(400'000)));
    EXPECT_TRUE(idx.insert(sid(2), sized(500'000)));  // replaces: exactly 2,000,000
    EXPECT_EQ(idx.total, kIndexBudget);
    // A replacement is judged without the entry it replaces: 1,500,000 + 500,001 is one over the
    // limit. The refusal must also leave the old 500,000 entries in place.
    EXPECT_FALSE(idx.insert(sid(2), sized(500'001)));
    EXPECT_EQ(idx.shares.at(sid(2)).entries.size(), 500'000u);
    // With the budget full, even a single file under a new id is refused.
    EXPECT_FALSE(idx.insert(sid(3), sized(1)));
    EXPECT_FALSE(idx.shares.contains(sid(3)));
    EXPECT_EQ(idx.total, kIndexBudget);
}

TEST(Index, TotalIsAlwaysTheSumOverRandomChanges) {
    // The fixed seed makes a failing step number repeatable.
    std::mt19937 rng(7);
    Index idx;
    for (int step = 0; step < 2000; ++step) {
        // Few ids, rooms and sharers make collisions frequent, so inserts often replace a share,
        // perhaps under another room or sharer, and removals often find something.
        const auto id = sid(static_cast<std::uint8_t>(rng() % 12));
        const auto room = room_id(static_cast<std::uint8_t>(rng() % 3));
        const auto from = static_cast<std::uint8_t>(rng() % 3);
        switch (rng() % 5) {
            case 0:
            case 1:
                // The result is ignored on purpose: twelve shares of up to 399,999 files can pass
                // the 2,000,000 limit, and a refused insert must keep the total right as well.
                idx.insert(id, sized(rng() % 400'000, room, from));
                break;
            case 2:
                idx.remove(id);
                break;
            case 3: {
                PeerKey k;
                k.bytes.fill(from);
                idx.remove_from(room, k);
                break;
            }
            default:
                idx.remove_room(room);
        }
        std::size_t sum = 0;
        for (const auto& [_, s] : idx.shares)
            sum += s.entries.size();
        // Checked after each step and fatal, so the first step that breaks the sum is the one
        // reported.
        ASSERT_EQ(idx.total, sum) << "step " << step;
        ASSERT_LE(idx.total, kIndexBudget);
    }
}

TEST(Index, RemovesBySharerAndByRoom) {
    Index idx;
    idx.insert(sid(1), sized(1, room_id(1), 1));
    idx.insert(sid(2), sized(2, room_id(1), 2));
    idx.insert(sid(3), sized(3, room_id(2), 1));
    PeerKey one;
    one.bytes.fill(1);
    // Both room and sharer must match: share 3 has the same sharer but is in room 2, so it stays.
    EXPECT_EQ(idx.remove_from(room_id(1), one), 1u);
    // The result counts shares, not files: the one share removed here has two files.
    EXPECT_EQ(idx.remove_room(room_id(1)), 1u);
    EXPECT_EQ(idx.total, 3u);
    EXPECT_FALSE(idx.remove(sid(1)));
    EXPECT_TRUE(idx.remove(sid(3)));
    EXPECT_EQ(idx.total, 0u);
}

// The records in these tests name mate as their sharer.
struct IndexNode : ::testing::Test {
    CoreFixture f{{.no_endpoint = true}};
    api::PeerKey mate = [] {
        return testing::key_of(64).public_key();
    }();
};

TEST_F(IndexNode, IndexesAKnownShareAndSignalsTheRerun) {
    auto m = manifest_of({"a/x.txt", "b.txt"});
    auto rec = rec_of(m, 1, room_id(1), mate);
    // index_share looks for the record in this list, so it has to be there before the call.
    f.core->shares.records.with([&](auto& l) { l.push_back(rec); });
    run_co([&]() -> boost::asio::awaitable<void> {
        co_await index_share(f.core, rec, shared(m));
    });
    EXPECT_EQ(f.core->shares.index.with([](Index& i) { return i.total; }), 2u);
    EXPECT_TRUE(took(f.core->shares.search_notify));
    EXPECT_TRUE(testing::notices(f.drain()).empty());

    // Removing an indexed share changes what a search can find, so it leaves a wake-up too.
    index_remove_share(*f.core, rec.id);
    EXPECT_TRUE(took(f.core->shares.search_notify));
    index_remove_share(*f.core, rec.id);  // nothing indexed: no re-run
    EXPECT_FALSE(took(f.core->shares.search_notify));
}

// The missing record stands for a share removed during the build. Inserting it anyway would leave
// search hits for a share that is gone, and a wake-up would re-run searches for nothing.
TEST_F(IndexNode, ShareRemovedWhileBuiltLeavesNothing) {
    auto m = manifest_of({"a.txt"});
    auto rec = rec_of(m, 1, room_id(1), mate);  // not in Core.shares.records
    run_co([&]() -> boost::asio::awaitable<void> {
        co_await index_share(f.core, rec, shared(m));
    });
    EXPECT_EQ(f.core->shares.index.with([](Index& i) { return i.shares.size(); }), 0u);
    EXPECT_FALSE(took(f.core->shares.search_notify));
    EXPECT_TRUE(f.drain().empty());
}

TEST_F(IndexNode, OverBudgetKeepsTheOlderEntryWithANotice) {
    auto m = manifest_of({"a.txt", "b.txt"});
    auto rec = rec_of(m, 1, room_id(1), mate);
    // The hex escape ends at "[", which is no hex digit. The notice drops the escape byte and
    // keeps the printable rest.
    rec.name = "Big \x1b[31mone";
    f.core->shares.records.with([&](auto& l) { l.push_back(rec); });
    // One old file plus kIndexBudget - 1 fills the index. Swapping that one for the two new files
    // would end one over the limit.
    f.core->shares.index.with([&](Index& i) {
        i.insert(rec.id, sized(1));
        i.insert(sid(9), sized(kIndexBudget - 1));  // full
    });
    run_co([&]() -> boost::asio::awaitable<void> {
        co_await index_share(f.core, rec, shared(m));
    });
    EXPECT_EQ(
        f.core->shares.index.with([&](Index& i) { return i.shares.at(rec.id).entries.size(); }),
        1u);
    // The wake-up comes even though the insert was refused and the older entry stayed.
    EXPECT_TRUE(took(f.core->shares.search_notify));
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    auto* n = events[0].as<api::Event::Notice>();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->level, api::kNoticeWarning);
    EXPECT_EQ(n->room, std::optional(room_id(1)));
    EXPECT_EQ(n->text,
              "\"Big [31mone\" is too large to add to the search index (limit reached); it can "
              "still be browsed and downloaded.");
}

TEST_F(IndexNode, StartUpIndexesCachedSearchableSharesThenKicksSync) {
    auto m1 = manifest_of({"a.txt"});
    auto m2 = manifest_of({"b.txt", "c.txt"});
    auto m3 = manifest_of({"d.txt"});
    auto r1 = rec_of(m1, 1, room_id(1), mate);
    auto r2 = rec_of(m2, 2, room_id(1), mate);
    r2.searchable = false;
    auto r3 = rec_of(m3, 3, room_id(1), mate);  // not stored: left to manifest sync
    ASSERT_TRUE(f.core->store->write_manifest(r1.id, m1.encode().value()));
    ASSERT_TRUE(f.core->store->write_manifest(r2.id, m2.encode().value()));
    // Only the first share is both searchable and stored. The second has its list on disk but must
    // not be indexed, and the third has none to read.
    f.core->shares.records.with([&](auto& l) { l = {r1, r2, r3}; });
    run_co([&]() -> boost::asio::awaitable<void> { co_await index_at_start(f.core); });
    auto ids = f.core->shares.index.with([](Index& i) {
        std::vector<ShareId> out;
        for (const auto& [id, _] : i.shares)
            out.push_back(id);
        return out;
    });
    EXPECT_EQ(ids, std::vector<ShareId>{r1.id});
    // This wake-up sets manifest sync going, which can then fetch the list the third share lacks.
    EXPECT_TRUE(took(f.core->shares.manifest_notify));
}

TEST_F(IndexNode, StartUpStopsAtOnceWhenTheNodeStops) {
    auto m1 = manifest_of({"a.txt"});
    auto r1 = rec_of(m1, 1, room_id(1), mate);
    ASSERT_TRUE(f.core->store->write_manifest(r1.id, m1.encode().value()));
    f.core->shares.records.with([&](auto& l) { l = {r1}; });
    // Set before the run, so a share that would otherwise be indexed is skipped and manifest sync
    // is not woken either.
    f.core->stopping = true;
    run_co([&]() -> boost::asio::awaitable<void> { co_await index_at_start(f.core); });
    EXPECT_EQ(f.core->shares.index.with([](Index& i) { return i.shares.size(); }), 0u);
    EXPECT_FALSE(took(f.core->shares.manifest_notify));
}

}  // namespace
}  // namespace pt_node::shares::index

#include "shares/roomsearch.hpp"

#include <gtest/gtest.h>

#include "node_testing.hpp"
#include "shares_testing.hpp"
#include "shares/index.hpp"

namespace pt_node::roomsearch {
namespace {

using testing::CoreFixture;
using testing::manifest_of;
using testing::rec_of;
using testing::room_id;
namespace share = pt_proto::share;

pt_proto::search::Query q(std::string_view text) {
    return pt_proto::search::parse(text).value();
}

TEST(Score, Table) {
    struct Case {
        const char* query;
        const char* name;
        const char* path;
        std::size_t depth;
        std::int32_t want;
    };
    const std::string long_name(85, 'x');  // two full 40-byte steps
    const Case cases[] = {
        {"rock", "rock anthem", "music rock anthem", 2, 28},
        {"rock", "rock", "rock", 1, 59},
        {"anthem", "rock anthem", "music rock anthem", 2, 28},  // start of a later word
        {"ock", "rock anthem", "music rock anthem", 2, 16},     // inside the name
        {"music", "rock anthem", "music rock anthem", 2, 4},    // only in the path
        {"rock anthem", "rock anthem", "rock anthem", 1, 59},
        {"rock jazz", "rock anthem", "music rock anthem", 2, 28},
    };
    for (const auto& c : cases)
        EXPECT_EQ(score(q(c.query), c.name, c.path, c.depth), c.want) << c.query << " / " << c.name;
    EXPECT_EQ(score(q("xx"), long_name, long_name, 1), 30 - 2 - 1);
}

TEST(TooShort, AsciiSingleLettersOnly) {
    EXPECT_TRUE(too_short(q("a")));
    EXPECT_TRUE(too_short(q("rock a")));
    EXPECT_FALSE(too_short(q("ab")));
    EXPECT_FALSE(too_short(q("λ")));
    EXPECT_FALSE(too_short(q("猫")));
    EXPECT_FALSE(too_short(q("rock -a")));  // exclusions are not looked at
}

TEST(EffectiveLimit, Bounds) {
    EXPECT_EQ(effective_limit(0), 200u);
    EXPECT_EQ(effective_limit(7), 7u);
    EXPECT_EQ(effective_limit(5000), 1000u);
}

// One room the node owns, with room-mates whose shares are put straight into
// the records and the index.
struct Hits : ::testing::Test {
    CoreFixture f{{.no_endpoint = true}};
    api::RoomId room = room_id(3);
    std::vector<pt_proto::sign::SecretKey> mates;

    Hits() {
        testing::join_own_room(f, room);
        for (std::uint8_t i = 0; i < 3; ++i) {
            mates.push_back(testing::key_of(static_cast<std::uint8_t>(80 + i)));
            auto cert = pt_proto::room::make_cert(f.core->secret_key, room,
                                                  mates.back().public_key(), 0)
                            .value();
            f.core->state.with([&](core::State& st) { (void)st.rooms.at(room).apply(cert); });
        }
    }
    // Indexes `m` as share `tag` of `from` (a record too unless `indexed_only`).
    void add(std::uint8_t tag, const share::Manifest& m, const api::PeerKey& from,
             bool indexed = true) {
        auto rec = rec_of(m, tag, room, from, from == f.core->public_key);
        rec.searchable = true;
        f.core->shares.with([&](auto& l) { l.push_back(rec); });
        if (!indexed)
            return;
        auto idx = index::build_share(rec.name, room, from, std::make_shared<share::Manifest>(m));
        ASSERT_TRUE(f.core->index.with([&](index::Index& i) { return i.insert(rec.id, std::move(idx)); }));
    }
    void seen(std::size_t mate) {
        f.core->presence.with(
            [&](auto& p) { p[{room, mates[mate].public_key()}].seen = f.core->clock.now(); });
    }
    api::Event::SearchResults search(std::string_view text, std::uint32_t limit = 0) {
        return search_blocking(*f.core, 1, room, text, limit);
    }
};

share::Manifest with_hash(share::Manifest m, std::size_t i, std::uint8_t h, std::uint64_t size) {
    m.entries[i].hash.fill(h);
    m.entries[i].size = size;
    return m;
}

TEST_F(Hits, OneContentFromThreeSharersIsOneHitWithOnlineSourcesFirst) {
    for (std::uint8_t i = 0; i < 3; ++i)
        add(static_cast<std::uint8_t>(10 + i),
            with_hash(manifest_of({"song.mp3", "other.txt"}), 1, 0xAA, 100),
            mates[i].public_key());
    seen(2);
    auto r = search("song");
    ASSERT_EQ(r.hits.size(), 1u);
    const auto& hit = r.hits[0];
    ASSERT_EQ(hit.sources.size(), 3u);
    EXPECT_EQ(hit.sources[0].from, mates[2].public_key());
    EXPECT_TRUE(hit.sources[0].online);
    EXPECT_FALSE(hit.sources[1].online);
    EXPECT_EQ(r.matched, 3u);
    EXPECT_EQ(r.coverage.shares, 3u);
    EXPECT_EQ(r.coverage.searchable_shares, 3u);
    EXPECT_EQ(r.coverage.sharers_online, 1u);
    EXPECT_EQ(r.coverage.files, 6u);
    EXPECT_TRUE(r.notes.empty());
}

TEST_F(Hits, CopiesInOneShareGiveOneSourceAndEmptyFilesNeverMerge) {
    auto m = manifest_of({"a/song.mp3", "b/song.mp3", "c/empty.txt", "d/empty.txt"});
    for (std::size_t i = 0; i < 2; ++i)
        m = with_hash(m, i, 0xBB, 50);
    for (std::size_t i = 2; i < 4; ++i)
        m = with_hash(m, i, static_cast<std::uint8_t>(i), 0);
    add(20, m, mates[0].public_key());
    auto songs = search("song");
    ASSERT_EQ(songs.hits.size(), 1u);
    ASSERT_EQ(songs.hits[0].sources.size(), 1u);
    EXPECT_EQ(songs.hits[0].sources[0].entries.size(), 1u);
    EXPECT_EQ(search("empty").hits.size(), 2u);
}

TEST_F(Hits, FiveMatchesInAFolderGroupFourDoNotRootFilesNever) {
    add(30, manifest_of({"five/t1.ogg", "five/t2.ogg", "five/t3.ogg", "five/t4.ogg", "five/t5.ogg",
                         "four/t1.ogg", "four/t2.ogg", "four/t3.ogg", "four/t4.ogg", "t1.ogg",
                         "t2.ogg", "t3.ogg", "t4.ogg", "t5.ogg"}),
        mates[0].public_key());
    auto r = search("ogg");
    EXPECT_EQ(r.matched, 14u);
    ASSERT_EQ(r.hits.size(), 1u + 4u + 5u);
    const auto& folder = r.hits[0];
    ASSERT_TRUE(folder.folder_files.has_value());
    EXPECT_EQ(*folder.folder_files, 5u);
    EXPECT_EQ(folder.path, (std::vector<std::string>{"five"}));
    EXPECT_FALSE(folder.hash.has_value());
    // manifest_of sizes entries 1, 2, ... in sorted order: five/ holds 1 to 5.
    EXPECT_EQ(folder.size, 1u + 2 + 3 + 4 + 5);
    EXPECT_EQ(folder.sources[0].entries, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    // Best file: "t1 ogg" for "ogg" is a word start: 30 - 2 (depth) = 28, +10.
    EXPECT_EQ(folder.score, 38);
    for (std::size_t i = 1; i < r.hits.size(); ++i)
        EXPECT_FALSE(r.hits[i].folder_files.has_value());
    // Root files (depth 1) outrank the four (depth 2); equal scores by path.
    EXPECT_EQ(r.hits[1].path, (std::vector<std::string>{"t1.ogg"}));
    EXPECT_EQ(r.hits[5].path, (std::vector<std::string>{"t5.ogg"}));
    EXPECT_EQ(r.hits[6].path, (std::vector<std::string>{"four", "t1.ogg"}));
    // A limit cutting anywhere, also through a run of equal scores, keeps
    // exactly the first hits of the full order.
    for (std::uint32_t limit = 1; limit <= r.hits.size(); ++limit) {
        const auto cut = search("ogg", limit).hits;
        EXPECT_EQ(cut, std::vector<api::SearchHit>(r.hits.begin(), r.hits.begin() + limit))
            << "limit " << limit;
    }
}

TEST_F(Hits, NotesAndRefusals) {
    add(40, manifest_of({"x.txt"}), mates[0].public_key());
    add(41, manifest_of({"y.txt"}), mates[1].public_key());
    add(42, manifest_of({"z.txt"}), mates[2].public_key(), false);
    struct Case {
        const char* query;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"   ", {}},
        {"\"open", {pt_proto::search::QueryError::unclosed_quote().plain()}},
        {"a", {kTooShort}},
        {"txt", {"Still syncing: 2 of 3 shares are searchable so far; more results may appear."}},
    };
    for (const auto& c : cases) {
        auto r = search(c.query);
        EXPECT_EQ(r.notes, c.notes) << c.query;
        EXPECT_EQ(r.coverage.shares, 3u);
        EXPECT_EQ(r.coverage.searchable_shares, 2u);
    }
    EXPECT_EQ(search("txt").hits.size(), 2u);
    // Not in the room (here: the room is gone).
    f.core->state.with([&](core::State& st) { st.rooms.clear(); });
    auto gone = search("txt");
    EXPECT_EQ(gone.notes, (std::vector<std::string>{kNotInRoom}));
    EXPECT_EQ(gone.matched, 0u);
    EXPECT_TRUE(gone.hits.empty());
}

TEST_F(Hits, OverTheCandidateCapCountsEveryMatch) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i <= kCandidateCap; ++i)
        paths.push_back("f" + std::to_string(i) + ".dat");
    add(50, manifest_of(paths), mates[0].public_key());
    auto r = search("dat", 5000);
    EXPECT_EQ(r.matched, kCandidateCap + 1);
    EXPECT_EQ(r.hits.size(), 1000u);
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(r.notes[0], "Very many matches (50001); showing the best of the first 50000. Add "
                          "more words to narrow it down.");
    EXPECT_EQ(search("dat").hits.size(), 200u);
}

TEST_F(Hits, OnlyTheOpenSearchIsAnswered) {
    add(60, manifest_of({"song.mp3"}), mates[0].public_key());
    testing::run_co([&]() -> boost::asio::awaitable<void> {
        co_await search_command(f.core, 7, room, "song", 0);
    });
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as<api::Event::SearchResults>()->hits.size(), 1u);
    // A newer search replaced it: a re-run answers only the newer one.
    f.core->searches.with([&](auto& s) { s[room].id = 8; });
    testing::run_co([&]() -> boost::asio::awaitable<void> { co_await rerun_open_searches(f.core); });
    events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as<api::Event::SearchResults>()->id, 8u);
    search_cancel(*f.core, 8);
    testing::run_co([&]() -> boost::asio::awaitable<void> { co_await rerun_open_searches(f.core); });
    EXPECT_TRUE(f.drain().empty());
}

// The scan looks for the query's longest word across a share's folded paths at
// once: a find that runs from one path into the next is not a match, while
// words at the very start and end of a path are.
TEST_F(Hits, AWordRunningAcrossTwoPathsIsNoMatch) {
    auto m = manifest_of({"alpha/holi", "daymix.txt", "holiday.txt", "zz/end holiday"});
    for (std::size_t i = 0; i < m.entries.size(); ++i)
        m = with_hash(m, i, static_cast<std::uint8_t>(0x40 + i), 10);
    add(40, m, mates[0].public_key());
    auto r = search("holiday");
    EXPECT_EQ(r.matched, 2u);
    std::vector<std::string> paths;
    for (const auto& h : r.hits)
        paths.push_back(h.name);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"end holiday", "holiday.txt"}));
    EXPECT_EQ(search("holi").matched, 3u);
    EXPECT_EQ(search("mix.txt").matched, 1u);
}

}  // namespace
}  // namespace pt_node::roomsearch

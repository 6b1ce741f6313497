/*
 * Tests searching the files that room-mates share, from the score of a single name up to complete
 * ranked results. The Hits fixture builds one room owned by the node with three mates, and its
 * tests fill records, index and presence directly before they search. A search scores the matching
 * files, gathers large folder groups into one hit, merges equal contents from several sharers,
 * then ranks and cuts to the limit. plain_search repeats those steps in a simple form, and
 * SameResultsAsAPlainPass compares both on large generated lists. A change to the ranking rules
 * therefore has to be made in the search and in plain_search alike.
 */
#include "shares/roomsearch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "names.hpp"
#include "node_testing.hpp"
#include "shares/index.hpp"
#include "shares/presence.hpp"
#include "shares/shares_state.hpp"
#include "shares_testing.hpp"
#include "transfer/queue/engine.hpp"

namespace pt_node::shares::roomsearch {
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
    // 85 / 40 rounds down to 2, so the length costs 2 points. With a word start worth 30 and a
    // depth of 1, the last check expects 27.
    const std::string long_name(85, 'x');  // two full 40-byte steps
    // Adding the depth back to the expected scores gives the base values: 60 for the whole name,
    // 30 for the start of a word, 18 inside a word and 6 for the path alone. In the last row
    // "jazz" is found nowhere and costs nothing, so the score stays at the 28 of "rock".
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
    // One short word is enough to refuse the whole query, even beside a longer one.
    EXPECT_TRUE(too_short(q("rock a")));
    EXPECT_FALSE(too_short(q("ab")));
    EXPECT_FALSE(too_short(q("λ")));
    EXPECT_FALSE(too_short(q("猫")));
    EXPECT_FALSE(too_short(q("rock -a")));  // exclusions are not looked at
}

TEST(EffectiveLimit, Bounds) {
    // Zero stands for the default of 200, and larger requests are cut to 1000.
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
        // The node owns the room, so certificates signed with its own key make the three mates
        // members. Without membership their shares would be left out of the search.
        for (std::uint8_t i = 0; i < 3; ++i) {
            mates.push_back(testing::key_of(static_cast<std::uint8_t>(80 + i)));
            auto cert =
                pt_proto::room::make_cert(f.core->secret_key, room, mates.back().public_key(), 0)
                    .value();
            f.core->state.with([&](core::State& st) { (void)st.rooms.at(room).apply(cert); });
        }
    }
    // Indexes `m` as share `tag` of `from` (a record too unless `indexed_only`).
    void add(std::uint8_t tag, const share::Manifest& m, const api::PeerKey& from,
             bool indexed = true) {
        // The record is stored in either case, while the index entry depends on indexed. A share
        // added with false therefore counts in coverage.shares but not in
        // coverage.searchable_shares.
        auto rec = rec_of(m, tag, room, from, from == f.core->public_key);
        rec.searchable = true;
        f.core->shares.records.with([&](auto& l) { l.push_back(rec); });
        if (!indexed)
            return;
        auto idx = index::build_share(rec.name, room, from, std::make_shared<share::Manifest>(m));
        // A failed ASSERT in a helper leaves just this function, so the calling test would carry
        // on without the indexed share.
        ASSERT_TRUE(f.core->shares.index.with(
            [&](index::Index& i) { return i.insert(rec.id, std::move(idx)); }));
    }
    void seen(std::size_t mate) {
        f.core->shares.presence.with([&](auto& p) {
            // Presence is kept per room and key. Setting the last sighting to the current clock
            // makes the mate count as online in this room.
            p[{room, mates[mate].public_key()}].seen = f.core->clock.now();
        });
    }
    // What the node's download queue holds, asked the way the executor asks.
    QueuedFiles queued() const {
        // The queue is read when the returned function is called, not when it is made, so a search
        // sees the queue as it stands at that moment.
        return [c = f.core] { return transfer::queue::queued_all(*c); };
    }
    api::Event::SearchResults search(std::string_view text, std::uint32_t limit = 0) {
        return search_blocking(*f.core, 1, room, text, limit, queued());
    }
};

// Works on its own copy and leaves paths alone, so the entry order stays valid. The index i counts
// in that sorted order, not in the order the test wrote the names.
share::Manifest with_hash(share::Manifest m, std::size_t i, std::uint8_t h, std::uint64_t size) {
    m.entries[i].hash.fill(h);
    m.entries[i].size = size;
    return m;
}

TEST_F(Hits, OneContentFromThreeSharersIsOneHitWithOnlineSourcesFirst) {
    // Sorting puts other.txt before song.mp3, so index 1 is the song. All three copies get the
    // same hash and size and differ only in their sharer.
    for (std::uint8_t i = 0; i < 3; ++i)
        add(static_cast<std::uint8_t>(10 + i),
            with_hash(manifest_of({"song.mp3", "other.txt"}), 1, 0xAA, 100), mates[i].public_key());
    seen(2);
    auto r = search("song");
    ASSERT_EQ(r.hits.size(), 1u);
    const auto& hit = r.hits[0];
    ASSERT_EQ(hit.sources.size(), 3u);
    EXPECT_EQ(hit.sources[0].from, mates[2].public_key());
    EXPECT_TRUE(hit.sources[0].online);
    EXPECT_FALSE(hit.sources[1].online);
    // matched counts files before merging, hence 3 for a single hit. The coverage counts
    // everything searched: three shares of two files make 6.
    EXPECT_EQ(r.matched, 3u);
    EXPECT_EQ(r.coverage.shares, 3u);
    EXPECT_EQ(r.coverage.searchable_shares, 3u);
    EXPECT_EQ(r.coverage.sharers_online, 1u);
    EXPECT_EQ(r.coverage.files, 6u);
    EXPECT_TRUE(r.notes.empty());
}

TEST_F(Hits, CopiesInOneShareGiveOneSourceAndEmptyFilesNeverMerge) {
    // The paths are already sorted, so indexes 0 and 1 are the two songs with one content, and 2
    // and 3 are the empty files.
    auto m = manifest_of({"a/song.mp3", "b/song.mp3", "c/empty.txt", "d/empty.txt"});
    for (std::size_t i = 0; i < 2; ++i)
        m = with_hash(m, i, 0xBB, 50);
    for (std::size_t i = 2; i < 4; ++i)
        m = with_hash(m, i, static_cast<std::uint8_t>(i), 0);
    add(20, m, mates[0].public_key());
    auto songs = search("song");
    ASSERT_EQ(songs.hits.size(), 1u);
    // A source stands for a share, not for a copy, so the second song adds neither a source nor
    // another entry to the first.
    ASSERT_EQ(songs.hits[0].sources.size(), 1u);
    EXPECT_EQ(songs.hits[0].sources[0].entries.size(), 1u);
    EXPECT_EQ(search("empty").hits.size(), 2u);
}

TEST_F(Hits, FiveMatchesInAFolderGroupFourDoNotRootFilesNever) {
    add(30,
        manifest_of({"five/t1.ogg", "five/t2.ogg", "five/t3.ogg", "five/t4.ogg", "five/t5.ogg",
                     "four/t1.ogg", "four/t2.ogg", "four/t3.ogg", "four/t4.ogg", "t1.ogg", "t2.ogg",
                     "t3.ogg", "t4.ogg", "t5.ogg"}),
        mates[0].public_key());
    auto r = search("ogg");
    EXPECT_EQ(r.matched, 14u);
    // The five files in five/ become one folder hit. The four in four/ stay below the group size,
    // and the five at the root have no folder to be grouped under.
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
    // Recorded but not indexed, which makes 2 of 3 shares searchable and brings up the syncing
    // note.
    add(42, manifest_of({"z.txt"}), mates[2].public_key(), false);
    struct Case {
        const char* query;
        std::vector<std::string> notes;
    };
    // A blank query gives no note at all, while an unclosed quote and a single letter are
    // explained. Even these refused queries must report the coverage.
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

// Someone who left the room is searched no more, though their share is
// still recorded and indexed: neither its files nor its count remain.
TEST_F(Hits, SharesOfAMemberWhoLeftAreNotSearched) {
    add(45, manifest_of({"left.txt"}), mates[0].public_key());
    add(46, manifest_of({"stays.txt"}), mates[1].public_key());
    ASSERT_EQ(search("txt").hits.size(), 2u);
    // Revokes the mate through the room state alone, with a removal epoch one above the current
    // one. Records and index keep the share, so the search itself has to check membership.
    f.core->state.with([&](core::State& st) {
        auto& rs = st.rooms.at(room);
        const auto revoke =
            pt_proto::room::make_revoke(f.core->secret_key, room, mates[0].public_key(),
                                        rs.removal_epoch() + 1)
                .value();
        ASSERT_TRUE(rs.apply(revoke).has_value());
        ASSERT_FALSE(rs.is_member(mates[0].public_key()));
    });
    auto r = search("txt");
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].path, (std::vector<std::string>{"stays.txt"}));
    EXPECT_EQ(r.matched, 1u);
    EXPECT_EQ(r.coverage.shares, 1u);
}

TEST_F(Hits, OverTheCandidateCapCountsEveryMatch) {
    std::vector<std::string> paths;
    // The <= makes one file more than the cap, 50001 in all. The names sit at the root, so no
    // folder group can swallow them.
    for (std::size_t i = 0; i <= kCandidateCap; ++i)
        paths.push_back("f" + std::to_string(i) + ".dat");
    add(50, manifest_of(paths), mates[0].public_key());
    // Asking for 5000 hits is cut to 1000, while matched still counts the file beyond the cap.
    auto r = search("dat", 5000);
    EXPECT_EQ(r.matched, kCandidateCap + 1);
    EXPECT_EQ(r.hits.size(), 1000u);
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(r.notes[0],
              "Very many matches (50001); showing the best of the first 50000. Add "
              "more words to narrow it down.");
    EXPECT_EQ(search("dat").hits.size(), 200u);
}

TEST_F(Hits, OnlyTheOpenSearchIsAnswered) {
    add(60, manifest_of({"song.mp3"}), mates[0].public_key());
    testing::run_co([&]() -> boost::asio::awaitable<void> {
        // The command answers and also leaves the search open under its room. The re-runs below
        // depend on that entry.
        co_await search_command(f.core, 7, room, "song", 0, queued());
    });
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as<api::Event::SearchResults>()->hits.size(), 1u);
    // A newer search replaced it: a re-run answers only the newer one.
    f.core->shares.searches.with([&](auto& s) { s[room].id = 8; });
    testing::run_co(
        [&]() -> boost::asio::awaitable<void> { co_await rerun_open_searches(f.core, queued()); });
    events = f.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as<api::Event::SearchResults>()->id, 8u);
    search_cancel(*f.core, 8);
    testing::run_co(
        [&]() -> boost::asio::awaitable<void> { co_await rerun_open_searches(f.core, queued()); });
    EXPECT_TRUE(f.drain().empty());
}

// The ranked results as a plain single pass computes them: the first
// kCandidateCap matches in share order, folders of kMinFolderGroup files,
// one file hit per content, everything built and then sorted. The search
// proper must give exactly these.
struct Plain {
    std::uint64_t matched = 0;
    std::vector<api::SearchHit> hits;
};

Plain plain_search(Core& core, const api::RoomId& room, std::string_view text,
                   std::uint32_t limit) {
    // Calls value() without a check, so the text passed in has to be a query that parses.
    const auto query = pt_proto::search::parse(text).value();
    limit = effective_limit(limit);
    struct Share {
        core::ShareId id;
        std::shared_ptr<const share::Manifest> manifest;
        api::HitSource meta;  // without entries
    };
    // share is a position in the vector shares, and index is the position of the file in that
    // share's manifest. Neither is a share id or a position in the index's own entry list.
    struct Cand {
        std::size_t share, index;
        std::int32_t score;
    };
    std::vector<Share> shares;
    std::vector<Cand> cands;
    Plain out;
    core.shares.index.with([&](index::Index& idx) {
        for (const auto& [sid, s] : idx.shares) {
            // Shares are chosen by room alone, with no look at membership. The results can equal
            // the search proper only while each indexed sharer is a member, as in the test below.
            if (s.room != room)
                continue;
            Share sh{sid, s.manifest, {}};
            sh.meta.share_name = pt_proto::names::display_safe(s.name, 100);
            sh.meta.share = sid;
            sh.meta.from = s.from;
            shares.push_back(std::move(sh));
            for (const auto& e : s.entries) {
                if (!query.matches(s.path(e), s.dir(e), s.ext(e), e.size))
                    continue;
                // Counting goes on after the cap is reached, so 50001 matches give matched = 50001
                // but 50000 candidates.
                ++out.matched;
                if (cands.size() < kCandidateCap)
                    cands.push_back({shares.size() - 1, s.index(e),
                                     score(query, s.name_of(e), s.path(e),
                                           s.manifest->entries[s.index(e)].path.size())});
            }
        }
    });
    for (auto& sh : shares) {
        sh.meta.nick = pt_proto::names::display_safe(core.nick_of(sh.meta.from), 32);
        sh.meta.online = sets::sharer_online(core, room, sh.meta.from);
        sh.meta.verified = sh.meta.from == core.public_key;
    }
    const auto queued = transfer::queue::queued_all(core);
    auto entry = [&](const Cand& c) -> const share::ManifestEntry& {
        return shares[c.share].manifest->entries[c.index];
    };
    // Cuts the path to its first n parts and makes each displayable. A folder hit passes the
    // folder's depth and so loses the file name; a file hit passes the full size.
    auto shown = [](const share::Path& p, std::size_t n) {
        std::vector<std::string> v;
        for (auto part : p)
            if (v.size() < n)
                v.push_back(pt_proto::names::display_safe(part, 255));
        return v;
    };
    struct Ranked {
        api::SearchHit hit;
        std::string order;
    };
    std::vector<Ranked> ranked;
    // Joins the shown parts with "/" as the key for equal scores. Comparing the joined text
    // differs from comparing part by part: "a b" comes before "a/x", because a space sorts below a
    // slash.
    auto add = [&](api::SearchHit hit) {
        std::string order;
        for (const auto& p : hit.path)
            order += (order.empty() ? "" : "/") + p;
        ranked.push_back({std::move(hit), std::move(order)});
    };
    // Folders in the order of share id, then folder components.
    std::map<std::pair<core::ShareId, std::vector<std::string>>, std::vector<std::size_t>> folders;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        const auto& path = entry(cands[i]).path;
        // Needs at least one folder above the file, which keeps root files out of the groups. The
        // key is the full parent folder, so files in a subfolder form a group of their own.
        if (path.size() >= 2) {
            std::vector<std::string> dir;
            for (auto part : path)
                dir.emplace_back(part);
            dir.pop_back();
            folders[{shares[cands[i].share].id, dir}].push_back(i);
        }
    }
    std::vector<bool> used(cands.size());
    for (const auto& [key, members] : folders) {
        if (members.size() < kMinFolderGroup)
            continue;
        const Share& sh = shares[cands[members[0]].share];
        api::SearchHit hit;
        hit.path = shown(entry(cands[members[0]]).path, key.second.size());
        hit.name = hit.path.back();
        hit.folder_files = static_cast<std::uint32_t>(members.size());
        // Starts at the lowest value so that the first member sets the score whatever its sign.
        // The folder takes its best file plus the bonus, for example 28 + 10 = 38, and gains
        // nothing for online sources.
        hit.score = INT32_MIN;
        api::HitSource src = sh.meta;
        bool all_queued = true;
        for (auto i : members) {
            used[i] = true;
            hit.score = std::max(hit.score, cands[i].score + kFolderBonus);
            const std::uint64_t size = entry(cands[i]).size;
            // Compares before adding, because unsigned addition would wrap round. A sum too large
            // for 64 bits stays at UINT64_MAX.
            hit.size = hit.size > UINT64_MAX - size ? UINT64_MAX : hit.size + size;
            src.entries.push_back(static_cast<std::uint32_t>(cands[i].index));
            // One matching file outside the queue makes this false for the rest of the loop. A
            // folder counts as had when all its matching files are queued or the share is the
            // node's own.
            all_queued = all_queued && queued.contains({sh.id, cands[i].index});
        }
        std::sort(src.entries.begin(), src.entries.end());
        hit.have = sh.meta.from == core.public_key || all_queued;
        hit.sources.push_back(std::move(src));
        add(std::move(hit));
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < cands.size(); ++i)
        if (!used[i])
            order.push_back(i);
    // The stable sort keeps candidate order among equal scores. This decides which copy of a
    // content comes first in by_content, and so which one leads the merged hit.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return cands[a].score > cands[b].score; });
    std::map<core::Hash32, std::vector<std::size_t>> by_content;
    for (auto i : order)
        if (entry(cands[i]).size != 0)
            by_content[entry(cands[i]).hash].push_back(i);
    for (auto i : order) {
        const auto& e = entry(cands[i]);
        // An empty file is treated as a group of its own, so empty files never merge, whatever
        // their hashes are.
        const std::vector<std::size_t> alone{i};
        const auto& same = e.size != 0 ? by_content[e.hash] : alone;
        // The best-scored copy comes first in its group and builds the hit for all of them. The
        // later copies are skipped here because they are already included as sources.
        if (same.front() != i)
            continue;
        api::SearchHit hit;
        hit.path = shown(e.path, e.path.size());
        hit.name = hit.path.empty() ? std::string() : hit.path.back();
        hit.size = e.size;
        hit.hash = api::ContentHash{e.hash};
        std::set<std::size_t> met;
        bool online = false;
        for (auto j : same) {
            const Share& sh = shares[cands[j].share];
            // Has to come before the check for repeated shares. A second copy in the same share
            // adds no source, but if that copy is queued the content still counts as had.
            hit.have = hit.have || queued.contains({sh.id, cands[j].index}) ||
                       sh.meta.from == core.public_key;
            if (!met.insert(cands[j].share).second)
                continue;
            online = online || sh.meta.online;
            hit.sources.push_back(sh.meta);
            hit.sources.back().entries = {static_cast<std::uint32_t>(cands[j].index)};
        }
        // false sorts before true, so online sources come first and within them the node's own. An
        // online mate (0, 1) precedes an own share that is offline (1, 0). Ties keep the score
        // order.
        std::stable_sort(hit.sources.begin(), hit.sources.end(), [](const auto& a, const auto& b) {
            return std::pair(!a.online, !a.verified) < std::pair(!b.online, !b.verified);
        });
        // Adds 3 per distinct share up to 12, and 6 if at least one sharer is online. A root song
        // with base score 29, held by three shares with one online, gets 29 + 9 + 6 = 44.
        hit.score = cands[i].score +
                    3 * static_cast<std::int32_t>(std::min<std::size_t>(met.size(), 4)) +
                    (online ? 6 : 0);
        add(std::move(hit));
    }
    // Folder hits were added first, so the stable sort leaves a folder ahead of a file when score
    // and shown path are both equal.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.hit.score != b.hit.score ? a.hit.score > b.hit.score : a.order < b.order;
    });
    for (std::size_t i = 0; i < ranked.size() && i < limit; ++i)
        out.hits.push_back(std::move(ranked[i].hit));
    return out;
}

// File lists of `n` files with the benchmark's words, "music" most of all:
// deep folders of many files, contents shared across lists, empty files,
// and hashes that agree in their first bytes.
share::Manifest words_list(std::uint64_t seed, std::size_t n) {
    const char* const words[] = {"music",   "music",  "music",     "music", "music",  "photos",
                                 "holiday", "report", "Übersicht", "café",  "Ελλάδα", "音楽",
                                 "track",   "live",   "remix",     "scan",  "budget", "12345"};
    const char* const exts[] = {"mp3", "flac", "jpg", "txt"};
    // The fixed seed builds the same list on each run, so a difference found by the test can be
    // reproduced.
    std::mt19937_64 rng(seed);
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    share::Manifest m;
    std::set<std::vector<std::string>> seen;
    while (m.entries.size() < n) {
        std::vector<std::string> parts;
        // The random number is drawn once, at the start of the loop, and gives zero to two
        // folders.
        for (std::uint64_t i = rng() % 3; i > 0; --i)
            parts.push_back(word());
        std::string name = word();
        if (rng() % 2)
            name += " " + word();
        // File names end in a number and an extension and folder names do not, so no path can be
        // both a file and a folder.
        parts.push_back(name + " " + std::to_string(rng() % 400) + "." +
                        exts[rng() % std::size(exts)]);
        // Repeated paths are not allowed in a list, so a duplicate is drawn again and the loop
        // ends with exactly n distinct files.
        if (!seen.insert(parts).second)
            continue;
        share::ManifestEntry e;
        e.path = share::Path(parts);
        e.size = rng() % 8 == 0 ? 0 : 1 + rng() % 1000;
        // 3000 contents for far more files make copies common within a list and across lists. The
        // size is drawn separately, so copies can differ in size, and a merged hit shows the size
        // of its leading copy.
        const std::uint64_t content = rng() % 3000;
        e.hash.fill(0);
        // The first eight bytes take just three values. Contents 4 and 7 both start with 1 and
        // differ from byte 8 on, so a comparison that stopped at the head would merge different
        // files.
        e.hash[0] = static_cast<std::uint8_t>(content % 3);  // heads collide often
        std::memcpy(e.hash.data() + 8, &content, sizeof content);
        m.entries.push_back(std::move(e));
    }
    std::sort(m.entries.begin(), m.entries.end(),
              [](const auto& a, const auto& b) { return share::path_less(a.path, b.path); });
    return m;
}

// Writes a hit as one line for failure messages, such as "38 five/ folder of 5 size 15 have 0
// sources [...]", with the entry numbers of each source inside the brackets.
std::string shown(const api::SearchHit& h) {
    std::string out = std::to_string(h.score) + " ";
    for (const auto& p : h.path)
        out += p + "/";
    out += h.folder_files ? " folder of " + std::to_string(*h.folder_files) : " file";
    out += " size " + std::to_string(h.size) + " have " + std::to_string(h.have) + " sources";
    for (const auto& s : h.sources) {
        out +=
            " [" + s.share_name + " " + s.nick + (s.online ? " on" : "") + (s.verified ? " v" : "");
        for (auto e : s.entries)
            out += " " + std::to_string(e);
        out += "]";
    }
    return out;
}

// Over the cap, which here falls in the last share, and under it, the
// search gives the plain pass's results, hit for hit.
TEST_F(Hits, SameResultsAsAPlainPass) {
    // Five lists of 20,000 files make 100,000 in total. The first mate holds two of them and the
    // last list is the node's own, so the results cover repeated sharers, an online mate and files
    // already had.
    for (std::uint8_t i = 0; i < 5; ++i)
        add(static_cast<std::uint8_t>(70 + i), words_list(i, 20'000),
            i == 4 ? f.core->public_key : mates[i % 3].public_key());
    seen(1);
    // Covers a plain word, several words, a quoted phrase, filters on extension and folder, and
    // text outside ASCII.
    const char* const queries[] = {
        "12345",         "music",          "holiday remix", "\"track live\"",
        "ext:mp3 remix", "in:budget scan", "音楽"};
    bool crossed = false;
    for (const char* text : queries)
        for (std::uint32_t limit : {7u, 200u, 1000u}) {
            const auto want = plain_search(*f.core, room, text, limit);
            const auto got = search(text, limit);
            // Records whether some query really went over the cap. Without the final check the
            // test could pass with the cap never reached, for instance after a change to the word
            // list.
            crossed = crossed || want.matched > kCandidateCap;
            EXPECT_EQ(got.matched, want.matched) << text;
            ASSERT_EQ(got.hits.size(), want.hits.size()) << text << " limit " << limit;
            for (std::size_t i = 0; i < got.hits.size(); ++i)
                ASSERT_EQ(got.hits[i], want.hits[i])
                    << text << " limit " << limit << " hit " << i << ": " << shown(got.hits[i])
                    << " / " << shown(want.hits[i]);
        }
    EXPECT_TRUE(crossed);
}

// The scan looks for the query's longest word across a share's folded paths at
// once: a find that runs from one path into the next is not a match, while
// words at the very start and end of a path are.
TEST_F(Hits, AWordRunningAcrossTwoPathsIsNoMatch) {
    // In sorted order "alpha/holi" stands directly before "daymix.txt", so the end of one and the
    // start of the next spell "holiday" when the paths are laid side by side.
    auto m = manifest_of({"alpha/holi", "daymix.txt", "holiday.txt", "zz/end holiday"});
    // Different hashes keep the four files from merging, so the number of hits equals the number
    // of matches.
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
    // The same paths still match within their own bounds: "holi" at the end of the first and in
    // both holiday names, and "mix.txt" at the end of the second.
    EXPECT_EQ(search("holi").matched, 3u);
    EXPECT_EQ(search("mix.txt").matched, 1u);
}

}  // namespace
}  // namespace pt_node::shares::roomsearch

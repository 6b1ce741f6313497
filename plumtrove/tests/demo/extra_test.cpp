/*
 * Checks the sample data of the demo and its search. The log lines, history rows and CSV cells
 * come from plain functions and are compared with exact values, so a change to the sample data
 * must be matched here. The search tests drive a World instead: shares become searchable one after
 * another as ticks pass, and an open search is answered again each time. What a search finds
 * therefore depends on how many ticks came before it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "demo_fixture.hpp"
#include "ids.hpp"

namespace plumtrove::demo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using E = api::Event;
using C = api::Command;

const api::RoomId kPhotos = room_id(0x0A);
// Sent as a note while at least one share in the room can't be searched yet, and gone once all of
// them can.
const std::string kSyncing =
    "Some file lists are still syncing. More results may appear in a moment.";

TEST(DemoLogLines, SixtyJsonLinesAndTwoOdd) {
    const std::string text = extra::demo_log_lines();
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line ends, and the final newline adds no empty entry, so the count below
    // is the true number of lines.
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 62u);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(
        lines[0],
        R"({"timestamp":"2026-11-18T12:41:00.123456Z","level":"INFO","fields":{"message":"node started 0","version":"0.1.0"},"target":"pt_node::core"})");
    int parsed = 0;
    for (const auto& l : lines) {
        // accept() only tests the syntax and doesn't throw, which suits a text that holds one
        // broken line on purpose.
        if (nlohmann::json::accept(l))
            ++parsed;
    }
    // All 62 lines but the plain sentence at index 60; the last line is valid JSON that merely
    // lacks some keys.
    EXPECT_EQ(parsed, 61);
    const auto row2 = nlohmann::json::parse(lines[2]);
    EXPECT_EQ(row2["fields"]["peer"], "alice attempt=1");
    EXPECT_EQ(row2["level"], "DEBUG");
    const auto row59 = nlohmann::json::parse(lines[59]);
    EXPECT_EQ(row59["timestamp"], "2026-11-18T12:41:59.123456Z");
    // The number arrives as a JSON string, so comparing it with an integer would fail.
    EXPECT_EQ(row59["fields"]["files"], "204");
    EXPECT_EQ(row59["fields"]["message"], "indexed share 59");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["fields"]["relay"], "relay.demo.example");
    EXPECT_EQ(lines[60], "this line is not JSON, and the viewer must cope with it");
    const auto last = nlohmann::json::parse(lines[61]);
    EXPECT_FALSE(last.contains("timestamp"));
    EXPECT_FALSE(last.contains("target"));
    // The three emoji are tied by zero-width joiners into a single visible symbol, which must come
    // through the JSON unbroken.
    EXPECT_EQ(last["fields"]["message"],
              "sent \U0001F468\u200D\U0001F469\u200D\U0001F467 party.jpg");
}

TEST(DemoHistoryRows, TheirFixedShape) {
    // With a current time of 0 every older row would fall before zero. The times are unsigned, so
    // they must stop at 0 instead of wrapping to a huge value.
    const auto rows = extra::demo_history(0);
    ASSERT_EQ(rows.size(), 200u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.ts_ms, 0u);
        EXPECT_EQ(r.room, "photos");
    }
    EXPECT_EQ(rows[0].direction, api::Direction::Upload);
    EXPECT_EQ(rows[0].name, "beach.zip");
    EXPECT_EQ(rows[0].nick, "alice");
    EXPECT_EQ(rows[0].peer, key(person::alice));
    EXPECT_EQ(rows[0].id, 1000u);
    EXPECT_EQ(rows[0].size, 100'000u);
    EXPECT_EQ(rows[0].result, "done");
    // An upload has no saved path, while the download in the next row has one under
    // demo-downloads.
    EXPECT_EQ(rows[0].path, std::nullopt);
    EXPECT_EQ(rows[0].root16, "9e3779b97f4a7c15");
    EXPECT_EQ(rows[1].direction, api::Direction::Download);
    EXPECT_EQ(rows[1].name, "IMG_0042.jpg");
    EXPECT_EQ(rows[1].nick, "bob");
    EXPECT_EQ(rows[1].path, fs::path("demo-downloads") / "IMG_0042.jpg");
    EXPECT_EQ(rows[3].result, "failed");
    EXPECT_EQ(rows[3].detail, "the sender went offline");
    // A failed row stops part way. The product is taken first and the division rounds down:
    // 23,062,963 * 4 / 9 gives 10,250,205 bytes.
    EXPECT_EQ(rows[3].bytes, 23'062'963u * 4 / 9);
    EXPECT_EQ(rows[4].peer, key(person::eve));
    EXPECT_EQ(rows[4].nick, "\U0001F984 unicorn");

    // Three hours in milliseconds. Each row is 90 minutes older than the one before, so row 1 has
    // 5,400,000, row 2 lands exactly on 0, and row 3 would be negative and is held at 0.
    const auto later = extra::demo_history(10'800'000);
    EXPECT_EQ(later[0].ts_ms, 10'800'000u);
    EXPECT_EQ(later[1].ts_ms, 5'400'000u);
    EXPECT_EQ(later[2].ts_ms, 0u);
    EXPECT_EQ(later[3].ts_ms, 0u);
}

// Each cell is wrapped in quotes and inner quotes are doubled. An apostrophe goes in front when
// the first character after leading whitespace is =, +, - or @, or when the cell starts with a tab
// or carriage return, so that a spreadsheet reads it as text. Leading spaces alone don't trigger
// it, nor does a minus further in, as in a-b.
TEST(DemoCsv, CellQuoting) {
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"=SUM(A1)", "\"'=SUM(A1)\""},
        {"  -1", "\"'  -1\""},
        {"\n+x", "\"'\n+x\""},
        {"\t", "\"'\t\""},
        {"\rx", "\"'\rx\""},
        {" a", "\" a\""},
        {"   ", "\"   \""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"@home \"x\"", "\"'@home \"\"x\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"a-b", "\"a-b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extra::csv_cell(c.in), c.out) << c.in;
}

// Sends one search and returns its immediate answer. The default id of 7 is what the cancel test
// relies on.
E::SearchResults search(World& w, const std::string& query, std::uint32_t limit = 200,
                        api::RoomId room = kPhotos, std::uint64_t id = 7) {
    const auto ev = w.send(C::Search{.id = id, .room = room, .query = query, .limit = limit});
    const auto r = only<E::SearchResults>(ev);
    EXPECT_EQ(r.size(), 1u) << dump(ev);
    // The check above doesn't stop the test, as gtest's ASSERT macros can't be used in a function
    // that returns a value, so an empty result must be caught before r[0].
    return r.empty() ? E::SearchResults{} : r[0];
}

TEST(DemoSearch, SharesAnswerOneByOne) {
    World w;
    const auto first = search(w, "jpg");
    // One of the four shares is searchable at once, and the file count covers just that share.
    EXPECT_EQ(first.coverage,
              (api::SearchCoverage{
                  .files = 208, .searchable_shares = 1, .shares = 4, .sharers_online = 4}));
    EXPECT_EQ(first.notes, std::vector<std::string>{kSyncing});
    std::map<std::uint64_t, E::SearchResults> by_tick;
    // Ticks one at a time so that each answer can be filed under the tick that sent it. Running to
    // 24 also shows that nothing more comes after tick 18, when the last share is in.
    for (int t = 1; t <= 24; ++t) {
        for (auto& r : only<E::SearchResults>(w.tick()))
            by_tick[w.demo->tick()] = r;
    }
    ASSERT_EQ(by_tick.size(), 3u);
    EXPECT_EQ(by_tick[6].coverage.searchable_shares, 2u);
    EXPECT_EQ(by_tick[6].coverage.files, 208u + 9);
    EXPECT_EQ(by_tick[12].coverage.searchable_shares, 3u);
    EXPECT_EQ(by_tick[12].notes, std::vector<std::string>{kSyncing});
    EXPECT_EQ(by_tick[18].coverage.searchable_shares, 4u);
    // The total grows by the size of each share as it joins: 208, then 217, 220 and finally 232.
    EXPECT_EQ(by_tick[18].coverage.files, 208u + 9 + 3 + 12);
    EXPECT_TRUE(by_tick[18].notes.empty());

    // A cancelled search is not re-run.
    World c;
    search(c, "jpg");
    c.send(C::CancelSearch{7});
    // Six ticks are enough to show it, since tick 6 is when the next share would have brought a
    // new answer.
    EXPECT_TRUE(only<E::SearchResults>(c.tick(6)).empty());
}

TEST(DemoSearch, EmptyRoomsAndBadQueries) {
    World w;
    w.send(C::CreateRoom{"empty"});
    const auto empty = search(w, "jpg", 200, room_id(101));
    // A room without shares gives all-zero coverage and no syncing note, as there is nothing to
    // wait for.
    EXPECT_EQ(empty.coverage, api::SearchCoverage{});
    EXPECT_TRUE(empty.notes.empty());
    EXPECT_TRUE(empty.hits.empty());

    const auto bad = search(w, "size:lots");
    // The complaint stands alone: the syncing note is left out although three shares are still
    // missing.
    EXPECT_EQ(bad.notes, std::vector<std::string>{
                             "I could not understand the size \"lots\". Try size:>10MB or "
                             "size:1MB..5MB."});
    EXPECT_TRUE(bad.hits.empty());
    EXPECT_EQ(bad.matched, 0u);
    EXPECT_EQ(bad.coverage.searchable_shares, 1u);
    // Still open: re-run with the same answer as more shares come.
    const auto again = only<E::SearchResults>(w.tick(6));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].notes, bad.notes);
}

TEST(DemoSearch, FoldersOfMoreThanFiveFilesAreOneHit) {
    World w;
    // IMG_0000 .. IMG_0005 are the six smallest files of month-01/day-01.
    const auto six = search(w, "month-01 day-01 size:<=1239595");
    // Six matching files in one folder fold into a single hit. The limit in the query is the size
    // of IMG_0005: 1,200,000 + 5 * 7,919 = 1,239,595.
    ASSERT_EQ(six.hits.size(), 1u);
    const auto& folder = six.hits[0];
    EXPECT_EQ(folder.name, "day-01");
    EXPECT_EQ(folder.path, (std::vector<std::string>{"2025", "month-01", "day-01"}));
    EXPECT_EQ(folder.folder_files, 6u);
    EXPECT_EQ(folder.hash, std::nullopt);
    // The folder's size is the sum of the matching files: 7,200,000 + 7,919 * 15 = 7,318,785.
    EXPECT_EQ(folder.size, 6 * 1'200'000u + 7'919u * (0 + 1 + 2 + 3 + 4 + 5));
    ASSERT_EQ(folder.sources.size(), 1u);
    EXPECT_EQ(folder.sources[0].entries, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(folder.sources[0].verified);
    EXPECT_TRUE(folder.sources[0].online);
    // matched counts hits after folding, so it is 1 here and not 6.
    EXPECT_EQ(six.matched, 1u);

    // One file fewer, with the limit at the size of IMG_0004: 1,200,000 + 4 * 7,919 = 1,231,676.
    // Five files stay separate hits, which pins the threshold from both sides.
    const auto five = search(w, "month-01 day-01 size:<=1231676");
    ASSERT_EQ(five.hits.size(), 5u);
    for (const auto& h : five.hits) {
        EXPECT_EQ(h.folder_files, std::nullopt);
        EXPECT_EQ(h.sources.size(), 1u);
    }
    EXPECT_EQ(five.hits[0].name, "IMG_0000.jpg");
    EXPECT_EQ(five.hits[4].name, "IMG_0004.jpg");
    api::ContentHash h;
    // The demo fills a file's hash with the low byte of its size, here 0x80 for 1,200,000.
    h.fill(static_cast<std::uint8_t>(1'200'000 & 0xFF));
    EXPECT_EQ(five.hits[0].hash, h);
    // Scores fall with the rank.
    EXPECT_GT(five.hits[0].score, five.hits[1].score);

    const auto limited = search(w, "month-01 day-01 size:<=1231676", 0);
    EXPECT_TRUE(limited.hits.empty());
    // The limit cuts the hits sent but not the count: even a limit of 0 reports all five matches.
    EXPECT_EQ(limited.matched, 5u);
    EXPECT_EQ(search(w, "month-01 day-01 size:<=1231676", 2).hits.size(), 2u);
}

TEST(DemoSearch, TheSameFileInSeveralSharesIsOneHit) {
    World w;
    // By tick 18 all four shares are searchable; earlier, some copies of the file would be
    // missing.
    w.tick_to(18);
    const auto one = search(w, "IMG_0003.jpg");
    ASSERT_EQ(one.hits.size(), 1u) << testing::PrintToString(one.hits.size());
    const auto& hit = one.hits[0];
    EXPECT_EQ(hit.path, (std::vector<std::string>{"2025", "month-01", "day-01", "IMG_0003.jpg"}));
    std::vector<std::string> shares;
    std::vector<bool> verified;
    for (const auto& s : hit.sources) {
        // Joins the share name with the file's index in that share, so the same file can sit at 3,
        // 8 and 0.
        shares.push_back(s.share_name + ":" + std::to_string(s.entries.at(0)));
        verified.push_back(s.verified);
    }
    EXPECT_EQ(shares,
              (std::vector<std::string>{"holiday-photos:3", "dave-docs:8", "carol-pics:0"}));
    EXPECT_EQ(verified, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(hit.sources[1].from, key(person::dave));
    EXPECT_EQ(hit.sources[1].share, share_id(0xB0));

    // More sources rank first; then the folded name.
    const auto many = search(w, "IMG_000");
    // Ten names in alice's folder match IMG_000, so her copies fold into day-01. The copies of
    // IMG_0003.jpg held by dave and carol remain as a hit with two sources, which puts it ahead of
    // the folder.
    ASSERT_GE(many.hits.size(), 3u);
    EXPECT_EQ(many.hits[0].name, "IMG_0003.jpg");
    EXPECT_EQ(many.hits[0].sources.size(), 2u);  // alice's copy is in her folder hit
    EXPECT_EQ(many.hits[1].name, "day-01");
    EXPECT_EQ(many.hits[2].name, "IMG_0004.jpg");

    // A file already had.
    EXPECT_TRUE(search(w, "IMG_0037").hits.at(0).have);
    // The neighbouring file shows that the flag is set per file and not for the whole share.
    EXPECT_FALSE(search(w, "IMG_0036").hits.at(0).have);
    // Only some sharers.
    for (const auto& h : search(w, "from:carol jpg").hits)
        EXPECT_EQ(h.sources.at(0).nick, "carol");
}

}  // namespace
}  // namespace plumtrove::demo

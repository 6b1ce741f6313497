#include "share_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "blake3.hpp"
#include "utf8.hpp"

namespace pt_proto::share {
namespace {

ManifestEntry entry(std::vector<std::string> path, std::uint8_t h0 = 0x03, std::uint8_t h1 = 0xaf) {
    ManifestEntry e{.path = std::move(path), .size = 1};
    e.hash.fill(0x55);
    e.hash[0] = h0;
    e.hash[1] = h1;
    return e;
}

std::string joined(const Planned& p) {
    if (!p)
        return "<PlanError>";
    std::string out;
    for (const auto& c : *p) {
        if (!out.empty())
            out += '/';
        out += c;
    }
    return out;
}

std::vector<std::string> plan(std::string_view share, const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& p : plan_destinations(share, entries))
        out.push_back(joined(p));
    return out;
}

using Strings = std::vector<std::string>;

TEST(Plan, Collisions) {
    struct Case {
        const char* name;
        const char* share;
        std::vector<ManifestEntry> entries;
        Strings want;
    };
    const Case cases[] = {
        {"plain",
         "Holiday photos",
         {entry({"a.jpg"}), entry({"sub", "b.jpg"})},
         {"Holiday photos/a.jpg", "Holiday photos/sub/b.jpg"}},
        {"case",
         "s",
         {entry({"Report.txt"}), entry({"report.txt"})},
         {"s/Report.txt", "s/report (1).txt"}},
        {"case, numbered name present",
         "s",
         {entry({"Report.txt"}), entry({"report (1).txt"}), entry({"report.txt"})},
         {"s/Report.txt", "s/report (1).txt", "s/report (2).txt"}},
        {"given out of order",
         "s",
         {entry({"report.txt"}), entry({"Report.txt"})},
         {"s/report (1).txt", "s/Report.txt"}},
        {"folders",
         "s",
         {entry({"Docs", "a"}), entry({"Docs", "b"}), entry({"docs", "a"}), entry({"docs", "c"})},
         {"s/Docs/a", "s/Docs/b", "s/docs (1)/a", "s/docs (1)/c"}},
        {"folder before file", "s", {entry({"X", "f"}), entry({"x"})}, {"s/X/f", "s/x (1)"}},
        {"archive",
         "s",
         {entry({"Archive.tar.gz"}), entry({"archive.tar.gz"})},
         {"s/Archive.tar.gz", "s/archive.tar (1).gz"}},
        {"no extension", "s", {entry({"README"}), entry({"readme"})}, {"s/README", "s/readme (1)"}},
        {"sharp s",
         "s",
         {entry({"STRASSE"}), entry({"Stra\u00dfe"})},
         {"s/STRASSE", "s/Stra\u00dfe (1)"}},
        {"canonical equivalents",
         "s",
         {entry({"caf\u00e9"}), entry({"cafe\u0301"})},
         {"s/caf\u00e9 (1)", "s/cafe\u0301"}},  // e sorts before the lead byte of \u00e9
        {"cleaned names collide", "s", {entry({"a:b"}), entry({"a?b"})}, {"s/a_b", "s/a_b (1)"}},
        {"folder named like the root", "Share", {entry({"share", "f"})}, {"Share/share/f"}},
        {"unsafe share name", "../..", {entry({"f"})}, {"file/f"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan(c.share, c.entries), c.want) << c.name;
}

TEST(Plan, ShorteningAndBudget) {
    // Under a 5-byte root a file directly in the share has 173 bytes.
    const std::string long_name = std::string(200, 'n') + ".txt";
    auto r = plan_destinations("share", std::vector{entry({long_name})});
    ASSERT_TRUE(r[0]);
    const std::string& name = (*r[0])[1];
    EXPECT_LE(name.size(), 173u);
    EXPECT_EQ(name, std::string(173 - 9, 'n') + "~03af.txt");

    // Same text up to the cut, same extension, same two hash bytes.
    const std::string other = std::string(200, 'n') + "x.txt";
    auto two = plan("share", {entry({long_name}), entry({other})});
    EXPECT_EQ(two[0], "share/" + std::string(164, 'n') + "~03af.txt");
    EXPECT_EQ(two[1], "share/" + std::string(162, 'n') + "~03af-1.txt");

    // 178 bytes of root, folders and separators: one byte is left.
    const std::string f1(100, 'a');  // share/ (6) + 100 + / = 107
    const std::string f2(70, 'b');   // + 70 + / = 178
    auto tight = plan("share", {entry({f1, f2, "x"}), entry({f1, f2, "xy"}), entry({"ok"})});
    EXPECT_EQ(tight[0], "share/" + f1 + "/" + f2 + "/x");
    EXPECT_EQ(tight[1], "<PlanError>");
    EXPECT_EQ(tight[2], "share/ok");
    const std::string f3(71, 'b');  // 179 bytes: nothing fits
    auto none = plan("share", {entry({f1, f3, "x"}), entry({f1, "y"})});
    EXPECT_EQ(none[0], "<PlanError>");
    EXPECT_EQ(none[1], "share/" + f1 + "/y");

    // Every planned path keeps to the budget.
    std::vector<ManifestEntry> many;
    for (int i = 0; i < 50; ++i)
        many.push_back(entry({std::string(40, 'd'), std::string(60, 'e'),
                              std::string(100 + i, 'f') + "." + std::string(i % 20, 'x')}));
    for (const auto& p : plan_destinations("a share", many)) {
        if (!p)
            continue;
        EXPECT_LE(joined(p).size(), kPathBudget) << joined(p);
    }
}

TEST(Plan, ShortenTo) {
    Hash32 h{};
    h[0] = 0x03;
    h[1] = 0xaf;
    EXPECT_EQ(shorten_to("abcdefghij.txt", 12, h, 0), "abc~03af.txt");
    EXPECT_EQ(shorten_to("abcdefghij.txt", 12, h, 2), "a~03af-2.txt");
    EXPECT_EQ(shorten_to("abcdefghij.txt", 9, h, 0), std::nullopt);  // tag + ext alone
    EXPECT_EQ(shorten_to("abcdefghij.txt", 10, h, 0), "a~03af.txt");
    // Trailing spaces and dots are not left before the tag.
    EXPECT_EQ(shorten_to("ab .cdefghijklmnopqrstu", 9, h, 0), "ab~03af");
    EXPECT_EQ(shorten_to(" .cdefghijklmnopqrstu", 7, h, 0), std::nullopt);
    // A short extension stays whole, so a long one leaves no room.
    EXPECT_EQ(shorten_to("ab. cdefgh", 9, h, 0), std::nullopt);
    // Clusters are not split: an accented e is three bytes here.
    EXPECT_EQ(shorten_to("ae\u0301bcdef", 8, h, 0), "a~03af");
    EXPECT_EQ(shorten_to("ae\u0301bcdef", 9, h, 0), "ae\u0301~03af");
    // A first cluster larger than the room.
    EXPECT_EQ(shorten_to("\U0001F600abc", 8, h, 0), std::nullopt);
    // An 18-byte "extension" is part of the stem.
    EXPECT_EQ(shorten_to("a." + std::string(17, 'x'), 10, h, 0), "a.xxx~03af");
}

TEST(Plan, RootNames) {
    EXPECT_EQ(safe_root_name("Holiday photos"), "Holiday photos");
    EXPECT_EQ(safe_root_name("..."), "file");
    const std::string long_share = std::string(100, 'r') + ".backup";
    const std::string root = safe_root_name(long_share);
    EXPECT_LE(root.size(), kMaxRootBytes);
    pt_hash::Hash h = pt_hash::hash(long_share);
    char tag[6];
    std::snprintf(tag, sizeof tag, "~%02x%02x", h[0], h[1]);
    EXPECT_EQ(root, std::string(64 - 5 - 7, 'r') + tag + ".backup");
}

// A file's destination depends on the list, not on the order it is given
// in: the same entries reversed or shuffled get the same paths, and no two
// of them share a case key.
TEST(Plan, DeterministicAndCaseKey) {
    std::vector<ManifestEntry> entries;
    for (int i = 0; i < 200; ++i) {
        // Six spellings per number, every path distinct.
        const char* dirs[] = {"dir", "Dir", "DIR"};
        std::string n = (i % 2 ? "File" : "file") + std::to_string(i / 6) + ".txt";
        entries.push_back(entry({dirs[i % 3], n}, static_cast<std::uint8_t>(i)));
    }
    const auto given = plan_destinations("x", entries);
    std::set<std::string> keys;
    for (const auto& p : given)
        keys.insert(lower(joined(p)));
    EXPECT_EQ(keys.size(), entries.size());
    // Renumbered by sorted path: DIR, then Dir (1), then dir (2); in each,
    // File0.txt, then file0 (1).txt.
    EXPECT_EQ(joined(given[0]), "x/dir (2)/file0 (1).txt");
    EXPECT_EQ(joined(given[5]), "x/DIR/File0.txt");

    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::reverse(order.begin(), order.end());
    std::vector<std::size_t> shuffled = order;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const auto* o : {&order, &shuffled}) {
        std::vector<ManifestEntry> moved;
        for (std::size_t i : *o)
            moved.push_back(entries[i]);
        const auto planned = plan_destinations("x", moved);
        for (std::size_t k = 0; k < o->size(); ++k)
            ASSERT_EQ(joined(planned[k]), joined(given[(*o)[k]])) << "entry " << (*o)[k];
    }
    EXPECT_EQ(lower("Stra\u00dfe"), "strasse");
    EXPECT_EQ(lower("caf\u00e9"), lower("cafe\u0301"));
    EXPECT_EQ(lower("ABC"), "abc");
}

}  // namespace
}  // namespace pt_proto::share

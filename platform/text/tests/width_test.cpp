/*
 * Checks display width at two levels: gwidth on single clusters and width on whole texts. A table
 * fixes the columns of typical and awkward clusters, and later tests require width to equal the
 * sum of gwidth over graphemes(), also for random and ill-formed bytes. That equality matters
 * because width counts ASCII by a shortcut without segmenting. Finally, the emoji listed in
 * Unicode's test file must each be one cluster of two columns.
 */
#include "width.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "grapheme.hpp"
#include "utf8.hpp"

namespace pt_text {
namespace {

std::string u8(std::u32string_view s) {
    return to_utf8(s);
}

TEST(Width, ClusterTable) {
    struct Case {
        const char* name;
        std::u32string text;
        std::size_t width;
    };
    // '#' with U+FE0F measures 2 because '#' has the Emoji property; 'a' has not, so it keeps 1
    // and the selector adds 0. "1" with U+20E3 but no selector is no sequence and sums to 1 + 0.
    // U+1F250 is exempt from the narrowing by U+FE0E and stays 2. The ideograph with a spacing
    // mark adds up to 2 + 1. NUL is built by count, since a literal would end at it.
    const Case cases[] = {
        {.name = "empty", .text = U"", .width = 0},
        {.name = "ascii letter", .text = U"a", .width = 1},
        {.name = "CJK ideograph", .text = U"\u4E2D", .width = 2},
        {.name = "e + combining acute", .text = U"e\u0301", .width = 1},
        {.name = "heart alone (text default)", .text = U"\u2764", .width = 1},
        {.name = "heart + FE0F", .text = U"\u2764\uFE0F", .width = 2},
        {.name = "umbrella + FE0E", .text = U"\u2614\uFE0E", .width = 1},
        {.name = "umbrella alone", .text = U"\u2614", .width = 2},
        {.name = "enclosed ideograph + FE0E stays wide", .text = U"\U0001F250\uFE0E", .width = 2},
        {.name = "hash + FE0F", .text = U"#\uFE0F", .width = 2},
        {.name = "letter + FE0F", .text = U"a\uFE0F", .width = 1},
        {.name = "keycap", .text = U"1\uFE0F\u20E3", .width = 2},
        {.name = "thumbs up + skin tone", .text = U"\U0001F44D\U0001F3FD", .width = 2},
        {.name = "family of three",
         .text = U"\U0001F468\u200D\U0001F469\u200D\U0001F467",
         .width = 2},
        {.name = "heart on fire", .text = U"\u2764\uFE0F\u200D\U0001F525", .width = 2},
        {.name = "flag", .text = U"\U0001F1E9\U0001F1EA", .width = 2},
        {.name = "lone regional indicator", .text = U"\U0001F1E9", .width = 1},
        {.name = "tag flag (Scotland)",
         .text = U"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
         .width = 2},
        {.name = "CR LF", .text = U"\r\n", .width = 1},
        {.name = "tab", .text = U"\t", .width = 1},
        {.name = "line feed", .text = U"\n", .width = 1},
        {.name = "NUL", .text = std::u32string(1, U'\0'), .width = 1},
        {.name = "DEL", .text = U"\x7F", .width = 1},
        {.name = "NEL", .text = U"\u0085", .width = 1},
        {.name = "no-break space", .text = U"\u00A0", .width = 1},
        {.name = "zero width space", .text = U"\u200B", .width = 0},
        {.name = "zero width joiner alone", .text = U"\u200D", .width = 0},
        {.name = "soft hyphen (default ignorable)", .text = U"\u00AD", .width = 0},
        {.name = "ideograph + spacing mark", .text = U"\u4E2D\u093E", .width = 3},
        {.name = "fullwidth A", .text = U"\uFF21", .width = 2},
        {.name = "ambiguous is narrow", .text = U"\u00B1", .width = 1},
        {.name = "hangul syllable", .text = U"\uD55C", .width = 2},
        {.name = "hangul jamo L V T", .text = U"\u1112\u1161\u11AB", .width = 2},
        {.name = "enclosing keycap without selector", .text = U"1\u20E3", .width = 1},
        {.name = "replacement character", .text = U"\uFFFD", .width = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = u8(c.text);
        EXPECT_EQ(gwidth(s), c.width);
        // Each text in the table is at most one cluster, so both functions must give the same
        // number.
        EXPECT_EQ(width(s), c.width);
    }
}

TEST(Width, TextIsSumOfClusters) {
    EXPECT_EQ(width(""), 0u);
    EXPECT_EQ(width("abc"), 3u);
    EXPECT_EQ(width("a\r\nb"), 3u);
    // The columns are 1 for a, 2 for the ideograph with its mark and 1 for b.
    EXPECT_EQ(width(u8(U"a\u4E2D\u0301b")), 4u);
    // The first '#' is followed by a non-ASCII byte, so width must segment there instead of
    // counting one column: 2 + 1.
    EXPECT_EQ(width(u8(U"#\uFE0F#")), 3u);
    // The first two indicators pair into a flag of 2 columns, and the third is left alone with 1.
    EXPECT_EQ(width(u8(U"\U0001F1E9\U0001F1EA\U0001F1E9")), 3u);
    // Ill-formed bytes read as U+FFFD, one column each.
    EXPECT_EQ(width("a\xFF\xC3"), 3u);
    const std::string mixed = u8(U"x\U0001F44D\U0001F3FDy \u4E2D\u6587 e\u0301\u0301!");
    std::size_t sum = 0;
    for (std::string_view g : graphemes(mixed))
        sum += gwidth(g);
    EXPECT_EQ(width(mixed), sum);
    // The fixed number catches an error that both sides of the sum would share: 1 + 2 + 1 + 1 + 2
    // + 2 + 1 + 1 + 1 = 12.
    EXPECT_EQ(width(mixed), 12u);
}

// Any bytes at all: no crash, and the text's width is still the sum of its
// clusters' widths.
TEST(Width, ArbitraryBytes) {
    std::mt19937 rng(4242);
    // The pool holds the parts of keycaps, flags, modifier, joiner and tag sequences, so random
    // order yields many incomplete ones.
    const char32_t pool[] = {'a',     '1',     '#',    0xFE0F,  0xFE0E,  0x200D,  0x20E3, 0x1F1E6,
                             0x1F44D, 0x1F3FB, 0x2764, 0xE0067, 0xE007F, 0x1F3F4, 0x0301, 0x4E2D};
    for (int round = 0; round < 5000; ++round) {
        std::string s;
        for (int k = 1 + static_cast<int>(rng() % 12); k > 0; --k) {
            // About one step in five adds a raw byte, which may break up a sequence or leave
            // ill-formed bytes beside an emoji.
            if (rng() % 5 == 0) {
                s.push_back(static_cast<char>(rng()));
            } else {
                append_utf8(s, pool[rng() % std::size(pool)]);
            }
        }
        std::size_t sum = 0;
        for (std::string_view g : graphemes(s))
            sum += gwidth(g);
        ASSERT_EQ(width(s), sum);
    }
    // Stacked marks add nothing.
    EXPECT_EQ(width("e" + to_utf8(std::u32string(500, U'\u0301'))), 1u);
}

// Every fully-qualified emoji of Unicode's emoji test file is one cluster
// two columns wide.
TEST(Width, EveryFullyQualifiedEmojiIsOneWideCluster) {
    std::ifstream in(PT_UNICODE_DATA_DIR "/emoji/emoji-test.txt");
    if (!in)
        GTEST_SKIP() << "emoji-test.txt not installed (Debian unicode-data)";
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto semi = line.find(';');
        // Entries with another status are skipped, as they may lack a U+FE0F and measure less:
        // U+2764 alone is one column wide.
        if (semi == std::string::npos || line.find("; fully-qualified") == std::string::npos)
            continue;
        std::istringstream hexes(line.substr(0, semi));
        std::string hex;
        std::string emoji;
        while (hexes >> hex)
            append_utf8(emoji, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
        SCOPED_TRACE(line);
        // The first cluster must reach the end of the text, so no part of the sequence is split
        // off.
        EXPECT_EQ(next_grapheme_end(emoji, 0), emoji.size());
        EXPECT_EQ(gwidth(emoji), 2u);
        ++checked;
    }
    // This fails if the file's format no longer matches the parsing and few or no lines are
    // checked.
    EXPECT_GT(checked, 3000);
}

}  // namespace
}  // namespace pt_text

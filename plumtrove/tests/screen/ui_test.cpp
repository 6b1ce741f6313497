// The drawing primitives: Painter writes, hints, dividers, nick capping.

#include <gtest/gtest.h>

#include "app_testing.hpp"
#include "buffer.hpp"
#include "screen/ui.hpp"
#include "screen_testing.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::test {
namespace {

using pt_tui::Buffer;
using pt_tui::Rect;
using ui::Painter;

// Runs put over a table of edge cases, then over each control character.
TEST(Painter, PutClipsCleansAndReturnsTheNextColumn) {
    struct Case {
        const char* name;
        std::uint16_t x, y;
        std::string text;
        std::size_t max;
        std::uint16_t ret;
        std::string row;  // row y of a 10x2 buffer prefilled with "."
    };
    // The value returned is the column after the last one written: "abc" at 1 gives 4, and
    // "abcdef" at 8 has room for two letters and gives 10. When nothing is written it is x itself.
    // A wide character that does not fit is dropped whole, so "a界" with max 2 stops at 1. Each
    // control character becomes one "?" and takes a column, while a byte that is not UTF-8 becomes
    // U+FFFD.
    const Case cases[] = {
        {.name = "plain", .x = 1, .y = 0, .text = "abc", .max = 9, .ret = 4, .row = ".abc......"},
        {.name = "cut at max",
         .x = 0,
         .y = 0,
         .text = "abcdef",
         .max = 3,
         .ret = 3,
         .row = "abc......."},
        {.name = "cut at edge",
         .x = 8,
         .y = 0,
         .text = "abcdef",
         .max = 9,
         .ret = 10,
         .row = "........ab"},
        {.name = "max 0", .x = 2, .y = 0, .text = "abc", .max = 0, .ret = 2, .row = ".........."},
        {.name = "right of buffer",
         .x = 10,
         .y = 0,
         .text = "abc",
         .max = 9,
         .ret = 10,
         .row = ".........."},
        {.name = "below buffer", .x = 0, .y = 2, .text = "abc", .max = 9, .ret = 0, .row = ""},
        {.name = "tab and newline",
         .x = 0,
         .y = 1,
         .text = "a\tb\nc",
         .max = 9,
         .ret = 5,
         .row = "a?b?c....."},
        {.name = "line separator",
         .x = 0,
         .y = 1,
         .text = "a\u2028b",
         .max = 9,
         .ret = 3,
         .row = "a b......."},
        {.name = "C1 and ESC",
         .x = 0,
         .y = 1,
         .text = "\x1b[2J\u009b",
         .max = 9,
         .ret = 5,
         .row = "?[2J?....."},
        {.name = "raw 0x9B",
         .x = 0,
         .y = 1,
         .text = "a\x9b"
                 "b",
         .max = 9,
         .ret = 3,
         .row = "a\uFFFDb......."},
        {.name = "wide at last column",
         .x = 9,
         .y = 0,
         .text = "界",
         .max = 9,
         .ret = 9,
         .row = ".........."},
        {.name = "wide cut by max",
         .x = 0,
         .y = 0,
         .text = "a界",
         .max = 2,
         .ret = 1,
         .row = "a........."},
    };
    for (const auto& c : cases) {
        // A fresh buffer of dots for each case, so that a cell put should have left alone is seen
        // when it changes.
        Buffer buf(Rect{0, 0, 10, 2});
        for (std::uint16_t y = 0; y < 2; ++y)
            buf.set_string(0, y, "..........", {});
        Painter p(buf, false);
        EXPECT_EQ(p.put(c.x, c.y, c.text, c.max, {}), c.ret) << c.name;
        // The case below the buffer has no row to read back; its empty text means that only the
        // returned column is checked.
        if (!c.row.empty())
            EXPECT_EQ(buf.row_text(c.y), c.row) << c.name;
    }
    // No control reaches the terminal, in text that is otherwise fine, plain
    // ASCII or not.
    for (char32_t c = 0; c <= 0x9F; ++c) {
        // Leaves 65 characters to try: 0x00 to 0x1F, and 0x7F to 0x9F.
        if (c >= 0x20 && c < 0x7F)
            continue;
        for (const std::string before : {"a", "\u00e9"}) {
            std::string text = before;
            // Encodes the character properly, so the C1 range arrives here as valid two-byte
            // UTF-8, unlike the raw 0x9B byte in the table.
            pt_text::append_utf8(text, c);
            Buffer buf(Rect{0, 0, 4, 1});
            Painter p(buf, false);
            EXPECT_EQ(p.put(0, 0, text, 4, {}), 2) << std::hex << static_cast<unsigned>(c);
            EXPECT_EQ(buf.row_text(0), before + "?  ") << std::hex << static_cast<unsigned>(c);
        }
    }
}

TEST(Painter, LeftOfAClippedAreaAndAsciiMode) {
    Buffer buf(Rect{0, 0, 10, 1});
    Painter whole(buf, true);
    // The clip covers columns 3 to 6, and the narrowed painter keeps the ASCII mode of the one it
    // came from.
    Painter p = whole.within(Rect{3, 0, 4, 1});
    EXPECT_EQ(p.put(2, 0, "x", 5, {}), 2) << "one column left of the clip writes nothing";
    // In ASCII mode "é" turns into "?". Four columns fit, so "o" is lost and the next column is 7,
    // the clip's right edge.
    EXPECT_EQ(p.put(3, 0, "héllo", 9, {}), 7) << "cut at the clip's right edge";
    EXPECT_EQ(buf.row_text(0), "   h?ll   ");
    // The limit of 3 counts across all spans: "ab" takes two columns, "cdef" gets one and "gh"
    // none. The "l" in column 6 is left over from the put above.
    p.row(3, 0, {{"ab", {}}, {"cdef", {}}, {"gh", {}}}, 3);
    EXPECT_EQ(buf.row_text(0), "   abcl   ");
}

TEST(Hints, FitHintsKeepsOrderAndStopsAtTheFirstMisfit) {
    const std::string a(14, 'a'), b(10, 'b'), c(7, 'c');
    struct Case {
        std::vector<std::string_view> hints;
        std::size_t width;
        std::string want;
    };
    // Hints are joined by two blanks, so a and b need 14 + 2 + 10 = 26 columns. At 25 b is left
    // out, and c is not tried although 14 + 2 + 7 = 23 would fit. At 13 even a is too wide, so the
    // result is empty.
    const Case cases[] = {
        {{}, 10, ""},
        {{a, b, c}, 26, a + "  " + b},
        {{a, b, c}, 25, a},
        {{a, b, c}, 13, ""},
        {{b, a, c}, 30, b + "  " + a},  // c would fit after, but a stopped at 26
        {{b, "x", c}, 100, b + "  x  " + c},
    };
    for (const auto& cs : cases)
        EXPECT_EQ(ui::fit_hints(cs.hints, cs.width), cs.want) << cs.width;
}

TEST(Text, PadDividerAndCapNick) {
    // Padding counts columns, not characters: the wide character takes two, so three blanks make
    // five. Text already too long comes back uncut.
    EXPECT_EQ(directory::pad("界", 5), "界   ");
    EXPECT_EQ(directory::pad("abcdef", 3), "abcdef");

    struct Div {
        std::size_t width;
        std::string want;
    };
    // The label with its blanks takes five columns. Of 11, six are left and split evenly; of 10,
    // five are left and the odd one goes to the right. At width 3 the label stays whole and is
    // wider than asked.
    for (const Div& d : {Div{11, "─── new ───"}, Div{10, "── new ───"}, Div{3, " new "}}) {
        const auto row = ui::divider_row("new", d.width, false, {});
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0].text, d.want) << d.width;
    }
    EXPECT_EQ(ui::divider_row("new", 10, true, {})[0].text, "-- new ---");

    struct Cap {
        std::string nick;
        std::size_t width;
        std::string want;
    };
    // A tag that fits is kept and the name before it is shortened. When the tag alone is too wide,
    // the nick is cut like plain text: nine columns and the ellipsis for a width of 10.
    const Cap caps[] = {
        {"alice", 10, "alice"},
        {"alexandrina#ab12", 10, "alex…#ab12"},  // a 5-column tag: 4 + … + 5
        {"bob#0123456789", 10, "bob#01234…"},    // an 11-column tag does not fit
        {"averyverylongnick", 6, "avery…"},
        {"ab#cd", 2, "a…"},
    };
    for (const auto& c : caps)
        EXPECT_EQ(ui::cap_nick(c.nick, c.width, "…"), c.want) << c.nick;
    EXPECT_EQ(safe::width(ui::cap_nick("alexandrina#ab12", 10, "…")), 10u);

    // Nicks that differ only in case must share a key.
    EXPECT_EQ(ui::peer_fold_key("Alice"), ui::peer_fold_key("alice"));
    EXPECT_FALSE(ui::peer_fold_key("\u0301").empty()) << "a nick of marks still has a key";
}

TEST(AppStyles, ResultStyleAndBox) {
    AppHarness h;
    use_snapshot_theme(*h);
    const auto& st = h->styles;
    EXPECT_EQ(screen::result_style(*h, "done"), st.ok);
    EXPECT_EQ(screen::result_style(*h, "failed"), st.error);
    EXPECT_EQ(screen::result_style(*h, "paused"), st.warn);
    EXPECT_EQ(screen::result_style(*h, "cancelled"), st.warn);
    EXPECT_EQ(screen::result_style(*h, "interrupted"), st.warn);
    // A word that is not recognised falls back to the base style.
    EXPECT_EQ(screen::result_style(*h, "Done"), st.base) << "case matters";

    // A box needs at least two columns and two rows; in these two nothing is drawn, so all five
    // rows come back blank.
    for (Rect r : {Rect{0, 0, 1, 5}, Rect{0, 0, 5, 1}}) {
        Buffer buf(Rect{0, 0, 8, 5});
        Painter p(buf, false);
        screen::draw_box(*h, p, r, "T");
        EXPECT_EQ(text_of(buf, buf.area()), "\n\n\n\n\n");
    }
    Buffer buf(Rect{0, 0, 8, 4});
    Painter p(buf, false);
    screen::draw_box(*h, p, Rect{0, 0, 3, 3}, "Title");
    EXPECT_EQ(text_of(buf, buf.area()), "┌─┐\n│ │\n└─┘\n\n") << "3 wide: no title";
    // Drawn over the small box in the same buffer, so the blank inside also shows that draw_box
    // clears what was there. Of eight columns, two corners and a line piece beside each leave four
    // for the title, hence "Titl".
    screen::draw_box(*h, p, Rect{0, 0, 8, 4}, "Title");
    EXPECT_EQ(text_of(buf, buf.area()), "┌─Titl─┐\n│      │\n│      │\n└──────┘\n");
}

}  // namespace
}  // namespace plumtrove::test

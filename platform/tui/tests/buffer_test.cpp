#include "buffer.hpp"

#include <gtest/gtest.h>

namespace pt_tui {
namespace {

const Style kRed = Style{}.with_fg(colors::Red);

TEST(Rect, SaturatesAndIntersects) {
    Rect r{65530, 65000, 10, 1000};
    EXPECT_EQ(r.right(), 65535);
    EXPECT_EQ(r.bottom(), 65535);
    EXPECT_EQ((Rect{0, 0, 10, 10}.intersection(Rect{5, 5, 10, 10})), (Rect{5, 5, 5, 5}));
    EXPECT_TRUE((Rect{0, 0, 4, 4}.intersection(Rect{4, 0, 2, 2})).empty());
    EXPECT_TRUE((Rect{3, 3, 0, 5}).empty());
}

TEST(Buffer, SetStringnClipsAndReturnsColumn) {
    Buffer b(Rect{0, 0, 8, 2});
    EXPECT_EQ(b.set_stringn(1, 0, "hello", 3, kRed), 4);
    EXPECT_EQ(b.row_text(0), " hel    ");
    EXPECT_EQ(b.get(1, 0)->fg, colors::Red);
    EXPECT_EQ(b.get(4, 0)->fg, Color::reset());
    // The right edge cuts too.
    EXPECT_EQ(b.set_stringn(5, 1, "abcdef", 100, {}), 8);
    EXPECT_EQ(b.row_text(1), "     abc");
}

TEST(Buffer, WritesOutsideDoNothing) {
    Buffer b(Rect{2, 1, 4, 2});
    Buffer before = b;
    EXPECT_EQ(b.set_stringn(1, 1, "x", 4, {}), 1);  // left of the buffer
    EXPECT_EQ(b.set_stringn(6, 1, "x", 4, {}), 6);  // right of it
    EXPECT_EQ(b.set_stringn(2, 3, "x", 4, {}), 2);  // below it
    EXPECT_EQ(b.set_stringn(2, 1, "x", 0, {}), 2);  // no width
    EXPECT_EQ(b.content(), before.content());
    EXPECT_EQ(b.set_stringn(5, 2, "xy", 4, {}), 6);  // last cell of an offset buffer
    EXPECT_EQ(b.row_text(2), "   x");
}

TEST(Buffer, WideClusters) {
    Buffer b(Rect{0, 0, 5, 1});
    b.set_stringn(0, 0, "xxxxx", 5, kRed);
    // The cell under the second half is reset to a plain blank.
    EXPECT_EQ(b.set_stringn(0, 0, "\xe4\xb8\xad", 5, {}), 2);
    EXPECT_EQ(b.get(0, 0)->symbol, "\xe4\xb8\xad");
    EXPECT_EQ(b.get(0, 0)->width, 2);
    EXPECT_EQ(b.get(0, 0)->fg, colors::Red);  // the patch kept the colour
    EXPECT_EQ(*b.get(1, 0), Cell{});
    EXPECT_EQ(b.row_text(0), "\xe4\xb8\xadxxx");

    // A wide cluster with one column left is not drawn; that cell keeps its content.
    EXPECT_EQ(b.set_stringn(4, 0, "\xe4\xb8\xad", 5, {}), 4);
    EXPECT_EQ(b.get(4, 0)->symbol, "x");
    EXPECT_EQ(b.set_stringn(2, 0, "a\xe4\xb8\xad", 2, {}), 3);
    EXPECT_EQ(b.row_text(0),
              "\xe4\xb8\xad"
              "axx");
}

TEST(Buffer, ClustersAreCells) {
    Buffer b(Rect{0, 0, 6, 1});
    // e + combining acute is one cell; a lone zero-width space is skipped;
    // a flag (two regional indicators) takes two cells.
    EXPECT_EQ(b.set_stringn(0, 0,
                            "e\xcc\x81\xe2\x80\x8b"
                            "b\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",
                            6, {}),
              4);
    EXPECT_EQ(b.get(0, 0)->symbol, "e\xcc\x81");
    EXPECT_EQ(b.get(1, 0)->symbol, "b");
    EXPECT_EQ(b.get(2, 0)->width, 2);
    // CR LF is one cluster of one column, not two ASCII cells.
    EXPECT_EQ(b.set_stringn(0, 0, "\r\n", 6, {}), 1);
    EXPECT_EQ(b.get(0, 0)->symbol, "\r\n");
}

TEST(Buffer, StylePatch) {
    Buffer b(Rect{0, 0, 4, 2});
    b.set_stringn(0, 0, "abcd", 4,
                  Style{}
                      .with_fg(colors::Green)
                      .with_bg(colors::Blue)
                      .add_modifier(modifier::Bold | modifier::Italic));
    b.set_style(Rect{1, 0, 10, 10},
                Style{}.with_fg(Color::rgb(1, 2, 3)).remove_modifier(modifier::Bold));
    const Cell& a = *b.get(0, 0);
    const Cell& c = *b.get(2, 0);
    EXPECT_EQ(a.fg, colors::Green);
    EXPECT_EQ(a.mods, modifier::Bold | modifier::Italic);
    EXPECT_EQ(c.fg, Color::rgb(1, 2, 3));
    EXPECT_EQ(c.bg, colors::Blue);  // unset colours stay
    EXPECT_EQ(c.mods, modifier::Italic);
    EXPECT_EQ(c.symbol, "c");
    EXPECT_EQ(b.get(3, 1)->fg, Color::rgb(1, 2, 3));

    Style s = Style{}
                  .add_modifier(modifier::Dim)
                  .patch(Style{}.remove_modifier(modifier::Dim).with_bg(colors::Red));
    EXPECT_EQ(s.add, modifier::None);
    EXPECT_EQ(s.sub, modifier::Dim);
    EXPECT_EQ(s.bg, colors::Red);
}

}  // namespace
}  // namespace pt_tui

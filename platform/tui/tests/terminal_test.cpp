/*
 * Draws frames through a Terminal that writes into a string and compares the exact bytes sent. The
 * terminal asks a callback for the size at each draw and writes only what differs from the
 * previous frame, so the order of draws within a test matters. The Fixture holds the sink, the
 * size that tests change to play a resize, and the terminal. Taking the sink's data between draws
 * limits each expectation to one frame.
 */
#include "terminal.hpp"

#include <gtest/gtest.h>

namespace pt_tui {
namespace {

struct StringSink final : Sink {
    std::string data;
    pt_base::Status write(std::string_view b) override {
        data += b;
        return {};
    }
    // Returns what was written and leaves the sink empty, so the next expectation starts from
    // nothing.
    std::string take() { return std::exchange(data, {}); }
};

// Escape sequences made readable in failure output.
std::string vis(std::string_view s) {
    // Replaces just the ESC byte, so "\x1b[0m" prints as "^[[0m"; expected strings go through the
    // same function to stay comparable.
    std::string out;
    for (char c : s)
        out += c == '\x1b' ? std::string("^[") : std::string(1, c);
    return out;
}

struct Fixture {
    StringSink sink;
    Size size{6, 2};
    // Declared last because it is built from the sink and its callback reads size. The callback
    // captures this, so a moved or copied Fixture would leave it pointing at the old one. The
    // terminal starts at 6x2; a test that sets another size first sees the reset and clear of a
    // resize in its first frame.
    Terminal term{sink, Size{6, 2}, [this]() -> pt_base::Result<Size> { return size; }};
};

// How a frame without a cursor ends: the cursor is hidden and the style reset. A frame that called
// set_cursor ends with a move, the show sequence and the same reset.
constexpr std::string_view kEnd = "\x1b[?25l\x1b[0m";

TEST(Terminal, FirstFrameFullThenOnlyChanges) {
    Fixture f;
    ASSERT_TRUE(f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "ab", {}); }));
    EXPECT_EQ(vis(f.sink.take()),
              vis(std::string("\x1b[1;1Hab    \x1b[2;1H      ") + std::string(kEnd)));

    // The same frame again writes no cell.
    ASSERT_TRUE(f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "ab", {}); }));
    EXPECT_EQ(vis(f.sink.take()), vis(kEnd));

    // Two separate changes: a move before each run, none inside a run.
    ASSERT_TRUE(f.term.draw([](Frame& fr) {
        fr.buffer().set_string(0, 0, "ab", {});
        fr.buffer().set_string(3, 0, "xy", {});
        fr.buffer().set_string(1, 1, "z", {});
        fr.set_cursor(5, 1);
    }));
    // Moves are row;column and 1-based: cell (3, 0) is "1;4H", cell (1, 1) is "2;2H" and the
    // cursor at (5, 1) is "2;6H".
    EXPECT_EQ(vis(f.sink.take()), vis("\x1b[1;4Hxy\x1b[2;2Hz\x1b[2;6H\x1b[?25h\x1b[0m"));
}

TEST(Terminal, StyleRuns) {
    Fixture f;
    f.size = {5, 1};
    const Style red = Style{}.with_fg(colors::Red);
    ASSERT_TRUE(f.term.draw([&](Frame& fr) {
        fr.buffer().set_string(0, 0, "ab", red.add_modifier(modifier::Bold));
        fr.buffer().set_string(2, 0, "c", red);
        fr.buffer().set_string(3, 0, "d",
                               Style{}.with_bg(Color::indexed(200)).with_fg(Color::rgb(1, 2, 3)));
        fr.buffer().set_string(4, 0, "e",
                               Style{}
                                   .with_fg(colors::LightBlue)
                                   .with_underline(Color::indexed(9))
                                   .add_modifier(modifier::Underlined));
    }));
    // "a" and "b" share one style, so it is sent once. Dropping bold for "c" takes a reset, hence
    // "0;31". "d" changes colours alone and needs none. "e" adds underline (4) and its colour
    // (58;5;9), and 49 returns the background to the default.
    EXPECT_EQ(
        vis(f.sink.take()),
        vis(std::string("\x1b[0m\x1b[2J") +  // the size changed from 6x2
            "\x1b[1;1H\x1b[1;31mab\x1b[0;31mc\x1b[38;2;1;2;3;48;5;200md\x1b[4;94;49;58;5;9me" +
            std::string(kEnd)));
}

TEST(Terminal, WideAndComposedClustersRepositionAfter) {
    Fixture f;
    f.size = {5, 1};
    ASSERT_TRUE(f.term.draw([](Frame& fr) {
        fr.buffer().set_string(0, 0,
                               "\xe4\xb8\xad"
                               "e\xcc\x81"
                               "ab",
                               {});
    }));
    // A move follows the wide cluster and the composed one even though the next cell is adjacent,
    // so the columns stay right if the terminal advances by another width.
    EXPECT_EQ(vis(f.sink.take()), vis(std::string("\x1b[0m\x1b[2J\x1b[1;1H\xe4\xb8\xad\x1b[1;3H"
                                                  "e\xcc\x81\x1b[1;4Hab") +
                                      std::string(kEnd)));

    // The wide cluster gives way to a narrow one: the cell it covered is
    // written too, though it holds a blank in both frames' buffers.
    ASSERT_TRUE(f.term.draw([](Frame& fr) {
        fr.buffer().set_string(0, 0,
                               "x e\xcc\x81"
                               "ab",
                               {});
    }));
    // The composed cluster sits in column 2 in both frames, so neither it nor the "ab" after it is
    // sent again.
    EXPECT_EQ(vis(f.sink.take()), vis(std::string("\x1b[1;1Hx ") + std::string(kEnd)));

    // And back: only the wide cluster is written; the cell it covers is skipped.
    ASSERT_TRUE(f.term.draw([](Frame& fr) {
        fr.buffer().set_string(0, 0,
                               "\xe4\xb8\xad"
                               "e\xcc\x81"
                               "ab",
                               {});
    }));
    EXPECT_EQ(vis(f.sink.take()), vis(std::string("\x1b[1;1H\xe4\xb8\xad") + std::string(kEnd)));
}

TEST(Terminal, ClearAndResizeRepaintEverything) {
    Fixture f;
    f.size = {3, 1};
    ASSERT_TRUE(f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "abc", {}); }));
    // Drops the first paint, so the next expectation shows what clear() causes: an identical frame
    // is written in full.
    f.sink.take();
    ASSERT_TRUE(f.term.clear());
    ASSERT_TRUE(f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "abc", {}); }));
    EXPECT_EQ(vis(f.sink.take()),
              vis(std::string("\x1b[0m\x1b[2J\x1b[1;1Habc") + std::string(kEnd)));

    f.size = {2, 2};
    ASSERT_TRUE(f.term.draw([](Frame& fr) {
        EXPECT_EQ(fr.area(), (Rect{0, 0, 2, 2}));
        fr.buffer().set_string(0, 1, "q", {});
    }));
    EXPECT_EQ(vis(f.sink.take()),
              vis(std::string("\x1b[0m\x1b[2J\x1b[1;1H  \x1b[2;1Hq ") + std::string(kEnd)));
    EXPECT_EQ(f.term.area(), (Rect{0, 0, 2, 2}));
}

TEST(Terminal, ControlCharactersNeverReachTheTerminal) {
    Fixture f;
    f.size = {4, 1};
    ASSERT_TRUE(f.term.draw([](Frame& fr) {
        // Sets the symbols directly instead of through set_string, so the replacement being tested
        // is the one made on output. "\xc2\x9b" is U+009B, a C1 control.
        Cell& c = *fr.buffer().get(0, 0);
        c.symbol = "\x1b";
        fr.buffer().get(1, 0)->symbol = "\xc2\x9b";
    }));
    EXPECT_EQ(vis(f.sink.take()),
              vis(std::string("\x1b[0m\x1b[2J\x1b[1;1H??  ") + std::string(kEnd)));

    // Every C0, DEL and C1 control, alone or after a letter, is one '?';
    // the printable characters around them go out as they are.
    for (char32_t c = 0; c <= 0xA1; ++c) {
        std::string ch;
        if (c < 0x80) {
            ch += static_cast<char>(c);
        } else {
            // Two-byte UTF-8: for U+009B, 0xC0 | 2 is C2 and 0x80 | 0x1B is 9B.
            ch += static_cast<char>(0xC0 | (c >> 6));
            ch += static_cast<char>(0x80 | (c & 0x3F));
        }
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        // A new terminal for each character gives a full paint, so no result depends on the
        // character before.
        Fixture g;
        g.size = {1, 1};
        ASSERT_TRUE(g.term.draw([&](Frame& fr) { fr.buffer().get(0, 0)->symbol = "a" + ch; }));
        EXPECT_EQ(vis(g.sink.take()),
                  vis("\x1b[0m\x1b[2J\x1b[1;1Ha" + (control ? "?" : ch) + std::string(kEnd)))
            << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Terminal, SizeErrorEndsTheDraw) {
    StringSink sink;
    Terminal term(sink, Size{2, 2},
                  []() -> pt_base::Result<Size> { return pt_base::fail("no size"); });
    bool called = false;
    auto st = term.draw([&](Frame&) { called = true; });
    // The size is asked for first, so its failure is returned before the drawing callback runs or
    // a byte is written.
    EXPECT_FALSE(st);
    EXPECT_FALSE(called);
    EXPECT_TRUE(sink.data.empty());
}

}  // namespace
}  // namespace pt_tui

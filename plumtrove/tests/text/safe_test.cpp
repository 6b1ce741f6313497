/*
 * Checks the text helpers that keep terminal layout in step: measuring columns, cutting to a
 * width, wrapping, and replacing characters a terminal could act on. Measuring, cutting and
 * wrapping work on whole clusters, so an accent or a joined emoji is never separated from its
 * base. Non-ASCII literals are written as UTF-8 bytes, and expected widths are terminal columns,
 * not bytes or code points.
 */
#include "text/safe.hpp"

#include <gtest/gtest.h>

#include "utf8.hpp"

namespace plumtrove::safe {
namespace {

TEST(Safe, Widths) {
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, so that the NUL case can hold its one byte; a
        // pointer would read as empty text.
        std::string text;
        std::size_t want;
    };
    // Width belongs to the cluster: a heart is 1 column, but 2 once U+FE0F follows, and a
    // three-person family is 2 rather than 6. A spacing mark does add up: 2 + 1 = 3. Control
    // characters count as 1.
    const Case cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 3},
        {"cjk", "\xe4\xb8\xad", 2},
        {"combining acute", "e\xcc\x81", 1},
        {"heart text", "\xe2\x9d\xa4", 1},
        {"heart emoji presentation", "\xe2\x9d\xa4\xef\xb8\x8f", 2},
        {"umbrella text presentation", "\xe2\x98\x94\xef\xb8\x8e", 1},
        {"hash keycap base", "#\xef\xb8\x8f", 2},
        {"thumbs up with skin tone", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},
        {"family zwj", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",
         2},
        {"flag", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},
        {"crlf", "\r\n", 1},
        {"tab", "\t", 1},
        {"nul", std::string("\0", 1), 1},
        {"del", "\x7f", 1},
        {"nel", "\xc2\x85", 1},
        {"zero width space", "\xe2\x80\x8b", 0},
        {"ideograph with spacing mark", "\xe4\xb8\xad\xe0\xa4\xbe", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(width(c.text), c.want) << c.name;
    EXPECT_EQ(gwidth(""), 0u);
}

TEST(Safe, TakeAndTruncate) {
    // The ideograph needs two columns and only one is left after "a", so the result is narrower
    // than the budget.
    EXPECT_EQ(take_width("a\xe4\xb8\xad", 2), "a");
    EXPECT_EQ(take_width("abc", 0), "");
    // The literal is split because a hex escape takes in every hex digit after it, and "c" is one.
    EXPECT_EQ(take_width("ab\xe2\x80\x8b"
                         "c",
                         2),
              "ab\xe2\x80\x8b");                          // zero width at the budget kept
    EXPECT_EQ(take_width("e\xcc\x81z", 1), "e\xcc\x81");  // never splits a cluster

    // The marker is paid for out of the width: 8 - 1 leaves 7 columns for "hello w". Text that
    // fits exactly gets no marker.
    EXPECT_EQ(truncate_width("hello world", 8, "\xe2\x80\xa6"), "hello w\xe2\x80\xa6");
    EXPECT_EQ(truncate_width("exactly", 7, "\xe2\x80\xa6"), "exactly");
    EXPECT_EQ(truncate_width("hello", 1, "\xe2\x80\xa6"), "\xe2\x80\xa6");
    EXPECT_EQ(truncate_width("hello", 0, "\xe2\x80\xa6"), "");
    // One column goes to "~", leaving 3; a second ideograph would need 4, so the result is 3
    // columns wide.
    EXPECT_EQ(truncate_width("\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad", 4, "~"), "\xe4\xb8\xad~");
    // A marker wider than the whole budget is itself cut.
    EXPECT_EQ(truncate_width("hello", 2, "..."), "..");
}

TEST(Safe, Wrap) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string text;
        std::size_t width;
        V want;
    };
    // Empty text still gives one line. "ab cd ef" at 5 breaks after "ab", although "ab cd" would
    // fit. Of the three spaces in "abc   def", two go at the break and one starts the next line. A
    // 3-column cluster at width 2 gets its own line, so a line can be wider than asked.
    const Case cases[] = {
        {"empty", "", 10, {""}},
        {"two words at 5", "hello world", 5, {"hello", "world"}},
        {"no spaces", "abcdefgh", 3, {"abc", "def", "gh"}},
        {"last two words share", "ab cd ef", 5, {"ab", "cd ef"}},
        {"width 0 is 2", "abcde", 0, {"ab", "cd", "e"}},
        {"width 1 is 2", "abcde", 1, {"ab", "cd", "e"}},
        {"spaces before the break", "abc   def", 5, {"abc", " def"}},
        {"fits", "short", 10, {"short"}},
        {"wide chars",
         "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad",
         5,
         {"\xe4\xb8\xad\xe4\xb8\xad", "\xe4\xb8\xad"}},
        {"cluster wider than the line",
         "a\xe4\xb8\xad\xe0\xa4\xbe"
         "b",
         2,
         {"a", "\xe4\xb8\xad\xe0\xa4\xbe", "b"}},
        {"line feed is an ordinary cluster", "ab\ncd", 3, {"ab\n", "cd"}},
        {"no-break space is no break",
         "aa\xc2\xa0"
         "bb",
         3,
         {"aa\xc2\xa0", "bb"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrap(c.text, c.width), c.want) << c.name;
}

TEST(Safe, ScrubAndAsciiFallback) {
    EXPECT_EQ(scrub("a\tb"), "a?b");
    EXPECT_EQ(scrub("a\xe2\x80\xa8"
                    "b\xe2\x80\xa9"),
              "a b ");
    // One mark for each control: ESC, U+009B, DEL, CR and LF. The "[31m" stays as harmless plain
    // text once its ESC is gone.
    EXPECT_EQ(scrub("\x1b[31m\xc2\x9b\x7f\r\n"), "?[31m????");
    EXPECT_EQ(scrub("plain \xe4\xb8\xad"), "plain \xe4\xb8\xad");
    EXPECT_FALSE(needs_scrub("plain \xe4\xb8\xad \xe2\x80\xa6"));
    EXPECT_TRUE(needs_scrub("x\xe2\x80\xa8"));
    EXPECT_TRUE(needs_scrub("\xc2\x85"));

    // Every C1 control (U+0080..U+009F, 0x9B alone being a CSI to some
    // terminals) is found and replaced; the neighbours on either side stay.
    for (char32_t c = 0x80; c <= 0x9F; ++c) {
        std::string s = "a";
        pt_text::append_utf8(s, c);
        s += "b";
        EXPECT_TRUE(needs_scrub(s)) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(scrub(s), "a?b") << std::hex << static_cast<unsigned>(c);
    }
    // Near misses in the byte patterns: "~" is one below DEL, U+00A0 is one past the last C1
    // control, and U+00C0 ends in the byte 0x80 but has a different lead byte.
    for (const char* kept : {"a~b",
                             "a\xc2\xa0"
                             "b",
                             "a\xc3\x80"
                             "b"}) {
        EXPECT_FALSE(needs_scrub(kept)) << kept;
        EXPECT_EQ(scrub(kept), kept);
    }

    EXPECT_EQ(ascii_fallback("plain text, long enough for the word path"),
              "plain text, long enough for the word path");
    // One "?" for each column, so two wide characters give four and the text keeps its width.
    EXPECT_EQ(ascii_fallback("\xe4\xb8\xad\xe4\xb8\xad"), "????");
    EXPECT_EQ(ascii_fallback("caf\xc3\xa9!"), "caf?!");
    // A cluster of zero width still leaves one mark.
    EXPECT_EQ(ascii_fallback("\xe2\x80\x8b"), "?");
    // The whole cluster is replaced, including its ASCII "e".
    EXPECT_EQ(ascii_fallback("e\xcc\x81x"), "?x");
}

}  // namespace
}  // namespace plumtrove::safe

#include "text/input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utf8.hpp"

namespace plumtrove::input {
namespace {

const std::string kCjk = "\xe4\xb8\xad";  // U+4E2D, two columns

InputLine typed(std::string_view s) {
    InputLine l;
    for (char32_t c : pt_text::code_points(s))
        l.insert_char(c);
    return l;
}

std::string letters(std::size_t n, char first = 'a') {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>(first + i % 26);
    return s;
}

TEST(InputLine, RefusedCharacters) {
    for (char32_t c : {U'\t',     U'\n',     U'\r',     U'\0',     U'\x1f',   U'\x7f',
                       U'\x80',   U'\x85',   U'\x9f',   U'\u00ad', U'\u034f', U'\u061c',
                       U'\u200b', U'\u200e', U'\u200f', U'\u2028', U'\u202e', U'\u2060',
                       U'\u2064', U'\u2066', U'\u2069', U'\ufeff', U'\ufffc', U'\U000E0001'}) {
        EXPECT_TRUE(is_bad_char(c)) << std::hex << static_cast<unsigned>(c);
        InputLine l = typed("ab");
        l.insert_char(c);
        EXPECT_EQ(l.text(), "ab");
        EXPECT_EQ(l.cursor(), 2u);
    }
    for (char32_t c : {U'a', U' ', U'\u200c', U'\u200d', U'\u00a0', U'\u2065', U'\U0001F525'})
        EXPECT_FALSE(is_bad_char(c)) << std::hex << static_cast<unsigned>(c);
    InputLine l = typed("a");
    l.insert_char(U'\u200d');
    EXPECT_EQ(l.text(), "a\u200d");
}

TEST(InputLine, ClusterEditing) {
    // A combining accent typed after a letter in the middle joins it; the
    // cursor ends after the combined cluster.
    InputLine l = typed("xez");
    l.left();
    l.insert_char(U'\u0301');
    EXPECT_EQ(l.text(), "xe\u0301z");
    EXPECT_EQ(l.cursor(), 4u);
    l.left();
    EXPECT_EQ(l.cursor(), 1u);  // one step back over the whole cluster
    EXPECT_EQ(l.next_boundary(), 4u);
    l.del();
    EXPECT_EQ(l.text(), "xz");
    l.right();
    l.backspace();
    EXPECT_EQ(l.text(), "x");
    EXPECT_EQ(l.cursor(), 1u);

    // A family emoji is one cluster for every motion and deletion.
    InputLine f;
    f.insert_str("a\U0001F468\u200D\U0001F469\u200D\U0001F467b");
    f.left();
    f.backspace();
    EXPECT_EQ(f.text(), "ab");
    EXPECT_EQ(f.cursor(), 1u);

    // Nothing to delete at the edges.
    InputLine e = typed("ab");
    e.del();
    e.home();
    e.backspace();
    EXPECT_EQ(e.text(), "ab");
    EXPECT_EQ(e.prev_boundary(), 0u);
}

TEST(InputLine, Limits) {
    InputLine full;
    full.load(std::string(InputLine::kMaxClusters, 'x'));
    full.insert_char(U'y');
    full.insert_str("paste");
    EXPECT_EQ(full.text().size(), InputLine::kMaxClusters);

    InputLine almost;
    almost.load(std::string(InputLine::kMaxClusters - 1, 'x'));
    almost.insert_str("abcdefghij");
    EXPECT_EQ(almost.text(), std::string(InputLine::kMaxClusters - 1, 'x') + "a");

    // Typing stops past 32767 bytes even with clusters to spare.
    InputLine wide;
    std::string cjk;
    for (int i = 0; i < 10923; ++i)
        cjk += kCjk;  // 32769 bytes, 10923 clusters
    wide.load(cjk);
    wide.insert_char(U'a');
    EXPECT_EQ(wide.text(), cjk);

    // Pasted text: tabs become spaces; line feeds and invisible characters go.
    InputLine p = typed("<>");
    p.left();
    p.insert_str("a\tb\nc\u202ed\x1b[31m");
    EXPECT_EQ(p.text(), "<a bcd[31m>");
    EXPECT_EQ(p.cursor(), p.text().size() - 1);
}

TEST(InputLine, WordMotionsAndKills) {
    InputLine l = typed("foo   bar");
    l.home();
    l.word_right();
    EXPECT_EQ(l.cursor(), 3u);
    l.word_right();
    EXPECT_EQ(l.cursor(), 9u);
    l.word_left();
    EXPECT_EQ(l.cursor(), 6u);
    l.word_left();
    EXPECT_EQ(l.cursor(), 0u);
    l.word_left();
    EXPECT_EQ(l.cursor(), 0u);

    InputLine spaces = typed("   ");
    spaces.word_left();
    EXPECT_EQ(spaces.cursor(), 0u);

    // Kills back: the word and the spaces after it, keeping the space
    // before the word.
    InputLine k = typed("one two  ");
    k.kill_word_back();
    EXPECT_EQ(k.text(), "one ");
    EXPECT_EQ(k.cursor(), 4u);
    k.kill_word_back();
    EXPECT_EQ(k.text(), "");
    InputLine only_spaces = typed("    ");
    only_spaces.kill_word_back();
    EXPECT_EQ(only_spaces.text(), "");

    // Kills forward: the spaces after the cursor and the next word.
    InputLine fw = typed("one  two three");
    fw.home();
    fw.word_right();
    fw.kill_word_forward();
    EXPECT_EQ(fw.text(), "one three");
    EXPECT_EQ(fw.cursor(), 3u);

    InputLine ends = typed("hello world");
    ends.word_left();
    ends.kill_to_end();
    EXPECT_EQ(ends.text(), "hello ");
    ends.left();
    ends.kill_to_start();
    EXPECT_EQ(ends.text(), " ");
    EXPECT_EQ(ends.cursor(), 0u);
}

TEST(InputLine, History) {
    InputLine l;
    for (const char* s : {"a", "b", "c"}) {
        l.load(s);
        EXPECT_EQ(l.submit(), s);
    }
    l.load("draft");
    l.history_next();  // not browsing: nothing
    EXPECT_EQ(l.text(), "draft");
    l.history_prev();
    EXPECT_EQ(l.text(), "c");
    l.history_prev();
    EXPECT_EQ(l.text(), "b");
    l.history_next();
    EXPECT_EQ(l.text(), "c");
    l.insert_char(U'!');  // edits the shown copy only
    l.history_next();
    EXPECT_EQ(l.text(), "draft");
    EXPECT_EQ(l.cursor(), 5u);
    EXPECT_FALSE(l.browsing());
    for (int i = 0; i < 5; ++i)
        l.history_prev();
    EXPECT_EQ(l.text(), "a");  // stays at the oldest
    EXPECT_EQ((std::deque<std::string>{"a", "b", "c"}), l.history());

    // Blank lines come back but are not kept; repeats are kept once.
    InputLine s;
    s.load("   ");
    EXPECT_EQ(s.submit(), "   ");
    EXPECT_TRUE(s.history().empty());
    s.load("same");
    s.submit();
    s.load("same");
    s.submit();
    EXPECT_EQ(s.history().size(), 1u);

    InputLine many;
    for (int i = 0; i < 201; ++i) {
        many.load("line " + std::to_string(i));
        many.submit();
    }
    EXPECT_EQ(many.history().size(), 200u);
    EXPECT_EQ(many.history().front(), "line 1");
    EXPECT_EQ(many.history().back(), "line 200");
}

TEST(InputLine, Completion) {
    InputLine one = typed("/jo");
    one.start_completion(0, {"/join "});
    EXPECT_EQ(one.text(), "/join ");
    EXPECT_EQ(one.cursor(), 6u);
    EXPECT_FALSE(one.completing());

    InputLine l = typed("hi :fi");
    l.start_completion(3, {":file: ", ":film: ", ":fire: "});
    EXPECT_TRUE(l.completing());
    EXPECT_EQ(l.text(), "hi :file: ");
    l.left();  // cursor motions keep the completion
    l.cycle(false);
    EXPECT_EQ(l.text(), "hi :film: ");
    l.cycle(false);
    EXPECT_EQ(l.text(), "hi :fire: ");
    l.cycle(false);
    EXPECT_EQ(l.text(), "hi :file: ");
    EXPECT_EQ(l.cursor(), l.text().size());
    l.cycle(true);
    EXPECT_EQ(l.text(), "hi :fire: ");
    l.insert_char(U'x');  // any edit ends it
    EXPECT_FALSE(l.completing());

    InputLine back = typed("x");
    back.start_completion(0, {"one", "two", "three"});
    EXPECT_EQ(back.text(), "one");
    InputLine shift = typed("x");
    shift.start_completion(0, {"one", "two", "three"});
    shift.cycle(true);  // Shift-Tab straight after starting: wraps to the last
    EXPECT_EQ(shift.text(), "three");

    // Refused starts change nothing.
    InputLine r;
    r.insert_str(kCjk + "ab");
    r.home();
    r.start_completion(2, {"z", "y"});  // after the cursor
    r.end();
    r.start_completion(1, {"z", "y"});  // inside a character
    r.start_completion(0, {});
    EXPECT_EQ(r.text(), kCjk + "ab");
    EXPECT_FALSE(r.completing());
    r.cycle(false);  // no completion: nothing
    EXPECT_EQ(r.text(), kCjk + "ab");

    // A refused typed character leaves the completion; a paste drops it
    // even when it inserts nothing.
    InputLine keep = typed("x");
    keep.start_completion(0, {"a", "b"});
    keep.insert_char(U'\n');
    EXPECT_TRUE(keep.completing());
    keep.insert_str("");
    EXPECT_FALSE(keep.completing());
}

TEST(InputLine, ViewAtWidthTen) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t cursor;
        View want;
    };
    const std::string twenty = letters(20);  // a..t
    const Case cases[] = {
        {"empty", "", 0, {"", 0}},
        {"nine letters fit", letters(9), 9, {letters(9), 9}},
        {"ten letters, cursor at end", letters(10), 10, {letters(9, 'b'), 9}},
        {"twenty, cursor at start", twenty, 0, {letters(10), 0}},
        {"twenty, cursor after the tenth", twenty, 10, {twenty.substr(3, 10), 7}},
        {"twenty, cursor at end", twenty, 20, {twenty.substr(11), 9}},
        // Wide characters that straddle either edge are left out, not cut.
        {"wide before the window",
         "a" + kCjk + kCjk + kCjk + kCjk + kCjk,
         16,
         {kCjk + kCjk + kCjk + kCjk, 8}},
        {"wide after the window", letters(10) + kCjk + "z", 8, {letters(9, 'b'), 7}},
    };
    for (const auto& c : cases) {
        InputLine l;
        l.load(c.text);
        while (l.cursor() > c.cursor)
            l.left();
        EXPECT_EQ(l.view(10), c.want) << c.name;
    }
    InputLine l;
    l.load("abc");
    EXPECT_EQ(l.view(0), View{});
}

}  // namespace
}  // namespace plumtrove::input

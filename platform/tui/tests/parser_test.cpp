/*
 * Feeds terminal input bytes to a Parser and compares the events that come out with the expected
 * ones. The table cases go through parse(), which feeds a whole string and then flushes, while the
 * later tests hold a Parser themselves to choose where the input is cut and when the flush
 * happens. Unfinished sequences stay inside the parser between feeds, so a lone ESC or a cut UTF-8
 * character becomes an event at flush(), not at feed().
 */
#include "parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pt_tui {
namespace {

std::string show(const std::vector<Event>& evs) {
    std::string s;
    for (auto& e : evs)
        s += describe(e) + " ";
    return s;
}

// Feeds the bytes in one go and closes the read window.
std::vector<Event> parse(std::string_view bytes) {
    // A new Parser for each call keeps a case from inheriting half a sequence from the one before.
    // Without the flush, inputs that end in the middle of a sequence, such as the lone ESC, would
    // give no event for it.
    Parser p;
    std::vector<Event> out;
    p.feed(bytes, out);
    p.flush(out);
    return out;
}

// Changes the kind on a by-value copy, because the Key builders used in the table take a code and
// modifiers but no kind.
Key kind(Key k, KeyKind kd) {
    k.kind = kd;
    return k;
}

// Columns and rows here are 0-based as in the events, so the wire's "10;5" is written as 9, 4.
Mouse mouse(MouseKind k, MouseButton b, std::uint16_t col, std::uint16_t row, Modifiers m = kNone) {
    return Mouse{k, b, col, row, m};
}

// The bytes are a std::string so that a case can hold a NUL; such a case must pass its length,
// since a plain literal would end at the NUL.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<Event> want;
};

TEST(Parser, Table) {
    using K = KeyCode;
    // In the CSI cases the modifier parameter is 1 plus a bit sum of shift 1, alt 2 and ctrl 4:
    // "1;5C" gives 4, ctrl, and "3;8~" gives 7, all three. SGR mouse codes add 4 for shift, 16 for
    // ctrl and 32 for motion, so 20 is a left press with shift and ctrl. X10 mouse bytes are
    // offset by 32: space is button 0, '!' is column 1 and '"' is row 2, which become 0 and 1.
    // Some literals are split because a hex escape would swallow a following letter such as 'b'.
    const Case cases[] = {
        {"letters", "ab", {Key::chr('a'), Key::chr('b')}},
        {"upper case has shift", "A", {Key::chr('A', kShift)}},
        {"enter is CR", "\r", {Key::of(K::Enter)}},
        {"tab", "\t", {Key::of(K::Tab)}},
        {"DEL is backspace", "\x7f", {Key::of(K::Backspace)}},
        {"BS is backspace", "\x08", {Key::of(K::Backspace)}},
        {"ctrl-c ctrl-s ctrl-v",
         "\x03\x13\x16",
         {Key::chr('c', kCtrl), Key::chr('s', kCtrl), Key::chr('v', kCtrl)}},
        {"LF is ctrl-j", "\n", {Key::chr('j', kCtrl)}},
        {"NUL is ctrl-space", std::string("\0", 1), {Key::chr(' ', kCtrl)}},
        {"ctrl-backslash", "\x1c", {Key::chr('4', kCtrl)}},
        {"lone esc", "\x1b", {Key::of(K::Esc)}},
        {"esc esc", "\x1b\x1b", {Key::of(K::Esc), Key::of(K::Esc)}},
        {"alt-x", "\x1bx", {Key::chr('x', kAlt)}},
        {"alt-ctrl-a", "\x1b\x01", {Key::chr('a', kAlt | kCtrl)}},
        {"alt-enter", "\x1b\r", {Key::of(K::Enter, kAlt)}},
        {"alt-backspace", "\x1b\x7f", {Key::of(K::Backspace, kAlt)}},
        {"alt-e-acute", "\x1b\xc3\xa9", {Key::chr(U'\u00e9', kAlt)}},
        {"arrows",
         "\x1b[A\x1b[B\x1b[C\x1b[D",
         {Key::of(K::Up), Key::of(K::Down), Key::of(K::Right), Key::of(K::Left)}},
        {"ss3 arrows and f1", "\x1bOA\x1bOH\x1bOP", {Key::of(K::Up), Key::of(K::Home), Key::fn(1)}},
        {"ss3 with modifier", "\x1bO5P\x1bO2A", {Key::fn(1, kCtrl), Key::of(K::Up, kShift)}},
        {"home end csi",
         "\x1b[H\x1b[F\x1b[1~\x1b[4~",
         {Key::of(K::Home), Key::of(K::End), Key::of(K::Home), Key::of(K::End)}},
        {"tilde keys",
         "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {Key::of(K::Insert), Key::of(K::Delete), Key::of(K::PageUp), Key::of(K::PageDown)}},
        {"function keys",
         "\x1b[15~\x1b[17~\x1b[24~\x1b[1;2P",
         {Key::fn(5), Key::fn(6), Key::fn(12), Key::fn(1, kShift)}},
        {"ctrl-right", "\x1b[1;5C", {Key::of(K::Right, kCtrl)}},
        {"shift-alt-up", "\x1b[1;4A", {Key::of(K::Up, kShift | kAlt)}},
        {"ctrl-shift-alt-delete", "\x1b[3;8~", {Key::of(K::Delete, kShift | kAlt | kCtrl)}},
        {"release kind", "\x1b[1;1:3A", {kind(Key::of(K::Up), KeyKind::Release)}},
        {"repeat kind csi u", "\x1b[97;5:2u", {kind(Key::chr('a', kCtrl), KeyKind::Repeat)}},
        {"csi u enter", "\x1b[13;2u", {Key::of(K::Enter, kShift)}},
        {"backtab", "\x1b[Z", {Key::of(K::BackTab, kShift)}},
        {"focus", "\x1b[I\x1b[O", {FocusGained{}, FocusLost{}}},
        {"sgr mouse down/up 1-based to 0-based",
         "\x1b[<0;1;1M\x1b[<0;10;5m",
         {mouse(MouseKind::Down, MouseButton::Left, 0, 0),
          mouse(MouseKind::Up, MouseButton::Left, 9, 4)}},
        {"sgr right and middle",
         "\x1b[<2;3;4M\x1b[<1;3;4M",
         {mouse(MouseKind::Down, MouseButton::Right, 2, 3),
          mouse(MouseKind::Down, MouseButton::Middle, 2, 3)}},
        {"sgr drag and move",
         "\x1b[<32;5;6M\x1b[<35;7;8M",
         {mouse(MouseKind::Drag, MouseButton::Left, 4, 5),
          mouse(MouseKind::Moved, MouseButton::Left, 6, 7)}},
        {"sgr wheel four ways",
         "\x1b[<64;1;1M\x1b[<65;1;1M\x1b[<66;1;1M\x1b[<67;1;1M",
         {mouse(MouseKind::ScrollUp, MouseButton::Left, 0, 0),
          mouse(MouseKind::ScrollDown, MouseButton::Left, 0, 0),
          mouse(MouseKind::ScrollLeft, MouseButton::Left, 0, 0),
          mouse(MouseKind::ScrollRight, MouseButton::Left, 0, 0)}},
        {"sgr modifiers",
         "\x1b[<20;2;2M",
         {mouse(MouseKind::Down, MouseButton::Left, 1, 1, kShift | kCtrl)}},
        {"sgr large coordinates",
         "\x1b[<0;300;200M",
         {mouse(MouseKind::Down, MouseButton::Left, 299, 199)}},
        {"x10 mouse", "\x1b[M !\"", {mouse(MouseKind::Down, MouseButton::Left, 0, 1)}},
        {"utf-8",
         "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
         {Key::chr(U'\u00e9'), Key::chr(U'\u4e2d'), Key::chr(U'\U0001F600')}},
        {"invalid byte replaced",
         "a\xff"
         "b",
         {Key::chr('a'), Key::chr(0xFFFD), Key::chr('b')}},
        {"cut utf-8 then ascii", "\xe4\xb8z", {Key::chr(0xFFFD), Key::chr('z')}},
        {"surrogate encoding refused",
         "\xed\xa0\x80",
         {Key::chr(0xFFFD), Key::chr(0xFFFD), Key::chr(0xFFFD)}},
        {"cut utf-8 at end", "\xe4\xb8", {Key::chr(0xFFFD)}},
        {"paste", "\x1b[200~hi there\x1b[201~", {Paste{"hi there"}}},
        {"paste CR and CRLF to LF", "\x1b[200~a\rb\r\nc\nd\x1b[201~", {Paste{"a\nb\nc\nd"}}},
        {"paste keeps escapes as text",
         "\x1b[200~\x1b[Ax\x1b[201~z",
         {Paste{"\x1b[Ax"}, Key::chr('z')}},
        {"paste invalid utf-8",
         "\x1b[200~a\xc0"
         "b\x1b[201~",
         {Paste{"a\xef\xbf\xbd"
                "b"}}},
        {"empty paste", "\x1b[200~\x1b[201~", {Paste{""}}},
        {"unknown csi dropped", "\x1b[99Xq", {Key::chr('q')}},
        {"garbage inside csi", "\x1b[1\x01", {Key::chr('a', kCtrl)}},
    };
    for (const auto& c : cases) {
        auto got = parse(c.bytes);
        // A non-fatal check, so one failing row does not hide the rows after it; the name and both
        // event lists identify the row.
        EXPECT_EQ(got, c.want) << c.name << ": got " << show(got) << " want " << show(c.want);
    }
}

// Every sequence split at every byte must parse to the same events.
TEST(Parser, SplitAnywhere) {
    // Mixes SS3, CSI, a three-byte character, mouse, a paste containing CR LF, and Alt-b at the
    // end. The last literal is split so that 'b' is not read as part of the hex escape.
    const std::string input =
        "a\x1bO5Q\x1b[1;5C\xe4\xb8\xad\x1b[<35;7;8M\x1b[200~x\r\ny\x1b[201~\x1b[15~\x1bOP\x1b"
        "b";
    auto whole = parse(input);
    // Both pieces are non-empty for each cut. There is no flush between the two feeds, since that
    // would turn a cut after ESC into an Esc key. A cut between the pasted CR and LF must still
    // give a single LF.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        Parser p;
        std::vector<Event> out;
        p.feed(std::string_view(input).substr(0, cut), out);
        p.feed(std::string_view(input).substr(cut), out);
        p.flush(out);
        EXPECT_EQ(out, whole) << "cut at " << cut << ": " << show(out);
    }
}

TEST(Parser, PendingAndFlush) {
    Parser p;
    std::vector<Event> out;
    p.feed("\x1b", out);
    EXPECT_TRUE(p.pending());
    EXPECT_TRUE(out.empty());
    p.feed("[", out);
    EXPECT_TRUE(p.pending());
    p.feed("A", out);
    EXPECT_FALSE(p.pending());
    ASSERT_EQ(out.size(), 1u);

    // Inside a paste nothing is pending and flush does not end it.
    out.clear();
    // The feed stops inside the end marker. The held-back "\x1b[20" must not appear in the text
    // once "1~" completes the marker, so the result is exactly "abc".
    p.feed("\x1b[200~abc\x1b[20", out);
    EXPECT_TRUE(p.in_paste());
    EXPECT_FALSE(p.pending());
    p.flush(out);
    EXPECT_TRUE(out.empty());
    p.feed("1~", out);
    EXPECT_EQ(out, std::vector<Event>{Paste{"abc"}});

    // An ESC that the window closed on is Esc; the next bytes start afresh.
    out.clear();
    p.feed("\x1b", out);
    p.flush(out);
    p.feed("[A", out);
    p.flush(out);
    EXPECT_EQ(out, (std::vector<Event>{Key::of(KeyCode::Esc), Key::chr('[', kNone),
                                       Key::chr('A', kShift)}));
}

TEST(Parser, LargePasteInPieces) {
    Parser p;
    std::vector<Event> out;
    p.feed("\x1b[200~", out);
    std::string want;
    // The pieces arrive in separate feeds but must collect into one Paste, with each CR LF turned
    // into LF.
    for (int i = 0; i < 1000; ++i) {
        std::string piece = "line " + std::to_string(i) + "\r\n";
        p.feed(piece, out);
        want += "line " + std::to_string(i) + "\n";
    }
    p.feed("\x1b[201~", out);
    // Fatal on purpose: the next line reads out[0], which must exist.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<Paste>(out[0]).text, want);
}

// A cut but so far valid prefix, E2 82, becomes one U+FFFD. Bytes that cannot start a sequence are
// replaced one by one, so F8 88 and C0 AF give two each.
TEST(Parser, Utf8Lossy) {
    EXPECT_EQ(utf8_lossy("ok \xe2\x82\xac"), "ok \xe2\x82\xac");
    EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");
    EXPECT_EQ(utf8_lossy("\xf8\x88"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
}

}  // namespace
}  // namespace pt_tui

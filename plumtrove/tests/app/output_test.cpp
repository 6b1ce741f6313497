/*
 * Exercises what the app puts out: lines pushed into window buffers, chat sent to the node,
 * notices, flashes and the bell. Tests act through an AppHarness and then read the buffers, or
 * take what went out with h.sent() and h.take_actions(). h.sent() hands over the commands gathered
 * since its last call, so checks on it depend on the order of calls. Time comes from the harness's
 * clocks, which the tests move by hand instead of waiting.
 */
#include "app/line_rows.hpp"
#include "app_testing.hpp"
#include "grapheme.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;
using app::Activity;
using app::LineKind;
using app::NoticeLevel;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Numbers the lines from 0, so a line's text tells which index it had before lines were dropped.
// Activity::None keeps the filling from setting unread marks.
void fill(AppHarness& h, std::size_t w, std::size_t n, std::string_view prefix = "line ") {
    for (std::size_t i = 0; i < n; ++i)
        h->push(w, {LineKind::Text{false, std::string(prefix) + std::to_string(i)}},
                Activity::None);
}

TEST(Push, TheOldestLineGoesAndIndexesFollow) {
    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    fill(h, room, 2000);
    ASSERT_EQ(h->buffers[room].lines.size(), 2000u);

    // Both values are indexes into lines. Dropping one line moves 5 to 4, while 0 named the
    // dropped line itself and is cleared.
    h->buffers[room].first_unread = 5;
    h->buffers[room].unread_mark = 0;
    h->push(room, {LineKind::Text{false, "new"}}, Activity::None);
    EXPECT_EQ(h->buffers[room].lines.size(), 2000u);
    EXPECT_EQ(h->buffers[room].lines.front().kind.text(), "line 1");
    EXPECT_EQ(h->buffers[room].first_unread, 4u);
    EXPECT_FALSE(h->buffers[room].unread_mark);

    // Copy mode on line 3 with marks on 0 and 3; then on the oldest line.
    h->switch_to(room);
    h->copy_mode = copy::CopyMode{.start = 0, .end = 3, .window = room, .cursor = 3};
    h->push(room, {LineKind::Text{false, "newer"}}, Activity::None);
    // Index 3 moves to 2. The start mark sat on the dropped line and is held at 0 instead of
    // running below it.
    EXPECT_EQ(h->copy_mode, (copy::CopyMode{.start = 0, .end = 2, .window = room, .cursor = 2}));
    // A mark may lose its line, but the cursor may not: when the line under it is dropped, copy
    // mode ends.
    h->copy_mode->cursor = 0;
    h->push(room, {LineKind::Text{false, "newest"}}, Activity::None);
    EXPECT_FALSE(h->copy_mode);

    // Find matches are recomputed when lines are dropped.
    h->open_find("line 5");
    ASSERT_FALSE(h->find->matches.empty());
    const auto before = h->find->matches;
    h->push(room, {LineKind::Text{false, "x"}}, Activity::None);
    ASSERT_EQ(h->find->matches.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(h->find->matches[i], before[i] - 1);
    EXPECT_EQ(h->buffers[room].lines[h->find->matches.back()].kind.text(), "line 599");
}

TEST(Push, AScrolledViewStaysWhereItIs) {
    AppHarness h;
    // The view moves up by the rows the screen draws for the new line at
    // the recorded width: six columns of indent leave 22 for the text.
    h->chat_width = 28;
    h->buffers[0].scroll = 10;
    h->push(0, {LineKind::Text{false, "aaaa bbbb cccc dddd eeee"}}, Activity::Medium);
    // The text has 24 columns and 22 are free, so eeee goes to a second row: 10 + 2 = 12.
    EXPECT_EQ(h->buffers[0].scroll, 12u);
    EXPECT_EQ(app::line_rows(*h, h->buffers[0].lines.back(), 28).size(), 2u);
    EXPECT_EQ(h->buffers[0].new_while_scrolled, 1u);
    EXPECT_EQ(h->buffers[0].unread, 0u) << "viewed: not unread";

    h->buffers[0].scroll = 0;
    h->push(0, {LineKind::Text{false, "aaaa bbbb cccc dddd"}}, Activity::Medium);
    EXPECT_EQ(h->buffers[0].scroll, 0u) << "at the bottom the view follows";
    EXPECT_EQ(h->buffers[0].new_while_scrolled, 1u);

    // However narrow, the text wraps at 8 columns or more.
    h->chat_width = 5;
    h->buffers[0].scroll = 1;
    // Six letters fit in the 8-column minimum, so the view moves by one row, from 1 to 2.
    h->push(0, {LineKind::Chat{false, false, 0, "bob", "abcdef"}}, Activity::None);
    EXPECT_EQ(h->buffers[0].scroll, 2u);

    // A day change adds the date divider drawn above the line.
    h.wall->advance(std::chrono::hours(24));
    h->push(0, {LineKind::Chat{false, false, 0, "bob", "abcdef"}}, Activity::None);
    // One row for the divider and one for the line: 2 + 2 = 4.
    EXPECT_EQ(h->buffers[0].scroll, 4u);
}

TEST(Push, ActivityAndUnreadMarks) {
    const struct {
        const char* name;
        // a is given to the pushed line; activity, first_unread and unread are what the window
        // must show afterwards. Low raises the activity alone, Medium and High also count as
        // unread.
        Activity a;
        bool overlay;
        Activity activity;
        std::optional<std::size_t> first_unread;
        std::uint32_t unread;
    } cases[] = {
        {"notable line elsewhere", Activity::Medium, false, Activity::Medium, 1, 1},
        {"high line elsewhere", Activity::High, false, Activity::High, 1, 1},
        {"low line elsewhere", Activity::Low, false, Activity::Low, std::nullopt, 0},
        {"quiet line elsewhere", Activity::None, false, Activity::None, std::nullopt, 0},
        {"notable line under an overlay", Activity::Medium, true, Activity::Medium, 1, 1},
    };
    for (const auto& c : cases) {
        AppHarness h;
        const std::size_t room = h.add_room(1, "a");
        h->push(room, {LineKind::Text{false, "first"}}, Activity::None);
        // The room is made current but covered, and a covered window does not count as viewed.
        if (c.overlay) {
            h->switch_to(room);
            h->panels->overlay = panels::Overlay{panels::Overlay::Limits{}};
        }
        h->push(room, {LineKind::Text{false, "second"}}, c.a);
        EXPECT_EQ(h->buffers[room].activity, c.activity) << c.name;
        EXPECT_EQ(h->buffers[room].first_unread, c.first_unread) << c.name;
        EXPECT_EQ(h->buffers[room].unread, c.unread) << c.name;
    }

    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    h->notice(room, NoticeLevel::Info, "info");
    EXPECT_EQ(h->buffers[room].activity, Activity::None);
    h->notice(room, NoticeLevel::Accent, "offer");
    EXPECT_EQ(h->buffers[room].activity, Activity::High);
    // At the top of the range another step would wrap to 0 and the room would look read.
    h->buffers[room].unread = UINT32_MAX;
    h->notice(room, NoticeLevel::Error, "more");
    EXPECT_EQ(h->buffers[room].unread, UINT32_MAX) << "saturates";
}

TEST(SayHere, AlsoFlashesInTransfers) {
    AppHarness h;
    h->switch_to(h->transfers_index());
    h->say_here(NoticeLevel::Error, "Nope.");
    EXPECT_EQ(h.last_text(h->transfers_index()), "Nope.");
    EXPECT_EQ(h->flash, "Nope.");
    EXPECT_EQ(h->flash_ticks, 12u);
}

TEST(Say, SendsToTheRoomAndEchoesWhatWasSent) {
    AppHarness h;
    h->say("hello");
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.last_text(0),
              "You are not in any room yet. Start one with /create <name> or join with /join "
              "<invite>.");

    const std::size_t room = h.add_room(1, "a");
    // A room alone is not enough: until set_me has run, say refuses and sends nothing.
    h->switch_to(room);
    h->say("hello");
    EXPECT_EQ(h.last_text(room), "Still connecting - try again in a moment.");
    EXPECT_TRUE(h.sent().empty());

    h.set_me("ann");
    h->rooms[room_of(1)].members.push_back(member(0, "ann", true));
    h->rooms[room_of(1)].members.back().color = 15;
    h->buffers[room].scroll = 7;
    h->say("hi :fire: there");
    // Kept in a local because say points into it and is read again for the echo further down.
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* say = sent[0].as<api::Command::Say>();
    ASSERT_NE(say, nullptr);
    EXPECT_EQ(say->room, room_of(1));
    EXPECT_EQ(say->text, "hi \xF0\x9F\x94\xA5 there");
    EXPECT_EQ(h->buffers[room].scroll, 0u);
    // The line is drawn once, from the node's echo of what it sent; a
    // refused line is never drawn.
    auto own_lines = [&] {
        std::size_t n = 0;
        for (const auto& l : h->buffers[room].lines)
            if (const auto* c = l.kind.as<LineKind::Chat>(); c && c->own)
                ++n;
        return n;
    };
    EXPECT_EQ(own_lines(), 0u);
    h->handle_event(
        api::Event::Chat{room_of(1), key_of(0), "ann", "tg", say->text, api::ChatKind::Message, 0});
    const auto* echo = h->buffers[room].lines.back().kind.as<LineKind::Chat>();
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(*echo, (LineKind::Chat{true, false, 3, "ann", say->text}));
    EXPECT_EQ(own_lines(), 1u);
    h->handle_event(
        api::Event::Chat{room_of(1), key_of(0), "ann", "tg", "waves", api::ChatKind::Action, 0});
    const auto* act = h->buffers[room].lines.back().kind.as<LineKind::Action>();
    ASSERT_NE(act, nullptr);
    EXPECT_EQ(*act, (LineKind::Action{true, false, 3, "ann", "waves"}));
    // own_lines looks at Chat lines only, so the echoed action leaves the count at 1.
    EXPECT_EQ(own_lines(), 1u);

    // Either setting keeps the shortcode as typed: emoji off, or ascii on while emoji is back on.
    h->emoji = false;
    h->say("hi :fire:");
    EXPECT_EQ(h.sent().at(0).as<api::Command::Say>()->text, "hi :fire:");
    h->emoji = true;
    h->ascii = true;
    h->say("hi :fire:");
    EXPECT_EQ(h.sent().at(0).as<api::Command::Say>()->text, "hi :fire:");

    const std::size_t lines = h->buffers[room].lines.size();
    h->say("   \t ");
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h->buffers[room].lines.size(), lines) << "blank chat: nothing at all";
}

// Length is counted in bytes, not letters: 2048 two-byte letters make 4096 bytes and go out, while
// 3000 make 6000 and are refused although 4096 plain letters pass. A text goes out whole or not at
// all.
TEST(Say, NothingIsEverCutSilently) {
    const struct {
        const char* name;
        std::string text;
        bool sent;
    } cases[] = {
        {"4096 letters", repeat("a", 4096), true},
        {"5000 letters", repeat("a", 5000), false},
        {"3000 two-byte letters", repeat("\xC3\xA9", 3000), false},
        {"2048 two-byte letters", repeat("\xC3\xA9", 2048), true},
        {"200000 letters", repeat("b", 200000), false},
    };
    for (const auto& c : cases) {
        AppHarness h;
        h.set_me("ann");
        h->switch_to(h.add_room(1, "a"));
        h->say(c.text);
        auto sent = h.sent();
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].as<api::Command::Say>()->text, c.text) << c.name;
        } else {
            EXPECT_TRUE(sent.empty()) << c.name;
            EXPECT_EQ(h.last_text(h->current), "Message is too long to send (keep it shorter).")
                << c.name;
        }
    }
}

TEST(Scroll, PagesByTheChatHeight) {
    AppHarness h;
    h->chat_height = 1;
    h->scroll(app::ScrollDir::Up);
    EXPECT_EQ(h->buffers[0].scroll, 1u);
    // A page is one row less than the height, but at least one row: height 1 moved by 1, height 20
    // moves by 19, from 1 to 20.
    h->chat_height = 20;
    h->scroll(app::ScrollDir::Up);
    EXPECT_EQ(h->buffers[0].scroll, 20u);
    h->buffers[0].new_while_scrolled = 4;
    // 20 - 19 = 1 is still above the bottom, so the count of new lines stays. The next page stops
    // at 0 rather than going below it, and reaching the bottom clears the count.
    h->scroll(app::ScrollDir::Down);
    EXPECT_EQ(h->buffers[0].new_while_scrolled, 4u);
    h->scroll(app::ScrollDir::Down);
    EXPECT_EQ(h->buffers[0].scroll, 0u);
    EXPECT_EQ(h->buffers[0].new_while_scrolled, 0u);
}

TEST(Submit, ChatCommandsAndErrors) {
    AppHarness h;
    h.set_me("ann");
    const std::size_t room = h.add_room(1, "a");
    h->switch_to(room);
    // A doubled slash marks chat that starts with a slash: one slash is removed and the rest is
    // sent as text, not run as a command.
    h->submit("//help me");
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].as<api::Command::Say>()->text, "/help me");

    h->submit("/frobnicate now");
    EXPECT_TRUE(h.sent().empty());
    const auto* err = h->buffers[room].lines.back().kind.as<LineKind::Notice>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->level, NoticeLevel::Error);
    EXPECT_NE(err->text.find("frobnicate"), std::string::npos) << err->text;

    const std::size_t lines = h->buffers[room].lines.size();
    h->submit("   ");
    EXPECT_EQ(h->buffers[room].lines.size(), lines);
}

TEST(Send, NeverWaitsAndSurvivesAStoppedNode) {
    AppHarness h;
    // Nothing takes commands out of rx here, so a send that waited for room in the queue would
    // hang the test.
    for (int i = 0; i < 100000; ++i)
        h->send(api::Command::NetCheck{});
    EXPECT_EQ(h.rx->size(), 100000u);

    h.stop_node();
    h.set_me("ann");
    h->switch_to(h.add_room(1, "a"));
    h->say("still here");
    h->request_quit(false);
    EXPECT_TRUE(h->node_stopped);
    // No node echoes the line: it is not drawn as if it had gone.
    EXPECT_EQ(h.last_text(h->current), "Not sent: the Plumtrove node has stopped.");
}

TEST(Bell, AtMostOnceInThreeSeconds) {
    const struct {
        const char* name;
        config::BellMode mode;
        bool mention;
        // Time between the two ring_bell calls. The limit is inclusive: 2900 ms gives one ring,
        // exactly 3000 ms gives two.
        std::chrono::milliseconds gap;
        int rings;
    } cases[] = {
        {"2.9 s apart", config::BellMode::On, false, 2900ms, 1},
        {"3.0 s apart", config::BellMode::On, false, 3000ms, 2},
        {"mentions only, no mention", config::BellMode::Mentions, false, 5000ms, 0},
        {"mentions only, mention", config::BellMode::Mentions, true, 5000ms, 2},
        {"off", config::BellMode::Off, true, 5000ms, 0},
    };
    for (const auto& c : cases) {
        AppHarness h;
        h->bell = c.mode;
        h->ring_bell(c.mention);
        h.clock.advance(c.gap);
        h->ring_bell(c.mention);
        int rings = 0;
        for (const auto& a : h.take_actions())
            rings += a.is<app::TermAction::Bell>();
        EXPECT_EQ(rings, c.rings) << c.name;
    }

    AppHarness demo({.demo = true});
    demo->bell = config::BellMode::On;
    demo->ring_bell(true);
    EXPECT_TRUE(demo.take_actions().empty()) << "the demo's opening events do not ring";
    demo.tick();
    demo->ring_bell(true);
    EXPECT_EQ(demo.take_actions().size(), 1u);
}

TEST(DisplaySafety, NoticesAndFlashesAreStoredClean) {
    // The literal breaks after \x9B because a hex escape takes in every hex digit that follows, so
    // 31 would become part of it. The string with a NUL needs its length, 3 + 1 + 4 = 8, or it
    // would end at the NUL.
    const std::string nasty[] = {
        "clear \x1b[2J screen",
        "title \x1b]2;owned\x07 done",
        "csi \xC2\x9B"
        "31m red",
        "rtl \xE2\x80\xAE"
        "txt.exe",
        "line\xE2\x80\xA8separator",
        std::string("nul\0byte", 8),
        repeat("\xF0\x9F\x91\x8D", 10000),
    };
    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    for (const auto& s : nasty) {
        h->notice(room, NoticeLevel::Warn, s);
        h->say_here(NoticeLevel::Info, s);
        h->text_here(s);
        h->set_flash(s);
        expect_display_safe(*h);
    }
    h->notice(room, NoticeLevel::Warn, nasty[1]);
    // Only the two control bytes are gone. The escape sequence is not removed as a unit, so its
    // printable part ]2;owned remains.
    EXPECT_EQ(h.last_text(room), "title ]2;owned done");
    // The flash is still the last string of the loop, since a notice to a room that is not on show
    // does not replace it. Its 10000 emoji are cut to 120 graphemes, so the cap does not count
    // bytes.
    EXPECT_EQ(pt_text::count_graphemes(*h->flash), 120u);
}

}  // namespace
}  // namespace plumtrove::test

/*
 * Feeds the App single keys through the test harness and checks what each leaves behind: the
 * current window, the input line, the flash text, scroll positions, commands for the node and
 * actions for the terminal. The same key means different things by mode, so the tests put the App
 * into a dialog, copy mode or the find bar and check which of them gets the key and which keys
 * pass through. Timed keys are measured in counted ticks, not real waiting. The harness's sent()
 * and take_actions() hand over what has gathered since the last call, so a second call shows only
 * what is new.
 */
#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using app::LineKind;
using app::NoticeLevel;
using pt_tui::kAlt;
using pt_tui::kCtrl;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::kShift;

// (status), #a, #b, #c, (transfers)
void add_rooms(AppHarness& h) {
    // The rooms land at indexes 1 to 3, between (status) at 0 and (transfers) at 4. Alt with a
    // digit counts from 1, so Alt-3 means index 2, which is #b.
    h.set_me("ann");
    h.add_room(1, "a");
    h.add_room(2, "b");
    h.add_room(3, "c");
}

TEST(Keys, EscThenADigitActsAsAltWithinFourTicks) {
    {
        AppHarness h;
        add_rooms(h);
        h.key(Key::of(KeyCode::Esc));
        // One tick short of the limit: the prefix is still armed, so the digit picks index 2 and
        // is not typed.
        h.tick(3);
        h.key(Key::chr(U'3'));
        EXPECT_EQ(h->current, 2u);
        EXPECT_EQ(h->input.text(), "");
    }
    {
        AppHarness h;
        add_rooms(h);
        h.key(Key::of(KeyCode::Esc));
        // The fourth tick uses up the prefix, and the same digit is now ordinary text in the input
        // line.
        h.tick(4);
        h.key(Key::chr(U'3'));
        EXPECT_EQ(h->current, 0u);
        EXPECT_EQ(h->input.text(), "3");
    }
    {
        AppHarness h;
        add_rooms(h);
        // Gives the jump a target: #c is the window with activity. The x typed after the first Esc
        // still reaches the input line, so a letter that Esc does not turn into a command is not
        // lost. The second Esc has to arm the prefix again, and a capital A works like a small
        // one.
        h->buffers[3].activity = app::Activity::High;
        h.key(Key::of(KeyCode::Esc));
        h.key(Key::chr(U'x'));
        EXPECT_EQ(h->input.text(), "x");
        h.key(Key::of(KeyCode::Esc));
        h.key(Key::chr(U'A'));
        EXPECT_EQ(h->current, 3u) << "Esc then a jumps to activity";
    }
    {
        // With the queue table able to take the focus, Esc gives it the
        // focus and arms nothing.
        AppHarness h;
        add_rooms(h);
        h->switch_to(h->transfers_index());
        // The focus can go to the queue table only while (transfers) is the current window, so the
        // test switches there and opens the queue before it presses Esc.
        h->panels->queue_open = true;
        h.key(Key::of(KeyCode::Esc));
        EXPECT_TRUE(h->panels->focus);
        // esc_ticks counts the ticks the prefix has left; 0 means that a digit typed next would be
        // plain text.
        EXPECT_EQ(h->esc_ticks, 0u);
    }
}

TEST(Keys, CtrlCQuitsOnTheSecondPressWithinThreeSeconds) {
    AppHarness h;
    // A terminal that reports key kinds sends Repeat while a key is held down. Counting those as
    // presses would let one long Ctrl-C end the program.
    Key repeat = Key::chr(U'c', kCtrl);
    repeat.kind = pt_tui::KeyKind::Repeat;
    h.key(Key::chr(U'c', kCtrl));
    EXPECT_EQ(h->flash, "Press Ctrl-C again (or type /quit) to exit.");
    h.key(repeat);
    EXPECT_FALSE(h->node_stopped) << "a held key is no second press";
    // Twelve ticks are the 3 seconds, so a tick is a quarter of a second. The press after them
    // finds the time used up and starts a new wait of twelve.
    h.tick(12);
    h.key(Key::chr(U'c', kCtrl));
    EXPECT_FALSE(h->node_stopped) << "3 s later it only asks again";
    EXPECT_TRUE(h.sent().empty());
    // Eleven of the new twelve ticks pass, so one is left and this press quits. It comes as a
    // capital C with Shift, which must count as the same key.
    h.tick(11);
    h.key(Key::chr(U'C', kCtrl | kShift));
    EXPECT_TRUE(h->node_stopped);
    auto sent = h.sent();
    // Exactly one Shutdown goes out, although Ctrl-C was pressed three times and repeated once.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].is<api::Command::Shutdown>());
}

TEST(Keys, InputLineTable) {
    // Each row lists the keys pressed, then the text and cursor they must leave. Ctrl and Alt
    // together are how some terminals report AltGr, so that letter is typed, while q with only one
    // of them is dropped. Ctrl-W on "a b" removes the word but keeps the space, which leaves the
    // cursor at 2. After Left in "ab" the cursor is at 1: Ctrl-K then leaves "a" and Ctrl-U leaves
    // "b" with the cursor at 0.
    const struct {
        const char* name;
        std::vector<Key> keys;
        const char* text;
        std::size_t cursor;
    } cases[] = {
        {"AltGr letter", {Key::chr(U'a', kCtrl | kAlt)}, "a", 1},
        {"Ctrl-A and Ctrl-E", {Key::chr(U'x'), Key::chr(U'a', kCtrl), Key::chr(U'y')}, "yx", 1},
        {"Ctrl-W",
         {Key::chr(U'a'), Key::chr(U' '), Key::chr(U'b'), Key::chr(U'w', kCtrl)},
         "a ",
         2},
        {"Alt-Backspace",
         {Key::chr(U'a'), Key::chr(U'b'), Key::of(KeyCode::Backspace, kAlt)},
         "",
         0},
        {"Ctrl-K",
         {Key::chr(U'a'), Key::chr(U'b'), Key::of(KeyCode::Left), Key::chr(U'k', kCtrl)},
         "a",
         1},
        {"Ctrl-U",
         {Key::chr(U'a'), Key::chr(U'b'), Key::of(KeyCode::Left), Key::chr(U'u', kCtrl)},
         "b",
         0},
        {"unbound Ctrl and Alt letters", {Key::chr(U'q', kCtrl), Key::chr(U'q', kAlt)}, "", 0},
        {"Shift letter", {Key::chr(U'Q', kShift)}, "Q", 1},
        {"function key", {Key::fn(5)}, "", 0},
    };
    for (const auto& c : cases) {
        // A new App for each row, so no text or cursor position carries over from the row before.
        AppHarness h;
        for (const Key& k : c.keys)
            h.key(k);
        EXPECT_EQ(h->input.text(), c.text) << c.name;
        EXPECT_EQ(h->input.cursor(), c.cursor) << c.name;
    }
}

TEST(Keys, WindowKeys) {
    AppHarness h;
    add_rooms(h);
    // Going left from index 0 wraps to the last window, and the next key wraps back to 0. That key
    // holds Ctrl as well as Alt, and the extra modifier must not stop it.
    h.key(Key::of(KeyCode::Left, kAlt));
    EXPECT_EQ(h->current, h->transfers_index()) << "Alt-Left from (status)";
    h.key(Key::of(KeyCode::Right, kAlt | kCtrl));
    EXPECT_EQ(h->current, 0u);
    h.key(Key::chr(U'n', kCtrl));
    EXPECT_EQ(h->current, 1u);
    h.key(Key::chr(U'p', kCtrl));
    EXPECT_EQ(h->current, 0u);
    h.key(Key::chr(U'4', kAlt));
    EXPECT_EQ(h->current, 3u);
    h.key(Key::chr(U'l', kCtrl));
    // Ctrl-L only queues a Clear action for the terminal; the test collects it here in place of a
    // real screen.
    auto actions = h.take_actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(actions[0].is<app::TermAction::Clear>());

    // Two keys for the same jump to the newest line. Scroll is counted upwards from the bottom, so
    // 0 is the newest line, and reaching it also clears the count of lines that came in meanwhile.
    for (const Key& back : {Key::of(KeyCode::End, kCtrl), Key::of(KeyCode::PageDown, kShift)}) {
        h->buffers[3].scroll = 30;
        h->buffers[3].new_while_scrolled = 2;
        h.key(back);
        EXPECT_EQ(h->buffers[3].scroll, 0u);
        EXPECT_EQ(h->buffers[3].new_while_scrolled, 0u);
    }
    // The loop left the window at the bottom, so 19 is the distance of one PageUp.
    h.key(Key::of(KeyCode::PageUp));
    EXPECT_EQ(h->buffers[3].scroll, 19u);
}

TEST(Keys, TransfersPagingStopsAtTheLastTransfer) {
    AppHarness h;
    for (std::uint64_t id = 1; id <= 3; ++id)
        h->transfers[id] = transfer(id, api::Direction::Download, api::TransferState::Queued{});
    h->switch_to(h->transfers_index());
    // At this height a page moves by one transfer, as the PageUp from 2 to 1 below shows.
    h->chat_height = 3;
    for (int i = 0; i < 5; ++i)
        h.key(Key::of(KeyCode::PageDown));
    // Five presses, but the scroll stops at index 2, the last of three transfers. If it went on
    // counting to 5, the PageUp after it would go to 4 and seem to do nothing.
    EXPECT_EQ(h->transfers_scroll, 2u);
    h.key(Key::of(KeyCode::PageUp));
    EXPECT_EQ(h->transfers_scroll, 1u);
}

TEST(Keys, TabGivesThePanelTheFocusOnlyWithAnEmptyLine) {
    AppHarness h;
    h->switch_to(h->transfers_index());
    // Puts one row into the queue, so the panel has something to focus on.
    h->panels->queue.update(1, queue_entry(1, api::QueueState::Waiting{}));
    h.type("x");
    // With text in the line, Tab leaves the focus alone. Backspace then empties the line and the
    // same key moves the focus.
    h.key(Key::of(KeyCode::Tab));
    EXPECT_FALSE(h->panels->focus);
    h.key(Key::of(KeyCode::Backspace));
    h.key(Key::of(KeyCode::Tab));
    EXPECT_TRUE(h->panels->focus);
}

TEST(Keys, ADialogTakesEveryKeyButCtrlCAndCtrlL) {
    AppHarness h;
    h->panels->overlay = panels::Overlay{panels::Overlay::Dialog{.title = "Download?"}};
    // None of these keys may reach what lies under the dialog: the letters are not typed and Alt-2
    // does not switch windows.
    h.type("abc");
    h.key(Key::chr(U'2', kAlt));
    h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(h->input.text(), "");
    EXPECT_EQ(h->current, 0u);
    h.key(Key::chr(U'l', kCtrl));
    EXPECT_EQ(h.take_actions().size(), 1u);
    h.key(Key::chr(U'c', kCtrl));
    // Ctrl-C still starts its full wait of twelve ticks, so the program can be left while a dialog
    // is open.
    EXPECT_EQ(h->quit_ticks, 12u);
}

TEST(Keys, ClipboardPaste) {
    AppHarness h;
    // The fake clipboard holds either a text or an error; the test sets one of each to cover both
    // results of a read.
    h.system_clip->contents = std::string("from the clipboard");
    h.key(Key::chr(U'V', kCtrl | kShift));
    EXPECT_EQ(h->input.text(), "from the clipboard");
    // The error text comes from outside and holds an escape byte. The flash must show it without
    // that byte, which leaves "[2J" as plain characters.
    h.system_clip->contents = std::unexpected(pt_base::Error("no helper program \x1b[2J found"));
    h.key(Key::of(KeyCode::Insert, kShift));
    EXPECT_EQ(h->flash,
              "Could not read the clipboard (no helper program [2J found). Try your terminal's own "
              "paste (Shift-Insert or right-click).");
}

TEST(Keys, EnterSubmitsTheLine) {
    AppHarness h;
    h.set_me("ann");
    // The line needs a room as the current window, since a Say command is what Enter is expected
    // to send.
    h->switch_to(h.add_room(1, "a"));
    h.type("hello");
    h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(h->input.text(), "");
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].as<api::Command::Say>()->text, "hello");
    // Enter emptied the line but kept its text in the input history, where Up finds it.
    h.key(Key::of(KeyCode::Up));
    EXPECT_EQ(h->input.text(), "hello");
}

// ---- copy mode ----

TEST(CopyModeKeys, MarksMovesAndCopies) {
    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    h->switch_to(room);
    // Line i reads "l" and its index, so copied text shows directly which lines were taken.
    for (int i = 0; i < 6; ++i)
        h->push(room, {LineKind::Text{false, "l" + std::to_string(i)}}, app::Activity::None);
    h.key(Key::chr(U'y', kCtrl));
    ASSERT_TRUE(h->copy_mode);
    // Copy mode starts on the newest line: six lines, so index 5.
    EXPECT_EQ(h->copy_mode->cursor, 5u);

    // The range is marked upwards, with start 4 and end 2, and range() must put the ends in order
    // as 2 and 4. Home then takes the cursor to the top without changing the range, because a
    // range with both ends set no longer follows the cursor.
    h.key(Key::of(KeyCode::Up));
    h.key(Key::chr(U' '));  // start at 4
    h.key(Key::of(KeyCode::Up));
    h.key(Key::of(KeyCode::Up));
    h.key(Key::chr(U' '));  // end at 2
    h.key(Key::of(KeyCode::Home));
    EXPECT_EQ(h->copy_mode->range(), std::make_pair(std::size_t{2}, std::size_t{4}));

    // Ctrl-L passes copy mode by and leaves it on.
    h.key(Key::chr(U'l', kCtrl));
    EXPECT_TRUE(h->copy_mode);
    EXPECT_EQ(h.take_actions().size(), 1u);

    h.key(Key::of(KeyCode::Enter));
    EXPECT_FALSE(h->copy_mode);
    ASSERT_EQ(h.system_clip->copied.size(), 1u);
    // The lines are joined by newlines, with none after the last one.
    EXPECT_EQ(h.system_clip->copied[0], "l2\nl3\nl4");

    // A third Space starts a new range at the cursor.
    h.key(Key::chr(U'y', kCtrl));
    h.key(Key::chr(U' '));
    h.key(Key::of(KeyCode::Up));
    h.key(Key::chr(U' '));
    h.key(Key::of(KeyCode::Up));
    h.key(Key::chr(U' '));
    EXPECT_EQ(h->copy_mode->start, 3u);
    EXPECT_FALSE(h->copy_mode->end);
    h.key(Key::of(KeyCode::PageDown));
    h.key(Key::chr(U'y'));
    EXPECT_EQ(h.system_clip->copied.back(), "l3\nl4\nl5");

    // Esc cancels and arms no Esc prefix.
    h.key(Key::chr(U'y', kCtrl));
    h.key(Key::of(KeyCode::Esc));
    EXPECT_FALSE(h->copy_mode);
    EXPECT_EQ(h->flash, "Copy cancelled.");
    EXPECT_EQ(h->esc_ticks, 0u);

    // Ctrl-Y again turns it off without copying.
    h.key(Key::chr(U'y', kCtrl));
    h.key(Key::chr(U'y', kCtrl));
    EXPECT_FALSE(h->copy_mode);
    // Still the two copies made by Enter and y, so neither way of cancelling wrote to the
    // clipboard.
    EXPECT_EQ(h.system_clip->copied.size(), 2u);
}

// ---- the find bar ----

TEST(FindBar, MatchesInSearchNormalForm) {
    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    h->switch_to(room);
    // Adds a line without marking activity. The lines get indexes 0 to 4 in the order of the
    // calls, and the expected matches below name them by these indexes.
    auto line = [&](LineKind k) { h->push(room, std::move(k), app::Activity::None); };
    line({LineKind::Text{false, "Café tonight?"}});
    line({LineKind::Chat{false, false, 0, "alice", "hi"}});
    line({LineKind::Notice{NoticeLevel::Info, "CAFE is closed"}});
    line({LineKind::Text{false, "a\xCC\x81 mark"}});
    line({LineKind::Action{false, false, 0, "bob", "waves"}});

    h.key(Key::chr(U'g', kCtrl));
    ASSERT_TRUE(h->find);
    // An empty query matches nothing; it does not match every line.
    EXPECT_TRUE(h->find->matches.empty());

    const struct {
        const char* query;
        std::vector<std::size_t> matches;
    } cases[] = {
        {"cafe", {0, 2}}, {"alice hi", {1}},
        {"bob wav", {4}}, {"\xCC\x81", {3}},  // only a combining mark: lower-case comparison
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        // Writes the query straight into the bar's input, which starts no search, so
        // recompute_find() has to be called by hand.
        h->find->input.clear();
        h->find->input.insert_str(c.query);
        h->recompute_find();
        EXPECT_EQ(h->find->matches, c.matches) << c.query;
        // Without matches there is no selection to check, and size() - 1 would wrap to a huge
        // number.
        if (!c.matches.empty()) {
            EXPECT_EQ(h->find->current, c.matches.size() - 1) << "newest selected: " << c.query;
        }
    }
}

TEST(FindBar, KeysStepAndWrap) {
    AppHarness h;
    add_rooms(h);
    h->switch_to(1);
    for (const char* t : {"x1", "y", "x2", "x3"})
        h->push(1, {LineKind::Text{false, t}}, app::Activity::None);
    h.key(Key::chr(U'g', kCtrl));
    h.type("x");
    ASSERT_EQ(h->find->matches, (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(h->find->current, 2u) << "typing selects the newest";

    // The steps run in one bar, each from where the one before stopped: 2, 0, 2, 1, 2, 1, 2, 1 and
    // 2 again. Changing or moving a row therefore changes what the later rows must expect. In the
    // last step Left searches again, which selects the newest match.
    const struct {
        Key key;
        std::size_t current;
    } steps[] = {
        {Key::of(KeyCode::Down), 0},           // after the newest comes the oldest
        {Key::of(KeyCode::Up), 2},             // before the oldest comes the newest
        {Key::of(KeyCode::Enter), 1},          // older
        {Key::of(KeyCode::Enter, kShift), 2},  // newer
        {Key::chr(U'p', kCtrl), 1},
        {Key::chr(U'n', kCtrl), 2},
        {Key::of(KeyCode::Up), 1},
        {Key::of(KeyCode::Left), 2},  // a cursor move searches again
    };
    for (const auto& s : steps) {
        h.key(s.key);
        EXPECT_EQ(h->find->current, s.current) << pt_tui::describe(s.key);
    }
    h.key(Key::of(KeyCode::PageUp));
    EXPECT_TRUE(h->find) << "PageUp does nothing in the bar";

    // A window key works from inside the bar: it closes the bar and switches to index 2 in one
    // press.
    h.key(Key::chr(U'3', kAlt));
    EXPECT_FALSE(h->find);
    EXPECT_EQ(h->current, 2u);

    // Esc is used up by closing the bar and must not arm the prefix, or a digit typed next would
    // switch windows. Ctrl-G pressed twice opens the bar and closes it.
    h.key(Key::chr(U'g', kCtrl));
    h.key(Key::of(KeyCode::Esc));
    EXPECT_FALSE(h->find);
    EXPECT_EQ(h->esc_ticks, 0u);
    h.key(Key::chr(U'g', kCtrl));
    h.key(Key::chr(U'g', kCtrl));
    EXPECT_FALSE(h->find);
}

TEST(FindBar, TheSearchFormsFollowTheWindow) {
    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    h->switch_to(room);
    h->push(room, {LineKind::Text{false, "Zoë one"}}, app::Activity::None);
    // Opening with a text searches at once, so the match is there before a key is pressed.
    h->open_find("zoe");
    EXPECT_EQ(h->find->matches, std::vector<std::size_t>{0});
    h->push(room, {LineKind::Text{false, "ZOE two"}}, app::Activity::None);
    EXPECT_EQ(h->find->matches.size(), 1u) << "new lines wait for the next search";
    h->recompute_find();
    EXPECT_EQ(h->find->matches, (std::vector<std::size_t>{0, 1}));

    // The window is emptied and filled again behind the bar's back.
    h->buffers[room].lines.clear();
    h->push(room, {LineKind::Text{false, "nothing here"}}, app::Activity::None);
    h->push(room, {LineKind::Chat{false, false, 0, "zoe", "three"}}, app::Activity::None);
    h->recompute_find();
    EXPECT_EQ(h->find->matches, std::vector<std::size_t>{1});
}

TEST(FindBar, OpensOnAChatWindowFromTransfers) {
    AppHarness h;
    add_rooms(h);
    h->switch_to(h->transfers_index());
    // The bar searches chat lines, so it cannot stay on (transfers). With the previous window
    // being (transfers) too, the App has to fall back to the window just before it, #c at index 3.
    h->prev_window = h->transfers_index();  // as if nothing was left for it
    h->open_find("  a\x1b[2J  ");
    ASSERT_TRUE(h->find);
    EXPECT_EQ(h->current, h->transfers_index() - 1);
    EXPECT_EQ(h->find->window, h->current);
    // Only the escape byte is taken out of the given text; the spaces around it stay part of the
    // query.
    EXPECT_EQ(h->find->input.text(), "  a[2J  ");
}

}  // namespace
}  // namespace plumtrove::test

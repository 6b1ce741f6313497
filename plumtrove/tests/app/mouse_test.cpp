/*
 * Hands mouse events straight to the App and checks what each one moves, opens or sends. The
 * screen areas and rows that clicks are matched against are normally tied to what is drawn; here
 * the tests fill them in by hand, and this has to happen before the event. The pointer's position
 * decides first: over the window list the wheel switches windows, elsewhere it moves the copy
 * cursor, the open overlay, the tables of (transfers) or the window's own scroll. A dialog holds
 * back the window list and the input line. Expected positions follow from the step, three rows for
 * long lists and one for short pickers, and from where each list ends.
 */
#include <functional>

#include "app/queue.hpp"
#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using app::LineKind;
using pt_tui::Mouse;
using pt_tui::MouseButton;
using pt_tui::MouseKind;
using Overlay = panels::Overlay;

// The default position, column 40, lies outside the window list's columns 0 to 11, so a plain
// wheel() goes to the window or overlay. The button is only there to fill the field.
Mouse wheel(bool up, std::uint16_t col = 40, std::uint16_t row = 5) {
    return Mouse{up ? MouseKind::ScrollUp : MouseKind::ScrollDown, MouseButton::Left, col, row};
}
Mouse click(std::uint16_t col, std::uint16_t row, MouseButton b = MouseButton::Left) {
    return Mouse{MouseKind::Down, b, col, row};
}

// The window list drawn at columns 0-11, rows 1-10.
void draw_window_list(AppHarness& h) {
    // The list starts at screen row 1 and at window 0, so a click on row r means window r - 1.
    h->window_list_area = pt_tui::Rect{0, 1, 12, 10};
    h->window_list_top = 0;
}

TEST(Mouse, WheelOverTheWindowListSwitchesWindows) {
    AppHarness h;
    h.add_room(1, "a");
    draw_window_list(h);
    // One room gives three windows: (status) at 0, #a at 1 and (transfers) at 2. A turn up from 2
    // goes to 1, and a turn down from 2 passes the end and comes round to 0.
    h->switch_to(2);
    h->handle_mouse(wheel(true, 3, 3));
    EXPECT_EQ(h->current, 1u);
    h->switch_to(2);
    h->handle_mouse(wheel(false, 3, 3));
    EXPECT_EQ(h->current, 0u) << "wraps";

    h->panels->overlay = Overlay{Overlay::Dialog{}};
    h->handle_mouse(wheel(false, 3, 3));
    EXPECT_EQ(h->current, 0u) << "not while a dialog is open";
}

TEST(Mouse, WheelScrollsTheWindowByThreeRows) {
    AppHarness h;
    h->handle_mouse(wheel(true));
    h->handle_mouse(wheel(true));
    EXPECT_EQ(h->buffers[0].scroll, 6u);
    // Two rows from the bottom is less than one step of three. The unsigned scroll must stop at 0
    // and not wrap below it, and arriving there clears the count of new lines.
    h->buffers[0].scroll = 2;
    h->buffers[0].new_while_scrolled = 5;
    h->handle_mouse(wheel(false));
    EXPECT_EQ(h->buffers[0].scroll, 0u);
    EXPECT_EQ(h->buffers[0].new_while_scrolled, 0u);
    // Sideways turns and drags are accepted and change nothing.
    h->handle_mouse(Mouse{MouseKind::ScrollLeft, MouseButton::Left, 40, 5});
    h->handle_mouse(Mouse{MouseKind::Drag, MouseButton::Left, 40, 5});
    EXPECT_EQ(h->buffers[0].scroll, 0u);
}

TEST(Mouse, InCopyModeTheWheelMovesTheCursorOnly) {
    AppHarness h;
    h.add_room(1, "a");
    draw_window_list(h);
    // Nine pushes bring the last line to index 9, so the window already held one line.
    for (int i = 0; i < 9; ++i)
        h->push(0, {LineKind::Text{false, "x"}}, app::Activity::None);
    h->start_copy_mode();
    ASSERT_EQ(h->copy_mode->cursor, 9u);
    h->handle_mouse(wheel(true));
    EXPECT_EQ(h->copy_mode->cursor, 6u);
    // Opens an overlay that would itself answer the wheel. From 6, one turn down reaches 9 and the
    // next has nowhere to go, while the overlay's selection and the window's scroll stay at 0.
    h->panels->overlay = Overlay{Overlay::Limits{}};
    h->handle_mouse(wheel(false));
    h->handle_mouse(wheel(false));
    EXPECT_EQ(h->copy_mode->cursor, 9u) << "stops at the last line, also over an overlay";
    EXPECT_EQ(h->buffers[0].scroll, 0u);
    EXPECT_EQ(h->panels->overlay->as<Overlay::Limits>()->selection, 0u);
    h->handle_mouse(wheel(false, 3, 3));
    EXPECT_EQ(h->current, 1u) << "over the window list it still switches";
}

TEST(Mouse, WheelMovesTheOpenOverlay) {
    // Each case: the overlay, how to read its position, and the positions
    // after three turns down and then one turn up.
    struct Case {
        const char* name;
        // Takes the App because some overlays keep only a selection: the shares and the cart count
        // are read from the App's panels, so they have to be filled there first.
        std::function<Overlay(AppHarness&)> make;
        // Each overlay keeps its position in a field of its own, and some inside a separate view,
        // so each case brings its own reader.
        std::function<std::size_t(const Overlay&)> pos;
        std::size_t after_down;
        std::size_t after_up;
    };
    auto tree = [](bool help) {
        auto v = std::make_unique<tree::TreeView>();
        // Eight rows. Three turns of three ask for row 9 and stop at 7, and one turn up gives 4.
        // With the help shown the cursor must not move at all.
        v->tree.visible = {0, 1, 2, 3, 4, 5, 6, 7};
        v->help = help;
        return Overlay{Overlay::Tree{std::move(v)}};
    };
    auto search = [](bool help, std::size_t hits) {
        auto v = std::make_unique<search_panel::SearchView>();
        // The hits are empty entries, since only their number matters for the movement. Twenty
        // leave room for the full nine rows.
        v->hits.resize(hits);
        v->help = help;
        return Overlay{Overlay::Search{std::move(v)}};
    };
    auto history = [] {
        auto v = std::make_unique<misc_panels::HistoryView>();
        v->visible = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        return Overlay{Overlay::History{std::move(v)}};
    };
    auto log = [] {
        auto v = std::make_unique<misc_panels::LogView>();
        // Four rows: the cursor stops at 3, and one turn up takes it straight back to 0.
        v->visible = {0, 1, 2, 3};
        return Overlay{Overlay::Log{std::move(v)}};
    };
    // Most lists move three rows a turn, but limits moves one, going 1, 2, 3 and back to 2. The
    // dialog starts on button 1 and stays there, so the wheel cannot change which answer Enter
    // would give.
    const Case cases[] = {
        {"shares",
         [](AppHarness& h) {
             // Both shares belong to the room the overlay shows, and different ids keep them from
             // being one entry. Two rows let the selection reach 1 at most.
             for (std::uint8_t i = 1; i <= 2; ++i) {
                 api::ShareInfo s;
                 s.id.fill(i);
                 s.room = room_of(1);
                 h->panels->catalogue.list(s);
             }
             return Overlay{Overlay::Shares{.room = room_of(1)}};
         },
         [](const Overlay& o) { return o.as<Overlay::Shares>()->selection; }, 1, 0},
        {"tree", [&](AppHarness&) { return tree(false); },
         [](const Overlay& o) { return o.as<Overlay::Tree>()->view->tree.cursor; }, 7, 4},
        {"tree with its key help", [&](AppHarness&) { return tree(true); },
         [](const Overlay& o) { return o.as<Overlay::Tree>()->view->tree.cursor; }, 0, 0},
        {"cart",
         [](AppHarness& h) {
             // Only the count is set, with no cart contents. Five rows give 4 at the end and 1
             // after the turn up.
             h->panels->cart.count = 5;
             return Overlay{Overlay::Cart{}};
         },
         [](const Overlay& o) { return o.as<Overlay::Cart>()->selection; }, 4, 1},
        {"limits", [](AppHarness&) { return Overlay{Overlay::Limits{}}; },
         [](const Overlay& o) { return o.as<Overlay::Limits>()->selection; }, 3, 2},
        {"directory",
         [](AppHarness&) {
             return Overlay{Overlay::Directory{.entries = std::vector<api::DirEntry>(2)}};
         },
         [](const Overlay& o) { return o.as<Overlay::Directory>()->selection; }, 1, 0},
        {"dialog", [](AppHarness&) { return Overlay{Overlay::Dialog{.selected = 1}}; },
         [](const Overlay& o) { return o.as<Overlay::Dialog>()->selected; }, 1, 1},
        {"search", [&](AppHarness&) { return search(false, 20); },
         [](const Overlay& o) { return o.as<Overlay::Search>()->view->selected; }, 9, 6},
        {"search without results", [&](AppHarness&) { return search(false, 0); },
         [](const Overlay& o) { return o.as<Overlay::Search>()->view->selected; }, 0, 0},
        {"search with its syntax help", [&](AppHarness&) { return search(true, 20); },
         [](const Overlay& o) { return o.as<Overlay::Search>()->view->selected; }, 0, 0},
        {"history", [&](AppHarness&) { return history(); },
         [](const Overlay& o) { return o.as<Overlay::History>()->view->selected; }, 9, 6},
        {"log", [&](AppHarness&) { return log(); },
         [](const Overlay& o) { return o.as<Overlay::Log>()->view->selected; }, 3, 0},
    };
    for (const auto& c : cases) {
        AppHarness h;
        h->panels->overlay = c.make(h);
        for (int i = 0; i < 3; ++i)
            h->handle_mouse(wheel(false));
        EXPECT_EQ(c.pos(*h->panels->overlay), c.after_down) << c.name;
        h->handle_mouse(wheel(true));
        EXPECT_EQ(c.pos(*h->panels->overlay), c.after_up) << c.name;
        // The wheel belongs to the overlay even when the overlay cannot move; the window beneath
        // must not scroll in its place.
        EXPECT_EQ(h->buffers[0].scroll, 0u) << c.name;
    }
}

TEST(Mouse, WheelDetails) {
    {
        // The tree's first shown row follows the cursor in a view of at
        // least three rows.
        AppHarness h;
        auto v = std::make_unique<tree::TreeView>();
        v->tree.visible = std::vector<std::uint32_t>(30);
        h->panels->overlay = Overlay{Overlay::Tree{std::move(v)}};
        // A height of 1 is raised to 3. Two turns bring the cursor to row 6, and the first shown
        // row becomes 4, so rows 4 to 6 are in view with the cursor on the last.
        h->panels->page_rows = 1;
        h->handle_mouse(wheel(false));
        h->handle_mouse(wheel(false));
        const auto& t = h->panels->overlay->as<Overlay::Tree>()->view->tree;
        EXPECT_EQ(t.cursor, 6u);
        EXPECT_EQ(t.scroll, 4u);
    }
    {
        // The theme picker previews each theme it moves to.
        AppHarness h;
        h->panels->overlay = Overlay{Overlay::Themes{.start = "mocha"}};
        h->handle_mouse(wheel(false));
        EXPECT_EQ(h->theme.name, "latte");
        // The preview queues one action for the terminal. Taking it here empties the list, so the
        // count after the two turns up covers only those turns.
        EXPECT_EQ(h.take_actions().size(), 1u);
        h->handle_mouse(wheel(true));
        // The first turn goes back to mocha and the second is already at the top. A preview on
        // each turn, moved or not, would give two actions.
        h->handle_mouse(wheel(true));
        EXPECT_EQ(h->theme.name, "mocha");
        EXPECT_EQ(h.take_actions().size(), 1u) << "no move at the top, no preview";
    }
    {
        // Moving in the search results stops the query line taking text.
        AppHarness h;
        auto v = std::make_unique<search_panel::SearchView>();
        v->hits.resize(3);
        h->panels->overlay = Overlay{Overlay::Search{std::move(v)}};
        h->handle_mouse(wheel(false));
        EXPECT_FALSE(h->panels->overlay->as<Overlay::Search>()->view->editing);
    }
    {
        // (transfers): the queue table, else the single-transfer table.
        AppHarness h;
        h->switch_to(h->transfers_index());
        // The queue is empty, so the wheel scrolls the five single transfers. Two turns ask for 6
        // and stop at 4, the last index.
        for (std::uint64_t id = 1; id <= 5; ++id)
            h->transfers[id] = transfer(id, api::Direction::Upload, api::TransferState::Queued{});
        h->handle_mouse(wheel(false));
        h->handle_mouse(wheel(false));
        EXPECT_EQ(h->transfers_scroll, 4u);
        // Eight entries of eight shares: eight rows.
        queue::QueueMap q;
        for (std::uint8_t id = 1; id <= 8; ++id) {
            q[id] = queue_entry(id, api::QueueState::Waiting{});
            // A different first byte makes each entry belong to a share of its own, so that each
            // gets its own row in the table.
            q[id].share[0] = id;
        }
        h->panels->queue.replace(std::move(q));
        // Three turns ask for row 9 and stop at 7. The transfers' scroll keeps its 4 from before,
        // so once the queue has rows it alone takes the wheel.
        h->handle_mouse(wheel(false));
        h->handle_mouse(wheel(false));
        h->handle_mouse(wheel(false));
        EXPECT_EQ(h->panels->queue.cursor(), 7u);
        EXPECT_EQ(h->transfers_scroll, 4u);
    }
}

TEST(Mouse, ClicksOnTheWindowListPeopleAndInput) {
    AppHarness h;
    h.add_room(1, "a");
    draw_window_list(h);
    // Column 11 is still inside the area, which is 12 wide, but counts for no window. Row 2 at
    // column 4 is window 1.
    h->handle_mouse(click(11, 2));
    EXPECT_EQ(h->current, 0u) << "the list's last column belongs to no row";
    h->handle_mouse(click(4, 2));
    EXPECT_EQ(h->current, 1u);
    // Row 9 would be window 8, and only three exist. The click must be ignored and not moved to
    // the nearest window.
    h->handle_mouse(click(4, 9));
    EXPECT_EQ(h->current, 1u) << "a row below the last window";

    h->panels->hits.people_area = pt_tui::Rect{60, 1, 20, 10};
    // Screen row 3 shows the person with key 7. A click finds the key through this list, so a row
    // that is not in it, such as 4, has nobody to ask about.
    h->panels->hits.people = {{3, key_of(7)}};
    h->handle_mouse(click(65, 3));
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], api::Command(api::Command::Whois{key_of(7)}));
    h->handle_mouse(click(65, 4));
    h->handle_mouse(click(65, 3, MouseButton::Middle));
    EXPECT_TRUE(h.sent().empty()) << "an empty row and the middle button do nothing";

    h->panels->hits.input_area = pt_tui::Rect{14, 20, 40, 1};
    // Puts the focus on the panel first, so the click on the input line has something to take
    // back.
    h->panels->focus = true;
    h->handle_mouse(click(20, 20));
    EXPECT_FALSE(h->panels->focus);

    h->panels->overlay = Overlay{Overlay::Dialog{}};
    h->panels->focus = true;
    h->handle_mouse(click(20, 20));
    // Row 1 is window 0. Without the dialog this click would leave window 1, and the click before
    // it would have cleared the focus.
    h->handle_mouse(click(4, 1));
    EXPECT_TRUE(h->panels->focus) << "with a dialog open, only its buttons answer";
    EXPECT_EQ(h->current, 1u);
}

TEST(Mouse, ListClicksSelect) {
    AppHarness h;
    h->panels->hits.list_area = pt_tui::Rect{14, 2, 50, 10};
    // Pairs of a screen row and the item shown on it. Row 5 points to item 5, not 3, which gives
    // the cases below an index past the end of their lists.
    h->panels->hits.rows = {{2, 0}, {3, 1}, {4, 2}, {5, 5}};

    h->panels->overlay = Overlay{Overlay::Themes{.start = "mocha"}};
    h->handle_mouse(click(20, 4));
    EXPECT_TRUE(h->panels->focus);
    EXPECT_EQ(h->panels->overlay->as<Overlay::Themes>()->selection, 2u);
    EXPECT_EQ(h->theme.name, "nord") << "one click previews";

    h->panels->overlay = Overlay{Overlay::Limits{}};
    h->handle_mouse(click(20, 5));
    // Item 5 is past the last of the four limits, so the selection is held at 3. The search
    // results below ignore such an index instead.
    EXPECT_EQ(h->panels->overlay->as<Overlay::Limits>()->selection, 3u) << "at most 3";

    auto v = std::make_unique<search_panel::SearchView>();
    v->hits.resize(4);
    h->panels->overlay = Overlay{Overlay::Search{std::move(v)}};
    h->handle_mouse(click(20, 3));
    // The reference stays good for the second click, because clicking changes the view in place
    // and does not replace the overlay.
    const auto& s = *h->panels->overlay->as<Overlay::Search>()->view;
    EXPECT_EQ(s.selected, 1u);
    EXPECT_FALSE(s.editing);
    h->handle_mouse(click(20, 5));
    EXPECT_EQ(s.selected, 1u) << "past the results: nothing";

    h->panels->overlay = Overlay{Overlay::Dialog{}};
    // Nothing is expected of this click except that it does no harm: a dialog has no list rows for
    // it to select.
    h->handle_mouse(click(20, 3));
    // Takes the dialog away, since it would keep the next click from reaching the queue table.
    h->panels->overlay.reset();

    h->switch_to(h->transfers_index());
    queue::QueueMap q;
    for (std::uint8_t id = 1; id <= 3; ++id) {
        q[id] = queue_entry(id, api::QueueState::Waiting{});
        q[id].share[0] = id;
    }
    h->panels->queue.replace(std::move(q));
    // The earlier clicks set the focus, so it is cleared here; otherwise the last check would pass
    // without this click doing anything.
    h->panels->focus = false;
    h->handle_mouse(click(20, 4));
    // Row 4 stands for item 2, the third of three queue rows. One click both selects it and moves
    // the focus to the table.
    EXPECT_EQ(h->panels->queue.cursor(), 2u);
    EXPECT_TRUE(h->panels->focus);
}

}  // namespace
}  // namespace plumtrove::test

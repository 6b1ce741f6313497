// The overlay frame over real overlays: focus and key routing, closing with
// its clean-up, list paging and scrolling, the limits, themes and directory
// overlays' keys, and clicks mapped through the last frame.

#include <gtest/gtest.h>

#include <functional>

#include "overlay_fixture.hpp"

namespace plumtrove::test {
namespace {

using app::Activity;
using app::LineKind;
using app::NoticeLevel;
using panels::Overlay;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;

// An overlay and the call that opens it, for checks that run over several kinds. title is text
// that must be on the drawn screen while the overlay is open. esc_closes tells what the first Esc
// does: true closes the overlay, false only hands the keyboard to the input line and leaves the
// overlay open.
struct Opener {
    const char* name;
    std::function<void(OverlayFix&)> open;
    std::string_view title;
    bool esc_closes;
};

const std::vector<Opener>& openers() {
    static const std::vector<Opener> all = {
        {"limits", [](OverlayFix& f) { f.h->submit("/set limits"); }, "Bandwidth", false},
        {"themes", [](OverlayFix& f) { f.h->submit("/theme"); }, "Themes -", true},
        {"directory", [](OverlayFix& f) { f.h->submit("/rooms"); }, "Directory rooms", false},
        {"search", [](OverlayFix& f) { f.h->open_search(std::nullopt); }, "Search in #den", true},
        {"history", [](OverlayFix& f) { f.h->open_history(); }, "Transfer history", false},
        {"log", [](OverlayFix& f) { f.h->open_log(log_view(3)); }, "Log: /tmp/pt.log", false},
    };
    return all;
}

TEST(OverlayFrame, FocusMovesWithTabAndEscAndGlobalKeysStayGlobal) {
    for (const Opener& o : openers()) {
        SCOPED_TRACE(o.name);
        OverlayFix f;
        o.open(f);
        ASSERT_TRUE(f.ov());
        EXPECT_TRUE(f.h->panels->focus);

        // Tab is left to the frame: the input line gets the keys and the
        // overlay stays drawn.
        f.key(KeyCode::Tab);
        EXPECT_FALSE(f.h->panels->focus);
        ASSERT_TRUE(f.ov());
        const Drawn d = draw_app(*f.h, 100, 30);
        EXPECT_TRUE(find_text(d.buffer, o.title)) << text_of(d.buffer, d.buffer.area());
        // With text in the input line Tab completes; with none it gives the
        // keyboard back.
        f.h->input.load("/hist");
        f.key(KeyCode::Tab);
        EXPECT_FALSE(f.h->panels->focus);
        // rfind with position 0 is a starts-with test; it lets the completion add something after
        // /history, such as a space.
        EXPECT_EQ(f.h->input.text().rfind("/history", 0), 0u) << f.h->input.text();
        f.h->input.clear();
        f.key(KeyCode::Tab);
        EXPECT_TRUE(f.h->panels->focus);

        // Alt-1 switches windows instead of reaching the overlay.
        f.chr(U'1', pt_tui::kAlt);
        EXPECT_EQ(f.h->current, 0u);
        EXPECT_TRUE(f.ov());
        // Undoes what Alt-1 changed and makes sure the overlay has the keyboard, which the Esc
        // checks below start from.
        f.h->switch_to(f.room);
        f.h->panels->focus = true;

        f.key(KeyCode::Esc);
        if (o.esc_closes) {
            EXPECT_FALSE(f.ov());
            EXPECT_FALSE(f.h->panels->focus);
            continue;
        }
        ASSERT_TRUE(f.ov());
        EXPECT_FALSE(f.h->panels->focus);
        // No tick passes between the two Esc presses here. The first gives the keyboard away and
        // sets esc_ticks; the second returns it and does not close the overlay.
        EXPECT_EQ(f.h->esc_ticks, 4u);
        f.key(KeyCode::Esc);  // from the input line: back to the overlay
        EXPECT_TRUE(f.h->panels->focus);
        ASSERT_TRUE(f.ov());
    }
}

TEST(OverlayFrame, TextFieldsTakeEditingKeysAndAltGr) {
    const Key ctrl_w = Key::chr(U'w', pt_tui::kCtrl);
    // AltGr characters can arrive as Ctrl+Alt plus the character. A text field has to insert them,
    // although it treats Ctrl-W as an editing command.
    const Key altgr_at = Key::chr(U'@', pt_tui::kCtrl | pt_tui::kAlt);
    {
        OverlayFix f;
        f.h->open_search(std::nullopt);
        f.h.type("ab cd");
        // Ctrl-W removes the word before the cursor and keeps the space, "ab cd" to "ab ", and the
        // @ then makes "ab @".
        f.h.key(ctrl_w);
        f.h.key(altgr_at);
        EXPECT_EQ(f.as<Overlay::Search>()->view->query.text(), "ab @");
    }
    {
        OverlayFix f;
        f.h->open_history();
        // Unlike the search, which opens in its query field, the history takes text only after /
        // has opened its filter.
        f.chr(U'/');
        f.h.type("ab cd");
        f.h.key(ctrl_w);
        f.h.key(altgr_at);
        EXPECT_EQ(f.as<Overlay::History>()->view->filter, "ab @");
        // Out of the filter, Ctrl-W is the input line's again.
        f.key(KeyCode::Enter);
        f.h->input.load("hello world");
        f.h.key(ctrl_w);
        EXPECT_EQ(f.h->input.text(), "hello ");
        EXPECT_EQ(f.as<Overlay::History>()->view->filter, "ab @");
    }
}

TEST(OverlayFrame, ReplaceOverwritesAndStaleClicksAreForgotten) {
    OverlayFix f;
    f.h->open_history();
    // hv belongs to the History overlay, which the x key below replaces with a dialog, so it is
    // not used after that.
    auto* hv = f.as<Overlay::History>()->view.get();
    // No entries but a total of 42: the dialog has to give the total, not the number of entries
    // loaded.
    hv->set_entries({}, 42);
    f.chr(U'x');
    auto* d = f.as<Overlay::Dialog>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title, "Clear history");
    EXPECT_EQ(d->lines.at(0).second, "Clear the whole transfer history (42 entries)?");
    EXPECT_TRUE(std::holds_alternative<panels::DialogAction::ClearHistory>(d->action.value));
    EXPECT_TRUE(f.h->panels->focus);
}

// /rooms, then /set limits drawn, then the listing reopens the directory:
// a click where a limits row was selects nothing until the next frame.
TEST(OverlayFrame, ClickBeforeRedrawDoesNothing) {
    OverlayFix f;
    f.h->submit("/rooms");
    f.h->submit("/set limits");
    draw_app(*f.h, 100, 30);
    ASSERT_FALSE(f.h->panels->hits.rows.empty());
    // Row 1 and not row 0, because the new list opens with item 0 selected: a click mapped through
    // the old frame would move the selection to 1 and be noticed. Row and area are copied here,
    // before the listing changes the overlay.
    const auto old_row = f.h->panels->hits.rows[1];
    const Rect old_area = f.h->panels->hits.list_area;
    f.h.events(
        {api::Event::DirRooms{"",
                              {dir_entry("aa", "", "ab12-cd34"), dir_entry("bb", "", "ab12-cd34"),
                               dir_entry("cc", "", "ab12-cd34")},
                              false}});
    ASSERT_TRUE(f.as<Overlay::Directory>());
    // Takes the commands sent so far, so the empty check at the end speaks of the click alone.
    f.h.sent();
    f.h->handle_mouse(pt_tui::Mouse{pt_tui::MouseKind::Down, pt_tui::MouseButton::Left,
                                    static_cast<std::uint16_t>(old_area.x + 2), old_row.row,
                                    pt_tui::kNone});
    EXPECT_EQ(f.as<Overlay::Directory>()->selection, 0u);
    EXPECT_TRUE(f.h.sent().empty());
}

TEST(OverlayFrame, ThemeComesBackOnEveryCloseButEnter) {
    struct Route {
        const char* name;
        std::function<void(OverlayFix&)> close;
    };
    const Route routes[] = {
        {"q", [](OverlayFix& f) { f.chr(U'q'); }},
        {"Esc", [](OverlayFix& f) { f.key(KeyCode::Esc); }},
        {"/close after Tab",
         [](OverlayFix& f) {
             f.key(KeyCode::Tab);
             f.h->submit("/close");
         }},
        {"another overlay", [](OverlayFix& f) { f.h->open_history(); }},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        OverlayFix f;
        f.h->theme = f.h->themes[0];
        const std::string start = f.h->theme.name;
        f.h->submit("/theme");
        f.key(KeyCode::Down);
        // Proves that the preview changed the theme. Without it the check for the starting name
        // would pass even if nothing had been restored.
        ASSERT_NE(f.h->theme.name, start);
        r.close(f);
        // Asks for the theme list and not for any overlay, as the last route leaves the history
        // open.
        EXPECT_FALSE(f.as<Overlay::Themes>());
        EXPECT_EQ(f.h->theme.name, start);
        EXPECT_FALSE(f.h->settings_dirty);
    }
    OverlayFix f;
    f.h->submit("/set theme");
    ASSERT_TRUE(f.as<Overlay::Themes>());
    f.key(KeyCode::Down);
    const std::string picked = f.h->theme.name;
    // Drops the actions of the preview so that the count below covers Enter only.
    f.h.take_actions();
    f.key(KeyCode::Enter);
    EXPECT_FALSE(f.ov());
    EXPECT_EQ(f.h->theme.name, picked);
    // Enter is what turns a preview into a setting: it stores the name and marks the settings as
    // changed, which the routes above do not.
    EXPECT_EQ(f.h->settings.theme, picked);
    EXPECT_TRUE(f.h->settings_dirty);
    EXPECT_EQ(f.h.last_text(f.room), "Theme is now " + picked + ".");
    EXPECT_EQ(f.h.take_actions().size(), 1u);  // the re-applied theme's clear
}

TEST(OverlayFrame, DroppingARunningSearchCancelsItOnceByEveryRoute) {
    struct Route {
        const char* name;
        bool with_hits;
        std::function<void(OverlayFix&)> close;
    };
    const Route routes[] = {
        {"Esc in the query", false, [](OverlayFix& f) { f.key(KeyCode::Esc); }},
        {"q in the list", true, [](OverlayFix& f) { f.chr(U'q'); }},
        {"Esc in the list", true, [](OverlayFix& f) { f.key(KeyCode::Esc); }},
        {"/close", false, [](OverlayFix& f) { f.h->submit("/close"); }},
        {"another overlay", false, [](OverlayFix& f) { f.h->submit("/set limits"); }},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        OverlayFix f;
        f.h->open_search("abc");
        f.h->poll_search(f.h.clock.now());
        auto* v = f.as<Overlay::Search>()->view.get();
        ASSERT_TRUE(v->running());
        if (r.with_hits) {
            api::SearchHit hit;
            hit.name = "a";
            hit.path = {"a"};
            v->replace_results({hit}, 1, 1, 1, 1, 1, {});
            // Leaves the query field for the list. While the query is being edited, q would be
            // typed into it instead of closing the overlay.
            v->editing = false;
        }
        f.h.sent();
        r.close(f);
        EXPECT_FALSE(f.as<Overlay::Search>());
        EXPECT_EQ(f.count_cancels(), 1u);
    }
    OverlayFix f;  // never searched: nothing to cancel
    f.h->open_search(std::nullopt);
    f.key(KeyCode::Esc);
    EXPECT_FALSE(f.ov());
    EXPECT_EQ(f.count_cancels(), 0u);
}

TEST(OverlayFrame, ClosingMarksTheWindowViewed) {
    OverlayFix f;
    f.h->submit("/set limits");
    // The room is the current window, yet the overlay hides it, so the line raises its activity.
    // Closing the overlay counts as viewing and resets both activity and unread.
    f.h->push(f.room, {LineKind::Notice{NoticeLevel::Error, "meanwhile"}}, Activity::High);
    EXPECT_EQ(f.h->buffers[f.room].activity, Activity::High);
    f.chr(U'q');
    EXPECT_FALSE(f.ov());
    EXPECT_EQ(f.h->buffers[f.room].activity, Activity::None);
    EXPECT_EQ(f.h->buffers[f.room].unread, 0u);
}

// ---- lists: pages, scrolling, clamping ----

TEST(OverlayLists, PageStepsPerView) {
    struct Case {
        const char* name;
        std::function<void(OverlayFix&)> open;
        std::function<std::size_t(OverlayFix&)> selection;
        std::uint16_t height;
        std::size_t expected;  // after one Page Down from the first item
    };
    auto directory = [](OverlayFix& f) {
        f.h->submit("/rooms");
        std::vector<api::DirEntry> e;
        for (int i = 0; i < 60; ++i)
            e.push_back(dir_entry("room" + std::to_string(i), "", "ab-cd"));
        f.h.events({api::Event::DirRooms{"", e, false}});
    };
    auto themes = [](OverlayFix& f) {
        // The list must be longer than a page, or the step would be cut short at the last item.
        // Taking the number from the size keeps the added names apart.
        while (f.h->themes.size() < 30) {
            app::Theme t = f.h->themes[0];
            t.name = "extra" + std::to_string(f.h->themes.size());
            f.h->themes.push_back(t);
        }
        f.h->submit("/theme");
        // expected is counted from item 0, while the list may open on the row of the theme in use.
        // The log case below sets its selection to 0 as well.
        f.h->panels->overlay->as<Overlay::Themes>()->selection = 0;
    };
    auto search = [](OverlayFix& f) {
        f.h->open_search(std::nullopt);
        auto* v = f.as<Overlay::Search>()->view.get();
        std::vector<api::SearchHit> hits(60);
        for (std::size_t i = 0; i < hits.size(); ++i)
            hits[i].path = {"f" + std::to_string(i)};
        v->replace_results(hits, 60, 1, 1, 1, 1, {});
        v->editing = false;
    };
    auto history = [](OverlayFix& f) {
        f.h->open_history();
        f.as<Overlay::History>()->view->set_entries(std::vector<api::TransferLogEntry>(60), 60);
    };
    // All are drawn 12 rows high, and the step differs with the rows each view leaves for its
    // list. The directory shows ten rows and moves by 9, so one row stays in view. The limits do
    // not page: Page Down leaves row 0 selected.
    const Case cases[] = {
        {"limits", [](OverlayFix& f) { f.h->submit("/set limits"); },
         [](OverlayFix& f) { return f.as<Overlay::Limits>()->selection; }, 12, 0},
        {"themes", themes, [](OverlayFix& f) { return f.as<Overlay::Themes>()->selection; }, 12, 8},
        {"directory", directory,
         [](OverlayFix& f) { return f.as<Overlay::Directory>()->selection; }, 12, 9},
        {"search", search, [](OverlayFix& f) { return f.as<Overlay::Search>()->view->selected; },
         12, 5},
        {"history", history, [](OverlayFix& f) { return f.as<Overlay::History>()->view->selected; },
         12, 6},
        {"log",
         [](OverlayFix& f) {
             f.h->open_log(log_view(60));
             f.as<Overlay::Log>()->view->selected = 0;
         },
         [](OverlayFix& f) { return f.as<Overlay::Log>()->view->selected; }, 12, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayFix f;
        c.open(f);
        // Has to come before the key: the step is worked out from the rows of the last drawn
        // frame.
        f.draw(80, c.height);
        f.key(KeyCode::PageDown);
        EXPECT_EQ(c.selection(f), c.expected) << "page_rows " << f.h->panels->page_rows;
    }
}

TEST(OverlayLists, UpOnTheTopRowScrollsByOneAndShrinkingClamps) {
    OverlayFix f;
    f.h->submit("/rooms");
    std::vector<api::DirEntry> e;
    for (int i = 0; i < 50; ++i)
        e.push_back(dir_entry("room" + std::to_string(i), "", "ab-cd"));
    f.h.events({api::Event::DirRooms{"", e, false}});
    f.key(KeyCode::End);
    f.draw(80, 12);  // ten rows: 40..49
    ASSERT_EQ(f.h->panels->hits.rows.front().item, 40u);
    // No frame is drawn between these keys; the next draw decides which rows show. It moves the
    // top from 40 to 39 and no further.
    for (int i = 0; i < 10; ++i)
        f.key(KeyCode::Up);  // to 39, one above the top row
    f.draw(80, 12);
    EXPECT_EQ(f.h->panels->hits.rows.front().item, 39u);
    EXPECT_EQ(f.h->panels->hits.rows.back().item, 48u);

    // The list shrinks under the selection: the frame clamps it, and the
    // next key starts from there.
    auto* d = f.as<Overlay::Directory>();
    d->entries.resize(3);
    // The selection is still 39 with three entries left. Drawing writes the clamped 2 back; if it
    // only adjusted what is shown, Up would go to 38 and not to 1.
    f.draw(80, 12);
    EXPECT_EQ(d->selection, 2u);
    f.key(KeyCode::Up);
    EXPECT_EQ(f.as<Overlay::Directory>()->selection, 1u);
}

// ---- limits ----

TEST(Limits, KeysApplyPresets) {
    // up and down are the limits in force, and opens_on the row that must be selected at the
    // start. An equal pair finds its preset, 200 kB/s at row 3 and 5 MB/s at row 2; the unequal 5
    // and 1 MB/s match none and fall back to row 0.
    struct Case {
        std::uint64_t up, down;
        std::size_t opens_on;
        std::vector<Key> keys;
        // Empty means that nothing may be sent. 0 could not say this, because 0 is a value that
        // can be applied and stands for no limit.
        std::optional<std::uint64_t> applied;
        std::string said;
    };
    // Digits count from 1 and apply at once: 3 takes row 2, 5 MB/s. The arrow only moves, so Up
    // from row 3 still needs Enter. Page Down, End and x send nothing, and q leaves without
    // sending.
    const Case cases[] = {
        {5'000'000,
         1'000'000,
         0,
         {Key::chr(U'3')},
         5'000'000,
         "Bandwidth limits: uploads 5 MB/s, downloads 5 MB/s."},
        {200'000, 200'000, 3, {Key::of(KeyCode::Up), Key::of(KeyCode::Enter)}, 5'000'000, ""},
        {5'000'000,
         5'000'000,
         2,
         {Key::chr(U'1')},
         0,
         "Bandwidth is not limited: Plumtrove may use everything available."},
        {0, 0, 0, {Key::of(KeyCode::Down), Key::chr(U'q')}, std::nullopt, ""},
        {0,
         0,
         0,
         {Key::of(KeyCode::PageDown), Key::of(KeyCode::End), Key::chr(U'x')},
         std::nullopt,
         ""},
    };
    for (const Case& c : cases) {
        OverlayFix f;
        f.h->panels->up_bps = c.up;
        f.h->panels->down_bps = c.down;
        f.h->submit("/set bandwidth");
        ASSERT_EQ(f.as<Overlay::Limits>()->selection, c.opens_on);
        for (const Key& k : c.keys)
            f.h.key(k);
        const auto sent = f.h.sent();
        if (c.applied) {
            EXPECT_FALSE(f.ov());
            ASSERT_EQ(sent.size(), 1u);
            const api::Command want = api::Command::SetLimits{*c.applied, *c.applied};
            EXPECT_EQ(sent[0], want);
            if (!c.said.empty()) {
                EXPECT_EQ(f.h.last_text(f.room), c.said);
            }
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

// ---- themes ----

TEST(Themes, DigitsPreviewAndTheStartingThemeIsMarked) {
    OverlayFix f;
    // Twelve themes go past the nine that a digit can reach. The last name added is extra11, as
    // the size was 11 at that moment.
    while (f.h->themes.size() < 12) {
        app::Theme t = f.h->themes[0];
        t.name = "extra" + std::to_string(f.h->themes.size());
        f.h->themes.push_back(t);
    }
    f.h->theme.name = "removed";  // not among the themes: row 0, no preview
    f.h->submit("/theme");
    auto* t = f.as<Overlay::Themes>();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->selection, 0u);
    EXPECT_TRUE(f.h.take_actions().empty());
    Buffer b = f.draw(90, 20);
    // The star marks the row of the theme in use at opening. "removed" has no row, so no star is
    // drawn.
    EXPECT_FALSE(find_text(b, "*"));
    EXPECT_TRUE(find_text(b, "    extra11"));  // no number past nine

    f.chr(U'1');  // already selected: nothing
    EXPECT_TRUE(f.h.take_actions().empty());
    f.chr(U'9');  // beyond? no: twelve themes
    EXPECT_EQ(f.as<Overlay::Themes>()->selection, 8u);
    EXPECT_EQ(f.h->theme.name, f.h->themes[8].name);
    EXPECT_EQ(f.h.take_actions().size(), 1u);
    f.key(KeyCode::End);
    EXPECT_EQ(f.as<Overlay::Themes>()->selection, 11u);
}

// ---- directory ----

TEST(Directory, CachedListingOpensLoadingAndKeys) {
    OverlayFix f;
    f.h->submit("/rooms AB");
    f.h.events({api::Event::DirRooms{"AB", {dir_entry("abc", "x", "ab12-cd34-ef")}, true}});
    f.chr(U'q');
    // q withdraws the wish for the directory. In ClickBeforeRedrawDoesNothing it was replaced and
    // not closed, and there a listing opens it again.
    EXPECT_FALSE(f.h->dir.want_overlay);
    f.h.sent();
    // The same prefix in another case: the entry kept from AB is shown at once, while loading
    // tells that a fresh listing is awaited.
    f.h->submit("/rooms ab");
    auto* d = f.as<Overlay::Directory>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->entries.size(), 1u);
    EXPECT_TRUE(d->loading);
    Buffer b = f.draw(80, 5);
    EXPECT_TRUE(find_text(b, "Directory rooms starting with \"ab\" (1+)  "));
    EXPECT_TRUE(find_text(b, "loading..."));
    f.h.sent();
    f.chr(U'r');
    EXPECT_EQ(f.h.sent(), std::vector<api::Command>{api::Command::ListRooms{"ab"}});
    f.key(KeyCode::Enter);
    EXPECT_FALSE(f.ov());
    EXPECT_EQ(f.h.sent(), std::vector<api::Command>{api::Command::JoinByName{"abc"}});

    OverlayFix g;  // empty list: Enter stays, q closes
    g.h->submit("/rooms");
    g.key(KeyCode::Enter);
    EXPECT_TRUE(g.ov());
    g.chr(U'q');
    EXPECT_FALSE(g.ov());
}

// ---- mouse against the last frame ----

pt_tui::Mouse click_at(std::uint16_t x, std::uint16_t y) {
    return pt_tui::Mouse{pt_tui::MouseKind::Down, pt_tui::MouseButton::Left, x, y, pt_tui::kNone};
}

// Gives the screen row of an item in the last drawn frame, so a draw has to come first. An item
// not drawn is reported with ADD_FAILURE, because the fatal GoogleTest macros cannot be used in a
// function that returns a value; the 0 only lets the test go on.
std::uint16_t row_of(OverlayFix& f, std::size_t item) {
    for (const auto& r : f.h->panels->hits.rows)
        if (r.item == item)
            return r.row;
    ADD_FAILURE() << "item " << item << " not drawn";
    return 0;
}

TEST(OverlayMouse, FirstClickSelectsSecondActs) {
    {
        OverlayFix f;
        f.h->submit("/set limits");
        draw_app(*f.h, 100, 30);
        const auto x = static_cast<std::uint16_t>(f.h->panels->hits.list_area.x + 3);
        // The clicked item must not be selected yet, since a click on the selected row acts like
        // Enter. Here item 2 is selected first, and the same click again applies 5 MB/s and closes
        // the overlay.
        f.h->handle_mouse(click_at(x, row_of(f, 2)));
        EXPECT_EQ(f.as<Overlay::Limits>()->selection, 2u);
        EXPECT_TRUE(f.h.sent().empty());
        f.h->handle_mouse(click_at(x, row_of(f, 2)));
        EXPECT_FALSE(f.ov());
        const std::vector<api::Command> want = {api::Command::SetLimits{5'000'000, 5'000'000}};
        EXPECT_EQ(f.h.sent(), want);
    }
    {
        OverlayFix f;
        f.h->submit("/theme");
        draw_app(*f.h, 100, 30);
        const auto x = static_cast<std::uint16_t>(f.h->panels->hits.list_area.x + 3);
        f.h->handle_mouse(click_at(x, row_of(f, 1)));
        // A first click previews the theme as the Down key does; the second stores it as Enter
        // does.
        EXPECT_EQ(f.h->theme.name, f.h->themes[1].name);
        f.h->handle_mouse(click_at(x, row_of(f, 1)));
        EXPECT_FALSE(f.ov());
        EXPECT_EQ(f.h->settings.theme, f.h->themes[1].name);
    }
    {
        OverlayFix f;
        f.h->submit("/rooms");
        f.h.events({api::Event::DirRooms{
            "", {dir_entry("alpha", "", "ab-cd"), dir_entry("bravo", "", "ab-cd")}, false}});
        f.h.sent();
        draw_app(*f.h, 100, 30);
        const auto x = static_cast<std::uint16_t>(f.h->panels->hits.list_area.x + 3);
        f.h->handle_mouse(click_at(x, row_of(f, 1)));
        EXPECT_TRUE(f.h.sent().empty());
        f.h->handle_mouse(click_at(x, row_of(f, 1)));
        EXPECT_FALSE(f.ov());
        EXPECT_EQ(f.h.sent(), std::vector<api::Command>{api::Command::JoinByName{"bravo"}});
    }
    {
        OverlayFix f;  // the search's filter help swallows clicks
        f.h->open_search(std::nullopt);
        auto* v = f.as<Overlay::Search>()->view.get();
        std::vector<api::SearchHit> hits(3);
        for (std::size_t i = 0; i < hits.size(); ++i)
            hits[i].path = {"f" + std::to_string(i)};
        v->replace_results(hits, 3, 1, 1, 1, 1, {});
        v->editing = false;
        draw_app(*f.h, 100, 30);
        // Set after the draw: row_of still finds item 2 in the frame without the help, so the
        // click lands on a real row and it is the help that stops it.
        v->help = true;
        const auto x = static_cast<std::uint16_t>(f.h->panels->hits.list_area.x + 3);
        f.h->handle_mouse(click_at(x, row_of(f, 2)));
        EXPECT_EQ(v->selected, 0u);
    }
}

}  // namespace
}  // namespace plumtrove::test

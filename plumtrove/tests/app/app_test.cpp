/*
 * Checks the App's window list, unread markers, panels, themes, rates and settings saving without
 * a real terminal or node. Most tests build an AppHarness, call App methods directly and then read
 * the App's public state, the commands it sent or the terminal actions it queued. Window numbers
 * are indices into buffers: (status) is 0, (transfers) stays last, and added rooms go in between,
 * so adding or removing a window shifts the indices behind it. The settings tests also use a
 * temporary directory and a config::Saver, and there the order of changes and saves matters.
 */
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "app/queue.hpp"
#include "app_testing.hpp"
#include "temp_dir.hpp"

namespace plumtrove::test {
namespace {

using app::Activity;
using app::NoticeLevel;
namespace fs = std::filesystem;

// Window names in buffer order, so a comparison checks both which windows exist and where they
// stand.
std::vector<std::string> names(const app::App& a) {
    std::vector<std::string> out;
    for (const auto& b : a.buffers)
        out.push_back(b.name);
    return out;
}

TEST(App, StartsWithStatusAndTransfersAndTheStartLines) {
    AppHarness h({.notes = {"settings file unreadable", "theme x skipped"}});
    EXPECT_EQ(names(*h), (std::vector<std::string>{"(status)", "(transfers)"}));
    EXPECT_EQ(h->current, 0u);
    EXPECT_EQ(h.texts(0), (std::vector<std::string>{
                              "Plumtrove - private, encrypted file sharing. Connecting...",
                              "settings file unreadable", "theme x skipped"}));
    const auto* note = h->buffers[0].lines[1].kind.as<app::LineKind::Notice>();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->level, NoticeLevel::Warn);
    EXPECT_EQ(h->settings.theme, "mocha");
    EXPECT_TRUE(h->settings.autocopy_invite);
    EXPECT_TRUE(h.sent().empty());
}

// "NORD" differs from "nord" only in case and still falls back to mocha, as an unknown name does.
// The styles are stored apart from the theme, so they are compared with a fresh computation for
// the same colour depth.
TEST(App, ThemeIsChosenByExactName) {
    const struct {
        const char* asked;
        const char* got;
    } cases[] = {{"nord", "nord"}, {"NORD", "mocha"}, {"no-such", "mocha"}, {"latte", "latte"}};
    for (const auto& c : cases) {
        AppHarness h({.theme_name = c.asked});
        EXPECT_EQ(h->theme.name, c.got) << c.asked;
        EXPECT_EQ(h->styles, h->theme.styles(h->depth)) << c.asked;
    }
}

TEST(App, WindowSelectionWrapsAndNumbersFromOne) {
    AppHarness h;
    h->next_buffer(-1);
    EXPECT_EQ(h->current, 1u) << "left from (status) goes to (transfers)";
    h->next_buffer(1);
    EXPECT_EQ(h->current, 0u);

    // Seven rooms and the two fixed windows make nine. The digit 0 stands for the tenth window,
    // index 9, so it finds nothing until one more room is added; a miss sets the flash line and
    // leaves the current window alone.
    for (int i = 0; i < 7; ++i)
        h.add_room(static_cast<std::uint8_t>(i + 1), "r" + std::to_string(i));
    ASSERT_EQ(h->buffers.size(), 9u);
    h->digit_to_buffer(U'0');
    EXPECT_EQ(h->current, 0u);
    EXPECT_EQ(h->flash, "There is no window 10.");
    h.add_room(20, "tenth");
    h->digit_to_buffer(U'0');
    EXPECT_EQ(h->current, 9u);
    h->digit_to_buffer(U'1');
    EXPECT_EQ(h->current, 0u);
}

TEST(App, JumpActivityTakesTheFirstOfTheHighest) {
    AppHarness h;
    h.add_room(1, "a");
    h.add_room(2, "b");
    h.add_room(3, "c");
    h->buffers[1].activity = Activity::Medium;
    h->buffers[2].activity = Activity::High;
    h->buffers[3].activity = Activity::High;
    h->jump_activity();
    EXPECT_EQ(h->current, 2u);
    // Window 2 is High again and comes before window 3, but it is the one on show, so the jump has
    // to pass over it and land on 3.
    h->buffers[2].activity = Activity::High;  // as if new lines came again
    h->jump_activity();
    EXPECT_EQ(h->current, 3u);

    AppHarness quiet;
    quiet->jump_activity();
    EXPECT_EQ(quiet->current, 0u);
    EXPECT_EQ(quiet->flash, "No activity in other windows.");
}

// The unread state has two parts. first_unread is the index of the first notable line that came
// while the window was not viewed; on a visit it becomes unread_mark, the marker to show, and the
// counters are cleared. The Info line at index 0 does not count, so the marker lands on 1 and
// unread is 2.
TEST(App, NewLinesMarkerFollowsTheWindowsTheUserVisits) {
    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    h->notice(room, NoticeLevel::Info, "old");
    h->notice(room, NoticeLevel::Warn, "new");  // notable, not viewed
    h->notice(room, NoticeLevel::Warn, "newer");
    EXPECT_EQ(h->buffers[room].first_unread, 1u);
    EXPECT_EQ(h->buffers[room].unread, 2u);

    h->switch_to(room);
    EXPECT_EQ(h->buffers[room].unread_mark, 1u);
    EXPECT_FALSE(h->buffers[room].first_unread);
    EXPECT_EQ(h->buffers[room].activity, Activity::None);
    EXPECT_EQ(h->buffers[room].unread, 0u);

    // Selecting the window again with nothing new keeps the marker.
    h->switch_to(room);
    EXPECT_EQ(h->buffers[room].unread_mark, 1u);

    // Leaving removes it; coming back with nothing new shows none.
    h->switch_to(0);
    EXPECT_FALSE(h->buffers[room].unread_mark);
    h->switch_to(room);
    EXPECT_FALSE(h->buffers[room].unread_mark);

    // A marker that points past the lines (they were dropped) is not shown.
    h->switch_to(0);
    // The window has only three lines, so index 50 stands for a position whose line no longer
    // exists.
    h->buffers[room].first_unread = 50;
    h->switch_to(room);
    EXPECT_FALSE(h->buffers[room].unread_mark);
}

// An overlay covers the window, so switching to it does not count as reading it: activity and
// unread stay until drop_overlay() uncovers it. Only then does the marker appear, at 0 because
// "boom" is the window's first line. The panel focus also lasts until the drop.
TEST(App, SwitchingUnderAnOverlayOnlyMovesTheCurrentIndex) {
    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    h->notice(room, NoticeLevel::Error, "boom");
    h->panels->overlay = panels::Overlay{panels::Overlay::Limits{}};
    h->panels->focus = true;
    h->switch_to(room);
    EXPECT_EQ(h->current, room);
    EXPECT_EQ(h->buffers[room].activity, Activity::Medium);
    EXPECT_EQ(h->buffers[room].unread, 1u);
    EXPECT_TRUE(h->panels->focus);
    h->drop_overlay();
    EXPECT_FALSE(h->panels->focus);
    EXPECT_EQ(h->buffers[room].activity, Activity::None);
    EXPECT_EQ(h->buffers[room].unread_mark, 0u);
}

TEST(App, TheWayBackFromTransfersSurvivesRemovedWindows) {
    // (status), A, B, C, (transfers); B was the last chat window left.
    AppHarness h;
    const std::size_t a = h.add_room(1, "A");
    const std::size_t b = h.add_room(2, "B");
    h.add_room(3, "C");
    h->switch_to(b);
    h->switch_to(h->transfers_index());
    EXPECT_EQ(h->prev_window, b);
    // A is at index 1 and B at 2, so removing A moves B to 1. The remembered index has to move
    // with it, or the way back would lead to C.
    EXPECT_FALSE(h->remove_window(a));
    EXPECT_EQ(h->current, h->transfers_index());
    h->ensure_chat_buffer_for_output();
    EXPECT_EQ(h->buffers[h->current].name, "#B");

    // The window left for (transfers) itself goes: back to the last chat window.
    h->switch_to(h->transfers_index());
    // Read again rather than reusing b, which still holds B's index from before A was removed.
    const std::size_t now_b = h->prev_window;
    h->remove_window(now_b);
    h->ensure_chat_buffer_for_output();
    EXPECT_EQ(h->buffers[h->current].name, "#C");
}

// The current window, the find bar and copy mode each hold a window index. Removing A shifts B
// from 2 to 1 and all three must follow; removing B itself must end find and copy mode, which
// would otherwise point at a different window.
TEST(App, RemovingAWindowMovesCurrentFindAndCopyMode) {
    AppHarness h;
    const std::size_t a = h.add_room(1, "A");
    const std::size_t b = h.add_room(2, "B");
    h->notice(b, NoticeLevel::Info, "line");
    h->switch_to(b);
    h->open_find("line");
    h->start_copy_mode();
    ASSERT_TRUE(h->find && h->copy_mode);
    h->remove_window(a);
    EXPECT_EQ(h->current, 1u);
    EXPECT_EQ(h->find->window, 1u);
    EXPECT_EQ(h->copy_mode->window, 1u);
    // True here, where the window on show is removed. The calls below return false because the two
    // fixed windows are refused.
    EXPECT_TRUE(h->remove_window(1));
    EXPECT_EQ(h->current, 0u);
    EXPECT_FALSE(h->find);
    EXPECT_FALSE(h->copy_mode);
    EXPECT_FALSE(h->remove_window(0)) << "(status) stays";
    EXPECT_FALSE(h->remove_window(h->transfers_index())) << "(transfers) stays";
    EXPECT_EQ(names(*h), (std::vector<std::string>{"(status)", "(transfers)"}));
}

TEST(App, OutputFromTransfersLandsInTheRoomTheUserCameFrom) {
    AppHarness h;
    const std::size_t room = h.add_room(1, "a");
    const std::size_t other = h.add_room(2, "b");
    h->switch_to(room);
    h->switch_to(h->transfers_index());
    EXPECT_EQ(h->prev_window, room);
    h->ensure_chat_buffer_for_output();
    EXPECT_EQ(h->current, room);

    // Leaving (transfers) for another window does not count as a way back.
    h->switch_to(h->transfers_index());
    h->switch_to(other);
    // The way back is recorded on entering (transfers), not on leaving it, so going on to the
    // other room keeps the first one remembered.
    EXPECT_EQ(h->prev_window, room);
    h->ensure_chat_buffer_for_output();
    EXPECT_EQ(h->current, other) << "only (transfers) is left";
}

TEST(App, CurrentMembersOnlyInAKnownRoom) {
    AppHarness h;
    h.set_me();
    const std::size_t room = h.add_room(1, "a", {member(2, "ann")});
    const std::size_t priv = h.add_private(3, "bob");
    // Inserted as a bare window, without add_room(), so it names a room the App has no record of.
    const std::size_t unknown =
        h->insert_window(app::Buffer{.name = "#gone", .kind = {app::BufferKind::Room{room_of(9)}}});
    for (std::size_t w : {std::size_t{0}, priv, unknown}) {
        h->switch_to(w);
        EXPECT_TRUE(h->current_members().empty()) << w;
    }
    h->switch_to(room);
    EXPECT_EQ(h->current_members().size(), 2u);
    EXPECT_EQ(h->current_room(), room_of(1));
}

// A panel exists on (transfers) when the queue is opened or has entries, and in any window when an
// overlay is open. A filled queue alone gives (status) no panel, which the check after
// switch_to(0) pins down.
TEST(App, PanelsTakeTheFocusOnlyWhenThereIsOne) {
    AppHarness h;
    EXPECT_FALSE(h->has_panel());
    h->switch_to(h->transfers_index());
    EXPECT_FALSE(h->has_panel());
    h->panels->queue_open = true;
    EXPECT_TRUE(h->has_panel());
    h->panels->queue_open = false;
    h->panels->queue.update(7, queue_entry(7, api::QueueState::Waiting{}));
    EXPECT_TRUE(h->has_panel());
    h->switch_to(0);
    EXPECT_FALSE(h->has_panel());
    h->panels->overlay = panels::Overlay{panels::Overlay::Cart{}};
    EXPECT_TRUE(h->has_panel());
}

// Closing an overlay has side effects that depend on its kind. A search that was sent is cancelled
// at the node by its id, and a theme preview returns to the theme it started from unless kept is
// set.
TEST(App, DroppingAnOverlayCancelsASearchAndUndoesAPreview) {
    AppHarness h;
    auto view = std::make_unique<search_panel::SearchView>();
    view->id = 42;
    view->sent = "cats";
    h->panels->overlay = panels::Overlay{panels::Overlay::Search{std::move(view)}};
    h->drop_overlay();
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], api::Command(api::Command::CancelSearch{42}));

    h->panels->overlay =
        panels::Overlay{panels::Overlay::Search{std::make_unique<search_panel::SearchView>()}};
    h->drop_overlay();
    // This relies on sent() handing over the earlier commands and not repeating them; the cancel
    // for 42 would otherwise show up again.
    EXPECT_TRUE(h.sent().empty()) << "no search was sent, none is cancelled";

    h->panels->overlay = panels::Overlay{panels::Overlay::Themes{.start = "mocha"}};
    // Index 2 is nord, as the themes are listed mocha, latte, nord and so on.
    h->preview_theme_idx(2);
    EXPECT_EQ(h->theme.name, "nord");
    h->drop_overlay();
    EXPECT_EQ(h->theme.name, "mocha");
    EXPECT_EQ(h->styles, h->theme.styles(h->depth));

    h->panels->overlay = panels::Overlay{panels::Overlay::Themes{.start = "mocha", .kept = true}};
    h->preview_theme_idx(1);
    h->drop_overlay();
    EXPECT_EQ(h->theme.name, "latte");
    EXPECT_FALSE(h->panels->overlay);
    h->drop_overlay();  // nothing open: nothing happens
}

TEST(App, SetThemeByExactName) {
    AppHarness h;
    h->panels->overlay = panels::Overlay{panels::Overlay::Themes{.start = "mocha"}};
    // Discards what was queued so far, so that the Clear found below can only come from
    // set_theme().
    h.take_actions();
    h->set_theme("gruvbox");
    EXPECT_EQ(h->theme.name, "gruvbox");
    EXPECT_EQ(h->settings.theme, "gruvbox");
    EXPECT_TRUE(h->settings_dirty);
    EXPECT_FALSE(h->panels->overlay) << "the picker closes, keeping the new theme";
    EXPECT_EQ(h.last_text(0), "Theme is now gruvbox.");
    auto actions = h.take_actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_TRUE(actions.back().is<app::TermAction::Clear>());

    // Reset by hand so that the check after the failed call shows whether an unknown name marks
    // the settings for saving.
    h->settings_dirty = false;
    h->set_theme("Nord");
    EXPECT_EQ(h->theme.name, "gruvbox");
    EXPECT_FALSE(h->settings_dirty);
    EXPECT_EQ(h.last_text(0),
              "No theme called \"Nord\". Available: mocha, latte, nord, tokyo-night, gruvbox, "
              "clarity.");
}

TEST(App, NeedRoomNamesTheFirstRoomWindow) {
    AppHarness h;
    EXPECT_FALSE(h->need_room());
    EXPECT_EQ(h.last_text(0),
              "You are not in any room yet. Start one with /create <name> or join with /join "
              "<invite>.");
    // The private chat takes index 1 and the room index 2. Keys count from one, hence Alt-3 in the
    // message; the private chat is passed over because it is not a room.
    h.add_private(5, "bob");
    h.add_room(1, "friends");
    EXPECT_FALSE(h->need_room());
    EXPECT_EQ(h.last_text(0),
              "This window is not a room. Switch to #friends (Alt-3), or start one with /create "
              "<name> or /join <invite>.");
}

// Only active entries count: download is 1000 from the transfer plus 24 from the queue, 1024 in
// all, and upload is 300. The paused 999 and the waiting 5 are left out.
TEST(App, RatesSumActiveTransfersAndQueueEntries) {
    AppHarness h;
    h->transfers[1] = transfer(1, api::Direction::Download, api::TransferState::Active{}, 1000);
    h->transfers[2] = transfer(2, api::Direction::Upload, api::TransferState::Active{}, 300);
    h->transfers[3] = transfer(3, api::Direction::Download, api::TransferState::Paused{}, 999);
    // The queue's rate comes from the totals kept beside it.
    h->panels->queue.update(1, queue_entry(1, api::QueueState::Active{}, 24));
    h->panels->queue.update(2, queue_entry(2, api::QueueState::Waiting{}, 5));
    EXPECT_EQ(h->rates(), std::make_pair(std::uint64_t{1024}, std::uint64_t{300}));
    // Plain unsigned addition would wrap round to 1023 here, showing a tiny rate for a huge one.
    h->panels->queue.update(3, queue_entry(3, api::QueueState::Active{}, UINT64_MAX));
    EXPECT_EQ(h->rates().first, UINT64_MAX) << "saturates";
}

TEST(App, SharesOfARoomInNickNameIdOrder) {
    AppHarness h;
    auto share = [](std::uint8_t id, std::uint8_t room, std::string nick, std::string name,
                    std::uint8_t from) {
        api::ShareInfo s;
        s.id.fill(id);
        s.room = room_of(room);
        s.from = key_of(from);
        s.from_nick = std::move(nick);
        s.name = std::move(name);
        return s;
    };
    // "Ann" and "ann" have to compare equal for Books to come before photos; a bytewise order
    // would put "Ann" and her photos first. The fourth share belongs to room 2 and must not
    // appear.
    for (auto s : {share(1, 1, "bob", "Music", 2), share(2, 1, "Ann", "photos", 3),
                   share(3, 1, "ann", "Books", 3), share(4, 2, "ann", "elsewhere", 3)})
        h->panels->catalogue.list(s);
    std::vector<std::string> got;
    for (const auto* s : h->panels->catalogue.in_room(room_of(1), std::nullopt))
        got.push_back(s->name);
    EXPECT_EQ(got, (std::vector<std::string>{"Books", "photos", "Music"}));
    // The second argument narrows the list to one sender; key 2 is bob, who has a single share.
    EXPECT_EQ(h->panels->catalogue.in_room(room_of(1), key_of(2)).size(), 1u);
}

// ---- saving the settings ----

config::SaveOps failing_rename(int* calls, int fail_first) {
    config::SaveOps ops;
    // The first fail_first calls report EACCES without touching the files, and later ones do the
    // real rename. The lambda keeps the pointer, so the caller's counter has to outlive the Saver
    // that uses these operations.
    ops.rename.rename = [calls, fail_first](const fs::path& from, const fs::path& to) {
        return (*calls)++ < fail_first ? EACCES : pt_base::system_rename_ops().rename(from, to);
    };
    // Any pause the saver asks for returns at once, so the tests do not wait.
    ops.rename.sleep = [](std::chrono::milliseconds) {};
    return ops;
}

// An unreadable config file must not be lost. It stays in place until there is a change to save,
// is then renamed to config.toml.bad, and only after that does a new file take its name.
TEST(AppSettings, ARefusedFileIsMovedAsideOnTheFirstSave) {
    TempDir dir;
    dir.write("config.toml", "this is = = not toml");
    config::Loaded loaded = config::load(dir.path());
    ASSERT_TRUE(loaded.refused);
    config::Saver saver(dir.path(), loaded.refused);

    AppHarness h;
    EXPECT_FALSE(h->save_settings(saver)) << "nothing changed yet";
    h->set_theme("nord");
    // Taken after set_theme(), which adds a line of its own, so the one extra line after the save
    // is the notice about the moved file.
    const std::size_t before = h->buffers[0].lines.size();
    EXPECT_TRUE(h->save_settings(saver));
    EXPECT_FALSE(h->settings_dirty);
    EXPECT_EQ(dir.read("config.toml.bad"), "this is = = not toml");
    EXPECT_NE(dir.read("config.toml").find("theme = \"nord\""), std::string::npos);
    ASSERT_EQ(h->buffers[0].lines.size(), before + 1);
    EXPECT_EQ(h.last_text(0),
              "config.toml could not be used; it was moved to config.toml.bad and a new one is "
              "saved.");

    h->set_theme("latte");
    // The Saver has to remember that the bad file is already moved. A second move would replace
    // config.toml.bad with the good file just written.
    h->save_settings(saver);
    EXPECT_EQ(h->buffers[0].lines.size(), before + 2) << "only the theme line, no second notice";
    EXPECT_NE(dir.read("config.toml").find("theme = \"latte\""), std::string::npos);
}

TEST(AppSettings, AFileThatCannotBeMovedIsKeptAndTriedAgain) {
    TempDir dir;
    dir.write("config.toml", "[[[");
    int calls = 0;
    // The first two renames fail, so the first two saves cannot move the file aside and the third
    // can.
    config::Saver saver(dir.path(), true, failing_rename(&calls, 2));
    AppHarness h;

    h->set_theme("nord");
    const std::size_t before = h->buffers[0].lines.size();
    // True although nothing was written: the notice and the flash line are new, and the main loop
    // redraws when this returns true.
    EXPECT_TRUE(h->save_settings(saver));
    EXPECT_EQ(dir.read("config.toml"), "[[[");
    EXPECT_EQ(h->flash, "Could not save settings (continuing).");
    EXPECT_EQ(h->buffers[0].lines.size(), before + 1);
    EXPECT_EQ(h.last_text(0),
              "config.toml could not be used and could not be moved aside to config.toml.bad; "
              "settings changes are not saved.");
    EXPECT_EQ(h->settings.theme, "nord") << "the change stays in effect";

    h->set_theme("latte");
    h->save_settings(saver);
    // Two saves made two calls, so each save tried the move once and stopped there. Writing the
    // new file anyway would have destroyed the user's old one.
    EXPECT_EQ(calls, 2) << "tried again at the next change";
    // One line is the first notice and the other is the theme line for latte.
    EXPECT_EQ(h->buffers[0].lines.size(), before + 2) << "no second notice";
    EXPECT_EQ(dir.read("config.toml"), "[[[");

    h->set_theme("clarity");
    h->save_settings(saver);
    // The third save moves the original, still unchanged after two failures, and then writes the
    // new settings.
    EXPECT_EQ(dir.read("config.toml.bad"), "[[[");
    EXPECT_NE(dir.read("config.toml").find("theme = \"clarity\""), std::string::npos);
}

TEST(AppSettings, DemoModeWritesNothing) {
    TempDir dir;
    config::Saver saver(dir.path(), false);
    AppHarness h({.demo = true});
    h->set_theme("nord");
    EXPECT_FALSE(h->save_settings(saver));
    // The flag is cleared even though nothing is written; left set, it would still ask for a save
    // on each later pass of the loop.
    EXPECT_FALSE(h->settings_dirty);
    EXPECT_TRUE(dir.entries().empty());
}

// ---- paths ----

TEST(App, ExpandTilde) {
    // Fixes HOME so the expected paths do not depend on the account running the tests.
    ScopedEnv home("HOME", "/home/ann");
    // Surrounding spaces are dropped, and a tilde is expanded only when it is the whole text or is
    // followed by a slash or backslash. "~user/x" is not looked up as another user's home, and a
    // tilde later in the text is an ordinary character.
    const struct {
        const char* text;
        const char* path;
    } cases[] = {
        {"  ~  ", "/home/ann"},        {"~/music/a b", "/home/ann/music/a b"},
        {"~\\docs", "/home/ann/docs"}, {"~user/x", "~user/x"},
        {" /tmp/x ", "/tmp/x"},        {"a~/b", "a~/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::expand_tilde(c.text), fs::path(c.path)) << c.text;
    ScopedEnv none("HOME", nullptr);
    EXPECT_EQ(app::expand_tilde("~/x"), fs::path("~/x")) << "no home: left as typed";
}

}  // namespace
}  // namespace plumtrove::test

/*
 * Checks which text reaches the clipboard and what the user is told about it, from copy mode's
 * range to rows of the log, history and search panels. The harness's system clipboard can be given
 * an error to report and records each text it takes, so tests read the outcome from that record,
 * from the flash and from the lines of window 0. Tests that print clock times set TZ to UTC and
 * call tzset first.
 */
#include <ctime>

#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using app::LineKind;
using app::NoticeLevel;

// The range comes back low end first with both ends included, so a lone cursor at 4 gives 4, 4.
// Without an end the cursor stands in for it; once start and end are both set the cursor no longer
// counts, so 9 and 3 with the cursor at 0 give 3, 9.
TEST(Copy, RangeAndLineWord) {
    const struct {
        copy::CopyMode mode;
        std::size_t lo, hi;
    } cases[] = {
        {{.cursor = 4}, 4, 4},
        {{.start = 10, .cursor = 4}, 4, 10},
        {{.start = 2, .cursor = 7}, 2, 7},
        {{.start = 9, .end = 3, .cursor = 0}, 3, 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.mode.range(), std::make_pair(c.lo, c.hi));
    EXPECT_EQ(copy::files_word(0), "0 lines");
    EXPECT_EQ(copy::files_word(1), "1 line");
    EXPECT_EQ(copy::files_word(12), "12 lines");
}

TEST(Copy, EachClipboardOutcomeIsSaidItsOwnWay) {
    // Too big for the terminal's clipboard (lines are kept up to 8192 characters).
    std::string big;
    // Ten rows of 8000 characters and a line feed make 80010 bytes, above the terminal's limit,
    // while each row stays under the line limit.
    for (int i = 0; i < 10; ++i) {
        big.append(8000, 'x');
        big += '\n';
    }
    // The two clipboards back each other up: osc52_first picks which is tried first, and a notice
    // is due when both fail. Line feeds are not counted as characters, so "ab\nc" is 2 lines and 3
    // characters, and a final one starts no further line. In the failure notice the escape byte of
    // the system's error is gone and "[31m" stays as plain text.
    const struct {
        const char* name;
        bool osc52_first;
        // Empty means that the system clipboard takes the text.
        std::optional<std::string> system_error;
        std::string text;
        std::string flash;
        std::string notice;
    } cases[] = {
        {"system clipboard, two lines", false, std::nullopt, "ab\nc",
         "Copied 2 lines (3 characters) to the clipboard", ""},
        {"system clipboard, one line and a final newline", false, std::nullopt, "hi there\n",
         "Copied 1 line (8 characters) to the clipboard", ""},
        {"one emoji sequence is one character", false, std::nullopt,
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
         "Copied 1 line (1 characters) to the clipboard", ""},
        {"over ssh, the terminal takes it", true, std::nullopt, "abc",
         "Copied via the terminal (OSC 52) - if nothing pastes, your terminal blocks it", ""},
        {"system fails, the terminal takes it", false, "no xclip", "abc",
         "Copied via the terminal (OSC 52) - if nothing pastes, your terminal blocks it", ""},
        {"over ssh, the terminal refuses, the system takes it", true, std::nullopt, big,
         "Copied 10 lines (80000 characters) to the clipboard", ""},
        {"both fail", false, "no xclip \x1b[31m", big, "Could not copy to the clipboard.",
         "Could not copy to the clipboard (no xclip [31m; too big for the terminal clipboard "
         "(about 75 KB at most)). Select the text with the mouse instead."},
        {"only white space", false, std::nullopt, " \n\t \n", "Nothing to copy there.", ""},
    };
    for (const auto& c : cases) {
        AppHarness h({.osc52_first = c.osc52_first});
        h.system_clip->set_error = c.system_error;
        // Counted before the copy, so that a case with no notice can show that no line was added.
        const std::size_t lines = h->buffers[0].lines.size();
        h->copy_text(c.text);
        EXPECT_EQ(h->flash, c.flash) << c.name;
        if (c.notice.empty()) {
            EXPECT_EQ(h->buffers[0].lines.size(), lines) << c.name;
        } else {
            EXPECT_EQ(h.last_text(0), c.notice) << c.name;
            EXPECT_EQ(h->buffers[0].lines.back().kind.as<LineKind::Notice>()->level,
                      NoticeLevel::Warn);
        }
    }
}

TEST(Copy, PlainLinesWithAndWithoutTimes) {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    AppHarness h;
    const std::uint64_t at = 1'700'000'000'000;  // 22:13 UTC
    auto line = [&](LineKind k) { return app::Line{std::move(k), std::nullopt, at}; };
    const struct {
        app::Line line;
        const char* plain;
        const char* timed;
    } cases[] = {
        {line({LineKind::Chat{false, false, 0, "bob", "hi"}}), "bob: hi", "22:13 bob: hi"},
        {line({LineKind::Action{false, false, 0, "bob", "waves"}}), "* bob waves",
         "22:13 * bob waves"},
        {line({LineKind::Notice{NoticeLevel::Warn, "careful"}}), "careful", "22:13 careful"},
        {line({LineKind::Text{true, "   indented"}}), "indented", "22:13 indented"},
    };
    // Formats each line twice, changing just the timestamp setting, so the pair differs by the
    // "22:13 " in front. The Text case also shows that leading blanks are dropped.
    for (const auto& c : cases) {
        h->copy.copy_timestamps = false;
        EXPECT_EQ(h->line_plain(c.line), c.plain);
        h->copy.copy_timestamps = true;
        EXPECT_EQ(h->line_plain(c.line), c.timed);
    }
}

// Counts back from the newest line and returns an index into the buffer. The chat line at index 2
// is number 1 and the action at index 0 is number 2, with the text and the notice passed over.
// Zero and numbers beyond the last match give no index.
TEST(Copy, NthChatLineCountsOnlyChatAndActions) {
    AppHarness h;
    const std::size_t w = h.add_room(1, "a");
    for (LineKind k : {LineKind{LineKind::Action{false, false, 0, "bob", "waves"}},
                       LineKind{LineKind::Text{false, "help"}},
                       LineKind{LineKind::Chat{false, false, 0, "ann", "hi"}},
                       LineKind{LineKind::Notice{NoticeLevel::Info, "note"}}})
        h->push(w, std::move(k), app::Activity::None);
    EXPECT_EQ(h->nth_chat_line(w, 1), 2u);
    EXPECT_EQ(h->nth_chat_line(w, 2), 0u);
    EXPECT_EQ(h->nth_chat_line(w, 3), std::nullopt);
    EXPECT_EQ(h->nth_chat_line(w, 0), std::nullopt);
}

TEST(Copy, CopyModeCannotStartEverywhere) {
    AppHarness h;
    h->panels->overlay = panels::Overlay{panels::Overlay::Limits{}};
    h->start_copy_mode();
    EXPECT_EQ(h->flash,
              "Close this panel (q) to copy chat lines, or press y to copy the selected row.");
    // The panel has to be closed first, or its message would come up again instead of the one for
    // the transfers window.
    h->panels->overlay.reset();
    h->switch_to(h->transfers_index());
    h->start_copy_mode();
    EXPECT_EQ(h->flash, "There are no lines to copy in this window.");
    h->switch_to(h->insert_window(
        app::Buffer{.name = "#empty", .kind = {app::BufferKind::Room{room_of(1)}}}));
    // A room without lines leaves the copy cursor nothing to stand on, so the mode stays off.
    h->start_copy_mode();
    EXPECT_FALSE(h->copy_mode);
    h->switch_to(0);
    h->start_copy_mode();
    ASSERT_TRUE(h->copy_mode);
    EXPECT_EQ(h->copy_mode->cursor, 0u);
    EXPECT_EQ(h->flash,
              "Copy mode: Up/Down move, Space marks start and end, Enter copies, Esc cancels");
}

TEST(Copy, RowsOfTheLogHistoryAndSearch) {
    AppHarness h;
    // Gives the latest text taken, or an empty string before the first copy.
    auto copied = [&] { return h.system_clip->copied.empty() ? "" : h.system_clip->copied.back(); };

    misc_panels::LogView log;
    log.lines = {{"12:00:01", "INFO", "", "started"}, {"", "?", "", "raw text"}};
    // Holds indices into lines, and selected counts within this list, so 2 is already past its
    // end.
    log.visible = {0, 1};
    h->copy_log_row(log);
    EXPECT_EQ(copied(), "12:00:01 INFO started") << "an empty target leaves no double space";
    log.selected = 1;
    h->copy_log_row(log);
    EXPECT_EQ(copied(), "? raw text");
    log.selected = 2;
    h->copy_log_row(log);
    EXPECT_EQ(h.system_clip->copied.size(), 2u) << "past the end: nothing";

    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    misc_panels::HistoryView hist;
    api::TransferLogEntry e;
    // The base time is 22:13 UTC, so an hour less is 21:13 on the same day, which prints as
    // "today".
    e.ts_ms = 1'700'000'000'000 - 3'600'000;  // an hour before the wall clock
    e.direction = api::Direction::Download;
    e.nick = "bob";
    e.name = "song.mp3";
    e.size = 2048;
    e.result = "failed";
    e.detail = "peer went away";
    hist.entries = {e, e};
    hist.entries[1].direction = api::Direction::Upload;
    hist.entries[1].detail = "";
    hist.entries[1].result = "done";
    hist.visible = {0, 1};
    // The flag chooses between the short form, name and peer, and the full sentence with time,
    // size and result.
    h->copy_history_row(hist, false);
    EXPECT_EQ(copied(), "song.mp3 (from bob)");
    h->copy_history_row(hist, true);
    EXPECT_EQ(copied(),
              "today 21:13 received song.mp3 from bob - 2.0 KiB - failed (peer went away)");
    hist.selected = 1;
    h->copy_history_row(hist, false);
    EXPECT_EQ(copied(), "song.mp3 (to bob)");
    // The direction turns "received ... from" into "sent ... to", and an empty detail leaves no
    // pair of brackets behind.
    h->copy_history_row(hist, true);
    EXPECT_EQ(copied(), "today 21:13 sent song.mp3 to bob - 2.0 KiB - done");

    search_panel::SearchView search;
    api::SearchHit file;
    file.path = {"Music", "Live", "song.mp3"};
    file.size = 3 * 1024 * 1024;
    file.sources.resize(2);
    file.sources[0].nick = "bob";
    file.sources[1].nick = "carol";
    // Copied after the size and sources are filled in, so the folder row shows the same 3.0 MiB
    // and the same two nicks. A folder_files count is what adds "12 matching files" to its text.
    api::SearchHit folder = file;
    folder.path = {"Music", "Live"};
    folder.folder_files = 12;
    search.hits = {file, folder};
    h->copy_hit(search, false);
    EXPECT_EQ(copied(), "Music/Live/song.mp3");
    // With the flag set, the size and the nicks of all sources follow the path.
    h->copy_hit(search, true);
    EXPECT_EQ(copied(), "Music/Live/song.mp3 - 3.0 MiB - from bob, carol");
    search.selected = 1;
    h->copy_hit(search, true);
    EXPECT_EQ(copied(), "Music/Live - 12 matching files, 3.0 MiB - from bob, carol");
}

}  // namespace
}  // namespace plumtrove::test

// The transfer history and the log viewer as drawn: the log viewer's
// filter and reload, the history's columns by width, and hostile texts
// drawn through a real terminal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "app/misc_panels.hpp"
#include "app/search_panel.hpp"
#include "app_testing.hpp"
#include "history_fixture.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"
#include "temp_dir.hpp"
#include "terminal.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::test {
namespace {

using misc_panels::HistoryView;
using misc_panels::LogLine;
using misc_panels::LogView;
using panels::Overlay;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;

// ---- the log viewer ----

struct Viewer {
    // Members are built in this order and destroyed in reverse, so the pinned zone outlives the
    // harness, and path can be formed from dir.
    PinnedTz tz;
    AppHarness h;
    TempDir dir;
    std::filesystem::path path = dir.path() / "pt.log";
    // Four lines, three of them JSON and one plain, go through the same tail and parse calls the
    // panel offers. Path and limit are handed to the view along with the parsed lines, which lets
    // the r key read the file again later.
    Viewer() {
        use_snapshot_theme(*h);
        h.set_me();
        h->switch_to(h.add_room(1, "den"));
        write_file(path,
                   "{\"timestamp\":\"2026-12-18T07:00:01Z\",\"level\":\"info\",\"target\":"
                   "\"pt_node::core::lib\",\"fields\":{\"message\":\"node started\",\"port\":4}}\n"
                   "{\"timestamp\":\"2026-12-18T07:00:02Z\",\"level\":\"warn\",\"target\":"
                   "\"pt_node::conn\",\"fields\":{\"message\":\"relay slow\"}}\n"
                   "plain text line\n"
                   "{\"timestamp\":\"2026-12-18T07:00:03Z\",\"level\":\"error\",\"target\":"
                   "\"plumtrove::app\",\"fields\":{\"message\":\"could not save\"}}\n");
        auto lines = misc_panels::tail_lines(path, 50);
        std::vector<LogLine> parsed;
        for (const auto& l : *lines)
            parsed.push_back(misc_panels::parse_log_line(l));
        h->open_log(LogView::make(path, 50, parsed));
    }
    // Looks the view up through the open overlay on each call, so it may be used only while the
    // log is the overlay shown.
    LogView& v() { return *h->panels->overlay->as<Overlay::Log>()->view; }
};

TEST(LogViewer, FilterReloadAndDrawing) {
    Viewer s;
    // Index 3 of four lines: the viewer opens on the last one.
    EXPECT_EQ(s.v().selected, 3u);
    s.h.key(Key::chr(U'/'));
    s.h.type("RELAY");
    // The file has "relay" in lower case, so the match ignores case. The list holds indices into
    // lines, and 1 is the warn line.
    EXPECT_EQ(s.v().visible, std::vector<std::size_t>{1});
    s.h.key(Key::of(KeyCode::Esc));  // stop editing, filter cleared
    EXPECT_FALSE(s.v().filter_editing);
    EXPECT_EQ(s.v().visible.size(), 4u);
    // Esc ended the filter but must leave the overlay open, because v() below dereferences it.
    ASSERT_TRUE(s.h->panels->overlay);

    {
        // The inner block closes the stream, which flushes the new line to disk before the reload
        // reads it.
        std::ofstream more(s.path, std::ios::app);
        more << "{\"level\":\"info\",\"message\":\"later\"}\n";
    }
    s.h.key(Key::chr(U'r'));
    EXPECT_EQ(s.v().lines.size(), 5u);
    // The selection follows the new end of the log, from index 3 of four lines to index 4 of five.
    EXPECT_EQ(s.v().selected, 4u);
    EXPECT_EQ(s.h->flash, "Reloaded 5 log lines.");
    std::filesystem::remove(s.path);
    s.h.key(Key::chr(U'r'));
    // A failed reload keeps the five lines already loaded and only reports the error.
    EXPECT_EQ(s.v().lines.size(), 5u);
    EXPECT_EQ(s.h->flash, "Could not reload log (No such file or directory).");

    // Selection and title are set to known values, so the golden does not depend on what the
    // reloads left behind.
    s.v().selected = 0;
    s.v().title = "pt.log";
    Buffer b(Rect{0, 0, 80, 12});
    b.set_style(b.area(), s.h->styles.base);
    ui::Painter p(b, false);
    draw_overlay(*s.h, p, b.area(), ui::Glyphs::of(false));
    expect_golden("overlay-log-80", snapshot(b, b.area(), s.h->styles));
    Buffer c(Rect{0, 0, 79, 12});
    ui::Painter q(c, false);
    draw_overlay(*s.h, q, c.area(), ui::Glyphs::of(false));
    // In the first log line "lib" occurs only in the target, not in the message, so its absence
    // shows that the column is gone.
    EXPECT_EQ(text_of(c, Rect{0, 1, 79, 1}).find("lib"), std::string::npos)
        << "no target column below 80";
}

TEST(HistoryDrawing, ColumnsByWidthAndDetails) {
    History s;
    s.v().set_entries({entry("holiday-video.mkv", "alice", "done"),
                       entry("notes.txt", "bo", "failed", api::Direction::Upload)},
                      2);
    // These edits go straight into the view's own entries, so they must come after set_entries.
    s.v().entries[1].secs = 0.4f;
    s.v().entries[1].detail = "peer went away";
    s.v().entries[0].path = std::filesystem::path("/data/incoming/holiday-video.mkv");
    Buffer b(Rect{0, 0, 100, 12});
    b.set_style(b.area(), s.h->styles.base);
    ui::Painter p(b, false);
    draw_overlay(*s.h, p, b.area(), ui::Glyphs::of(false));
    expect_golden("overlay-history-100", snapshot(b, b.area(), s.h->styles));

    struct Case {
        std::uint16_t w;
        bool when, took;
    };
    // Widths on both sides of each limit: When appears from 78 columns, Took from 100.
    for (const Case& c : {Case{77, false, false}, Case{78, true, false}, Case{99, true, false},
                          Case{100, true, true}}) {
        Buffer n(Rect{0, 0, c.w, 11});
        ui::Painter q(n, false);
        draw_overlay(*s.h, q, n.area(), ui::Glyphs::of(false));
        EXPECT_EQ(find_text(n, "When").has_value(), c.when) << c.w;
        EXPECT_EQ(find_text(n, "Took").has_value(), c.took) << c.w;
        EXPECT_FALSE(find_text(n, "Result: ")) << "no details at h=11";
    }
}

// ---- hostile texts through a real terminal ----

class CaptureSink final : public pt_tui::Sink {
  public:
    // Appends because one draw may arrive in several writes; check() empties the text between
    // draws.
    pt_base::Status write(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
    std::string out;
};

TEST(OverlayHostile, PeerTextsNeverReachTheTerminalAsSequences) {
    // In order: clear screen and home, a clipboard write ended by a bell, the one-character C1
    // form of a colour sequence, a right-to-left override, and bare control characters.
    const std::string evil[] = {"\x1b[2J\x1b[H", "\x1b]52;c;aGk=\x07", "\u009b31m", "\u202e rev",
                                "bell\x07\r"};
    // Puts every sequence behind a harmless base, so a single field tests them all. The base is
    // taken by value and can be extended in place.
    auto all = [&](std::string base) {
        for (const auto& e : evil)
            base += e;
        return base;
    };
    AppHarness h;
    h.set_me();
    h->switch_to(h.add_room(1, "den"));

    h->open_search("x");
    // The overlay owns this view, so the pointer is used only until open_history() puts another
    // overlay in its place.
    auto* sv = h->panels->overlay->as<Overlay::Search>()->view.get();
    api::SearchHit hit;
    hit.name = all("n");
    hit.path = {all("p"), hit.name};
    hit.sources.resize(1);
    hit.sources[0].nick = all("k");
    hit.sources[0].share_name = all("s");
    // Raw, as the node sent them: the view stores them cleaned.
    sv->replace_results({hit}, 1, 1, 1, 1, 1, {all("note")});
    sv->editing = false;

    CaptureSink sink;
    pt_tui::Size size{120, 40};
    pt_tui::Terminal term{sink, size, [&]() -> pt_base::Result<pt_tui::Size> { return size; }};
    // A failed ASSERT leaves only this lambda, so the remaining overlays are still checked.
    auto check = [&](const char* what) {
        sink.out.clear();
        ASSERT_TRUE(term.draw([&](pt_tui::Frame& f) { draw_frame(*h, f); }));
        const std::string& bytes = sink.out;
        ASSERT_TRUE(pt_text::is_valid_utf8(bytes)) << what;
        for (char32_t c : pt_text::code_points(bytes)) {
            // Tested on code points, not bytes: UTF-8 uses 0x80 to 0x9F as continuation bytes, as
            // in E2 96 A0 for a black square.
            EXPECT_FALSE(c >= 0x80 && c <= 0x9F) << what;
            EXPECT_FALSE(c == 0x202E) << what;
            // Escape itself is allowed because the terminal's own output needs it; the searches
            // for whole sequences below cover the ones that start with it.
            EXPECT_FALSE(c < 0x20 && c != 0x1b) << what;
        }
        EXPECT_EQ(bytes.find("\x1b]"), std::string::npos) << what;
        EXPECT_EQ(bytes.find("\x1b[2J\x1b[H"), std::string::npos) << what;
        expect_display_safe(*h);
    };
    check("search");

    h->open_history();
    api::TransferLogEntry e = entry(all("f"), all("n"), all("r"));
    e.detail = all("d");
    e.root16 = all("00ff");
    e.path = std::filesystem::path(all("/p"));
    h->panels->overlay->as<Overlay::History>()->view->set_entries({e}, 1);
    check("history");

    std::vector<LogLine> lines = {
        misc_panels::parse_log_line(all("raw")),
        misc_panels::parse_log_line("{\"level\":\"" + all("l") + "\",\"message\":\"m\"}")};
    // The path is hostile too, not just the lines.
    h->open_log(LogView::make(all("/log"), 10, lines));
    check("log");
}

}  // namespace
}  // namespace plumtrove::test

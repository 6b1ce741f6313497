// The file tree overlay as drawn: rows, boxes and sizes, hostile names
// through a real terminal, and tiny areas.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/cart.hpp"
#include "app/tree.hpp"
#include "app_testing.hpp"
#include "files_fixture.hpp"
#include "grapheme.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"
#include "temp_dir.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::test {
namespace {

namespace fs = std::filesystem;
using panels::Overlay;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Mouse;
using pt_tui::MouseButton;
using pt_tui::MouseKind;
using Cmd = api::Command;

TEST(TreeDrawing, RowsBoxesAndSizes) {
    TreeFix f;
    // Ticking this one folder and not its parent is what makes the parent, music, show "[-]"
    // below.
    f.cursor_on("music/live");
    f.h.key(Key::chr(U' '));
    // Moves the cursor off the ticked folder and onto a row other than have.flac, whose colour is
    // compared further down.
    f.cursor_on("photo.jpg");
    Drawn d = draw_app(*f.h, 100, 30);
    const std::string text = text_of(d.buffer, d.buffer.area());
    // Folders show their files and size; the part-ticked folder is "[-]",
    // a file had is dim with "have".
    for (const char* want : {"ann's \"Music\" - 6 files, 112 B", "▾ [ ] docs/", "▾ [-] music/",
                             "[x] c.flac", "[ ] have.flac", "40 B  have", "4 files  100 B"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    const auto have = find_text(d.buffer, "have.flac");
    ASSERT_TRUE(have);
    // find_text gives row then column and get wants column then row, hence second before first.
    EXPECT_EQ(d.buffer.get(have->second, have->first)->style().fg, f.h->styles.dim.fg);
    EXPECT_EQ(f.h->panels->hits.tick_columns.size(), f.view()->tree.visible.size());

    // A filter that matches nothing.
    f.h.key(Key::chr(U'/'));
    // The slash opened the filter, so these keys become its text. The underscore expected after
    // "qqq" is drawn, not typed.
    f.keys(U"qqq");
    d = draw_app(*f.h, 100, 30);
    EXPECT_TRUE(find_text(d.buffer, "Filter: qqq_"));
    EXPECT_TRUE(find_text(d.buffer, "No file or folder matches that."));
}

TEST(FileOverlays, HostileNamesReachTheTerminalAsText) {
    const std::string evil[] = {"\x1b]52;c;aGk=\x07x", "\u202eevil", "\u009b31m", "a\rb\x1b[2J"};
    TreeFix f(false);
    std::vector<api::ManifestRow> rows;
    // Rows i and i + 4 share the same folder and the same file text; the number added to the file
    // name keeps them apart. The result is eight files, two in each of four folders.
    for (std::uint32_t i = 0; i < 8; ++i)
        rows.push_back({{evil[i % 4], evil[(i + 1) % 4] + std::to_string(i)}, i, i, i == 3});
    // Through the node's event, as a peer's list arrives.
    f.h.events({api::Event::ManifestRows{rows, sid(1)}});
    api::ShareInfo evil_share = *f.h->panels->catalogue.share(sid(1));
    // The share's name and nick pass through safe::safe before they are listed, while the manifest
    // rows above go in raw through the event.
    evil_share.name = safe::safe(evil[0], 100);
    evil_share.from_nick = safe::safe(evil[1], 24);
    f.h->panels->catalogue.list(std::move(evil_share));
    SizedTerminal t;
    for (int view = 0; view < 4; ++view) {
        if (view == 0)
            f.h->submit("/files");
        if (view == 1)
            f.h->open_tree(sid(1), std::nullopt);
        if (view == 2)
            f.h.key(Key::chr(U'?'));
        // View 2 left the help open, so the question mark is pressed again before the other keys.
        // The assert makes sure they led to the cart; otherwise the last draw would cover some
        // other overlay.
        if (view == 3) {
            f.h.key(Key::chr(U'?'));
            f.h.key(Key::chr(U'a'));
            f.h.key(Key::chr(U'c'));
            ASSERT_TRUE(f.h->panels->overlay->is<Overlay::Cart>());
        }
        t.draw(*f.h);
        expect_only_own_sequences(t.sink.take());
    }
    // The loop judged the bytes written; this last check is given the App itself.
    expect_display_safe(*f.h);
}

TEST(FileOverlays, TinyAreasStayInside) {
    TempDir tmp;
    for (int i = 0; i < 3; ++i)
        std::ofstream(tmp.path() / ("f" + std::to_string(i)));
    TreeFix f(false);
    auto picker = std::make_unique<tree::TreeView>();
    picker->tree = tree::local(tmp.path());
    // Three small files would not set this flag by themselves.
    picker->tree.truncated = true;  // the note row
    picker->title = "Pick";
    picker->folder = tmp.path();
    picker->editing = true;
    picker->purpose.value = tree::TreePurpose::Share{room_of(1)};
    // The openers run in this order on one App, so each overlay is opened over whatever the one
    // before left behind.
    const struct {
        const char* name;
        std::function<void()> open;
    } kinds[] = {
        {"shares", [&] { f.h->submit("/files"); }},
        {"browser with help",
         [&] {
             f.h->open_tree(sid(1), std::nullopt);
             f.h.key(Key::chr(U'?'));
         }},
        {"picker",
         [&] {
             // The overlay takes ownership of its view, so it gets a copy and the prepared picker
             // stays whole.
             auto copy = std::make_unique<tree::TreeView>(*picker);
             f.h->open_overlay(Overlay{Overlay::Tree{std::move(copy)}});
         }},
        {"cart",
         [&] {
             // Puts something in the cart first, so that its overlay has an entry to draw.
             cart::add(f.h->panels->cart, sid(1), "Music", "ann", {{1, 20}});
             f.h->submit("/cart");
         }},
    };
    for (const auto& k : kinds) {
        k.open();
        // With no overlay open there would be nothing to draw, and the border checks below could
        // pass without testing anything.
        ASSERT_TRUE(f.h->panels->overlay) << k.name;
        for (auto [w, hg] : {std::pair{1, 1},
                             {2, 1},
                             {13, 2},
                             {14, 3},
                             {30, 1},
                             {30, 2},
                             {4, 12},
                             {60, 4},
                             {80, 24}}) {
            const auto uw = static_cast<std::uint16_t>(w), uh = static_cast<std::uint16_t>(hg);
            pt_tui::Buffer buf = sentinel(uw + 4, uh + 4);
            // This painter covers the whole buffer and is not narrowed with within, so the
            // overlay's own code has to respect the area; no clip hides a stray write.
            ui::Painter p(buf, false);
            const pt_tui::Rect area{2, 2, uw, uh};
            // Click targets of an earlier, larger size would otherwise be judged against this
            // smaller area.
            f.h->panels->hits = {};
            draw_overlay(*f.h, p, area, ui::Glyphs::of(false));
            expect_untouched_outside(buf, area, str::cat(k.name, " ", w, "x", hg));
            for (const auto& r : f.h->panels->hits.rows)
                EXPECT_TRUE(area.contains(area.x, r.row)) << k.name << " " << w << "x" << hg;
        }
    }
}

}  // namespace
}  // namespace plumtrove::test

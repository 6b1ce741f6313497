// The overlays as drawn: the limits, themes and directory overlays
// (goldens), and every overlay at small sizes.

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

TEST(Limits, Drawn) {
    OverlayFix f;
    f.h->panels->up_bps = f.h->panels->down_bps = 1'000'000;
    f.h->submit("/set limits");
    Buffer b = f.draw(72, 10);
    expect_golden("overlay-limits-10", snapshot(b, b.area(), f.h->styles));
    b = f.draw(72, 8);  // rows need y+i+5 < y+h: three of four
    // For h=8 the rows i=0, 1 and 2 satisfy i+5 < 8 and i=3 does not; at h=10 all four fit.
    EXPECT_EQ(f.h->panels->hits.rows.size(), 3u);
    EXPECT_FALSE(find_text(b, "Exact numbers"));
}

TEST(Themes, Drawn) {
    OverlayFix f;
    f.h->submit("/theme");
    f.key(KeyCode::Tab);  // unfocused: the selected row is dimmed
    Buffer b = f.draw(90, 6);
    expect_golden("overlay-themes-unfocused", snapshot(b, b.area(), f.h->styles));
    // Modifiers are bits, so Dim is masked out rather than compared. The same cell is read again
    // below, with only the focus changed.
    EXPECT_TRUE(b.get(1, 2)->mods & pt_tui::modifier::Dim);
    f.h->panels->focus = true;  // focused: the full selection style
    b = f.draw(90, 6);
    EXPECT_FALSE(b.get(1, 2)->mods & pt_tui::modifier::Dim);
    // Narrow: swatches stop two columns short of the edge, no description.
    b = f.draw(34, 6);
    const std::string row = text_of(b, Rect{0, 2, 34, 1});
    EXPECT_NE(row.find("■ ■ ■"), std::string::npos) << row;
    // The three-swatch text would also be found inside a longer run, so this second search is what
    // proves that there are exactly three.
    EXPECT_EQ(row.find("■ ■ ■ ■"), std::string::npos) << row;
}

TEST(Directory, Drawn) {
    OverlayFix f;
    f.h->submit("/rooms");
    // The command opens the overlay and the rooms arrive afterwards as an event. The entries mix
    // an overlong name, an empty label and a very short name.
    f.h.events({api::Event::DirRooms{
        "",
        {dir_entry("plumtrove-fans-of-very-long-room-names", "a room with a label",
                   "ab12-cd34-ef56"),
         dir_entry("den", "", "9f9f-0000"), dir_entry("z", "short", "1111-2222-3333")},
        false}});
    f.key(KeyCode::Down);
    Buffer b = f.draw(80, 6);
    expect_golden("overlay-directory", snapshot(b, b.area(), f.h->styles));
    // Too narrow for the owner beside the label: left out, label kept.
    b = f.draw(40, 6);
    EXPECT_FALSE(find_text(b, "owner"));
    b = f.draw(80, 2);
    // Two rows of height leave no space for the list, so no row may be recorded either.
    EXPECT_TRUE(f.h->panels->hits.rows.empty());
}

// ---- sizes ----

Buffer sentinel(std::uint16_t w, std::uint16_t h) {
    // Each cell gets both a known character and a known style, so a write that changes only one of
    // them still shows.
    Buffer buf(Rect{0, 0, w, h});
    for (std::uint16_t y = 0; y < h; ++y)
        buf.set_string(0, y, std::string(w, '#'),
                       pt_tui::Style{}.add_modifier(pt_tui::modifier::Reversed));
    return buf;
}

// Stops at the first bad cell, which keeps a failure to one message. ASSERT returns from this
// helper only, so the caller goes on with its next checks.
void expect_untouched_outside(const Buffer& buf, Rect area, const std::string& what) {
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
        for (std::uint16_t x = 0; x < buf.area().width; ++x) {
            if (area.contains(x, y))
                continue;
            const auto* c = buf.get(x, y);
            ASSERT_EQ(c->symbol, "#") << what << " wrote at " << x << "," << y;
            ASSERT_TRUE(c->mods == pt_tui::modifier::Reversed)
                << what << " styled " << x << "," << y;
        }
}

TEST(OverlaySizes, NothingOutsideTheArea) {
    struct Case {
        const char* name;
        std::function<void(OverlayFix&)> open;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;  // (w, h)
    };
    // Long names, a folder, a note, an error and the help are all set at once, so that many parts
    // compete for little space.
    auto search = [](OverlayFix& f) {
        f.h->open_search("abc");
        auto* v = f.as<Overlay::Search>()->view.get();
        std::vector<api::SearchHit> hits(4);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            hits[i].name = std::string(60, 'n');
            hits[i].path = {"dir", std::string(50, 'p'), hits[i].name};
            hits[i].sources.resize(2);
            hits[i].sources[0].nick = "ann";
            hits[i].sources[1].nick = "bo";
        }
        hits[1].folder_files = 3;
        v->replace_results(hits, 9, 1, 1, 1, 1, {"a note"});
        v->error = "bad size";
        v->editing = false;
        v->help = true;
    };
    // A 90-character name is wider than an 80-column area, and a 300-character path would need
    // four such rows. The export path adds an input line on top.
    auto history = [](OverlayFix& f) {
        f.h->open_history();
        std::vector<api::TransferLogEntry> e(5);
        for (auto& x : e) {
            x.name = std::string(90, 'f');
            x.path = std::string(300, 'p');
            x.secs = 2;
        }
        f.as<Overlay::History>()->view->set_entries(e, 5);
        f.as<Overlay::History>()->view->export_path = input::InputLine{};
    };
    // Name and label come to 140 characters, more than twice the widest area used for this
    // overlay.
    auto directory = [](OverlayFix& f) {
        f.h->submit("/rooms");
        f.h.events({api::Event::DirRooms{
            "", {dir_entry(std::string(40, 'r'), std::string(100, 'l'), "ab12-cd34")}, true}});
    };
    // Most sizes come in neighbouring pairs, such as 77 and 78 columns or 11 and 12 rows, so that
    // a layout is drawn just below and just at a step. The 1x1 size checks arithmetic that could
    // drop below zero.
    const Case cases[] = {
        {"limits",
         [](OverlayFix& f) { f.h->submit("/set limits"); },
         {{60, 8}, {60, 10}, {1, 1}, {3, 2}}},
        {"themes",
         [](OverlayFix& f) { f.h->submit("/theme"); },
         {{60, 3}, {60, 4}, {1, 1}, {9, 6}}},
        {"directory", directory, {{60, 2}, {60, 3}, {1, 1}, {8, 5}}},
        {"search", search, {{60, 4}, {60, 5}, {60, 13}, {60, 14}, {1, 1}, {5, 20}}},
        {"history",
         history,
         {{80, 5}, {80, 6}, {80, 11}, {80, 12}, {77, 12}, {78, 12}, {99, 12}, {100, 12}, {1, 1}}},
        {"log",
         [](OverlayFix& f) { f.h->open_log(log_view(30)); },
         {{80, 4}, {80, 5}, {80, 9}, {80, 10}, {79, 10}, {1, 1}}},
    };
    for (const Case& c : cases) {
        for (auto [w, hg] : c.sizes) {
            const std::string what =
                std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(hg);
            // A new fixture for each size, so no selection, scroll position or recorded row
            // carries over from the previous draw.
            OverlayFix f;
            c.open(f);
            Buffer buf =
                sentinel(static_cast<std::uint16_t>(w + 4), static_cast<std::uint16_t>(hg + 4));
            // Two guard cells lie on every side: a 1x1 area sits in a 5x5 buffer with 24 cells to
            // watch. The offset also exposes drawing that starts from 0,0 instead of the area's
            // corner.
            const Rect area{2, 2, w, hg};
            ui::Painter p(buf, false);
            draw_overlay(*f.h, p, area, ui::Glyphs::of(false));
            expect_untouched_outside(buf, area, what);
            // Column 3 lies inside the area only from width 2 on. At 1x1 the area covers just
            // column 2, so there any recorded row fails the check.
            for (const auto& r : f.h->panels->hits.rows)
                EXPECT_TRUE(area.contains(3, r.row)) << what << " recorded row " << r.row;
        }
    }
}

}  // namespace
}  // namespace plumtrove::test

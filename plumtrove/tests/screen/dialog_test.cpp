// Dialogs as drawn at every size: centred with their buttons and hint,
// warnings first in a low box, nothing outside the area.

#include <gtest/gtest.h>

#include "app_testing.hpp"
#include "dialog_fixture.hpp"
#include "screen/dialog.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"
#include "text/fmt.hpp"

namespace plumtrove::test {
namespace {

using panels::DialogAction;
using panels::Overlay;
using panels::PlanInfo;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;
using Dialog = Overlay::Dialog;

// Draws the open dialog alone into a sentinel-filled w x h buffer placed
// inside a larger one, so that a write outside the area shows.
struct Drawn {
    Buffer buf;
    Rect area;
};
// The buffer is four cells larger each way and the area starts at 2,2, which leaves a two-cell
// frame of "#" around it. A 0 by 0 area still gives a 4 by 4 buffer, so the empty sizes can be
// checked as well.
Drawn draw_in(AppHarness& h, std::uint16_t w, std::uint16_t hg) {
    Drawn out{
        Buffer(Rect{0, 0, static_cast<std::uint16_t>(w + 4), static_cast<std::uint16_t>(hg + 4)}),
        Rect{2, 2, w, hg}};
    for (std::uint16_t y = 0; y < out.buf.area().height; ++y)
        for (std::uint16_t x = 0; x < out.buf.area().width; ++x)
            out.buf.set_string(x, y, "#", pt_tui::Style{});
    ui::Painter p(out.buf, h->ascii);
    // Hits are cleared first so that the buttons a test reads come from this draw and not from an
    // earlier size.
    h->panels->hits = {};
    draw_overlay(*h, p, out.area, ui::Glyphs::of(h->ascii));
    return out;
}

TEST(DialogDrawing, CentredWithButtonsAndHint) {
    AppHarness h;
    use_snapshot_theme(*h);
    h->panels->overlay =
        Overlay{dialog_of({"Share", "Cancel"}, DialogAction{DialogAction::NextPreview{}}, 1)};
    auto& d = *h->panels->overlay->as<Dialog>();
    d.title = "Share";
    d.lines = {{0, "Share 2 files with #den?"}, {2, "one warning"}};
    const Drawn dr = draw_in(h, 60, 12);
    // The box is w - 4 wide and centred; the area outside it is untouched.
    std::string top = "##┌─ Share ", bottom = "##└";
    for (int i = 0; i < 46; ++i)
        top += "─";
    for (int i = 0; i < 54; ++i)
        bottom += "─";
    // Seven rows in an area of 12 leave two above and three below, so the box starts at buffer row
    // 2 + 2 = 4. Across, 60 - 4 = 56 columns start at column 4; the title row adds up as 11
    // columns of "top" text, 46 dashes and the closing 3, which is 60.
    const std::vector<std::string> want = {
        top + "┐##",
        "##│ Share 2 files with #den?                             │##",
        "##│                                                      │##",
        "##│ one warning                                          │##",
        "##│                                                      │##",
        "##│ [ Share ]  [ Cancel ]  Left/Right choose, Enter conf…│##",
        bottom + "┘##",
    };
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(text_of(dr.buf, Rect{2, static_cast<std::uint16_t>(4 + i), 60, 1}),
                  want[i] + "\n");
    EXPECT_EQ(text_of(dr.buf, Rect{2, 3, 60, 1}), std::string(60, '#') + "\n");
    ASSERT_EQ(h->panels->hits.buttons.size(), 2u);
    // The box edge is column 4 and the text starts at 6; "[ Share ]" takes 9 columns and the gap
    // 2, so "[ Cancel ]" begins at 6 + 9 + 2 = 17.
    EXPECT_EQ(h->panels->hits.buttons[1].area, (Rect{17, 9, 10, 1}));
}

TEST(DialogDrawing, LowBoxShowsWarningsFirst) {
    AppHarness h;
    h->panels->overlay = Overlay{dialog_of({"OK"}, DialogAction{DialogAction::NextPreview{}})};
    // With two rows for three lines, the level 3 line takes a place ahead of "second", though it
    // comes last. The lines that are kept still appear in their given order, which the final
    // comparison checks.
    h->panels->overlay->as<Dialog>()->lines = {{0, "first"}, {0, "second"}, {3, "danger"}};
    const Drawn dr = draw_in(h, 40, 6);  // capacity 2 rows
    const std::string text = text_of(dr.buf, dr.area);
    EXPECT_NE(text.find("first"), std::string::npos);
    EXPECT_EQ(text.find("second"), std::string::npos);
    EXPECT_NE(text.find("danger"), std::string::npos);
    EXPECT_LT(text.find("first"), text.find("danger"));
}

TEST(DialogDrawing, EverySizeStaysInsideItsArea) {
    AppHarness h;
    for (std::uint16_t w : {0, 1, 5, 10, 13, 14, 40, 120})
        for (std::uint16_t hg : {0, 1, 2, 4, 5, 9, 30}) {
            h->panels->overlay = Overlay{dialog_of({"Download anyway", "Cancel"},
                                                   DialogAction{DialogAction::Download{}}, 1)};
            h->panels->overlay->as<Dialog>()->lines = {
                {0, std::string(200, 'x')}, {2, "NOT ENOUGH SPACE: a long warning line here"}};
            const Drawn dr = draw_in(h, w, hg);
            for (std::uint16_t y = 0; y < dr.buf.area().height; ++y)
                for (std::uint16_t x = 0; x < dr.buf.area().width; ++x)
                    if (!dr.area.contains(x, y))
                        ASSERT_EQ(dr.buf.get(x, y)->symbol, "#")
                            << w << "x" << hg << " wrote at " << x << "," << y;
            for (const auto& b : h->panels->hits.buttons)
                EXPECT_TRUE(dr.area.intersection(b.area) == b.area) << w << "x" << hg;
            // Of the widths tried, 10 and 13 get here. Four columns less than the area would be 6
            // or 9, below the minimum of 10; at 14 the subtraction gives 10 by itself.
            if (w >= 10 && w < 14 && hg >= 5) {
                // Narrow: the box keeps its 10 columns.
                const auto corners = find_text(dr.buf, "┌");
                ASSERT_TRUE(corners) << w << "x" << hg;
                const std::string row = dr.buf.row_text(corners->first);
                EXPECT_NE(row.find("┌─ T ────┐"), std::string::npos) << row;
            }
        }
}

}  // namespace
}  // namespace plumtrove::test

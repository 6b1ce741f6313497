// The Cart overlay as drawn: the labels and the offline marks over a
// two-share cart, and tiny areas.

#include <gtest/gtest.h>

#include "app/cart.hpp"
#include "app_testing.hpp"
#include "files_fixture.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"

namespace plumtrove::test {
namespace {

using panels::Overlay;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;

// Draws the cart overlay into memory buffers and checks the cells. The first test renders the
// fixture's cart at 70 by 8 and looks for its labels, the warning colour and three clickable rows;
// the second paints over a field of "#" and requires that every cell outside the given rectangle
// still holds it.
TEST(CartOverlay, LabelsAndOfflineShares) {
    CartFix f;
    Buffer buf = f.draw(70, 8);
    const std::string text = text_of(buf, buf.area());
    EXPECT_NE(text.find("Your cart: 3 files (100 B)"), std::string::npos) << text;
    EXPECT_NE(text.find("Music / first"), std::string::npos) << text;
    EXPECT_NE(text.find("Music / file #2"), std::string::npos) << text;
    EXPECT_NE(text.find("Docs / notes.txt"), std::string::npos) << text;
    const auto off = find_text(buf, "unavailable (a-very-long~ offline)");
    ASSERT_TRUE(off) << text;
    // find_text gives the row first and the column second, while get takes x and then y, hence the
    // swap.
    EXPECT_EQ(buf.get(off->second, off->first)->style().fg, f.h->styles.warn.fg);
    EXPECT_EQ(f.h->panels->hits.rows.size(), 3u);
}

TEST(CartOverlay, TinyAreasStayInside) {
    for (auto [w, hg] : {std::pair{1, 1}, {3, 2}, {10, 1}, {13, 3}, {40, 2}}) {
        CartFix f;
        Buffer buf(Rect{0, 0, 30, 10});
        for (std::uint16_t y = 0; y < 10; ++y)
            for (std::uint16_t x = 0; x < 30; ++x)
                buf.get(x, y)->symbol = "#";
        ui::Painter p(buf, false);
        // The area starts at 2,2 and its width is capped at 20, so the 40-wide case covers columns
        // 2 to 21 and leaves untouched columns on both sides of the 30-column buffer.
        const Rect area{2, 2, static_cast<std::uint16_t>(std::min(w, 20)),
                        static_cast<std::uint16_t>(hg)};
        draw_overlay(*f.h, p, area, ui::Glyphs::of(false));
        for (std::uint16_t y = 0; y < 10; ++y)
            for (std::uint16_t x = 0; x < 30; ++x)
                if (x < area.x || y < area.y || x >= area.x + area.width ||
                    y >= area.y + area.height) {
                    ASSERT_EQ(buf.get(x, y)->symbol, "#")
                        << w << "x" << hg << " at " << x << "," << y;
                }
    }
}

}  // namespace
}  // namespace plumtrove::test

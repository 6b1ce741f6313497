// The search overlay as drawn: the cursor follows the keyboard, details
// from fourteen rows, counts of one.

#include <gtest/gtest.h>

#include <ctime>

#include "app/search_panel.hpp"
#include "app_testing.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"
#include "search_fixture.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;
using panels::Overlay;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;
using search_panel::SearchView;

// While the query is edited with the keyboard on the overlay, the terminal
// cursor stands in the query field; with the keyboard back on the chat
// line, it stands there.
TEST(SearchDrawing, CursorFollowsTheKeyboard) {
    Search s;
    s.h.key(Key::chr(U'a'));
    s.h.key(Key::chr(U'b'));
    const Drawn d = draw_app(*s.h, 100, 20);
    const auto at = find_text(d.buffer, "Search: ab");
    ASSERT_TRUE(at);
    ASSERT_TRUE(d.cursor);
    EXPECT_EQ(d.cursor->y, at->first);
    EXPECT_EQ(d.cursor->x, at->second + 10);
    s.h.key(Key::of(KeyCode::Tab));
    const Drawn back = draw_app(*s.h, 100, 20);
    ASSERT_TRUE(back.cursor);
    EXPECT_EQ(back.cursor->y, 19u);
}

TEST(SearchDrawing, DetailsFromFourteenRows) {
    Search s;
    s.h.type("f");
    s.later(150ms);
    api::SearchHit folder = hit("albums", 0, {source("ann", false, false)});
    folder.folder_files = 3;
    folder.size = 3'000'000;
    folder.path = {"music", "albums"};
    s.v().replace_results(
        {hit("song.flac", 7, {source("ann", false, false), source("bo", true, true)}), folder}, 12,
        1234, 2, 3, 2, {"one share is still syncing"});
    s.v().editing = false;
    s.h->panels->focus = true;
    Buffer b(Rect{0, 0, 90, 14});
    b.set_style(b.area(), s.h->styles.base);
    ui::Painter p(b, false);
    draw_overlay(*s.h, p, b.area(), ui::Glyphs::of(false));
    expect_golden("overlay-search-14", snapshot(b, b.area(), s.h->styles));

    Buffer c(Rect{0, 0, 90, 13});
    ui::Painter q(c, false);
    draw_overlay(*s.h, q, c.area(), ui::Glyphs::of(false));
    EXPECT_FALSE(find_text(c, "From:"));
}

// Counts of one read in the singular.
TEST(SearchDrawing, CountsOfOne) {
    Search s;
    s.h.type("f");
    s.later(150ms);
    api::SearchHit folder = hit("albums", 0, {source("ann", false, false)});
    folder.folder_files = 1;
    s.v().replace_results({folder}, 1, 1, 1, 1, 1, {});
    Buffer b(Rect{0, 0, 90, 14});
    ui::Painter p(b, false);
    draw_overlay(*s.h, p, b.area(), ui::Glyphs::of(false));
    const std::string text = text_of(b, b.area());
    std::string title = b.row_text(0);
    title.erase(title.find_last_not_of(' ') + 1);
    EXPECT_TRUE(title.ends_with(" 1 result")) << title;
    EXPECT_TRUE(find_text(b, "albums/ (1 matching file")) << text;
    EXPECT_TRUE(find_text(b, "searched 1 file in 1 share · 1 sharer online")) << text;
}

}  // namespace
}  // namespace plumtrove::test

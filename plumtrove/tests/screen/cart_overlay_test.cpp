// The Cart overlay: its keys over a two-share cart, the labels and the
// offline marks it draws, and tiny areas.

#include <gtest/gtest.h>

#include "app/cart.hpp"
#include "app_testing.hpp"
#include "screen/ui.hpp"
#include "screen_testing.hpp"

namespace plumtrove::test {
namespace {

using panels::Overlay;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;

api::ShareId sid(std::uint8_t b) {
    api::ShareId s{};
    s[0] = b;
    return s;
}

struct CartFix {
    AppHarness h;
    CartFix() {
        use_snapshot_theme(*h);
        h.set_me();
        h->switch_to(h.add_room(1, "den"));
        cart::add(h->panels->cart, sid(1), "Music", "ann", {{1, 10}, {2, 20}});
        cart::add(h->panels->cart, sid(2), "Docs", "a-very-long-nickname", {{7, 70}});
        h->panels->catalogue.label_hit(sid(2), 7, "notes.txt");
        h->panels->catalogue.label_hit(sid(1), 1, "first");
        api::ShareInfo music;
        music.name = "Music";
        music.from_nick = "ann";
        music.id = sid(1);
        h->panels->catalogue.list(music);
        h->panels->overlay = Overlay{Overlay::Cart{}};
        h->panels->focus = true;
    }
    Overlay::Cart* cart_ov() {
        return h->panels->overlay ? h->panels->overlay->as<Overlay::Cart>() : nullptr;
    }
    Buffer draw(std::uint16_t w, std::uint16_t hg) {
        Buffer buf(Rect{0, 0, w, hg});
        buf.set_style(buf.area(), h->styles.base);
        ui::Painter p(buf, h->ascii);
        h->panels->hits = {};
        draw_overlay(*h, p, buf.area(), ui::Glyphs::of(h->ascii));
        return buf;
    }
};

TEST(CartOverlay, KeysRemoveAndClose) {
    CartFix f;
    f.h.key(Key::of(KeyCode::Down));
    f.h.key(Key::chr(U' '));  // the last file of the first share
    ASSERT_TRUE(f.cart_ov());
    EXPECT_EQ(f.cart_ov()->selection, 1u);  // same row, now the next share's file
    ASSERT_EQ(f.h->panels->cart.shares.size(), 2u);
    EXPECT_EQ(f.h->panels->cart.count, 2u);
    f.h.key(Key::of(KeyCode::Delete));
    EXPECT_EQ(f.cart_ov()->selection, 0u);
    EXPECT_EQ(f.h->panels->catalogue.hit_labels().size(), 1u);  // the gone share's label is dropped
    f.h.key(Key::chr(U'd'));
    EXPECT_FALSE(f.h->panels->overlay);  // the cart is empty: the overlay closes
    EXPECT_EQ(f.h->panels->cart.count, 0u);

    CartFix g;
    g.h.key(Key::chr(U'x'));
    EXPECT_FALSE(g.h->panels->overlay);
    EXPECT_TRUE(g.h->panels->cart.shares.empty());
    EXPECT_TRUE(g.h->panels->catalogue.hit_labels().empty());

    CartFix q;
    q.h.key(Key::of(KeyCode::End));
    EXPECT_EQ(q.cart_ov()->selection, 2u);
    q.h.key(Key::chr(U'q'));
    EXPECT_FALSE(q.h->panels->overlay);
    EXPECT_EQ(q.h->panels->cart.count, 3u);
}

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

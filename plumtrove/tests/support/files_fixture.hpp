#pragma once

// What the tests of the file overlays share, on the model's side (tests/app)
// and the screen's (tests/screen): shares and a file list of room "den", an
// App with the file tree open on ann's share, and one with the cart open.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/cart.hpp"
#include "app/tree.hpp"
#include "app_testing.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"

namespace plumtrove::test {

// Share id b: its first byte b, the rest zero.
inline api::ShareId sid(std::uint8_t b) {
    api::ShareId s{};
    s[0] = b;
    return s;
}

// Share `id` of member `owner` (0: the user) in room 1, six files, 112 bytes.
inline api::ShareInfo share(std::uint8_t id, std::uint8_t owner, std::string nick,
                            std::string name) {
    api::ShareInfo s;
    s.id = sid(id);
    s.room = room_of(1);
    s.from = key_of(owner);
    s.from_nick = std::move(nick);
    s.name = std::move(name);
    s.count = 6;
    s.total_size = 112;
    s.mine = owner == 0;
    return s;
}

// The file list of ann's "Music": six rows, one of them a file already had.
inline std::vector<api::ManifestRow> music_rows() {
    return {
        {{"music", "a.flac"}, 10, 0, false},
        {{"music", "b.flac"}, 20, 1, false},
        {{"music", "live", "c.flac"}, 30, 2, false},
        {{"docs", "readme"}, 5, 3, false},
        {{"photo.jpg"}, 7, 4, false},
        {{"music", "have.flac"}, 40, 5, true},
    };
}

// Room "den" with ann (1) and bob (2); ann shares "Music" (its list is
// cached), bob shares "Films", the user shares "Mine".
struct TreeFix {
    AppHarness h;
    explicit TreeFix(bool open = true) {
        use_snapshot_theme(*h);
        h.set_me();
        h->switch_to(h.add_room(1, "den", {member(1, "ann"), member(2, "bob")}));
        for (auto s :
             {share(1, 1, "ann", "Music"), share(2, 2, "bob", "Films"), share(3, 0, "me", "Mine")})
            h->panels->catalogue.list(s);
        h->panels->catalogue.set_manifest(sid(1), panels::Manifest::make(music_rows()));
        if (open)
            h->open_tree(sid(1), app::ShareBack{room_of(1), std::nullopt});
    }
    tree::TreeView* view() {
        auto* t = h->panels->overlay ? h->panels->overlay->as<panels::Overlay::Tree>() : nullptr;
        return t ? t->view.get() : nullptr;
    }
    void cursor_on(std::string_view path) {
        tree::Tree& t = view()->tree;
        for (std::size_t r = 0; r < t.visible.size(); ++r)
            if (tree::path_of(t, t.visible[r]) == path) {
                t.cursor = r;
                return;
            }
        FAIL() << path << " is not a row";
    }
    std::set<std::uint32_t> in_cart(std::uint8_t share = 1) {
        return cart::indices(h->panels->cart, sid(share));
    }
    void keys(std::u32string_view chars) {
        for (char32_t c : chars)
            h.key(pt_tui::Key::chr(c));
    }
};

// A cart of two shares, ann's "Music" (listed, two files, one labelled by a
// search) and "Docs" (offline, one labelled file), its overlay open.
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
        h->panels->overlay = panels::Overlay{panels::Overlay::Cart{}};
        h->panels->focus = true;
    }
    panels::Overlay::Cart* cart_ov() {
        return h->panels->overlay ? h->panels->overlay->as<panels::Overlay::Cart>() : nullptr;
    }
    pt_tui::Buffer draw(std::uint16_t w, std::uint16_t hg) { return draw_overlay_alone(*h, w, hg); }
};

}  // namespace plumtrove::test

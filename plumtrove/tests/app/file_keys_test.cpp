// The file tree, shares and cart overlays' keys inside a scripted App: the
// cart the tree's ticks keep, the filter line, the picker on real folders,
// clicks against the last frame, and the shares overlay's groups and keys.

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

TEST(TreeBrowser, TicksGoIntoTheCart) {
    TreeFix f;
    ASSERT_TRUE(f.view());
    EXPECT_TRUE(f.h->panels->focus);
    f.cursor_on("music");
    f.h.key(Key::chr(U' '));
    EXPECT_EQ(f.in_cart(), (std::set<std::uint32_t>{0, 1, 2}));  // not the file already had
    const cart::CartShare& part = f.h->panels->cart.shares.at(0);
    EXPECT_EQ(part.name, "Music");
    EXPECT_EQ(part.nick, "ann");
    EXPECT_EQ(f.h->panels->cart.bytes, 60u);
    f.h.key(Key::chr(U' '));
    EXPECT_TRUE(f.h->panels->cart.shares.empty());

    f.cursor_on("music/have.flac");
    f.h.key(Key::chr(U' '));
    EXPECT_EQ(f.h->flash, "That one is already downloaded or queued, nothing to tick.");
    EXPECT_TRUE(f.h->panels->cart.shares.empty());

    // Bulk keys act on every file without a filter, on the matching rows
    // with one.
    const struct {
        std::u32string keys;
        std::set<std::uint32_t> cart;
    } steps[] = {
        {U"a", {0, 1, 2, 3, 4}}, {U"/flac\r", {0, 1, 2, 3, 4}},  // a filter changes no tick
        {U"n", {3, 4}},          {U"i", {0, 1, 2, 3, 4}},
        {U"i", {3, 4}},          {U"/\x1b", {3, 4}},  // Esc clears the filter
        {U"i", {0, 1, 2}},
    };
    for (const auto& s : steps) {
        for (char32_t c : s.keys)
            f.h.key(c == U'\r'     ? Key::of(KeyCode::Enter)
                    : c == U'\x1b' ? Key::of(KeyCode::Esc)
                                   : Key::chr(c));
        EXPECT_EQ(f.in_cart(), s.cart) << testing::PrintToString(s.keys);
    }
    EXPECT_TRUE(f.view()->tree.filter.empty());

    // x empties the whole cart, other shares and hit labels included.
    cart::add(f.h->panels->cart, sid(2), "Films", "bob", {{9, 1}});
    f.h->panels->catalogue.label_hit(sid(2), 9, "film.mkv");
    f.h.key(Key::chr(U'x'));
    EXPECT_TRUE(f.h->panels->cart.shares.empty());
    EXPECT_TRUE(f.h->panels->catalogue.hit_labels().empty());
    EXPECT_EQ(f.view()->tree.nodes[0].ticked, 0u);

    // Closing and opening again shows the cart's ticks.
    f.cursor_on("photo.jpg");
    f.h.key(Key::chr(U' '));
    f.h.key(Key::chr(U'q'));
    EXPECT_FALSE(f.h->panels->overlay);
    f.h->open_tree(sid(1), std::nullopt);
    f.cursor_on("photo.jpg");
    EXPECT_EQ(tree::state(f.view()->tree, f.view()->tree.visible[f.view()->tree.cursor]),
              tree::TickState::All);
}

TEST(TreeBrowser, KeysThatLeaveOrStay) {
    const struct {
        const char* name;
        bool cart;  // the cart holds a file first
        bool back;  // opened from the shares overlay
        Key key;
        std::optional<std::size_t> kind;  // the overlay afterwards (variant index)
        const char* flash;
    } cases[] = {
        {"c on an empty cart", false, false, Key::chr(U'c'), 1,
         "Your cart is empty. Press Space on a file or folder to tick it first."},
        {"c", true, false, Key::chr(U'c'), 2, nullptr},
        {"b without a way back", false, false, Key::chr(U'b'), 1, nullptr},
        {"b", false, true, Key::chr(U'b'), 0, nullptr},
        {"q", false, false, Key::chr(U'q'), std::nullopt, nullptr},
        {"u browses nothing up", false, false, Key::chr(U'u'), 1, nullptr},
        {"Tab keeps it drawn", false, false, Key::of(KeyCode::Tab), 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeFix f(false);
        if (c.cart)
            cart::add(f.h->panels->cart, sid(1), "Music", "ann", {{4, 7}});
        f.h->open_tree(
            sid(1), c.back ? std::optional{app::ShareBack{room_of(1), key_of(1)}} : std::nullopt);
        f.h->flash.reset();
        f.h.key(c.key);
        ASSERT_EQ(f.h->panels->overlay.has_value(), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(f.h->panels->overlay->value.index(), *c.kind);
        }
        if (c.kind == 0u) {
            EXPECT_EQ(f.h->panels->overlay->as<Overlay::Shares>()->owner, key_of(1));
        }
        EXPECT_EQ(f.h->flash, c.flash ? std::optional<std::string>(c.flash) : std::nullopt);
        if (c.key.code == KeyCode::Tab) {
            EXPECT_FALSE(f.h->panels->focus);
        }
    }
}

TEST(TreeBrowser, HelpFilterLineAndCopies) {
    TreeFix f;
    f.h.key(Key::chr(U'?'));
    EXPECT_TRUE(f.view()->help);
    f.h.key(Key::chr(U'q'));  // only closes the help
    ASSERT_TRUE(f.view());
    EXPECT_FALSE(f.view()->help);

    f.h.key(Key::chr(U'/'));
    EXPECT_TRUE(f.view()->editing);
    for (int i = 0; i < 61; ++i)
        f.h.key(Key::chr(i == 30 ? U' ' : U'\u00e9'));
    EXPECT_EQ(pt_text::count_graphemes(f.view()->tree.filter), 60u);
    f.h.key(Key::chr(U'w', pt_tui::kCtrl));
    std::string word;
    for (int i = 0; i < 30; ++i)
        word += "\u00e9";
    EXPECT_EQ(f.view()->tree.filter, word + " ");
    f.h.key(Key::of(KeyCode::Tab));  // taken while editing
    EXPECT_TRUE(f.h->panels->focus);
    f.h.key(Key::chr(U'u', pt_tui::kCtrl));
    EXPECT_EQ(f.view()->tree.filter, "");
    f.keys(U"READ");
    f.h.key(Key::of(KeyCode::Backspace));
    EXPECT_EQ(f.view()->tree.filter, "REA");
    EXPECT_EQ(f.view()->tree.visible.size(), 2u);  // docs and its readme
    f.h.key(Key::of(KeyCode::Enter));
    EXPECT_FALSE(f.view()->editing);
    EXPECT_EQ(f.view()->tree.filter, "REA");

    // A paste joins the filter, capped.
    f.h->paste_text("dme");
    EXPECT_TRUE(f.view()->editing);
    EXPECT_EQ(f.view()->tree.filter, "REAdme");
    f.h.key(Key::of(KeyCode::Enter));

    f.cursor_on("docs/readme");
    f.h.key(Key::chr(U'y'));
    f.cursor_on("docs");
    f.h.key(Key::chr(U'Y'));
    EXPECT_EQ(
        f.h.system_clip->copied,
        (std::vector<std::string>{"docs/readme", "docs/ (1 file, " + fmt::human_size(5) + ")"}));
}

TEST(TreeBrowser, OpeningSaysWhatWasLeftOut) {
    TreeFix f(false);
    auto rows = music_rows();
    rows.push_back({{}, 1, 7, false});
    rows.push_back({{"music", "a.flac"}, 1, 8, false});
    f.h->panels->catalogue.set_manifest(sid(1), panels::Manifest::make(rows));
    f.h->panels->catalogue.await_list(sid(1), std::nullopt);
    f.h->open_tree(sid(4), std::nullopt);  // not cached: nothing happens
    EXPECT_FALSE(f.h->panels->overlay);
    f.h->open_tree(sid(1), std::nullopt);
    ASSERT_TRUE(f.view());
    EXPECT_FALSE(f.h->panels->catalogue.awaited_list());
    EXPECT_EQ(f.h->flash, "2 unusable entries in that list were left out.");
    f.h->panels->catalogue.unlist(sid(1));
    f.h->open_tree(sid(1), std::nullopt);
    EXPECT_EQ(f.view()->title, "Shared files");
}

TEST(TreePicker, KeysOnRealFolders) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "home" / "pics");
    std::ofstream(tmp.path() / "home" / "pics" / "cat.png") << "meow";
    std::ofstream(tmp.path() / "home" / "zz.txt") << "z";
    fs::create_symlink(tmp.path() / "home" / "zz.txt", tmp.path() / "home" / "link");
    TreeFix f(false);
    f.h->home_fn = [&] { return std::optional{tmp.path() / "home"}; };
    f.h->submit("/share");
    ASSERT_TRUE(f.view());

    f.cursor_on("link");
    f.h.key(Key::chr(U' '));
    EXPECT_EQ(f.h->flash, "Links cannot be shared.");
    f.cursor_on("pics");
    f.h.key(Key::chr(U' '));
    f.h.key(Key::of(KeyCode::Enter));  // a picked folder goes on rather than opening
    EXPECT_FALSE(f.view()) << "the picker gives way to the share preview";
    ASSERT_TRUE(f.h->panels->previews.awaited());
    EXPECT_EQ(f.h->panels->previews.awaited()->second, tmp.path() / "home" / "pics");
    f.h->submit("/share");
    ASSERT_TRUE(f.view());
    f.cursor_on("pics");
    f.h.key(Key::chr(U' '));
    f.h.key(Key::of(KeyCode::Right));
    f.cursor_on("pics/cat.png");
    f.h.key(Key::chr(U' '));
    EXPECT_EQ(f.h->flash, "Parent folder is ticked; untick the parent first.");
    EXPECT_EQ(tree::selected_paths(f.view()->tree),
              std::vector<fs::path>{tmp.path() / "home" / "pics"});
    f.h.key(Key::chr(U'a'));  // nothing in the picker
    f.h.key(Key::chr(U'x'));  // unticks, and the cart is not touched
    EXPECT_TRUE(tree::selected_paths(f.view()->tree).empty());

    f.h.key(Key::of(KeyCode::Backspace));
    EXPECT_EQ(f.view()->folder, tmp.path());
    EXPECT_EQ(f.view()->title, "Pick what to share with #den - in " + tmp.path().string());
    f.view()->folder = fs::path("/");
    f.h.key(Key::chr(U'u'));
    EXPECT_FALSE(f.view()->folder);
    f.h->flash.reset();
    f.h.key(Key::of(KeyCode::Backspace));
    EXPECT_EQ(f.h->flash, "Already at the top level.");
    EXPECT_TRUE(f.h->panels->cart.shares.empty());
}

// The screen row whose text holds `needle`; fails the test when absent.
std::pair<std::uint16_t, std::uint16_t> at(app::App& a, std::string_view needle) {
    Drawn d = draw_app(a, 100, 30);
    auto pos = find_text(d.buffer, needle);
    EXPECT_TRUE(pos) << needle << "\n" << text_of(d.buffer, d.buffer.area());
    return pos.value_or(std::pair<std::uint16_t, std::uint16_t>{0, 0});
}

TEST(TreeMouse, ClicksTickMoveAndOpen) {
    TreeFix f;
    auto click = [&](std::uint16_t col, std::uint16_t row) {
        f.h->handle_mouse(Mouse{MouseKind::Down, MouseButton::Left, col, row});
    };
    // Left of the name: a tick, and the cart follows.
    auto [row, col] = at(*f.h, "b.flac");
    click(static_cast<std::uint16_t>(col - 2), row);
    EXPECT_EQ(f.in_cart(), (std::set<std::uint32_t>{1}));
    // On another row's name: only the cursor moves.
    std::tie(row, col) = at(*f.h, "docs/");
    click(col, row);
    EXPECT_EQ(tree::path_of(f.view()->tree, f.view()->tree.visible[f.view()->tree.cursor]), "docs");
    EXPECT_TRUE(f.view()->tree.nodes[f.view()->tree.visible[f.view()->tree.cursor]].expanded);
    // Again on the same row: it opens (here, closes the open folder).
    std::tie(row, col) = at(*f.h, "docs/");
    click(col, row);
    EXPECT_FALSE(f.view()->tree.nodes[f.view()->tree.visible[f.view()->tree.cursor]].expanded);
    EXPECT_EQ(f.in_cart(), (std::set<std::uint32_t>{1}));

    // With the help shown, clicks change nothing.
    f.h.key(Key::chr(U'?'));
    std::tie(row, col) = at(*f.h, "Right / Left");
    const std::size_t cursor = f.view()->tree.cursor;
    for (std::uint16_t r = 2; r < 28; ++r)
        click(5, r);
    EXPECT_EQ(f.view()->tree.cursor, cursor);
    EXPECT_EQ(f.in_cart(), (std::set<std::uint32_t>{1}));
}

TEST(SharesOverlay, GroupsKeysAndClicks) {
    TreeFix f(false);
    // A second member called ann: two headings, one per key.
    f.h->rooms[room_of(1)].members.push_back(member(4, "ann"));
    auto other = share(4, 4, "ann", "Alpha");
    f.h->panels->catalogue.list(other);
    auto more = share(5, 1, "ann", "Zebra");
    f.h->panels->catalogue.list(more);
    f.h->submit("/files");
    ASSERT_TRUE(f.h->panels->overlay && f.h->panels->overlay->is<Overlay::Shares>());
    Drawn d = draw_app(*f.h, 100, 30);
    const std::string text = text_of(d.buffer, d.buffer.area());
    for (const char* want : {"Shared in #den", "ann - 2 shares", "ann - 1 share", "bob - 1 share",
                             "me (you) - 1 share", "  Music  6 files  "})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(f.h->panels->hits.rows.size(), 5u);  // headings are not rows

    // Order: ann Alpha / ann Music, Zebra / bob Films / me Mine.
    auto* ov = f.h->panels->overlay->as<Overlay::Shares>();
    f.h.key(Key::chr(U'u'));
    EXPECT_EQ(f.h->flash, "You can only unshare your own shares.");
    f.h.key(Key::of(KeyCode::End));
    f.h.key(Key::chr(U'u'));
    ASSERT_TRUE(f.h->panels->overlay && f.h->panels->overlay->is<Overlay::Dialog>());
    const auto& dlg = *f.h->panels->overlay->as<Overlay::Dialog>();
    EXPECT_EQ(dlg.title, "Stop sharing");
    EXPECT_EQ(dlg.lines.at(0).second, "Stop sharing \"Mine\" with this room?");
    EXPECT_EQ(dlg.buttons, (std::vector<std::string>{"Stop sharing", "Cancel"}));
    const auto* act = std::get_if<panels::DialogAction::Unshare>(&dlg.action.value);
    ASSERT_TRUE(act);
    EXPECT_EQ(act->share, sid(3));

    // A share that leaves while listed: the selection moves to the new last.
    f.h->submit("/files");
    ov = f.h->panels->overlay->as<Overlay::Shares>();
    ov->selection = 4;
    f.h->panels->catalogue.unlist(sid(3));
    draw_app(*f.h, 100, 30);
    EXPECT_EQ(ov->selection, 3u);

    // A click selects; a second click browses (that list is not cached).
    auto [row, col] = at(*f.h, "Alpha");
    f.h->handle_mouse(Mouse{MouseKind::Down, MouseButton::Left, col, row});
    EXPECT_EQ(ov->selection, 0u);
    EXPECT_TRUE(f.h.sent().empty());
    f.h->handle_mouse(Mouse{MouseKind::Down, MouseButton::Left, col, row});
    EXPECT_EQ(f.h.sent(), std::vector<Cmd>{Cmd::BrowseShare{sid(4)}});
    EXPECT_EQ(f.h->panels->catalogue.awaited_back(), (app::ShareBack{room_of(1), std::nullopt}));
    // Enter on ann's cached list opens the tree in its place.
    f.h.key(Key::of(KeyCode::Down));
    f.h.key(Key::of(KeyCode::Enter));
    ASSERT_TRUE(f.view());
    EXPECT_EQ(f.view()->back, (app::ShareBack{room_of(1), std::nullopt}));
}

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

}  // namespace
}  // namespace plumtrove::test

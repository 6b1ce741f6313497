#pragma once

// The overlay kinds' own drawing and keys, which App::draw_overlay and
// App::overlay_key dispatch to, and the list conventions they share. Each
// draw function gets a painter clipped to the overlay's area; each key
// function gets the overlay taken out of Panels and says what became of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "screen/ui.hpp"

namespace plumtrove::screen {

inline std::uint16_t u16(std::size_t v) {
    return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

// The list conventions: `scroll` moved so that `selected` is one of `rows`
// shown rows (a selection above the first shown row becomes the first shown
// row), and never past count - rows.
void follow(std::size_t& scroll, std::size_t selected, std::size_t rows, std::size_t count);
// `pos` moved by `delta` within 0 .. count-1 (stays 0 on an empty list).
std::size_t step_within(std::size_t pos, long delta, std::size_t count);
// Up, Down, Home, End and the page keys over a list of `n` rows, a page
// being `page` rows; without `ends_and_pages` only Up and Down move (the
// others are taken and do nothing). False for any other key.
bool list_move(const pt_tui::Key& k, std::size_t& selected, std::size_t n, std::size_t page,
               bool ends_and_pages = true);
// The spinner character of the current tick.
std::string_view spinner(const app::App& app);
// The style of the selected row: selection, dimmed while the overlay does
// not have the keyboard.
pt_tui::Style selected_style(const app::App& app);

// Whether the focused overlay takes the key: keys without Ctrl and Alt,
// AltGr characters, and the text-editing keys while it edits a text field.
// Any other modified key stays global (Alt-digit and the like).
bool passes_to_overlay(const panels::Overlay& ov, const pt_tui::Key& k);

// ui_panels.cpp: limits, themes, directory.
void draw_limits(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Limits& o);
panels::OverlayStep limits_key(app::App& app, panels::Overlay::Limits& o, const pt_tui::Key& k);
void draw_themes(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Themes& o);
panels::OverlayStep themes_key(app::App& app, panels::Overlay::Themes& o, const pt_tui::Key& k);
void draw_directory(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Directory& o,
                    const ui::Glyphs& g);
panels::OverlayStep directory_key(app::App& app, panels::Overlay::Directory& o,
                                  const pt_tui::Key& k);

// ui_cart.cpp: the download cart.
void draw_cart(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Cart& o);
panels::OverlayStep cart_key(app::App& app, panels::Overlay::Cart& o, const pt_tui::Key& k);

// ui_shares.cpp: the shares of a room.
void draw_shares(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Shares& o);
panels::OverlayStep shares_key(app::App& app, panels::Overlay::Shares& o, const pt_tui::Key& k);

// ui_tree.cpp: the share picker and the share browser.
void draw_tree(app::App& app, ui::Painter& p, ui::Area area, tree::TreeView& v,
               const ui::Glyphs& g);
panels::OverlayStep tree_key(app::App& app, tree::TreeView& v, const pt_tui::Key& k);

// ui_search.cpp.
void draw_search(app::App& app, ui::Painter& p, ui::Area area, search_panel::SearchView& v,
                 const ui::Glyphs& g);
panels::OverlayStep search_key(app::App& app, search_panel::SearchView& v, const pt_tui::Key& k);

// ui_misc.cpp: transfer history and log viewer.
void draw_history(app::App& app, ui::Painter& p, ui::Area area, misc_panels::HistoryView& v,
                  const ui::Glyphs& g);
panels::OverlayStep history_key(app::App& app, misc_panels::HistoryView& v, const pt_tui::Key& k);
void draw_log(app::App& app, ui::Painter& p, ui::Area area, misc_panels::LogView& v,
              const ui::Glyphs& g);
panels::OverlayStep log_key(app::App& app, misc_panels::LogView& v, const pt_tui::Key& k);

}  // namespace plumtrove::screen

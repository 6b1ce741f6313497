#pragma once

// The overlay kinds' own drawing, which App::draw_overlay dispatches to. Each
// draw function gets a painter clipped to the overlay's area. Their keys are
// app/panel_keys.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "screen/ui.hpp"

namespace plumtrove::screen {

inline std::uint16_t u16(std::size_t v) {
    return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

using keys::follow;
using keys::list_move;
using keys::step_within;

// The spinner character of the current tick.
std::string_view spinner(const app::App& app);
// The style of the selected row: selection, dimmed while the overlay does
// not have the keyboard.
pt_tui::Style selected_style(const app::App& app);

// ui_panels.cpp: limits, themes, directory.
void draw_limits(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Limits& o);
void draw_themes(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Themes& o);
void draw_directory(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Directory& o,
                    const ui::Glyphs& g);

// ui_cart.cpp: the download cart.
void draw_cart(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Cart& o);

// ui_shares.cpp: the shares of a room.
void draw_shares(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Shares& o);

// ui_tree.cpp: the share picker and the share browser.
void draw_tree(app::App& app, ui::Painter& p, ui::Area area, tree::TreeView& v,
               const ui::Glyphs& g);

// ui_search.cpp.
void draw_search(app::App& app, ui::Painter& p, ui::Area area, search_panel::SearchView& v,
                 const ui::Glyphs& g);

// ui_misc.cpp: transfer history and log viewer.
void draw_history(app::App& app, ui::Painter& p, ui::Area area, misc_panels::HistoryView& v,
                  const ui::Glyphs& g);
void draw_log(app::App& app, ui::Painter& p, ui::Area area, misc_panels::LogView& v,
              const ui::Glyphs& g);

}  // namespace plumtrove::screen

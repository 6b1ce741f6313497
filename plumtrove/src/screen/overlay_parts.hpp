#pragma once

// The overlay kinds' own drawing, which screen::draw_overlay dispatches to. Each
// draw function gets a painter clipped to the overlay's area. Their keys are
// app/panel_keys.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/frame_layout.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "screen/screen.hpp"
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

// Each draws into `area` and writes what it clamps and records into `out`.
using app::FrameLayout;

// ui_panels.cpp: limits, themes, directory.
void draw_limits(const app::App& app, ui::Painter& p, ui::Area area,
                 const panels::Overlay::Limits& o, FrameLayout& out);
void draw_themes(const app::App& app, ui::Painter& p, ui::Area area,
                 const panels::Overlay::Themes& o, FrameLayout& out);
void draw_directory(const app::App& app, ui::Painter& p, ui::Area area,
                    const panels::Overlay::Directory& o, const ui::Glyphs& g, FrameLayout& out);

// ui_cart.cpp: the download cart.
void draw_cart(const app::App& app, ui::Painter& p, ui::Area area, const panels::Overlay::Cart& o,
               FrameLayout& out);

// ui_shares.cpp: the shares of a room.
void draw_shares(const app::App& app, ui::Painter& p, ui::Area area,
                 const panels::Overlay::Shares& o, FrameLayout& out);

// ui_tree.cpp: the share picker and the share browser.
void draw_tree(const app::App& app, ui::Painter& p, ui::Area area, const tree::TreeView& v,
               const ui::Glyphs& g, FrameLayout& out);

// ui_search.cpp.
void draw_search(const app::App& app, ui::Painter& p, ui::Area area,
                 const search_panel::SearchView& v, const ui::Glyphs& g, FrameLayout& out);

// ui_misc.cpp: transfer history and log viewer.
void draw_history(const app::App& app, ui::Painter& p, ui::Area area,
                  const misc_panels::HistoryView& v, const ui::Glyphs& g, FrameLayout& out);
void draw_log(const app::App& app, ui::Painter& p, ui::Area area, const misc_panels::LogView& v,
              const ui::Glyphs& g, FrameLayout& out);

}  // namespace plumtrove::screen

#pragma once

// The regions of the main screen that screen::draw_into hands out to the
// other drawing files. Each gets a painter clipped to its area.

#include <optional>

#include "app/app.hpp"
#include "app/frame_layout.hpp"
#include "screen/screen.hpp"
#include "screen/ui.hpp"

namespace plumtrove::screen {

// The chat view of the current window in `area`.
void draw_chat(const app::App& app, ui::Painter& p, ui::Area area, app::FrameLayout& out);
// The input row (`row`, one row of the screen `screen`); returns the cursor.
// An overlay's text field keeps the cursor (out.edit_cursor).
std::optional<pt_tui::Position> draw_input(const app::App& app, ui::Painter& p, ui::Area row,
                                           ui::Area screen, const app::FrameLayout& out);
// The transfers window's tables in the chat area.
void draw_transfers_window(const app::App& app, ui::Painter& p, ui::Area area, const ui::Glyphs& g,
                           app::FrameLayout& out);

}  // namespace plumtrove::screen

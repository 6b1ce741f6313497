#pragma once

// The regions of the main screen that App::draw_into hands out to the
// other drawing files. Each gets a painter clipped to its area.

#include <optional>

#include "app/app.hpp"
#include "screen/ui.hpp"

namespace plumtrove::screen {

// The chat view of the current window in `area`.
void draw_chat(app::App& app, ui::Painter& p, ui::Area area);
// The input row (`row`, one row of the screen `screen`); returns the cursor.
std::optional<pt_tui::Position> draw_input(app::App& app, ui::Painter& p, ui::Area row,
                                           ui::Area screen);
// The transfers window's tables in the chat area.
void draw_transfers_window(app::App& app, ui::Painter& p, ui::Area area, const ui::Glyphs& g);

}  // namespace plumtrove::screen

#pragma once

// Drawing the open dialog (app/dialog.hpp holds dialogs and their keys).

#include "app/app.hpp"
#include "app/dialog.hpp"
#include "app/panels.hpp"
#include "screen/ui.hpp"

namespace plumtrove::screen {

// Draws the dialog centred in `area` and records its buttons in
// MouseHits.buttons.
void draw_dialog(app::App& app, ui::Painter& p, ui::Area area, panels::Overlay::Dialog& d,
                 const ui::Glyphs& g);
}  // namespace plumtrove::screen

#pragma once

// Drawing the open dialog (app/dialog.hpp holds dialogs and their keys).

#include "app/app.hpp"
#include "app/dialog.hpp"
#include "app/frame_layout.hpp"
#include "app/panels.hpp"
#include "screen/ui.hpp"

namespace plumtrove::screen {

// Draws the dialog centred in `area` and records its buttons in
// out.hits.buttons.
void draw_dialog(const app::App& app, ui::Painter& p, ui::Area area,
                 const panels::Overlay::Dialog& d, const ui::Glyphs& g, app::FrameLayout& out);
}  // namespace plumtrove::screen

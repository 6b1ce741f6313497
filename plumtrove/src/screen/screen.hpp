#pragma once

// Drawing the application: functions of a const App that write cells. What
// a frame works out for the App (hit areas, rows per page, clamped scroll
// offsets and selections, the cursor) is collected in the FrameLayout it
// fills, which the caller hands to App::after_frame. A whole frame is
//
//     app.before_frame();
//     app.after_frame(screen::draw(app, frame));

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frame_layout.hpp"
#include "screen/ui.hpp"
#include "terminal.hpp"

namespace plumtrove::app {
struct App;
}  // namespace plumtrove::app

namespace plumtrove::screen {

// Draws the frame from scratch and places the cursor (none: hidden).
app::FrameLayout draw(const app::App& app, pt_tui::Frame& frame);
// Draws everything into `area`; the layout's cursor is where the cursor goes.
app::FrameLayout draw_into(const app::App& app, ui::Painter& p, pt_tui::Rect area);

// The open overlay in `area`; nothing without an overlay.
void draw_overlay(const app::App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g,
                  app::FrameLayout& out);
// The queue table: summary, titles, rows, detail line and hints.
void draw_queue(const app::App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g,
                app::FrameLayout& out);
// The single-file transfers table; clamps the table's scroll offset.
void draw_transfers(const app::App& app, ui::Painter& p, pt_tui::Rect area,
                    std::string_view ellipsis, app::FrameLayout& out);
// The status bar in `area` (one row). `chat_scroll` is the current window's
// scroll offset as this frame laid it out; none: as the window holds it.
void draw_status(const app::App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g,
                 std::optional<std::size_t> chat_scroll = std::nullopt);

// The current window's rows for a chat area of width x height, each with
// the index of its line (none for dividers), top to bottom, and the
// window's scroll offset clamped to them.
struct ChatRows {
    std::vector<std::pair<std::optional<std::size_t>, ui::SpanRow>> rows;
    std::size_t scroll = 0;
};
ChatRows visible_rows(const app::App& app, std::size_t width, std::size_t height);

// The hints that fit, on the bottom row of `area` in the bar style.
void hint_bar(const app::App& app, ui::Painter& p, pt_tui::Rect area,
              const std::vector<std::string_view>& hints);
// A bordered box with its title; the inside is cleared.
void draw_box(const app::App& app, ui::Painter& p, pt_tui::Rect area, std::string_view title);
// "done" ok, "failed" error, "paused"/"cancelled"/"interrupted" warn,
// anything else base (exact, case-sensitive).
pt_tui::Style result_style(const app::App& app, std::string_view word);

}  // namespace plumtrove::screen

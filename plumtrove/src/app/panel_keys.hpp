#pragma once

// The keys of the focused panel, which App::panel_key (overlays.cpp) hands
// each key to, and the list conventions the overlays' drawing shares with
// them. Each overlay's key function gets the overlay taken out of Panels
// and says what became of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/misc_panels.hpp"
#include "app/panels.hpp"
#include "app/search_panel.hpp"
#include "app/tree.hpp"
#include "commands/limits.hpp"
#include "event.hpp"

namespace plumtrove::keys {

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

// Whether the focused overlay takes the key: keys without Ctrl and Alt,
// AltGr characters, and the text-editing keys while it edits a text field.
// Any other modified key stays global (Alt-digit and the like).
bool passes_to_overlay(const panels::Overlay& ov, const pt_tui::Key& k);

// The rows of the limits overlay, in the order of limits::Preset, whose
// rates the /limit presets share.
struct Preset {
    std::string_view short_name;
    limits::Preset preset;
    std::string_view full;
    std::uint64_t rate() const { return limits::preset_rate(preset); }
};
inline constexpr Preset kPresets[4] = {
    {"unlimited", limits::Preset::Unlimited, "Unlimited - use everything available"},
    {"light", limits::Preset::Light, "Light - 1 MB/s each way"},
    {"medium", limits::Preset::Medium, "Medium - 5 MB/s each way"},
    {"turtle", limits::Preset::Turtle, "Turtle - 200 KB/s each way, barely noticeable"},
};

// The tree browses a share (rather than picking folders to share).
bool is_browser(const tree::TreeView& v);

// queue_keys.cpp: the queue table of "(transfers)", focused without an
// overlay; false for a key it leaves to the input line.
bool queue_key(app::App& app, const pt_tui::Key& k);
// limits_keys.cpp, themes_keys.cpp, directory_keys.cpp.
panels::OverlayStep limits_key(app::App& app, panels::Overlay::Limits& o, const pt_tui::Key& k);
panels::OverlayStep themes_key(app::App& app, panels::Overlay::Themes& o, const pt_tui::Key& k);
panels::OverlayStep directory_key(app::App& app, panels::Overlay::Directory& o,
                                  const pt_tui::Key& k);
// dialog.cpp (app/dialog.hpp): dialog_key.
// cart_keys.cpp: the download cart.
panels::OverlayStep cart_key(app::App& app, panels::Overlay::Cart& o, const pt_tui::Key& k);
// shares_keys.cpp: the shares of a room.
panels::OverlayStep shares_key(app::App& app, panels::Overlay::Shares& o, const pt_tui::Key& k);
// tree_keys.cpp: the share picker and the share browser.
panels::OverlayStep tree_key(app::App& app, tree::TreeView& v, const pt_tui::Key& k);
// search_keys.cpp. fire sends the query now (Enter) or when it is due.
void fire(app::App& app, search_panel::SearchView& v, bool enter);
panels::OverlayStep search_key(app::App& app, search_panel::SearchView& v, const pt_tui::Key& k);
// history_keys.cpp: transfer history and log viewer.
panels::OverlayStep history_key(app::App& app, misc_panels::HistoryView& v, const pt_tui::Key& k);
panels::OverlayStep log_key(app::App& app, misc_panels::LogView& v, const pt_tui::Key& k);

}  // namespace plumtrove::keys

namespace plumtrove::app {

// A queue entry's path, its parts joined by "/".
std::string joined_path(const pt_node::api::QueueEntry& e);

}  // namespace plumtrove::app

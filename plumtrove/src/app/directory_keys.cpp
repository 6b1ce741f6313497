// The room directory overlay's keys: Enter joins the selected room, r asks
// the directory again.

#include <algorithm>

#include "app/app.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"

namespace plumtrove::keys {

using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

OverlayStep directory_key(app::App& app, Overlay::Directory& o, const Key& k) {
    const std::size_t n = o.entries.size();
    // The list may be shorter than when the selection was set, so it is pulled back in range
    // first. The empty case is apart because n - 1 would wrap.
    o.selection = n == 0 ? 0 : std::min(o.selection, n - 1);
    // A page is one row less than is visible, so 20 rows move by 19. Taking at least 2 first keeps
    // the step at 1 or more.
    const std::size_t page = std::max<std::size_t>(app.panels->page_rows, 2) - 1;
    // Movement keys are handled here and never reach the switch.
    if (list_move(k, o.selection, n, page))
        return OverlayStep::keep();
    switch (k.code) {
        case KeyCode::Enter:
            if (n == 0)
                return OverlayStep::keep();
            app.join_by_name(o.entries[o.selection].name);
            return OverlayStep::close();
        case KeyCode::Tab:
        case KeyCode::Esc:
            return OverlayStep::unused();
        case KeyCode::Char:
            if (k.ch == U'r') {
                o.loading = true;
                // Set before the request goes out, so the answer finds the flag in place.
                app.dir.want_overlay = true;
                app.send(pt_node::api::Command::ListRooms{o.prefix});
                return OverlayStep::keep();
            }
            if (k.ch == U'q') {
                // Clearing the flag keeps a listing still on its way from opening the overlay
                // again after it was closed.
                app.dir.want_overlay = false;
                return OverlayStep::close();
            }
            return OverlayStep::keep();
        default:
            return OverlayStep::keep();
    }
}

}  // namespace plumtrove::keys

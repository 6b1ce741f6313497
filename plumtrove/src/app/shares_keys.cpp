// The keys of the overlay that lists a room's shares.

#include <algorithm>

#include "app/app.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::keys {

namespace api = pt_node::api;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

// The list is fetched again on every key, so the selection is first pulled back into it in case
// shares have gone since the last key.
OverlayStep shares_key(app::App& app, Overlay::Shares& o, const Key& k) {
    const auto listed = app.panels->catalogue.in_room(o.room, o.owner);
    const std::size_t n = listed.size();
    if (n > 0)
        o.selection = std::min(o.selection, n - 1);
    // A page is one row less than the panel shows, so one row stays in view as a landmark. The
    // floor of 2 keeps the step at 1 or more even when page_rows is 0.
    const std::size_t page = std::max<std::size_t>(app.panels->page_rows, 2) - 1;
    // Movement keys are taken here first, so the switch sees only what list_move did not use.
    if (list_move(k, o.selection, n, page))
        return OverlayStep::keep();
    switch (k.code) {
        case KeyCode::Enter:
        case KeyCode::Right:
            if (n > 0)
                app.browse_share(listed[o.selection]->id, app::ShareBack{o.room, o.owner});
            return OverlayStep::keep();
        case KeyCode::Tab:
        case KeyCode::Esc:
            return OverlayStep::unused();
        case KeyCode::Char:
            if (k.ch == U'q')
                return OverlayStep::close();
            if (k.ch == U'u' && n > 0) {
                const api::ShareInfo& s = *listed[o.selection];
                if (!s.mine) {
                    app.set_flash("You can only unshare your own shares.");
                    return OverlayStep::keep();
                }
                // Nothing is unshared here. The dialog replaces this overlay and carries the
                // share's name and id in its action, so the answer does not depend on the
                // selection or on the list staying the same.
                Overlay::Dialog d;
                d.title = "Stop sharing";
                d.lines.emplace_back(0, str::cat("Stop sharing \"", s.name, "\" with this room?"));
                d.buttons = {"Stop sharing", "Cancel"};
                d.action.value = panels::DialogAction::Unshare{s.name, s.id};
                return OverlayStep::replace(Overlay{std::move(d)});
            }
            return OverlayStep::keep();
        default:
            return OverlayStep::keep();
    }
}

}  // namespace plumtrove::keys

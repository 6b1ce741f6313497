// The limits overlay's keys: a preset picked by the arrows and Enter or by
// its digit.

#include <algorithm>

#include "app/app.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"

namespace plumtrove::keys {

using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

// Turns one key press into a move of the highlight or an applied limit. The arrows only move
// `o.selection`, which stops at 0 and 3 instead of wrapping; Enter or a digit hands one preset's
// rate to `set_limits` as both arguments and closes the overlay. Tab and Esc are returned as
// unused, and other keys leave the overlay open.
OverlayStep limits_key(app::App& app, Overlay::Limits& o, const Key& k) {
    switch (k.code) {
        case KeyCode::Up:
            o.selection = o.selection > 0 ? std::min<std::size_t>(o.selection, 3) - 1 : 0;
            return OverlayStep::keep();
        case KeyCode::Down:
            o.selection = std::min<std::size_t>(o.selection + 1, 3);
            return OverlayStep::keep();
        case KeyCode::Enter: {
            const std::uint64_t rate = kPresets[std::min<std::size_t>(o.selection, 3)].rate();
            app.set_limits(rate, rate);
            return OverlayStep::close();
        }
        case KeyCode::Tab:
        case KeyCode::Esc:
            return OverlayStep::unused();
        case KeyCode::Char:
            if (k.ch >= U'1' && k.ch <= U'4') {
                // The check above leaves '1' to '4', giving index 0 to 3, whatever the highlight
                // is.
                const std::uint64_t rate = kPresets[k.ch - U'1'].rate();
                app.set_limits(rate, rate);
                return OverlayStep::close();
            }
            if (k.ch == U'q')
                return OverlayStep::close();
            return OverlayStep::keep();
        default:
            return OverlayStep::keep();
    }
}

}  // namespace plumtrove::keys

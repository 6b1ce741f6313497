// The download cart overlay's keys.

#include <algorithm>

#include "app/cart.hpp"
#include "app/panel_keys.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::keys {

namespace api = pt_node::api;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

OverlayStep cart_key(app::App& app, Overlay::Cart& o, const Key& k) {
    auto& pn = *app.panels;
    const std::size_t n = pn.cart.count;
    // The cart may have shrunk since the last key. The zero case comes first because n - 1 would
    // wrap to a huge number.
    o.selection = n == 0 ? 0 : std::min(o.selection, n - 1);
    // A page move keeps one row of overlap, and is at least one row: 20 rows give 19, 0 or 1 give
    // 1.
    const std::size_t page = std::max<std::size_t>(pn.page_rows, 2) - 1;
    // On an empty cart remove_nth changes nothing and the overlay closes.
    auto remove_selected = [&]() {
        cart::remove_nth(pn.cart, o.selection);
        cart::prune_hit_labels(pn);
        // Reads the count again, as n dates from before the removal. Removing the last of three
        // rows leaves selection 2 and count 2, so the selection moves to 1.
        if (pn.cart.count == 0)
            return OverlayStep::close();
        o.selection = std::min(o.selection, pn.cart.count - 1);
        return OverlayStep::keep();
    };
    if (list_move(k, o.selection, n, page))
        return OverlayStep::keep();
    switch (k.code) {
        case KeyCode::Enter:
            app.start_plan();
            return OverlayStep::keep();
        case KeyCode::Delete:
            return remove_selected();
        case KeyCode::Tab:
        case KeyCode::Esc:
            return OverlayStep::unused();
        case KeyCode::Char:
            if (k.ch == U' ' || k.ch == U'd')
                return remove_selected();
            if (k.ch == U'x') {
                cart::clear(pn.cart);
                pn.catalogue.forget_hit_labels();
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

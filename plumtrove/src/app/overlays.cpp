// The overlay frame: opening and closing an overlay, the list conventions
// the overlays share, and the router of the focused panel's keys, which
// hands a key to the open overlay's handler (each in its panel's own file)
// or, without an overlay, to the queue table's.

#include <algorithm>
#include <variant>

#include "app/app.hpp"
#include "app/dialog.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "term/key_mods.hpp"

namespace plumtrove::keys {

namespace api = pt_node::api;
using key_mods::has;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

namespace {

// The overlay edits a text field right now, so the editing keys with Ctrl
// or Alt belong to it.
bool editing_text(const Overlay& ov) {
    // A tree, search, history or log overlay without a view counts as not editing, so modified
    // keys stay global.
    if (const auto* t = ov.as<Overlay::Tree>())
        return t->view && t->view->editing;
    // While the syntax help covers the query line, the editing keys are not claimed for it.
    if (const auto* s = ov.as<Overlay::Search>())
        return s->view && s->view->editing && !s->view->help;
    if (const auto* h = ov.as<Overlay::History>())
        return h->view && (h->view->filter_editing || h->view->export_path);
    if (const auto* l = ov.as<Overlay::Log>())
        return l->view && l->view->filter_editing;
    return false;
}

// Accepts Ctrl alone or Alt alone, each with its own set of keys; with both or neither held the
// answer is false.
bool editing_key(const Key& k) {
    const bool ctrl = has(k, pt_tui::kCtrl), alt = has(k, pt_tui::kAlt);
    if (ctrl && !alt) {
        switch (k.code) {
            case KeyCode::Backspace:
            case KeyCode::Left:
            case KeyCode::Right:
            case KeyCode::Delete:
                return true;
            case KeyCode::Char: {
                // Folds an ASCII capital to lower case, so that Ctrl with 'W' matches like 'w'
                // when Shift or Caps Lock is on.
                const char32_t c = k.ch >= U'A' && k.ch <= U'Z' ? k.ch - U'A' + U'a' : k.ch;
                return c == U'a' || c == U'e' || c == U'k' || c == U'u' || c == U'w';
            }
            default:
                return false;
        }
    }
    if (alt && !ctrl) {
        if (k.code == KeyCode::Backspace)
            return true;
        if (k.code == KeyCode::Char) {
            const char32_t c = k.ch >= U'A' && k.ch <= U'Z' ? k.ch - U'A' + U'a' : k.ch;
            return c == U'b' || c == U'd' || c == U'f';
        }
    }
    return false;
}

}  // namespace

// With 5 rows, 20 items and scroll 0, selecting item 7 gives scroll 7 + 1 - 5 = 3, so items 3 to 7
// show. With no rows the scroll is left alone.
void follow(std::size_t& scroll, std::size_t selected, std::size_t rows, std::size_t count) {
    if (rows == 0)
        return;
    if (selected < scroll)
        scroll = selected;
    else if (selected >= scroll + rows)
        scroll = selected + 1 - rows;
    // Pulls the scroll back after the list has shrunk: with 6 items left and 5 rows, a scroll of 3
    // becomes 1.
    const std::size_t top = count > rows ? count - rows : 0;
    scroll = std::min(scroll, top);
}

std::size_t step_within(std::size_t pos, long delta, std::size_t count) {
    if (count == 0)
        return 0;
    // A position left over from a longer list is brought into range first; the subtraction further
    // down relies on it.
    pos = std::min(pos, count - 1);
    if (delta < 0) {
        const auto d = static_cast<std::size_t>(-delta);
        return pos > d ? pos - d : 0;
    }
    const auto d = static_cast<std::size_t>(delta);
    // Compares with the distance left to the end, so pos + d cannot overflow. From 2 in a list of
    // 10, a step of 9 exceeds the 7 left and lands on 9.
    return d >= count - 1 - pos ? count - 1 : pos + d;
}

bool list_move(const pt_tui::Key& k, std::size_t& selected, std::size_t n, std::size_t page,
               bool ends_and_pages) {
    // A page of 0 rows counts as 1, so the page keys still move.
    const long pg = static_cast<long>(std::max<std::size_t>(page, 1));
    switch (k.code) {
        case pt_tui::KeyCode::Up:
            selected = step_within(selected, -1, n);
            return true;
        case pt_tui::KeyCode::Down:
            selected = step_within(selected, 1, n);
            return true;
        case pt_tui::KeyCode::Home:
            if (ends_and_pages)
                selected = 0;
            return true;
        case pt_tui::KeyCode::End:
            // The empty list is tested first because n - 1 would wrap around at zero.
            if (ends_and_pages)
                selected = n == 0 ? 0 : n - 1;
            return true;
        case pt_tui::KeyCode::PageUp:
            if (ends_and_pages)
                selected = step_within(selected, -pg, n);
            return true;
        case pt_tui::KeyCode::PageDown:
            if (ends_and_pages)
                selected = step_within(selected, pg, n);
            return true;
        default:
            return false;
    }
}

bool passes_to_overlay(const Overlay& ov, const Key& k) {
    const bool ctrl = has(k, pt_tui::kCtrl), alt = has(k, pt_tui::kAlt);
    if (!ctrl && !alt)
        return true;
    // AltGr characters are typed as themselves.
    if (ctrl && alt && k.code == KeyCode::Char)
        return true;
    // Both must hold: Ctrl+W reaches an overlay while its text field is being edited and stays
    // global otherwise.
    return editing_key(k) && editing_text(ov);
}

}  // namespace plumtrove::keys

namespace plumtrove::app {

using panels::Overlay;
using panels::OverlayStep;

// Clears what the last frame recorded for the list, its buttons and tick columns, so that a click
// before the next frame cannot hit rows of an overlay that has gone. The people and input areas
// stay.
void App::forget_list_hits() {
    panels::MouseHits& h = panels->hits;
    h.rows.clear();
    h.buttons.clear();
    h.tick_columns.clear();
    h.list_area = {};
}

// The previous overlay is dropped before the new one moves in. When a key handler calls this from
// panel_key, Panels.overlay is already empty, and panel_key itself cleans up after the old
// overlay.
void App::open_overlay(Overlay ov) {
    drop_overlay();
    forget_list_hits();
    panels->overlay = std::move(ov);
    panels->focus = true;
}

bool App::overlay_focused() const {
    if (!panels->overlay)
        return false;
    // A dialog takes the keys even when the focus flag is off; other overlays follow the flag.
    return panels->overlay->is<Overlay::Dialog>() || panels->focus;
}

void App::open_theme_picker() {
    Overlay::Themes t;
    // Remembers the theme in use, which panel_key restores when the picker goes away with kept
    // unset.
    t.start = theme.name;
    // If no theme has the current name, the selection stays on the first row.
    for (std::size_t i = 0; i < themes.size(); ++i) {
        if (themes[i].name == theme.name) {
            t.selection = i;
            break;
        }
    }
    open_overlay(Overlay{std::move(t)});
}

// The router of the focused panel's keys: without an overlay the queue
// table takes them; otherwise the open overlay's handler gets the key
// (Panels.overlay is empty while it runs) and what it says is applied.
bool App::panel_key(const pt_tui::Key& k) {
    if (!panels->overlay)
        return keys::queue_key(*this, k);
    if (!keys::passes_to_overlay(*panels->overlay, k))
        return false;
    Panels& pn = *panels;
    // Moving the overlay into a local keeps the object the handler works on alive, even if the
    // handler opens another overlay meanwhile.
    Overlay old = std::move(*pn.overlay);
    // A moved-from optional still holds a value, so without the reset the opened test below would
    // be true after every handler.
    pn.overlay.reset();

    // Calls the handler for the kind held. The kinds stored by pointer close at once when their
    // view is null, so their handlers can take a reference.
    OverlayStep step = std::visit(
        [&](auto& o) -> OverlayStep {
            using K = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<K, Overlay::Limits>)
                return keys::limits_key(*this, o, k);
            else if constexpr (std::is_same_v<K, Overlay::Themes>)
                return keys::themes_key(*this, o, k);
            else if constexpr (std::is_same_v<K, Overlay::Directory>)
                return keys::directory_key(*this, o, k);
            else if constexpr (std::is_same_v<K, Overlay::Cart>)
                return keys::cart_key(*this, o, k);
            else if constexpr (std::is_same_v<K, Overlay::Shares>)
                return keys::shares_key(*this, o, k);
            else if constexpr (std::is_same_v<K, Overlay::Tree>)
                return o.view ? keys::tree_key(*this, *o.view, k) : OverlayStep::close();
            else if constexpr (std::is_same_v<K, Overlay::Search>)
                return o.view ? keys::search_key(*this, *o.view, k) : OverlayStep::close();
            else if constexpr (std::is_same_v<K, Overlay::History>)
                return o.view ? keys::history_key(*this, *o.view, k) : OverlayStep::close();
            else if constexpr (std::is_same_v<K, Overlay::Log>)
                return o.view ? keys::log_key(*this, *o.view, k) : OverlayStep::close();
            else if constexpr (std::is_same_v<K, Overlay::Dialog>)
                return keys::dialog_key(*this, o, k);
            else
                return OverlayStep::unused();
        },
        old.value);

    // The handler ran with the slot empty, so an overlay found there now is one it opened itself.
    const bool opened = pn.overlay.has_value();
    bool put_back = false;
    switch (step.kind) {
        case OverlayStep::Kind::Keep:
            if (!opened) {
                // The same object goes back, so its selection, scroll and text survive the key.
                pn.overlay = std::move(old);
                put_back = true;
            }
            break;
        case OverlayStep::Kind::Close:
            if (!opened) {
                // In the transfers window the focus stays on, so the next key goes to the queue
                // table now shown.
                if (!in_transfers_buffer())
                    pn.focus = false;
                // App::push treats the current window as not viewed while an overlay is open, so
                // lines that came in meanwhile may have marked it unread.
                mark_read(current, true);
                forget_list_hits();
            }
            break;
        case OverlayStep::Kind::Replace:
            // Overwrites even an overlay the handler opened itself.
            pn.overlay = std::move(step.next);
            pn.focus = true;
            forget_list_hits();
            break;
    }
    // Whatever way the old overlay goes, a running search stops at the node
    // and an unkept theme preview is undone. (A handler that opened another
    // overlay and said Keep drops the old one too.)
    if (!put_back) {
        // Reads the local old, which still owns the view here because it was not moved back.
        if (const auto* s = old.as<Overlay::Search>(); s && s->view && s->view->running())
            send(api::Command::CancelSearch{s->view->id});
        if (const auto* t = old.as<Overlay::Themes>(); t && !t->kept)
            restore_theme_name(t->start);
    }
    // An unconsumed Esc or Tab takes the focus away but leaves an overlay that was put back open
    // on the screen.
    if (!step.consumed) {
        if (k.code == pt_tui::KeyCode::Esc) {
            pn.focus = false;
            esc_ticks = 4;
        } else if (k.code == pt_tui::KeyCode::Tab) {
            pn.focus = false;
        }
    }
    // Once the overlay's handler has run, the key counts as taken, even if the handler left it
    // unused.
    return true;
}

}  // namespace plumtrove::app

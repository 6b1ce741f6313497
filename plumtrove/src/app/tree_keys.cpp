// The file tree overlay's keys (share picker and share browser), opening it
// and copying its rows.

#include <algorithm>

#include "app/app.hpp"
#include "app/cart.hpp"
#include "app/misc_panels.hpp"
#include "app/panel_keys.hpp"
#include "app/panels.hpp"
#include "app/tree.hpp"
#include "grapheme.hpp"
#include "term/key_mods.hpp"
#include "text/fmt.hpp"
#include "text/input.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::keys {

namespace api = pt_node::api;
using key_mods::has;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;
using tree::TickState;
using tree::TreeView;

namespace {

// Gives the name that tree::go_up is handed. Only a Share purpose carries a room; a browser, or a
// room that is no longer in app.rooms, gives an empty string.
std::string room_name(const app::App& app, const TreeView& v) {
    if (const auto* s = std::get_if<tree::TreePurpose::Share>(&v.purpose.value))
        if (auto it = app.rooms.find(s->room); it != app.rooms.end())
            return it->second.name;
    return {};
}

// The floor of 3 keeps a page step (rows - 1) at 2 or more and means ensure_visible is never asked
// for zero rows.
std::size_t page_of(const app::App& app) {
    return std::max<std::size_t>(app.panels->page_rows, 3);
}

// c must be a lower-case ASCII letter: the other case is worked out from it, so U'w' also matches
// U'W' (w - a + A).
bool ctrl_char(const Key& k, char32_t c) {
    return key_mods::ctrl_alone(k) && k.code == KeyCode::Char &&
           (k.ch == c || k.ch == c - U'a' + U'A');
}

// The filter line's keys; the filter is set on the tree only when the
// text changed.
OverlayStep filter_key(TreeView& v, const Key& k) {
    tree::Tree& t = v.tree;
    // Edits go to a copy, so the comparison at the end can tell a real change from a key that left
    // the text alone.
    std::string text = t.filter;
    if (key_mods::typed(k)) {
        // At 60 clusters every further character is refused, even a combining mark that would only
        // join the last cluster.
        if (!input::is_bad_char(k.ch) &&
            pt_text::count_graphemes(text, tree::kMaxFilterClusters + 1) < tree::kMaxFilterClusters)
            pt_text::append_utf8(text, k.ch);
    } else if (k.code == KeyCode::Backspace) {
        if (has(k, pt_tui::kCtrl) || has(k, pt_tui::kAlt))
            misc_panels::kill_word_back_str(text);
        else
            misc_panels::pop_grapheme(text);
    } else if (ctrl_char(k, U'w')) {
        misc_panels::kill_word_back_str(text);
    } else if (ctrl_char(k, U'u')) {
        text.clear();
    } else if (k.code == KeyCode::Up || k.code == KeyCode::Down) {
        // The list can be walked while the filter is being typed; the text stays the same, so the
        // filter is not set again.
        tree::move_cursor(t, k.code == KeyCode::Up ? -1 : 1);
    } else if (k.code == KeyCode::Enter) {
        v.editing = false;
    } else if (k.code == KeyCode::Esc) {
        // Enter leaves the line and keeps the filter; Esc leaves it and empties the text, which
        // the check below then passes on to the tree.
        v.editing = false;
        text.clear();
    }
    if (text != t.filter)
        tree::set_filter(t, std::move(text));
    // Each key ends here with keep, so none pressed on the filter line can close the overlay or
    // reach main_key.
    return OverlayStep::keep();
}

// Space in either purpose, with the refusal said.
void tick_key(app::App& app, TreeView& v) {
    tree::Tree& t = v.tree;
    const auto cur = tree::current(t);
    if (!cur)
        return;
    if (tree::toggle_current(t)) {
        cart::sync_cart(*app.panels, v);
        return;
    }
    // toggle_current only says that nothing changed, so the reason is worked out here. In the
    // picker the ticked parent is tested first; a link is what remains.
    if (is_browser(v))
        app.set_flash("That one is already downloaded or queued, nothing to tick.");
    else if (tree::has_picked_ancestor(t, *cur))
        app.set_flash("Parent folder is ticked; untick the parent first.");
    else
        app.set_flash("Links cannot be shared.");
}

// d, and Enter on a file, a picked folder or an empty list.
// The picked paths go on to the share previews, the ticked files to a
// download plan; tree_confirm keeps the cart in step with any tick it makes.
OverlayStep confirm(app::App& app, TreeView& v) {
    return app.tree_confirm(v, nullptr);
}

OverlayStep main_key(app::App& app, TreeView& v, const Key& k) {
    tree::Tree& t = v.tree;
    auto& pn = *app.panels;
    const bool browser = is_browser(v);
    // Signed on purpose: PageUp passes -(p - 1), which would wrap round in an unsigned type.
    const auto p = static_cast<long long>(page_of(app));
    switch (k.code) {
        case KeyCode::Enter: {
            const auto cur = tree::current(t);
            // A folder that is unticked or partly ticked opens or closes. Only a fully ticked one
            // counts as a choice and goes on to confirm, like a file or an empty list.
            if (cur && t.nodes[*cur].is_dir && tree::state(t, *cur) != TickState::All)
                tree::toggle_expand(t);
            else
                return confirm(app, v);
            return OverlayStep::keep();
        }
        case KeyCode::Right:
            tree::expand(t);
            return OverlayStep::keep();
        case KeyCode::Left:
            tree::collapse(t);
            return OverlayStep::keep();
        case KeyCode::Up:
            tree::move_cursor(t, -1);
            return OverlayStep::keep();
        case KeyCode::Down:
            tree::move_cursor(t, 1);
            return OverlayStep::keep();
        case KeyCode::Home:
            t.cursor = 0;
            return OverlayStep::keep();
        case KeyCode::End:
            // Without the test for an empty list, size() - 1 would wrap to a huge index.
            t.cursor = t.visible.empty() ? 0 : t.visible.size() - 1;
            return OverlayStep::keep();
        case KeyCode::PageUp:
            // One row less than a page, so a row of the old page stays in view: 20 rows move the
            // cursor by 19.
            tree::move_cursor(t, -(p - 1));
            return OverlayStep::keep();
        case KeyCode::PageDown:
            tree::move_cursor(t, p - 1);
            return OverlayStep::keep();
        case KeyCode::Backspace:
            break;
        case KeyCode::Tab:
        case KeyCode::Esc:
            // Handed back as unused so that the caller can act on them; other unknown keys are
            // swallowed with keep.
            return OverlayStep::unused();
        case KeyCode::Char:
            break;
        default:
            return OverlayStep::keep();
    }
    // Backspace arrives as a key code without a character of its own, so it is mapped to one and
    // can share the case of u.
    const char32_t c = k.code == KeyCode::Backspace ? U'\b' : k.ch;
    switch (c) {
        case U'\b':
        case U'u':
            // The test for the browser comes first, so there go_up is not called and no message
            // appears.
            if (!browser && !tree::go_up(v, room_name(app, v)))
                app.set_flash("Already at the top level.");
            return OverlayStep::keep();
        case U' ':
            tick_key(app, v);
            return OverlayStep::keep();
        case U'/':
            v.editing = true;
            return OverlayStep::keep();
        case U'?':
            v.help = true;
            return OverlayStep::keep();
        case U'y':
        case U'Y':
            app.copy_tree_row(v, c == U'Y');
            return OverlayStep::keep();
        case U'a':
        case U'i':
            if (browser) {
                if (c == U'a')
                    tree::select_all(t);
                else
                    tree::invert(t);
                cart::sync_cart(pn, v);
            }
            return OverlayStep::keep();
        case U'n':
            tree::select_none(t);
            cart::sync_cart(pn, v);
            return OverlayStep::keep();
        case U'x':
            if (browser) {
                // Unlike n, this empties the cart itself as well as the ticks of the open tree.
                // The ticks go before the sync, which therefore runs on a view with nothing
                // ticked.
                cart::clear(pn.cart);
                pn.catalogue.forget_hit_labels();
                tree::apply_selection(t, {});
                cart::sync_cart(pn, v);
            } else {
                tree::select_none(t);
            }
            return OverlayStep::keep();
        case U'c':
            if (!browser)
                return OverlayStep::keep();
            if (pn.cart.shares.empty()) {
                app.set_flash(
                    "Your cart is empty. Press Space on a file or folder to tick it first.");
                return OverlayStep::keep();
            }
            return OverlayStep::replace(Overlay{Overlay::Cart{}});
        case U'b':
            // Works only for a view opened with a way back, a pair of room and owner.
            if (browser && v.back) {
                Overlay::Shares s;
                s.room = v.back->first;
                s.owner = v.back->second;
                return OverlayStep::replace(Overlay{std::move(s)});
            }
            return OverlayStep::keep();
        case U'd':
            return confirm(app, v);
        case U'q':
            return OverlayStep::close();
        default:
            return OverlayStep::keep();
    }
}

}  // namespace

bool is_browser(const TreeView& v) {
    return std::holds_alternative<tree::TreePurpose::Browse>(v.purpose.value);
}

OverlayStep tree_key(app::App& app, TreeView& v, const Key& k) {
    if (v.help) {
        // The key that closes the help does nothing else, so Esc or q pressed here leaves the tree
        // open.
        v.help = false;
        return OverlayStep::keep();
    }
    OverlayStep step = v.editing ? filter_key(v, k) : main_key(app, v, k);
    // Needed after both handlers, since Home and End set the cursor without scrolling. The view is
    // used again here, so a handler must ask for close or replace through its step and not destroy
    // the view itself.
    tree::ensure_visible(v.tree, page_of(app));
    return step;
}

}  // namespace plumtrove::keys

namespace plumtrove::app {

void App::open_tree(const api::ShareId& share, std::optional<ShareBack> back) {
    // The file list must already be in the catalogue; without it nothing opens and nothing is
    // said.
    const panels::Manifest* m = panels->catalogue.manifest(share);
    if (!m)
        return;
    auto view = std::make_unique<tree::TreeView>();
    view->tree = tree::from_manifest(m->rows);
    // A new tree starts from the rows alone, so ticks the cart holds for this share are put back
    // before it is shown.
    if (auto ticked = cart::indices(panels->cart, share); !ticked.empty())
        tree::apply_selection(view->tree, ticked);
    if (const api::ShareInfo* s = panels->catalogue.share(share)) {
        const api::ShareInfo& si = *s;
        view->title = str::cat(si.from_nick, "'s \"", si.name, "\" - ",
                               si.count == 1 ? std::string("1 file") : str::cat(si.count, " files"),
                               ", ", fmt::human_size(si.total_size));
    } else {
        view->title = "Shared files";
    }
    panels->catalogue.stop_awaiting();
    view->purpose.value = tree::TreePurpose::Browse{share};
    view->back = std::move(back);
    // Read before the view is moved into the overlay, because the pointer is null afterwards.
    const std::uint64_t skipped = view->tree.skipped;
    open_overlay(panels::Overlay{panels::Overlay::Tree{std::move(view)}});
    if (skipped != 0)
        set_flash(str::cat(skipped, " unusable entries in that list were left out."));
}

// The short form is the path alone. The full form adds the size, and for a folder a slash and the
// file count: "docs" with 3 files gives "docs/ (3 files, ...)".
void App::copy_tree_row(const tree::TreeView& view, bool full) {
    const auto cur = tree::current(view.tree);
    if (!cur)
        return;
    const tree::Node& n = view.tree.nodes[*cur];
    const std::string path = tree::path_of(view.tree, *cur);
    if (!full)
        copy_text(path);
    else if (n.is_dir)
        copy_text(str::cat(path, "/ (", n.files, " ", fmt::plural(n.files, "file", "files"), ", ",
                           fmt::human_size(n.size), ")"));
    else
        copy_text(str::cat(path, " (", fmt::human_size(n.size), ")"));
}

}  // namespace plumtrove::app

// The file tree overlay: the share picker over local folders and the share
// browser over a room-mate's file list. Its keys, the filter line, the
// drawing with its key help box, opening a browsed list and copying a row.
// Folders are listed only while a key is handled; drawing reads the tree.

#include <algorithm>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "grapheme.hpp"
#include "screen/cart.hpp"
#include "screen/misc_panels.hpp"
#include "screen/overlay_parts.hpp"
#include "screen/tree.hpp"
#include "term/key_mods.hpp"
#include "text/fmt.hpp"
#include "text/input.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::app {

void App::open_tree(const api::ShareId& share, std::optional<ShareBack> back) {
    auto m = panels->manifests.find(share);
    if (m == panels->manifests.end())
        return;
    auto view = std::make_unique<tree::TreeView>();
    view->tree = tree::from_manifest(m->second.rows);
    if (auto ticked = cart::indices(panels->cart, share); !ticked.empty())
        tree::apply_selection(view->tree, ticked);
    if (auto s = panels->shares.find(share); s != panels->shares.end()) {
        const api::ShareInfo& si = s->second;
        view->title = str::cat(si.from_nick, "'s \"", si.name, "\" - ",
                               si.count == 1 ? std::string("1 file") : str::cat(si.count, " files"),
                               ", ", fmt::human_size(si.total_size));
    } else {
        view->title = "Shared files";
    }
    panels->browse_pending.reset();
    view->purpose.value = tree::TreePurpose::Browse{share};
    view->back = std::move(back);
    const std::uint64_t skipped = view->tree.skipped;
    open_overlay(panels::Overlay{panels::Overlay::Tree{std::move(view)}});
    if (skipped != 0)
        set_flash(str::cat(skipped, " unusable entries in that list were left out."));
}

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

namespace plumtrove::screen {

namespace api = pt_node::api;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;
using tree::TickState;
using tree::TreeView;

namespace {

using key_mods::has;

bool is_browser(const TreeView& v) {
    return std::holds_alternative<tree::TreePurpose::Browse>(v.purpose.value);
}

std::string room_name(const app::App& app, const TreeView& v) {
    if (const auto* s = std::get_if<tree::TreePurpose::Share>(&v.purpose.value))
        if (auto it = app.rooms.find(s->room); it != app.rooms.end())
            return it->second.name;
    return {};
}

std::size_t page_of(const app::App& app) {
    return std::max<std::size_t>(app.panels->page_rows, 3);
}

bool ctrl_char(const Key& k, char32_t c) {
    return key_mods::ctrl_alone(k) && k.code == KeyCode::Char &&
           (k.ch == c || k.ch == c - U'a' + U'A');
}

// The filter line's keys; the filter is set on the tree only when the
// text changed.
OverlayStep filter_key(TreeView& v, const Key& k) {
    tree::Tree& t = v.tree;
    std::string text = t.filter;
    if (key_mods::typed(k)) {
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
        tree::move_cursor(t, k.code == KeyCode::Up ? -1 : 1);
    } else if (k.code == KeyCode::Enter) {
        v.editing = false;
    } else if (k.code == KeyCode::Esc) {
        v.editing = false;
        text.clear();
    }
    if (text != t.filter)
        tree::set_filter(t, std::move(text));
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
    const auto p = static_cast<long long>(page_of(app));
    switch (k.code) {
        case KeyCode::Enter: {
            const auto cur = tree::current(t);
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
            t.cursor = t.visible.empty() ? 0 : t.visible.size() - 1;
            return OverlayStep::keep();
        case KeyCode::PageUp:
            tree::move_cursor(t, -(p - 1));
            return OverlayStep::keep();
        case KeyCode::PageDown:
            tree::move_cursor(t, p - 1);
            return OverlayStep::keep();
        case KeyCode::Backspace:
            break;
        case KeyCode::Tab:
        case KeyCode::Esc:
            return OverlayStep::unused();
        case KeyCode::Char:
            break;
        default:
            return OverlayStep::keep();
    }
    const char32_t c = k.code == KeyCode::Backspace ? U'\b' : k.ch;
    switch (c) {
        case U'\b':
        case U'u':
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
                cart::clear(pn.cart);
                pn.hit_labels.clear();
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

std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t w = safe::width(text);
    if (w < width)
        out.append(width - w, ' ');
    return out;
}

void draw_help(app::App& app, ui::Painter& p, ui::Area area, bool browser) {
    struct HelpLine {
        std::string_view key, text;
    };
    std::vector<HelpLine> items = {
        {"Up/Down/PgUp/PgDn/Home/End", "move"},
        {"Right / Left", "open / close a folder"},
        {"Space", "tick or untick (folders tick everything inside)"},
        {"/", "filter by name (Enter keeps it, Esc clears it)"},
        {"n", "untick everything"},
    };
    if (browser) {
        items.push_back({"a / i", "tick all / invert"});
        items.push_back({"Enter on a file, or d", "go on to download"});
        items.push_back({"c", "review your cart      x  empty the cart"});
        items.push_back({"b", "back to the list of shares"});
    } else {
        items.push_back({"d, or Enter on a file", "go on: preview what will be shared"});
        items.push_back({"x", "untick everything"});
    }
    items.push_back({"q", "close      Tab / Esc  back to typing"});
    std::vector<std::string> lines;
    for (const HelpLine& l : items)
        lines.push_back(str::cat(padded(l.key, 29), l.text));
    lines.emplace_back();
    lines.emplace_back("Press any key to close this help.");
    std::size_t widest = 0;
    for (const std::string& l : lines)
        widest = std::max(widest, safe::width(l));
    const std::size_t bw = std::min<std::size_t>(area.width, widest + 4);
    const std::size_t bh = std::min<std::size_t>(area.height, lines.size() + 2);
    const auto bx = u16(area.x + (area.width - bw) / 2);
    const auto by = u16(area.y + (area.height - bh) / 2);
    app.draw_box(p, pt_tui::Rect{bx, by, u16(bw), u16(bh)}, " Keys ");
    if (bw < 4 || bh < 2)
        return;
    for (std::size_t i = 0; i < lines.size() && i < bh - 2; ++i)
        p.put(u16(bx + 2), u16(by + 1 + i), lines[i], bw - 4, app.styles.base);
}

}  // namespace

void draw_tree(app::App& app, ui::Painter& p, ui::Area area, TreeView& v, const ui::Glyphs& g) {
    const auto& st = app.styles;
    const std::size_t x = area.x, y = area.y, w = area.width, h = area.height;
    const std::size_t tw = w >= 2 ? w - 2 : 0;
    auto& pn = *app.panels;
    tree::Tree& t = v.tree;
    const bool browser = is_browser(v);

    p.put(u16(x + 1), u16(y), safe::truncate_width(v.title, tw, g.ellipsis), tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));
    std::size_t start = y + 1;
    if (v.editing || !t.filter.empty()) {
        p.put(u16(x + 1), u16(y + 1), str::cat("Filter: ", t.filter, v.editing ? "_" : ""), tw,
              st.info);
        start = y + 2;
    }
    if (t.truncated && start + 2 < y + h) {
        p.put(u16(x + 1), u16(start),
              "Note: a folder had over 5,000 entries and was cut; type /share <subfolder> for "
              "deeper files.",
              tw, st.warn);
        ++start;
    }
    const std::size_t rows = y + h > start + 1 ? y + h - (start + 1) : 0;
    pn.page_rows = rows;
    pn.hits.list_area = pt_tui::Rect{u16(x), u16(start), u16(w), u16(rows)};
    tree::ensure_visible(t, rows);

    const pt_tui::Style cursor_style = selected_style(app);
    for (std::size_t r = 0; r < rows && t.scroll + r < t.visible.size(); ++r) {
        const std::size_t row_index = t.scroll + r;
        const std::uint32_t i = t.visible[row_index];
        const tree::Node& n = t.nodes[i];
        const auto sy = u16(start + r);
        pn.hits.rows.push_back({sy, row_index});
        const bool at_cursor = row_index == t.cursor;
        const pt_tui::Style rs = at_cursor ? cursor_style : (n.have || n.link) ? st.dim : st.base;
        if (at_cursor)
            p.fill(pt_tui::Rect{u16(x), sy, u16(w), 1}, rs);

        const std::size_t gx = x + 1 + std::min<std::size_t>(2u * n.depth, w / 2);
        if (n.is_dir)
            p.put(u16(gx), sy, n.expanded || !t.filter.empty() ? g.expanded : g.collapsed, 1, rs);

        std::string_view box = "[ ]";
        pt_tui::Style box_style = rs;
        const TickState ts = tree::state(t, i);
        if (!browser) {
            if (n.link)
                box_style = st.dim;
            else if (ts == TickState::All)
                box = "[x]";
            if (ts == TickState::All)
                box_style = st.ok;
        } else if (ts == TickState::Unavailable) {
            box_style = st.dim;
        } else if (ts == TickState::All) {
            box = "[x]";
            box_style = st.ok;
        } else if (ts == TickState::Partial) {
            box = "[-]";
            box_style = st.warn;
        }
        if (at_cursor)
            box_style = rs;
        const std::size_t bx = gx + 2;
        p.put(u16(bx), sy, box, 3, box_style);
        const std::size_t name_x = bx + 4;
        pn.hits.tick_columns.push_back({sy, u16(name_x)});

        std::string size;
        if (!n.is_dir)
            size = str::cat(fmt::human_size(n.size),
                            browser ? (n.have ? "  have" : "") : (n.link ? "  (link)" : ""));
        else if (browser)
            size = str::cat(n.files == 1 ? std::string("1 file") : str::cat(n.files, " files"),
                            "  ", fmt::human_size(n.size));
        const std::size_t size_w = safe::width(size);
        const std::size_t used = (name_x - x) + size_w + 3;
        const std::size_t name_w = std::max<std::size_t>(w > used ? w - used : 0, 1);
        const std::string name =
            safe::truncate_width(n.is_dir ? str::cat(n.name, "/") : n.name, name_w, g.ellipsis);
        const std::size_t name_end = name_x + std::min(safe::width(name), name_w);
        p.put(u16(name_x), sy, name, name_w, n.is_dir && !at_cursor ? st.accent : rs);
        if (!size.empty() && name_end + size_w < x + w && x + w >= size_w + 1)
            p.put(u16(x + w - size_w - 1), sy, size, size_w, at_cursor ? rs : st.dim);
    }
    if (t.visible.empty() && w >= 3)
        p.put(u16(x + 2), u16(start),
              t.filter.empty() ? "Nothing here." : "No file or folder matches that.", w - 3,
              st.dim);
    if (browser)
        app.hint_bar(p, area,
                     {"Space tick", "Enter open/download", "a all", "n none", "i invert",
                      "/ filter", "c cart", "d download", "? help", "q close", "Tab type"});
    else
        app.hint_bar(p, area,
                     {"Space tick", "d continue", "Right/Left open", "Backspace/u parent",
                      "/ filter", "? help", "q close", "Tab type"});
    if (v.help)
        draw_help(app, p, area, browser);
}

OverlayStep tree_key(app::App& app, TreeView& v, const Key& k) {
    if (v.help) {
        v.help = false;
        return OverlayStep::keep();
    }
    OverlayStep step = v.editing ? filter_key(v, k) : main_key(app, v, k);
    tree::ensure_visible(v.tree, page_of(app));
    return step;
}

}  // namespace plumtrove::screen

// The file tree overlay: the share picker over local folders and the share
// browser over a room-mate's file list. Its keys, the filter line, the
// drawing with its key help box, opening a browsed list and copying a row.
// Folders are listed only while a key is handled; drawing reads the tree.

#include <algorithm>

#include "app/app.hpp"
#include "app/cart.hpp"
#include "app/misc_panels.hpp"
#include "app/panels.hpp"
#include "app/tree.hpp"
#include "grapheme.hpp"
#include "screen/overlay_parts.hpp"
#include "term/key_mods.hpp"
#include "text/fmt.hpp"
#include "text/input.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::app {}  // namespace plumtrove::app

namespace plumtrove::screen {

namespace api = pt_node::api;
using keys::is_browser;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;
using tree::TickState;
using tree::TreeView;

namespace {

using key_mods::has;

// The padding is counted with safe::width rather than in bytes, so columns line up for any text.
// Text already as wide as the column comes back whole; nothing is cut here.
std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t w = safe::width(text);
    if (w < width)
        out.append(width - w, ' ');
    return out;
}

// All lines are built first because the box takes its size from the widest one and from their
// number; it is then centred in the area.
void draw_help(const app::App& app, ui::Painter& p, ui::Area area, bool browser) {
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
    // The key column is 29 wide: the longest label, Up/Down/PgUp/PgDn/Home/End, takes 26, which
    // leaves three blanks before its text.
    std::vector<std::string> lines;
    for (const HelpLine& l : items)
        lines.push_back(str::cat(padded(l.key, 29), l.text));
    lines.emplace_back();
    lines.emplace_back("Press any key to close this help.");
    std::size_t widest = 0;
    for (const std::string& l : lines)
        widest = std::max(widest, safe::width(l));
    // The 4 is a border and a blank on each side, the 2 the top and bottom border. Capping at the
    // area keeps the centring below from wrapping: width 80 and a widest line of 60 give bw 64 and
    // a left offset of 8.
    const std::size_t bw = std::min<std::size_t>(area.width, widest + 4);
    const std::size_t bh = std::min<std::size_t>(area.height, lines.size() + 2);
    const auto bx = u16(area.x + (area.width - bw) / 2);
    const auto by = u16(area.y + (area.height - bh) / 2);
    draw_box(app, p, pt_tui::Rect{bx, by, u16(bw), u16(bh)}, " Keys ");
    // The sizes are unsigned, so a smaller box would make bw - 4 or bh - 2 wrap to a huge number.
    // Lines that do not fit are dropped from the bottom.
    if (bw < 4 || bh < 2)
        return;
    for (std::size_t i = 0; i < lines.size() && i < bh - 2; ++i)
        p.put(u16(bx + 2), u16(by + 1 + i), lines[i], bw - 4, app.styles.base);
}

}  // namespace

// Works from top to bottom, with start moving down past each optional line, and records in out
// where the rows landed. The view is const, so whatever the frame works out leaves through out.
void draw_tree(const app::App& app, ui::Painter& p, ui::Area area, const TreeView& v,
               const ui::Glyphs& g, FrameLayout& out) {
    const auto& st = app.styles;
    const std::size_t x = area.x, y = area.y, w = area.width, h = area.height;
    const std::size_t tw = w >= 2 ? w - 2 : 0;
    const tree::Tree& t = v.tree;
    const bool browser = is_browser(v);

    p.put(u16(x + 1), u16(y), safe::truncate_width(v.title, tw, g.ellipsis), tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));
    std::size_t start = y + 1;
    // The line stays while the filter is being edited even if it is still empty, so the user sees
    // where the typing goes; the underscore serves as the cursor.
    if (v.editing || !t.filter.empty()) {
        p.put(u16(x + 1), u16(y + 1), str::cat("Filter: ", t.filter, v.editing ? "_" : ""), tw,
              st.info);
        start = y + 2;
    }
    // Shown only if at least one list row is left below it: with y 0, h 4 and start 1 the test is
    // 3 < 4, and rows comes out as 1.
    if (t.truncated && start + 2 < y + h) {
        p.put(u16(x + 1), u16(start),
              "Note: a folder had over 5,000 entries and was cut; type /share <subfolder> for "
              "deeper files.",
              tw, st.warn);
        ++start;
    }
    // One row at the bottom is kept out of the list. With y 0, h 24 and a filter line, start is 2
    // and rows is 24 - 3 = 21; an area too short gives 0 instead of wrapping.
    const std::size_t rows = y + h > start + 1 ? y + h - (start + 1) : 0;
    out.page_rows = rows;
    out.hits.list_area = pt_tui::Rect{u16(x), u16(start), u16(w), u16(rows)};
    // The cursor row in sight (tree::ensure_visible).
    std::size_t scroll = t.scroll;
    follow(scroll, t.cursor, rows, t.visible.size());
    // The tree keeps its old scroll; the offset really used for this frame is handed back here.
    out.overlay = app::ListPlace{t.cursor, scroll};

    const pt_tui::Style cursor_style = selected_style(app);
    for (std::size_t r = 0; r < rows && scroll + r < t.visible.size(); ++r) {
        const std::size_t row_index = scroll + r;
        // A position in t.visible is not a node index. The cursor and the recorded rows use the
        // position, while t.nodes and tree::state take the index found here.
        const std::uint32_t i = t.visible[row_index];
        const tree::Node& n = t.nodes[i];
        const auto sy = u16(start + r);
        out.hits.rows.push_back({sy, row_index});
        const bool at_cursor = row_index == t.cursor;
        const pt_tui::Style rs = at_cursor ? cursor_style : (n.have || n.link) ? st.dim : st.base;
        if (at_cursor)
            p.fill(pt_tui::Rect{u16(x), sy, u16(w), 1}, rs);

        // Two columns per level, capped at half the width so that deep rows keep room for a name:
        // at width 40, depth 3 indents 6 and depth 30 indents 20, not 60.
        const std::size_t gx = x + 1 + std::min<std::size_t>(2u * n.depth, w / 2);
        if (n.is_dir)
            p.put(u16(gx), sy, n.expanded || !t.filter.empty() ? g.expanded : g.collapsed, 1, rs);

        std::string_view box = "[ ]";
        pt_tui::Style box_style = rs;
        const TickState ts = tree::state(t, i);
        // The picker draws no mark for a partly ticked folder; [-] appears in the browser alone.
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
        // The cursor row keeps one style across its whole width; the mark inside the box still
        // tells the state.
        if (at_cursor)
            box_style = rs;
        const std::size_t bx = gx + 2;
        p.put(u16(bx), sy, box, 3, box_style);
        const std::size_t name_x = bx + 4;
        out.hits.tick_columns.push_back({sy, u16(name_x)});

        std::string size;
        if (!n.is_dir)
            size = str::cat(fmt::human_size(n.size),
                            browser ? (n.have ? "  have" : "") : (n.link ? "  (link)" : ""));
        else if (browser)
            size = str::cat(n.files == 1 ? std::string("1 file") : str::cat(n.files, " files"),
                            "  ", fmt::human_size(n.size));
        const std::size_t size_w = safe::width(size);
        // The 3 keeps the name clear of the size. At x 0, width 60, depth 0 and a 6 wide size,
        // name_x is 7, used is 16 and the name gets 44 columns, ending by 51 while the size starts
        // at 53.
        const std::size_t used = (name_x - x) + size_w + 3;
        const std::size_t name_w = std::max<std::size_t>(w > used ? w - used : 0, 1);
        const std::string name =
            safe::truncate_width(n.is_dir ? str::cat(n.name, "/") : n.name, name_w, g.ellipsis);
        const std::size_t name_end = name_x + std::min(safe::width(name), name_w);
        p.put(u16(name_x), sy, name, name_w, n.is_dir && !at_cursor ? st.accent : rs);
        // On a narrow row the name wins and the size is left out. The last test keeps the
        // subtraction in the next line from wrapping.
        if (!size.empty() && name_end + size_w < x + w && x + w >= size_w + 1)
            p.put(u16(x + w - size_w - 1), sy, size, size_w, at_cursor ? rs : st.dim);
    }
    if (t.visible.empty() && w >= 3)
        p.put(u16(x + 2), u16(start),
              t.filter.empty() ? "Nothing here." : "No file or folder matches that.", w - 3,
              st.dim);
    if (browser)
        hint_bar(app, p, area,
                 {"Space tick", "Enter open/download", "a all", "n none", "i invert", "/ filter",
                  "c cart", "d download", "? help", "q close", "Tab type"});
    else
        hint_bar(app, p, area,
                 {"Space tick", "d continue", "Right/Left open", "Backspace/u parent", "/ filter",
                  "? help", "q close", "Tab type"});
    // Drawn last so that the box lies over the rows and the hint bar.
    if (v.help)
        draw_help(app, p, area, browser);
}

}  // namespace plumtrove::screen

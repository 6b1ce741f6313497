// The pieces every panel frame shares (key hints, the hint bar, the box),
// the overlay frame (opening, closing, key routing, drawing) and the
// limits, themes and directory overlays.

#include <algorithm>
#include <variant>

#include "app/app.hpp"
#include "app/directory.hpp"
#include "app/panels.hpp"
#include "commands/limits.hpp"
#include "screen/dialog.hpp"
#include "screen/overlay_parts.hpp"
#include "screen/ui.hpp"
#include "term/key_mods.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::ui {

// Takes hints from the front while they fit, counting display columns. A first hint that is too
// wide yields an empty string, not a cut-off one. With widths 10, 8 and 5 and a limit of 20, the
// first two use 10 + 2 + 8 = 20 and the third is dropped.
std::string fit_hints(const std::vector<std::string_view>& hints, std::size_t max_width) {
    if (hints.empty())
        return {};
    std::size_t used = safe::width(hints.front());
    if (used > max_width)
        return {};
    std::string out(hints.front());
    for (std::size_t i = 1; i < hints.size(); ++i) {
        // The extra 2 pays for the two spaces placed before every hint except the first.
        const std::size_t w = 2 + safe::width(hints[i]);
        // Hints keep their order: once one is dropped, shorter later ones
        // would read as if they came first.
        if (used + w > max_width)
            break;
        out += "  ";
        out += hints[i];
        used += w;
    }
    return out;
}

}  // namespace plumtrove::ui

namespace plumtrove::screen {

void hint_bar(const app::App& app, ui::Painter& p, pt_tui::Rect area,
              const std::vector<std::string_view>& hints) {
    const auto& styles = app.styles;
    // An empty area has no last row, and taking bottom() - 1 for it could point outside the area.
    if (area.empty())
        return;
    const auto y = static_cast<std::uint16_t>(area.bottom() - 1);
    // The whole row is filled before the text goes in, so the bar keeps its full width even when
    // no hint fits.
    p.fill(pt_tui::Rect{area.x, y, area.width, 1}, styles.bar);
    const std::size_t room = area.width >= 2 ? area.width - 2u : 0u;
    const std::string text = ui::fit_hints(hints, room);
    p.put(static_cast<std::uint16_t>(area.x + 1), y, text, room, styles.bar);
}

// Draws in layers: background, edges, blank interior, corners, then the title over the top edge.
// Content must be drawn after this call, because the interior is overwritten with spaces.
void draw_box(const app::App& app, ui::Painter& p, pt_tui::Rect area, std::string_view title) {
    const auto& styles = app.styles;
    // With fewer than two rows or columns, opposite edges would fall on the same cells and the
    // width - 2 below would wrap.
    if (area.width < 2 || area.height < 2)
        return;
    p.fill(area, styles.base);
    const bool ascii = p.ascii();
    const std::string_view h = ascii ? "-" : "─";
    const std::string_view v = ascii ? "|" : "│";
    const std::uint16_t right = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint16_t bottom = static_cast<std::uint16_t>(area.bottom() - 1);
    // The counter is wider than the 16-bit coordinates so that adding one to area.x cannot wrap
    // round.
    for (std::uint32_t x = area.x + 1u; x < right; ++x) {
        p.put(static_cast<std::uint16_t>(x), area.y, h, 1, styles.accent);
        p.put(static_cast<std::uint16_t>(x), bottom, h, 1, styles.accent);
    }
    // Writing spaces replaces characters already lying under the box.
    const std::string blank(area.width - 2u, ' ');
    for (std::uint32_t y = area.y + 1u; y < bottom; ++y) {
        const auto row = static_cast<std::uint16_t>(y);
        p.put(area.x, row, v, 1, styles.accent);
        p.put(right, row, v, 1, styles.accent);
        p.put(static_cast<std::uint16_t>(area.x + 1), row, blank, blank.size(), styles.base);
    }
    p.put(area.x, area.y, ascii ? "+" : "┌", 1, styles.accent);
    p.put(right, area.y, ascii ? "+" : "┐", 1, styles.accent);
    p.put(area.x, bottom, ascii ? "+" : "└", 1, styles.accent);
    p.put(right, bottom, ascii ? "+" : "┘", 1, styles.accent);
    // The title keeps a corner and one piece of edge visible on both sides. In a box 20 wide it
    // may use 16 columns, from x+2 to x+17.
    if (area.width >= 4)
        p.put(static_cast<std::uint16_t>(area.x + 2), area.y, title, area.width - 4u,
              styles.accent.add_modifier(pt_tui::modifier::Bold));
}

}  // namespace plumtrove::screen

// ---- the overlay frame: opening, keys, drawing ----

namespace plumtrove::screen {

using keys::kPresets;
using keys::Preset;
using panels::Overlay;
using panels::OverlayStep;

// The frame depends only on app.ticks, so every spinner drawn in one frame shows the same symbol.
// At 13 ticks the ASCII set gives index 1, "/", and the other set index 3. The returned view
// points to static storage and stays valid after the call.
std::string_view spinner(const app::App& app) {
    static constexpr std::string_view kAscii[] = {"|", "/", "-", "\\"};
    static constexpr std::string_view kBraille[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                    "⠴", "⠦", "⠧", "⠇", "⠏"};
    if (app.ascii)
        return kAscii[app.ticks % 4];
    return kBraille[app.ticks % 10];
}

// Dims the highlight while the overlay lacks focus, so the selected row stays visible without
// looking active.
pt_tui::Style selected_style(const app::App& app) {
    if (app.overlay_focused())
        return app.styles.selection;
    return app.styles.selection.add_modifier(pt_tui::modifier::Dim);
}

namespace {

using pt_tui::Key;
using pt_tui::KeyCode;

using key_mods::has;

}  // namespace

// ---- Limits ----

namespace {

// Pads by display width and never cuts. draw_directory therefore truncates names first, while in
// draw_themes a name over 13 columns pushes the rest of its row to the right.
std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t w = safe::width(text);
    if (w < width)
        out.append(width - w, ' ');
    return out;
}

}  // namespace

void draw_limits(const app::App& app, ui::Painter& p, ui::Area area, const Overlay::Limits& o,
                 FrameLayout& out) {
    const auto& st = app.styles;
    const std::uint16_t x = area.x, y = area.y, w = area.width, h = area.height;
    const std::size_t tw = w >= 2 ? w - 2u : 0u;
    const auto& pn = *app.panels;
    // The four presets use indexes 0 to 3, and the loop below reads kPresets with the same range.
    const std::size_t selection = std::min<std::size_t>(o.selection, 3);
    // The list never scrolls, so only the selection is reported.
    out.overlay = app::ListPlace{.selection = selection};
    p.put(u16(x + 1), y, "Bandwidth - how much should Plumtrove use?", tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));
    p.put(u16(x + 1), u16(y + 1), app::App::limits_sentence(pn.up_bps, pn.down_bps), tw, st.base);
    out.hits.list_area = pt_tui::Rect{x, u16(y + 3), w, 4}.intersection(area);
    // Reset to zero because the loop adds one for each preset that is actually drawn.
    out.page_rows = 0;
    // Stops while a blank row still separates the presets from the hint bar. At h = 6 only the
    // first preset fits, on y+3 with the bar on y+5; all four need h = 9.
    for (std::size_t i = 0; i < 4 && std::size_t{y} + i + 5 < std::size_t{y} + h; ++i) {
        const auto row = u16(y + 3 + i);
        out.hits.rows.push_back({row, i});
        ++*out.page_rows;
        const bool sel = i == selection;
        if (sel)
            p.fill(pt_tui::Rect{x, row, w, 1}, st.selection);
        const Preset& pr = kPresets[i];
        // Both directions must equal the preset's single rate, so different upload and download
        // limits leave every preset unmarked.
        const bool current = pn.up_bps == pr.rate() && pn.down_bps == pr.rate();
        p.put(u16(x + 1), row,
              str::cat(i + 1, " ", padded(pr.short_name, 10), " ", pr.full,
                       current ? "   (current)" : ""),
              tw, sel ? st.selection : st.base);
    }
    // Needs a height of at least 10, which puts this line on y+8, directly above the hint bar at
    // the smallest size.
    if (std::size_t{y} + 9 < std::size_t{y} + h) {
        p.put(u16(x + 1), u16(y + 8),
              "Exact numbers: /limit up 2MB   /limit down 10MB   /limit both off", tw, st.dim);
        // At a height of exactly 10 the hint bar takes this row.
        if (h > 10)
            p.put(
                u16(x + 1), u16(y + 9),
                str::cat("(units: KB MB KiB MiB kbit Mbit; now up ", limits::format_rate(pn.up_bps),
                         ", down ", limits::format_rate(pn.down_bps), ")"),
                tw, st.dim);
    }
    hint_bar(app, p, area, {"Up/Down or 1-4 choose", "Enter apply", "q close"});
}

// ---- Themes ----

void draw_themes(const app::App& app, ui::Painter& p, ui::Area area, const Overlay::Themes& o,
                 FrameLayout& out) {
    const auto& st = app.styles;
    const std::uint16_t x = area.x, y = area.y, w = area.width, h = area.height;
    const std::size_t tw = w >= 2 ? w - 2u : 0u;
    const std::size_t n = app.themes.size();
    p.put(u16(x + 1), y, "Themes - move Up/Down for a live preview", tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));
    // The three rows not available to the list are the title, the blank line below it and the hint
    // bar.
    const std::size_t rows = h >= 3 ? h - 3u : 0u;
    out.page_rows = rows;
    const std::size_t selection = n == 0 ? 0 : std::min(o.selection, n - 1);
    std::size_t scroll = o.scroll;
    // The height test guarantees at least one list row before scroll is adjusted to keep the
    // selection in view.
    if (h >= 4)
        follow(scroll, selection, rows, n);
    out.overlay = app::ListPlace{selection, scroll};
    if (h >= 4) {
        out.hits.list_area = pt_tui::Rect{x, u16(y + 2), w, u16(rows)};
        const std::string_view ellipsis = app.ascii ? "~" : "…";
        const std::string_view square = app.ascii ? "#" : "■";
        // Ends on y+h-2, one row above the hint bar, which gives the same h - 3 rows that were
        // passed to follow.
        for (std::size_t i = scroll, row = y + 2u; i < n && row + 1 < std::size_t{y} + h;
             ++i, ++row) {
            const auto r = u16(row);
            out.hits.rows.push_back({r, i});
            const bool sel = i == selection;
            const pt_tui::Style rs = sel ? selected_style(app) : st.base;
            if (sel)
                p.fill(pt_tui::Rect{x, r, w, 1}, rs);
            const app::Theme& t = app.themes[i];
            // "*" marks the theme named by o.start, wherever the selection is now. Only the first
            // nine entries have a number key, and later ones get a space so the names stay
            // aligned. "dark " carries a trailing space to match the width of "light".
            const std::string text =
                str::cat(t.name == o.start ? "*" : " ", " ",
                         i < 9 ? std::string(1, static_cast<char>('1' + i)) : std::string(" "), " ",
                         padded(t.name, 13), " ",
                         t.variant == theme::ThemeVariant::Light ? "light" : "dark ", "  ");
            std::size_t col = p.put(u16(x + 1), r, text, tw, rs);
            if (col < x + 1u)
                col = x + 1u;
            // The swatch colours come from the row's own theme, while their background comes from
            // the row as drawn now. A theme can thus be judged without selecting it.
            const app::ThemeStyles ts = t.styles(app.depth);
            const std::size_t right = std::size_t{x} + w;
            for (const pt_tui::Style* slot :
                 {&ts.accent, &ts.ok, &ts.warn, &ts.error, &ts.mention}) {
                // Each swatch is one symbol and a gap, so the loop stops early on a narrow row
                // instead of running past the right edge.
                if (col + 2 >= right)
                    break;
                pt_tui::Style sw{};
                sw.fg = slot->fg;
                sw.bg = rs.bg;
                p.put(u16(col), r, square, 1, sw);
                col += 2;
            }
            const std::size_t desc_x = col + 1;
            // Leaves the last column blank. With x = 0, w = 80 and a name of up to 13 columns, the
            // text ends at 26 and the swatches at 36, so the description starts at 37 with room
            // for 42 columns. With 4 or fewer it is left out.
            const std::size_t room = right > desc_x + 1 ? right - (desc_x + 1) : 0;
            if (room > 4)
                p.put(u16(desc_x), r, safe::truncate_width(t.description, room, ellipsis), room,
                      sel ? rs : st.dim);
        }
    }
    hint_bar(app, p, area, {"Up/Down or 1-9 preview", "Enter keep", "Esc/q revert & close"});
}

namespace {}  // namespace

// ---- Directory ----

void draw_directory(const app::App& app, ui::Painter& p, ui::Area area, const Overlay::Directory& o,
                    const ui::Glyphs& g, FrameLayout& out) {
    const auto& st = app.styles;
    const std::uint16_t x = area.x, y = area.y, w = area.width, h = area.height;
    const std::size_t tw = w >= 2 ? w - 2u : 0u;
    const std::size_t n = o.entries.size();

    std::string title = "Directory rooms";
    if (!o.prefix.empty())
        title += str::cat(" starting with \"", o.prefix, "\"");
    // The "+" tells the reader that o.more is set and the count covers only the entries held so
    // far.
    if (n > 0)
        title += str::cat(" (", n, o.more ? "+" : "", ")");
    if (o.loading)
        title += str::cat("  ", spinner(app), " loading...");
    p.put(u16(x + 1), y, safe::truncate_width(title, tw, g.ellipsis), tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));

    const std::size_t rows = h >= 2 ? h - 2u : 0u;
    out.page_rows = rows;
    const std::size_t selection = n == 0 ? 0 : std::min(o.selection, n - 1);
    std::size_t scroll = o.scroll;
    if (h >= 3)
        follow(scroll, selection, rows, n);
    out.overlay = app::ListPlace{selection, scroll};

    if (n > 0) {
        std::size_t name_w = 0;
        // Measures all entries, not just those on screen, so the columns stay put while scrolling.
        // The result is kept between 8 and 28, so one long name cannot squeeze out the labels.
        for (const auto& e : o.entries)
            name_w = std::max(name_w, safe::width(e.name));
        name_w = std::clamp<std::size_t>(name_w, 8, 28);
        if (h >= 3) {
            out.hits.list_area = pt_tui::Rect{x, u16(y + 1), w, u16(rows)};
            for (std::size_t k = 0; k < rows && scroll + k < n; ++k) {
                const std::size_t i = scroll + k;
                const auto r = u16(y + 1 + k);
                out.hits.rows.push_back({r, i});
                const bool sel = i == selection;
                const pt_tui::Style rs = sel ? selected_style(app) : st.base;
                if (sel)
                    p.fill(pt_tui::Rect{x, r, w, 1}, rs);
                const auto& e = o.entries[i];
                const std::string owner =
                    str::cat("owner ", directory::short_fingerprint(e.owner_fingerprint));
                const std::size_t ow = safe::width(owner);
                // The 7 covers the margins and gaps around the three columns. With w = 80 and name
                // and owner both 20 wide, the label gets 33 columns, x+23 to x+55, and the owner
                // starts at x+59.
                const std::size_t used = name_w + 7 + ow;
                const std::size_t label_w = std::max<std::size_t>(w > used ? w - used : 0, 6);
                p.put(u16(x + 1), r,
                      padded(safe::truncate_width(e.name, name_w, g.ellipsis), name_w), name_w,
                      sel ? rs : st.accent);
                const std::size_t lx = std::size_t{x} + 1 + name_w + 2;
                const std::string label = e.label.empty()
                                              ? std::string("-")
                                              : safe::truncate_width(e.label, label_w, g.ellipsis);
                const std::size_t lend = lx + safe::width(label);
                p.put(u16(lx), r, label, label_w, sel ? rs : st.base);
                // Tests the label's real width, not its allowance, and draws the owner only if at
                // least one blank column remains between them. On a narrow row the owner is what
                // gives way.
                if (lend + ow + 1 < std::size_t{x} + w)
                    p.put(u16(std::size_t{x} + w - ow - 1), r, owner, ow, sel ? rs : st.dim);
            }
        }
        hint_bar(app, p, area,
                 {"Up/Down choose", "Enter join room", "r refresh", "q close", "Tab type"});
        // The empty list below has its own shorter hints, since there is nothing to choose or
        // join.
        return;
    }
    if (h >= 3) {
        // Separates a request still under way from one that found nothing, as both have zero
        // entries.
        const std::string text =
            o.loading ? str::cat(spinner(app), " Loading listed rooms from the directory...")
                      : std::string(
                            "No listed rooms found. Rooms published without \"listed\" can "
                            "still be joined by exact name: /join <name>.");
        p.put(u16(x + 1), u16(y + 1), safe::truncate_width(text, tw, g.ellipsis), tw, st.dim);
    }
    hint_bar(app, p, area, {"r refresh", "q close", "Tab type"});
}

}  // namespace plumtrove::screen

namespace plumtrove::screen {

// Maps the open overlay to its drawing function. Each one gets a painter obtained for the
// overlay's area, and reports its list position and clickable rows through out. With no overlay
// open, out is left untouched.
void draw_overlay(const app::App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g,
                  FrameLayout& out) {
    if (!app.panels->overlay)
        return;
    ui::Painter op = p.within(area);
    std::visit(
        [&](const auto& o) {
            using K = std::decay_t<decltype(o)>;
            // The branch is picked at compile time because each function accepts only its own
            // overlay type. There is no final else, so a new overlay type without a branch here
            // would compile and simply draw nothing.
            if constexpr (std::is_same_v<K, Overlay::Limits>)
                draw_limits(app, op, area, o, out);
            else if constexpr (std::is_same_v<K, Overlay::Themes>)
                draw_themes(app, op, area, o, out);
            else if constexpr (std::is_same_v<K, Overlay::Directory>)
                draw_directory(app, op, area, o, g, out);
            else if constexpr (std::is_same_v<K, Overlay::Cart>)
                draw_cart(app, op, area, o, out);
            else if constexpr (std::is_same_v<K, Overlay::Shares>)
                draw_shares(app, op, area, o, out);
            else if constexpr (std::is_same_v<K, Overlay::Tree>) {
                // The tree, search, history and log overlays hold their view behind a value that
                // may be empty; until it is set, nothing is drawn, not even the hint bar.
                if (o.view)
                    draw_tree(app, op, area, *o.view, g, out);
            } else if constexpr (std::is_same_v<K, Overlay::Search>) {
                if (o.view)
                    draw_search(app, op, area, *o.view, g, out);
            } else if constexpr (std::is_same_v<K, Overlay::History>) {
                if (o.view)
                    draw_history(app, op, area, *o.view, g, out);
            } else if constexpr (std::is_same_v<K, Overlay::Log>) {
                if (o.view)
                    draw_log(app, op, area, *o.view, g, out);
            } else if constexpr (std::is_same_v<K, Overlay::Dialog>) {
                draw_dialog(app, op, area, o, g, out);
            }
        },
        app.panels->overlay->value);
}

}  // namespace plumtrove::screen

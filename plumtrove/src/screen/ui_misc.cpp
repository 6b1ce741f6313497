// Small style helpers shared by the tables and overlays, and the transfer
// history and log viewer overlays.

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/app.hpp"
#include "app/misc_panels.hpp"
#include "app/panels.hpp"
#include "commands/command.hpp"
#include "grapheme.hpp"
#include "screen/overlay_parts.hpp"
#include "term/key_mods.hpp"
#include "text/fmt.hpp"
#include "text/input.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::screen {

// Matching is exact and case-sensitive, so a word outside these five falls through to the base
// style instead of being flagged. draw_history calls this for the Result column and again for the
// detail line, which keeps the two in the same colour.
pt_tui::Style result_style(const app::App& app, std::string_view word) {
    const auto& styles = app.styles;
    if (word == "done")
        return styles.ok;
    if (word == "failed")
        return styles.error;
    if (word == "paused" || word == "cancelled" || word == "interrupted")
        return styles.warn;
    return styles.base;
}

}  // namespace plumtrove::screen

// ---- the transfer history and log viewer overlays ----

namespace plumtrove::screen {

namespace api = pt_node::api;
using misc_panels::HistoryView;
using misc_panels::LogView;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

namespace {

using key_mods::alt_alone;
using key_mods::ctrl_alone;
using key_mods::has;
using key_mods::typed;

// Measures display columns, not bytes, so names with multi-byte characters still line up. It only
// ever adds spaces: text already wider than the column comes back uncut, which is why fit
// truncates first. "Size" in a 10-column cell gains six spaces.
std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t w = safe::width(text);
    if (w < width)
        out.append(width - w, ' ');
    return out;
}

// Cuts before padding so that both short text and whatever truncate_width leaves are filled out to
// the column width. Swapping the two steps could leave a shortened cell too narrow and shift the
// columns after it.
std::string fit(std::string_view text, std::size_t width, std::string_view ellipsis) {
    return padded(safe::truncate_width(text, width, ellipsis), width);
}

// The rate comes from the bytes moved, not from the file's full size. For example, 3,000,000 bytes
// in 2 seconds passes 1,500,000 to human_size.
std::string speed_text(const api::TransferLogEntry& e) {
    // The negated comparison also catches NaN, which a plain "<= 0.5" test would let through to
    // the division. Exactly half a second still gives "-".
    if (!(e.secs > 0.5f))
        return "-";
    const double rate = static_cast<double>(e.bytes) / static_cast<double>(e.secs);
    // Converting a double that does not fit in 64 bits is undefined behaviour, so the rate is
    // capped first. The limit of 1.8e19 sits just under 2^64, about 1.845e19.
    const std::uint64_t r = rate >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(rate);
    return str::cat(fmt::human_size(r), "/s");
}

enum class Col { When, Arrow, File, Peer, Size, Took, Speed, Result };

}  // namespace

// ---- history ----

void draw_history(const app::App& app, ui::Painter& p, ui::Area area, const HistoryView& v,
                  const ui::Glyphs& g, FrameLayout& out) {
    const auto& st = app.styles;
    const std::size_t x = area.x, y = area.y, w = area.width, h = area.height;
    // This returns before anything is written to out, so a frame this short reports no list
    // position, page size or clickable rows and has no hint bar either.
    if (h < 6)
        return;
    // Leaves one blank column on each side. The test keeps the unsigned subtraction from wrapping
    // when the area is narrower than two columns.
    const std::size_t tw = w >= 2 ? w - 2 : 0;
    const bool focused = app.overlay_focused();

    // The suffix also appears for an empty filter while it is being edited, and the trailing "_"
    // stands in for a text cursor.
    const std::string suffix = !v.filter.empty() || v.filter_editing
                                   ? str::cat("   Filter: ", v.filter, v.filter_editing ? "_" : "")
                                   : std::string();
    // Until the entries are loaded the counts mean nothing, so the spinner replaces them and the
    // filter suffix is left out as well.
    const std::string title =
        v.loaded ? str::cat("Transfer history - ", v.visible.size(), " of ", v.total, suffix)
                 : str::cat("Transfer history - ", spinner(app), " loading...");
    p.put(u16(x + 1), u16(y), title, tw, st.accent.add_modifier(pt_tui::modifier::Bold));

    // Arrow, File, Size and Result appear at every width. When and Peer join at 78 columns, Took
    // and Speed at 100.
    std::vector<Col> cols;
    if (w < 78)
        cols = {Col::Arrow, Col::File, Col::Size, Col::Result};
    else if (w < 100)
        cols = {Col::When, Col::Arrow, Col::File, Col::Peer, Col::Size, Col::Result};
    else
        cols = {Col::When, Col::Arrow, Col::File,  Col::Peer,
                Col::Size, Col::Took,  Col::Speed, Col::Result};
    // File has no fixed width: it takes what the others leave, so its 0 is only a placeholder and
    // width_of never uses it.
    auto fixed = [](Col c) -> std::size_t {
        switch (c) {
            case Col::When:
                return 16;
            case Col::Arrow:
                return 1;
            case Col::Peer:
                return 12;
            case Col::Size:
                return 10;
            case Col::Took:
                return 7;
            case Col::Speed:
                return 11;
            case Col::Result:
                return 11;
            case Col::File:
                return 0;
        }
        return 0;
    };
    // Each column costs its width plus the one space that follows it, matching how the header and
    // rows append " " to every cell.
    std::size_t others = 0;
    for (Col c : cols)
        if (c != Col::File)
            others += fixed(c) + 1;
    // At w = 80 the other columns take 55, so File gets 80 - 1 - 55 - 1 = 23 and the row, with its
    // leading space and File's separator, fills exactly 80. The floor of 8 can make a narrow row
    // longer than w, and p.row is handed w as its limit.
    const std::size_t file_w = std::max<std::size_t>(w > others + 2 ? w - 1 - others - 1 : 0, 8);
    auto width_of = [&](Col c) { return c == Col::File ? file_w : fixed(c); };

    {
        // Starts with the same single space as the data rows and uses the same width_of, so
        // headings stay above their columns.
        ui::SpanRow header{{" ", st.dim}};
        const pt_tui::Style hs = st.dim.add_modifier(pt_tui::modifier::Bold);
        for (Col c : cols) {
            std::string_view t;
            switch (c) {
                case Col::When:
                    t = "When";
                    break;
                case Col::Arrow:
                    t = "";
                    break;
                case Col::File:
                    t = "File";
                    break;
                case Col::Peer:
                    t = "Peer";
                    break;
                case Col::Size:
                    t = "Size";
                    break;
                case Col::Took:
                    t = "Took";
                    break;
                case Col::Speed:
                    t = "Speed";
                    break;
                case Col::Result:
                    t = "Result";
                    break;
            }
            header.push_back({padded(t, width_of(c)) + " ", hs});
        }
        p.row(u16(x), u16(y + 1), header, w);
    }

    const std::size_t first = y + 2;
    // With 12 or more rows, three lines above the bottom row are kept for the selected entry's
    // details. At h = 12 the list covers y+2 to y+7, the details y+8 to y+10 and the hint bar
    // y+11. The h < 6 check above keeps these subtractions from wrapping.
    const std::size_t last = h >= 12 ? y + h - 5 : y + h - 2;
    const std::size_t rows = std::max<std::size_t>(last >= first ? last - first + 1 : 0, 1);
    out.page_rows = rows + 4;
    const std::size_t n = v.visible.size();
    // Filtering can leave the stored selection past the end of the visible list, so it is clamped
    // for this frame. The view is const here, so the clamped selection and the adjusted scroll
    // leave through out.overlay.
    const std::size_t selected = n == 0 ? 0 : std::min(v.selected, n - 1);
    std::size_t scroll = v.scroll;
    follow(scroll, selected, rows, n);
    out.overlay = app::ListPlace{selected, scroll};
    out.hits.list_area = pt_tui::Rect{u16(x), u16(first), u16(w), u16(rows)}.intersection(area);

    if (n == 0) {
        // The loading test must come first, otherwise a list that is still being fetched would
        // claim that nothing was ever transferred.
        const std::string_view msg = !v.loaded           ? "Loading..."
                                     : !v.filter.empty() ? "No entry matches that."
                                                         : "Nothing has been sent or received yet.";
        p.put(u16(x + 1), u16(first), msg, tw, st.dim);
    }
    const std::uint64_t now = app.wall_ms();
    const pt_tui::Style sel_style =
        focused ? st.selection : st.selection.add_modifier(pt_tui::modifier::Dim);
    // Two index spaces meet here: vi counts positions in the filtered list, and v.visible[vi]
    // gives the index into v.entries. The hit rows record vi, the same space as selected and
    // scroll.
    for (std::size_t i = 0; i < rows && scroll + i < n; ++i) {
        const std::size_t vi = scroll + i;
        const auto r = u16(first + i);
        out.hits.rows.push_back({r, vi});
        const api::TransferLogEntry& e = v.entries[v.visible[vi]];
        const bool sel = vi == selected;
        // The highlight is painted across the whole row before the text, since the text itself may
        // not reach the right edge.
        if (sel)
            p.fill(pt_tui::Rect{u16(x), r, u16(w), 1}, sel_style);
        // On the selected row this one style replaces every column's own colour, including the
        // result colour.
        auto style = [&](const pt_tui::Style& s) { return sel ? sel_style : s; };
        ui::SpanRow spans{{" ", style(st.base)}};
        const bool down = e.direction == api::Direction::Download;
        for (Col c : cols) {
            std::string text;
            pt_tui::Style s = st.base;
            switch (c) {
                case Col::When:
                    text = fmt::human_when(e.ts_ms, now);
                    s = st.dim;
                    break;
                case Col::Arrow:
                    text = std::string(down ? g.down : g.up);
                    s = st.accent;
                    break;
                case Col::File:
                    text = e.name;
                    break;
                case Col::Peer:
                    text = e.nick;
                    s = st.dim;
                    break;
                case Col::Size:
                    text = fmt::human_size(e.size);
                    break;
                case Col::Took:
                    text = fmt::human_secs(e.secs);
                    break;
                case Col::Speed:
                    text = speed_text(e);
                    break;
                case Col::Result:
                    text = e.result;
                    s = result_style(app, e.result);
                    break;
            }
            spans.push_back({fit(text, width_of(c), g.ellipsis) + " ", style(s)});
        }
        p.row(u16(x), r, spans, w);
    }

    // The height test has to match the one that sets last, or the details would be drawn over list
    // rows. The second test fails on an empty list, where selected is 0 and n is 0.
    if (h >= 12 && selected < n) {
        const api::TransferLogEntry& e = v.entries[v.visible[selected]];
        const bool down = e.direction == api::Direction::Download;
        const std::string id = e.root16.empty() ? std::string() : str::cat(" (id ", e.root16, ")");
        p.put(u16(x + 1), u16(y + h - 4),
              safe::truncate_width(str::cat(e.name, id), tw, g.ellipsis), tw,
              st.base.add_modifier(pt_tui::modifier::Bold));
        // Shows both the bytes moved and the full size, so an entry where the two differ can be
        // recognised as partial.
        p.put(u16(x + 1), u16(y + h - 3),
              safe::truncate_width(
                  str::cat(down ? "received from" : "sent to", " ", e.nick, " in #", e.room,
                           "  -  ", fmt::human_size(e.bytes), " of ", fmt::human_size(e.size),
                           "  in ", fmt::human_secs(e.secs)),
                  tw, g.ellipsis),
              tw, st.dim);
        std::string result = str::cat("Result: ", e.result);
        if (!e.detail.empty())
            result += str::cat(" - ", e.detail);
        // The saved path goes last, so it is the first thing lost when the line is truncated.
        if (e.path)
            result += str::cat("   saved: ", safe::safe(e.path->string(), safe::kPathClusters));
        p.put(u16(x + 1), u16(y + h - 2), safe::truncate_width(result, tw, g.ellipsis), tw,
              result_style(app, e.result));
    }

    // The export prompt and the hint bar share the bottom row, so only one of them is drawn.
    if (!v.export_path) {
        hint_bar(app, p, area,
                 {"Up/Down move", "/ filter", "e export CSV", "x clear", "q close", "Tab type"});
        return;
    }
    const auto r = u16(y + h - 1);
    p.fill(pt_tui::Rect{u16(x), r, u16(w), 1}, st.bar);
    const std::uint16_t after = p.put(u16(x + 1), r, "Export CSV to: ", tw, st.bar);
    const bool wide = w > 59;
    // The prompt text is 15 columns and the help text 28; the other 3 are a margin on each side
    // and a gap before the help. At w = 80 the field gets 34 columns, x+16 to x+49, and the help
    // starts at x+51.
    const std::size_t pw = wide ? (w > 15 + 28 + 3 ? w - 15 - 28 - 3 : 0) : (w > 18 ? w - 18 : 0);
    const input::View pv = v.export_path->view(pw);
    p.put(after, r, pv.text, pw, st.bar);
    if (wide) {
        const std::string_view help = "  (Enter export, Esc cancel)";
        const std::size_t hw = safe::width(help);
        p.put(u16(x + w - 1 - hw), r, help, hw, st.bar);
    }
    // cursor_col is relative to the part of the path shown in pw columns, so it is added to the
    // column where the prompt ended. No cursor is reported if the prompt did not advance past its
    // start.
    if (focused && after > x + 1)
        out.edit_cursor = std::make_pair(u16(after + pv.cursor_col), r);
}

namespace {}  // namespace

// ---- log viewer ----

void draw_log(const app::App& app, ui::Painter& p, ui::Area area, const LogView& v,
              const ui::Glyphs& g, FrameLayout& out) {
    const auto& st = app.styles;
    const std::size_t x = area.x, y = area.y, w = area.width, h = area.height;
    if (h < 5)
        return;
    const std::size_t tw = w >= 2 ? w - 2 : 0;
    const bool focused = app.overlay_focused();

    // The counts in brackets are matching lines over all lines, such as "(12/340)", and are shown
    // only while a filter is set or being typed.
    const std::string suffix = !v.filter.empty() || v.filter_editing
                                   ? str::cat("   Filter: ", v.filter, v.filter_editing ? "_" : "",
                                              " (", v.visible.size(), "/", v.lines.size(), ")")
                                   : std::string();
    p.put(u16(x + 1), u16(y), str::cat("Log: ", v.title, suffix), tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));

    const std::size_t first = y + 1;
    // There is no heading row, so the list starts right below the title. From h = 10 two lines are
    // kept for the wrapped message: at h = 10 the list covers y+1 to y+6, the message y+7 and y+8,
    // and the hint bar y+9.
    const std::size_t last = h >= 10 ? y + h - 4 : y + h - 2;
    const std::size_t rows = std::max<std::size_t>(last >= first ? last - first + 1 : 0, 1);
    out.page_rows = rows + 4;
    const std::size_t n = v.visible.size();
    // As in the history, the clamp covers a filter that has shortened the list since the selection
    // was stored.
    const std::size_t selected = n == 0 ? 0 : std::min(v.selected, n - 1);
    std::size_t scroll = v.scroll;
    follow(scroll, selected, rows, n);
    out.overlay = app::ListPlace{selected, scroll};
    out.hits.list_area = pt_tui::Rect{u16(x), u16(first), u16(w), u16(rows)}.intersection(area);

    if (n == 0)
        p.put(u16(x + 1), u16(first),
              v.filter.empty() ? "The log is empty." : "No log line matches that.", tw, st.dim);
    const pt_tui::Style sel_style =
        focused ? st.selection : st.selection.add_modifier(pt_tui::modifier::Dim);
    for (std::size_t i = 0; i < rows && scroll + i < n; ++i) {
        const std::size_t vi = scroll + i;
        const auto r = u16(first + i);
        out.hits.rows.push_back({r, vi});
        const misc_panels::LogLine& l = v.lines[v.visible[vi]];
        const bool sel = vi == selected;
        if (sel)
            p.fill(pt_tui::Rect{u16(x), r, u16(w), 1}, sel_style);
        auto style = [&](const pt_tui::Style& s) { return sel ? sel_style : s; };
        ui::SpanRow spans{{" ", style(st.base)}};
        // A line without a time gets no blank cell in its place, so its level starts further left
        // than on other lines.
        if (!l.time.empty())
            spans.push_back({str::cat(l.time, " "), style(st.dim)});
        // Only these three exact spellings get a colour; other levels are dimmed. Padding to 5
        // makes "WARN" and "INFO" as wide as "ERROR".
        const pt_tui::Style ls = l.level == "WARN"    ? st.warn
                                 : l.level == "INFO"  ? st.info
                                 : l.level == "ERROR" ? st.error
                                                      : st.dim;
        spans.push_back({padded(l.level, 5) + " ", style(ls)});
        // Below 80 columns the target is dropped to leave room for the message.
        if (w > 79 && !l.target.empty()) {
            std::string_view t = l.target;
            // Keeps only the part after the last "::", so "net::peer::dial" shows as "dial". A
            // target without a separator is kept whole.
            if (auto at = t.rfind("::"); at != std::string_view::npos)
                t.remove_prefix(at + 2);
            spans.push_back(
                {str::cat(safe::truncate_width(t, 14, g.ellipsis), " "), style(st.dim)});
        }
        spans.push_back({l.message, style(st.base)});
        p.row(u16(x), r, spans, w);
    }
    // Uses the same height limit as last above. This line shows the full target and wraps the
    // message, both of which may be cut short in the list.
    if (h >= 10 && selected < n) {
        const misc_panels::LogLine& l = v.lines[v.visible[selected]];
        const auto lines =
            safe::wrap(str::cat(l.time, " ", l.level, " ", l.target, " ", l.message), tw);
        // Stops after two lines because a third would land on y+h-1, the hint bar's row.
        for (std::size_t i = 0; i < lines.size() && i < 2; ++i)
            p.put(u16(x + 1), u16(y + h - 3 + i), lines[i], tw, st.dim);
    }
    hint_bar(app, p, area,
             {"Up/Down scroll", "/ filter", "r reload", "y copy", "q close", "Tab type"});
}

namespace {}  // namespace

}  // namespace plumtrove::screen

namespace plumtrove::app {}  // namespace plumtrove::app

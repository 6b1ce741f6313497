// The chat view (lines turned into rows, dividers, scrolling, copy-mode and
// find highlights) and the input row with its prompt, hints and cursor.

#include <algorithm>
#include <limits>

#include "app/app.hpp"
#include "app/frame_layout.hpp"
#include "app/line_rows.hpp"
#include "app/panels.hpp"
#include "commands/command.hpp"
#include "props.hpp"
#include "screen/draw_parts.hpp"
#include "screen/ui.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::screen {

using app::App;
using app::Buffer;
using app::BufferKind;
using app::FrameLayout;
using app::Line;

namespace {

using ui::SpanRow;

// Stops at the largest size_t instead of wrapping. A very large scroll plus the height would
// otherwise come out small, and visible_rows would lay out too few rows.
std::size_t sat_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                           : a + b;
}

}  // namespace

namespace {

// The divider rows drawn above line i of the buffer, top to bottom.
std::vector<SpanRow> dividers_above(const App& app, const Buffer& b, std::size_t i,
                                    std::size_t width) {
    std::vector<SpanRow> out;
    // The first line has nothing above it to be divided from, so even an unread mark at 0 draws no
    // divider.
    if (i == 0 || i >= b.lines.size())
        return out;
    const Line& line = b.lines[i];
    const Line& prev = b.lines[i - 1];
    // A time of 0 counts as no time. The day change is looked for only between two neighbouring
    // lines that both have one.
    if (line.time != 0 && prev.time != 0) {
        const auto d1 = fmt::date_key_local(line.time);
        const auto d0 = fmt::date_key_local(prev.time);
        if (d1 && d0 && *d1 != *d0)
            out.push_back(ui::divider_row(fmt::date_label_local(line.time, app.wall_ms()), width,
                                          app.ascii, app.styles.dim));
    }
    if (b.unread_mark && *b.unread_mark == i)
        out.push_back(ui::divider_row("new", width, app.ascii, app.styles.accent));
    return out;
}

// Gives the size of what dividers_above returns, without building the rows. The two must keep the
// same conditions, or the scroll that visible_rows works out for its anchor is off by the
// difference.
std::size_t divider_count(const Buffer& b, std::size_t i) {
    if (i == 0 || i >= b.lines.size())
        return 0;
    std::size_t n = 0;
    const Line& line = b.lines[i];
    const Line& prev = b.lines[i - 1];
    if (line.time != 0 && prev.time != 0) {
        const auto d1 = fmt::date_key_local(line.time);
        const auto d0 = fmt::date_key_local(prev.time);
        n += d1 && d0 && *d1 != *d0;
    }
    n += b.unread_mark && *b.unread_mark == i;
    return n;
}

// The line the view must keep in sight: copy mode's cursor, else the
// find bar's current match, on this window.
std::optional<std::size_t> anchor_line(const App& app) {
    const Buffer& b = app.buffers[app.current];
    // The cursor and the match index are checked against the current line count before use,
    // because visible_rows indexes the buffer with the result unchecked.
    if (app.copy_mode && app.copy_mode->window == app.current &&
        app.copy_mode->cursor < b.lines.size())
        return app.copy_mode->cursor;
    if (app.find && app.find->window == app.current && !app.find->matches.empty() &&
        app.find->current < app.find->matches.size() &&
        app.find->matches[app.find->current] < b.lines.size())
        return app.find->matches[app.find->current];
    return std::nullopt;
}

}  // namespace

// Lays the buffer out from its newest line upwards and cuts out the window to show. Scroll counts
// rows, not lines, from the bottom. The scroll returned may differ from the buffer's own, moved to
// keep the anchor in sight or capped at the top.
ChatRows visible_rows(const App& app, std::size_t width, std::size_t height) {
    const Buffer& b = app.buffers[app.current];
    const std::size_t n = b.lines.size();
    std::size_t scroll = b.scroll;

    if (auto anchor = anchor_line(app)) {
        // Rows lying under the anchor line: the wrapped rows of each later line and the dividers
        // above those lines. The anchor's own dividers sit over it and are not counted.
        std::size_t below = 0;
        for (std::size_t i = n; i-- > *anchor + 1;)
            below =
                sat_add(below, app::line_rows(app, b.lines[i], width).size() + divider_count(b, i));
        const std::size_t own = app::line_rows(app, b.lines[*anchor], width).size();
        // Moves the view only as far as needed. With height 10, scroll 0, 15 rows below and 2 own
        // rows, 10 < 17 sets scroll to 7, which puts the anchor's first row at the top. If the
        // anchor is under the view instead, scroll drops to below and its last row becomes the
        // bottom one.
        if (below < scroll)
            scroll = below;
        else if (sat_add(scroll, height) < sat_add(below, own))
            scroll = sat_add(below, own) > height ? sat_add(below, own) - height : 0;
    }

    // Newest first, bottom row first.
    std::vector<std::pair<std::optional<std::size_t>, SpanRow>> rows;
    const std::size_t want = sat_add(height, scroll);
    // Stops as soon as the view and the rows scrolled past are covered, so a long history is not
    // laid out in full each frame. The last line taken may bring more rows than wanted.
    for (std::size_t i = n; i-- > 0 && rows.size() < want;) {
        auto lr = app::line_rows(app, b.lines[i], width);
        for (std::size_t k = lr.size(); k-- > 0;)
            rows.emplace_back(i, std::move(lr[k]));
        // The dividers go in after the line's own rows because the list grows upwards. They carry
        // nullopt instead of a line index, which draw_chat relies on to leave them out of
        // highlighting.
        auto dv = dividers_above(app, b, i, width);
        for (std::size_t k = dv.size(); k-- > 0;)
            rows.emplace_back(std::nullopt, std::move(dv[k]));
    }
    // Holds the view at the oldest row when everything has been laid out: 30 rows in a height of
    // 20 allow a scroll of at most 10. It also keeps scroll within rows, as the cut below needs.
    const std::size_t max_scroll = rows.size() > height ? rows.size() - height : 0;
    scroll = std::min(scroll, max_scroll);

    const std::size_t end = std::min(rows.size(), scroll + height);
    ChatRows out;
    out.scroll = scroll;
    out.rows.reserve(end - scroll);
    // Turns the bottom-up list round, so the caller gets its rows from top to bottom.
    for (std::size_t k = end; k-- > scroll;)
        out.rows.push_back(std::move(rows[k]));
    return out;
}

void draw_chat(const App& app, ui::Painter& p, ui::Area area, FrameLayout& out) {
    // The size is recorded before the early return, so the layout holds it even when there is no
    // room to draw.
    out.chat_size = std::make_pair(std::size_t{area.width}, std::size_t{area.height});
    if (area.empty())
        return;
    const app::Buffer& b = app.buffers[app.current];
    if (b.lines.empty()) {
        std::string_view text = "Type /help to get started.";
        if (b.kind.is<BufferKind::Room>())
            text =
                "Nobody has said anything yet. Type a message and press Enter, or /invite a "
                "friend.";
        else if (b.kind.is<BufferKind::Private>())
            text =
                "Private conversation. Type a message and press Enter; it reaches them only "
                "while you are both online.";
        // Goes through visible_rows although there is nothing to lay out, so the layout reports a
        // scroll of 0 rather than the buffer's stored one.
        out.chat_scroll = visible_rows(app, area.width, area.height).scroll;
        p.put(static_cast<std::uint16_t>(area.x + 1), area.y, text, area.width - 1u,
              app.styles.dim);
        return;
    }
    ChatRows laid = visible_rows(app, area.width, area.height);
    out.chat_scroll = laid.scroll;
    const auto& rows = laid.rows;
    // Few rows sit at the bottom of the area. With area.y = 1, height 20 and 5 rows, top is 16.
    // The subtraction cannot wrap, since visible_rows returns at most height rows.
    const std::size_t top = area.y + area.height - rows.size();

    std::optional<std::pair<std::size_t, std::size_t>> range;
    std::optional<std::size_t> copy_cursor;
    if (app.copy_mode && app.copy_mode->window == app.current) {
        range = app.copy_mode->range();
        copy_cursor = app.copy_mode->cursor;
    }
    // Find highlights give way to a copy-mode range on the same window, so the two never mix in
    // one frame.
    const bool finding = !range && app.find && app.find->window == app.current;
    std::optional<std::size_t> current_match;
    if (finding && app.find->current < app.find->matches.size())
        current_match = app.find->matches[app.find->current];

    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto y = static_cast<std::uint16_t>(top + r);
        p.row(area.x, y, rows[r].second, area.width);
        const auto& idx = rows[r].first;
        if (!idx)
            continue;
        // Highlights cover the full row, not just its text. They are patched on after the row is
        // written, and a wrapped line gets them on each of its rows because those share one index.
        const ui::Area line_area{area.x, y, area.width, 1};
        if (range) {
            if (*idx >= range->first && *idx <= range->second)
                p.fill(line_area, app.styles.selection);
            if (copy_cursor && *idx == *copy_cursor)
                p.fill(line_area, pt_tui::Style{}.add_modifier(pt_tui::modifier::Underlined));
        } else if (finding) {
            // The current match stands out by underline, the others are dimmed. The binary search
            // needs the matches in ascending line order.
            if (current_match && *idx == *current_match)
                p.fill(line_area, app.styles.selection.add_modifier(pt_tui::modifier::Underlined));
            else if (std::binary_search(app.find->matches.begin(), app.find->matches.end(), *idx))
                p.fill(line_area, app.styles.selection.add_modifier(pt_tui::modifier::Dim));
        }
    }
}

namespace {

std::uint16_t u16(std::size_t v) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF));
}

// The usage shown after a command word being typed, or "".
std::string usage_hint(const App& app) {
    const std::string& text = app.input.text();
    // The hint is drawn right behind the typed text, so it makes sense only with the cursor at the
    // end.
    if (app.input.cursor() != text.size())
        return {};
    const std::string_view t = pt_text::trim_white_space_start(text);
    if (t.size() < 2 || t[0] != '/')
        return {};
    const std::string_view body = t.substr(1);
    const std::size_t sp = body.find_first_of(" \t");
    // Without a blank, sp is npos and substr takes the whole body as the word.
    const std::string_view word = body.substr(0, sp);
    const std::string_view rest =
        sp == std::string_view::npos ? std::string_view() : body.substr(sp);
    const std::string_view rest_trim = pt_text::trim_white_space(rest);
    // A blank inside the trimmed rest means a second argument has begun, and the hint goes away.
    // "/cmd one " still shows it, "/cmd one two" does not.
    if (rest_trim.find_first_of(" \t") != std::string_view::npos)
        return {};
    const command::CommandSpec* spec = command::resolve(word);
    if (!spec || spec->usage.empty() || spec->usage[0] != '/')
        return {};
    const std::size_t us = spec->usage.find(' ');
    if (us == std::string_view::npos || us + 1 >= spec->usage.size())
        return {};
    const std::string_view args = spec->usage.substr(us + 1);
    // For a usage of "/cmd <a> <b>", typing "/cmd" shows "  <a> <b>", which reads on from the
    // word. Once a blank follows, the arguments are put in brackets to set them apart from what is
    // being typed.
    if (sp != std::string_view::npos)
        return str::cat("  (", args, ")");
    return str::cat("  ", args);
}

// Says which keys work while the focus is away from the input. Without an overlay it gives the
// transfer queue's keys; overlays with no text of their own share the last one.
std::string_view focus_hint(const App& app) {
    if (!app.panels->overlay)
        return "(Space pause/resume, / command, Tab/Esc: chat)";
    const auto& ov = *app.panels->overlay;
    if (ov.is<panels::Overlay::Dialog>())
        return "(Left/Right choose, Enter confirms, Esc cancels)";
    if (ov.is<panels::Overlay::Themes>())
        return "(Up/Down preview, Enter keep, Esc revert)";
    if (ov.is<panels::Overlay::Directory>())
        return "(Up/Down choose, Enter join, r refresh, q close)";
    if (ov.is<panels::Overlay::Search>())
        return "(Tab: chat input   Esc: close)";
    return "(Tab or Esc: back to typing   q: close)";
}

}  // namespace

// Returns where the terminal cursor belongs, or nullopt for none. Copy mode wins over the find
// bar, and both replace the prompt. It reads out.edit_cursor, so the body of the screen must be
// drawn first.
std::optional<pt_tui::Position> draw_input(const App& app, ui::Painter& p, ui::Area row,
                                           ui::Area screen, const FrameLayout& out) {
    const std::uint16_t x = row.x, y = row.y, w = row.width;
    const auto& st = app.styles;
    if (app.copy_mode) {
        p.put(u16(x + 1), y,
              "Copy mode: Up/Down move   Space marks start, then end   Enter or y copies   Esc "
              "cancels",
              w >= 2 ? w - 2u : 0u, st.accent);
        return std::nullopt;
    }
    if (app.find) {
        const std::uint16_t after =
            p.put(x, y, "Find: ", w, st.accent.add_modifier(pt_tui::modifier::Bold));
        // Seven columns are set aside: six for "Find: " and one for the cursor behind a full
        // query.
        const std::size_t room = w > 7 ? w - 7u : 0u;
        const std::string_view sep = app.ascii ? " - " : " · ";
        const auto& f = *app.find;
        std::string hint;
        bool none = false;
        if (pt_text::is_blank(f.input.text())) {
            hint = str::cat("  (type to search", sep, "Esc close)");
        } else if (!f.matches.empty()) {
            hint = str::cat("  (", f.current + 1, "/", f.matches.size(), sep, "Enter/Up/Down jump",
                            sep, "Esc close)");
        } else {
            hint = str::cat("  (no matches", sep, "Esc close)");
            none = true;
        }
        const std::size_t hw = safe::width(hint);
        std::size_t qw = room;
        // The hint appears only if the query keeps at least 9 columns. "  (no matches · Esc
        // close)" is 26 wide, so it needs a room of 35 or more.
        const bool show_hint = hw + 8 < room;
        if (show_hint)
            qw = room - hw;
        const input::View v = f.input.view(qw);
        const std::uint16_t qend = p.put(after, y, v.text, qw, st.base);
        if (show_hint) {
            const std::size_t right = screen.right();
            // Sets the hint flush with the screen's right edge, but never to the left of where the
            // query text ended.
            const auto hx = u16(std::max<std::size_t>(right > hw ? right - hw : 0, qend));
            p.put(hx, y, hint, right > hx ? right - hx : 0u, none ? st.warn : st.dim);
        }
        return pt_tui::Position{u16(after + v.cursor_col), y};
    }

    // The prompt.
    const std::string nick = app.me ? app.me->nick : std::string("you");
    std::string prompt;
    if (auto peer = app.current_dm()) {
        // Both names are cut to a share of the width so that the prompt leaves room to type. At w
        // = 80 they get 13 and 20 columns, and with brackets and arrow the prompt takes at most
        // 40. The floor of 4 keeps a stub of each name on a narrow row.
        const bool plain = w < 70 || app.ascii;
        prompt = str::cat(
            "[", safe::truncate_width(nick, std::max<std::size_t>(w / 6, 4), "~"),
            plain ? "->@" : " → @",
            safe::truncate_width(app.dm_label(*peer), std::max<std::size_t>(w / 4, 4), "~"), "] ");
    } else {
        prompt =
            str::cat("[", safe::truncate_width(nick, std::max<std::size_t>(w / 3, 4), "~"), "] ");
    }
    const std::uint16_t after = p.put(x, y, prompt, w, st.accent);
    const std::size_t pw = safe::width(prompt);
    // One column stays free so that the cursor still fits behind text that fills the row.
    const std::size_t room = w > pw + 1 ? w - pw - 1 : 0;
    const input::View v = app.input.view(room);
    const std::uint16_t end = p.put(after, y, v.text, room, st.base);

    const bool dialog = app.panels->overlay && app.panels->overlay->is<panels::Overlay::Dialog>();
    // A dialog counts as focused whatever the focus flag says. The hint takes the place of the
    // typed text only when there is none, so a draft stays visible.
    if (dialog || (app.panels->focus && app.has_panel())) {
        if (app.input.text().empty()) {
            const std::size_t left = row.right() > after ? row.right() - after : 0u;
            p.put(after, y, focus_hint(app), left, st.dim);
        }
        if (out.edit_cursor)
            return pt_tui::Position{out.edit_cursor->first, out.edit_cursor->second};
        return std::nullopt;
    }
    const std::string usage = usage_hint(app);
    if (!usage.empty()) {
        const std::size_t left = row.right() > end ? row.right() - end : 0u;
        // Fewer than 5 columns would show little more than the hint's two leading spaces.
        if (left >= 5)
            p.put(end, y, usage, left, st.dim);
    }
    return pt_tui::Position{u16(after + v.cursor_col), y};
}

}  // namespace plumtrove::screen

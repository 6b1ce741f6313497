// The download queue table in the transfers window.

#include <algorithm>
#include <tuple>

#include "app/app.hpp"
#include "app/offline_shares.hpp"
#include "app/panels.hpp"
#include "app/queue.hpp"
#include "screen/overlay_parts.hpp"
#include "screen/ui.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::screen {

using app::App;
using app::FrameLayout;
namespace api = pt_node::api;
using app::joined_path;

namespace {

namespace mod = pt_tui::modifier;
using api::QueueEntry;
using api::QueueState;
using queue::QueueStats;
using queue::Row;

// Identifies a column independently of its position, since the set of columns changes with the
// table's width.
enum class Col : std::uint8_t { Number, File, From, Progress, Percent, Rate, State };

struct ColSpec {
    Col col;
    std::string_view title;
    std::size_t width;  // the file column's is computed
};

// Chooses the columns by table width: File, percent and State are in every set, while the others
// join as space grows. At w = 100 there is From and Rate but no Progress bar, which needs 110. The
// order returned here is the drawing order, for titles and cells alike.
std::vector<ColSpec> columns_for(std::size_t w) {
    const ColSpec number{Col::Number, "#", 5}, file{Col::File, "File", 0},
        from{Col::From, "From", 10}, progress{Col::Progress, "Progress", 12},
        percent{Col::Percent, "%", 5}, rate{Col::Rate, "Rate", 11};
    if (w < 56)
        return {file, percent, {Col::State, "State", 22}};
    if (w < 80)
        return {number, file, percent, {Col::State, "State", 22}};
    if (w < 110)
        return {number, file, from, percent, rate, {Col::State, "State", 28}};
    return {number, file, from, progress, percent, rate, {Col::State, "State", 30}};
}

// Gives File what the other columns leave, counting one separator after each. At w = 60 the others
// take 6 + 6 + 23, plus the 2 here, so File gets 23. The minimum of 8 can make the columns wider
// than the table; draw_queue then stops at the right edge.
std::size_t file_width(const std::vector<ColSpec>& cols, std::size_t w) {
    std::size_t reserved = 2;  // the line's leading space and the file column's own
    for (const auto& c : cols)
        if (c.col != Col::File)
            reserved += c.width + 1;
    return std::max<std::size_t>(w > reserved ? w - reserved : 0, 8);
}

// Rounds down, so 999 of 1000 gives 99 and 100 means that all bytes are there. A size of zero
// counts as complete, which also avoids dividing by zero.
std::uint8_t pct_of(std::uint64_t done, std::uint64_t size) {
    if (size == 0)
        return 100;
    // Clamping to size keeps the result within 0 to 100, and the 128-bit type keeps d * 100 from
    // overflowing for huge sizes.
    const unsigned __int128 d = std::min(done, size);
    return static_cast<std::uint8_t>(d * 100 / size);
}

// Measures by bytes where there are any. A group with no bytes in total goes by its files instead:
// 100 once all are done, otherwise 0, and 0 as well for a group without entries.
std::uint8_t group_pct(const Row::Group& g) {
    if (g.stats.bytes != 0)
        return pct_of(g.stats.bytes_done, g.stats.bytes);
    return g.stats.done == g.entries && g.entries != 0 ? 100 : 0;
}

// The Done state settles the matter whatever the byte counters say; other states go by bytes.
std::uint8_t entry_pct(const QueueEntry& e) {
    if (e.state.is<QueueState::Done>())
        return 100;
    return pct_of(e.done, e.size);
}

// One column's text and style in a row. The style is ignored on the selected row, which is drawn
// in a single style throughout.
struct Cell {
    std::string text;
    pt_tui::Style style;
};

// The table has the keyboard: a dialog or the focus over an overlay, or the
// focus on the queue of the transfers window.
bool table_focused(const App& app) {
    const auto& pn = *app.panels;
    // While an overlay is open the queue's own conditions below are not looked at: a dialog counts
    // as focused even when pn.focus is off.
    if (pn.overlay)
        return pn.overlay->is<panels::Overlay::Dialog>() || pn.focus;
    // The focus flag alone is not enough: the transfers window must be current, and the queue must
    // have rows or be held open by queue_open.
    return pn.focus && app.in_transfers_buffer() && (!pn.queue.empty() || pn.queue_open);
}

// The footer's text for the selected row, fitted to `room` columns: one
// line, cut, except for a failure, whose reason wraps over up to half the
// table's rows so that it is read whole. No lines for a vanished entry.
struct Detail {
    std::vector<std::string> lines;
    pt_tui::Style style;
};
// The branches choose text, style and whether it may wrap; the fitting to `room` happens once at
// the end. H is the height of the whole table and must be at least 3, or H - 3 below would wrap
// around. draw_queue asks for a detail only from H = 8 on.
Detail detail_of(const App& app, const Row& r, std::size_t room, std::size_t H, std::string_view S,
                 std::string_view ellipsis) {
    const auto& pn = *app.panels;
    const auto& styles = app.styles;
    std::string text;
    pt_tui::Style st = styles.dim;
    bool wraps = false;
    // A group row carries its own totals, while a file row holds just an id that has to be looked
    // up in the queue and may no longer be found.
    if (const auto* gr = std::get_if<Row::Group>(&r.value)) {
        text = str::cat(gr->share_name, " from ", gr->from_nick, " ", S, " ", gr->stats.done, "/",
                        offline_shares::files_word(gr->entries), " ", S, " ",
                        fmt::human_size(gr->stats.bytes_done), " of ",
                        fmt::human_size(gr->stats.bytes));
        if (gr->stats.eta)
            text += str::cat(" ", S, " ETA ", fmt::human_eta(gr->stats.eta));
    } else if (const QueueEntry* found = pn.queue.find(std::get<Row::File>(r.value).id)) {
        const QueueEntry& e = *found;
        const std::string path = joined_path(e);
        // Clamped so that the text cannot claim more bytes than the file has.
        const std::string got = fmt::human_size(std::min(e.done, e.size));
        if (const auto* d = e.state.as<QueueState::Done>()) {
            text = str::cat(path, " (", fmt::human_size(e.size), ") - saved to ",
                            safe::safe(d->path.string(), 160));
            st = styles.ok;
        } else if (const auto* f = e.state.as<QueueState::Failed>()) {
            text = str::cat(path, " - Failed: ", f->message);
            st = styles.error;
            wraps = true;
        } else if (e.state.is<QueueState::Active>()) {
            // Without a rate, or with nothing left to fetch, there is no estimate. The two tests
            // also guard the division by e.rate and the unsigned subtraction. With size 1000, done
            // 400 and rate 50 the result is 12.
            const std::optional<std::uint64_t> eta =
                e.rate == 0 || e.done >= e.size ? std::nullopt
                                                : std::optional((e.size - e.done) / e.rate);
            text = str::cat(path, " ", S, " ", got, " of ", fmt::human_size(e.size), " ", S,
                            " ETA ", fmt::human_eta(eta));
        } else {
            text = str::cat(path, " ", S, " ", got, " of ", fmt::human_size(e.size), " ", S, " ",
                            queue::state_text(e));
        }
    } else {
        return {};
    }
    Detail out{{}, st};
    // A failure that fits on one line takes this path too, so only a long one costs extra table
    // rows.
    if (!wraps || safe::width(text) <= room) {
        out.lines.push_back(safe::truncate_width(text, room, ellipsis));
        return out;
    }
    auto lines = safe::wrap(text, room);
    // The 3 stands for the summary, title and hint rows. H = 20 allows (20 - 3) / 2 = 8 lines.
    const std::size_t most = std::max<std::size_t>((H - 3) / 2, 1);
    if (lines.size() > most) {
        std::string rest;
        for (std::size_t i = most - 1; i < lines.size(); ++i)
            rest += (rest.empty() ? "" : " ") + lines[i];
        lines.resize(most);
        lines.back() = safe::truncate_width(rest, room, ellipsis);
    }
    out.lines = std::move(lines);
    return out;
}

}  // namespace

// The order of the steps matters: the detail is built before the rows are laid out, because its
// line count decides how many rows fit, and the scroll offset depends on that number in turn. The
// App is const, so the page size, the clamped scroll offset and the mouse areas go back through
// `out`.
void draw_queue(const App& app, ui::Painter& p, pt_tui::Rect area, const ui::Glyphs& g,
                FrameLayout& out) {
    const panels::Panels& pn = *app.panels;
    const auto& styles = app.styles;
    const bool ascii = app.ascii;
    const std::size_t W = area.width, H = area.height;
    const std::size_t right = area.right();
    const auto x0 = area.x;
    const std::string_view S = ascii ? "," : "·";
    // Totals of the whole queue, not just of the rows in view; the failure count also selects the
    // hints at the end.
    const QueueStats all = queue::stats(pn.queue.totals());
    const bool focused = table_focused(app);

    // 1. Summary.
    {
        std::string s =
            str::cat("Queue: ", all.done, "/", offline_shares::files_word(all.files), " done ", S,
                     " ", fmt::human_size(all.bytes_done), " of ", fmt::human_size(all.bytes));
        // Rate, ETA and failures are added only when there is something to tell, so an idle queue
        // keeps a short summary.
        if (all.rate != 0)
            s += str::cat(" ", S, " ", g.down, " ", fmt::human_rate(all.rate));
        if (all.eta)
            s += str::cat(" ", S, " ETA ", fmt::human_eta(all.eta));
        if (all.failed != 0)
            s += str::cat(" ", S, " ", all.failed, " failed (R retry, A retry all)");
        p.put(static_cast<std::uint16_t>(x0 + 1), area.y, s, W >= 2 ? W - 2 : 0,
              styles.accent.add_modifier(mod::Bold));
    }

    // 2. Column titles.
    const auto cols = columns_for(W);
    // Worked out once and used for titles and rows alike, which keeps them aligned.
    const std::size_t fw = file_width(cols, W);
    auto width_of = [&](const ColSpec& c) { return c.col == Col::File ? fw : c.width; };
    if (H > 1) {
        const auto ty = static_cast<std::uint16_t>(area.y + 1);
        // From here on x is the column that put returned, so each piece starts where the one
        // before it ended.
        std::size_t x = p.put(x0, ty, " ", W, styles.dim);
        for (const auto& c : cols) {
            // Must come before right - x is computed: the subtraction is unsigned and would wrap
            // past the edge.
            if (x >= right)
                break;
            std::string t = directory::pad(c.title, width_of(c));
            // The separator that file_width counts as the + 1 of a column.
            t += ' ';
            x = p.put(static_cast<std::uint16_t>(x), ty, t, right - x,
                      styles.dim.add_modifier(mod::Bold));
        }
    }

    // 3. Layout: the footer holds the selected row's detail.
    const std::size_t n = pn.queue.rows().size();
    // The stored cursor may lie past the end if the queue has shrunk, so it is clamped for this
    // frame. An empty queue gives 0, which is not a valid index; the uses below are guarded by n.
    const std::size_t C = n == 0 ? 0 : std::min(pn.queue.cursor(), n - 1);
    // A low table gives up the detail so that its few rows go to the list.
    const bool footer = H >= 8 && n > 0;
    const Detail detail =
        footer ? detail_of(app, pn.queue.rows()[C], W >= 2 ? W - 2 : 0, H, S, g.ellipsis)
               : Detail{};
    // Three rows go to the summary, titles and hints. The detail keeps one row even when its entry
    // has vanished, so the list does not jump. With H = 20 and one detail line, V is 16: rows at
    // offsets 2 to 17, the detail at 18 and the hints at 19.
    const std::size_t reserved = footer ? 3 + std::max<std::size_t>(detail.lines.size(), 1) : 3;
    const std::size_t V = H > reserved ? H - reserved : 0;
    // The number of list rows in this frame is the page size handed back, so it varies with the
    // height of the detail.
    out.page_rows = V;

    // 4. Selection and scroll.
    std::size_t scroll = pn.queue.scroll();
    // Moves the view just far enough to show the cursor. With V = 16, an offset of 10 and the
    // cursor at 30, the offset becomes 30 - 16 + 1 = 15.
    if (C < scroll)
        scroll = C;
    else if (V > 0 && C >= scroll + V)
        scroll = C - V + 1;
    // Stops the view at the last full page: 40 rows with V = 16 allow at most 24. The inner min
    // keeps the subtraction from wrapping when all rows fit, and the offset is then 0.
    scroll = std::min(scroll, n - std::min(V, n));
    out.queue_scroll = scroll;

    // Where the rows are, for the mouse.
    out.hits.list_area = pt_tui::Rect{area.x, static_cast<std::uint16_t>(area.y + 2), area.width,
                                      static_cast<std::uint16_t>(V)};
    // An empty queue says so.
    if (n == 0 && H > 2)
        p.put(static_cast<std::uint16_t>(x0 + 1), static_cast<std::uint16_t>(area.y + 2),
              "The queue is empty.", W >= 2 ? W - 2 : 0, styles.dim);

    // 7. Rows.
    for (std::size_t i = 0; i < V && scroll + i < n; ++i) {
        const std::size_t idx = scroll + i;
        const auto y = static_cast<std::uint16_t>(area.y + 2 + i);
        // Ties the screen row to the index in the full list, not in the visible part, so a click
        // needs no knowledge of the scroll offset.
        out.hits.rows.push_back({y, idx});
        const bool sel = idx == C;
        pt_tui::Style row_style = sel ? styles.selection : styles.base;
        // The cursor stays visible without the keyboard, but dimmed.
        if (sel && !focused)
            row_style = row_style.add_modifier(mod::Dim);
        // Painted across the full width before the cells, so that the part to the right of the
        // last column is highlighted too.
        if (sel)
            p.fill(pt_tui::Rect{area.x, y, area.width, 1}, row_style);

        // Filled in the order of cols, one cell per column, because the drawing below pairs the
        // two by index. A new column therefore needs a case in both switches.
        std::vector<Cell> cells;
        const Row& r = pn.queue.rows()[idx];
        if (const auto* gr = std::get_if<Row::Group>(&r.value)) {
            const std::uint8_t pct = group_pct(*gr);
            for (const auto& c : cols) {
                switch (c.col) {
                    // Empty, but still pushed: without a cell here the later columns would shift
                    // to the left.
                    case Col::Number:
                    case Col::From:
                        cells.push_back({"", styles.base});
                        break;
                    case Col::File:
                        cells.push_back({str::cat(gr->expanded ? g.expanded : g.collapsed, " ",
                                                  gr->share_name, " (", gr->from_nick, ")"),
                                         styles.accent});
                        break;
                    case Col::Progress:
                        cells.push_back({fmt::progress_bar(pct, 12, ascii), styles.accent});
                        break;
                    case Col::Percent:
                        cells.push_back({str::cat(pct, "%"), styles.base});
                        break;
                    case Col::Rate:
                        cells.push_back(
                            {gr->stats.rate != 0 ? fmt::human_rate(gr->stats.rate) : std::string(),
                             styles.base});
                        break;
                    case Col::State: {
                        // Counts files rather than bytes, so it can differ from the percent
                        // column: one large file still to come may leave 9 of 10 files done at a
                        // low percentage.
                        std::string t =
                            str::cat(gr->stats.done, "/", offline_shares::files_word(gr->entries));
                        if (gr->stats.failed != 0)
                            t += str::cat(", ", gr->stats.failed, " failed");
                        cells.push_back({std::move(t), styles.info});
                        break;
                    }
                }
            }
        } else {
            const auto id = std::get<Row::File>(r.value).id;
            const QueueEntry* found = pn.queue.find(id);
            // By now the row is in the hit list and has its selection background, so a vanished
            // entry can still be pointed at and highlighted.
            if (!found)
                continue;  // gone: a blank line
            const QueueEntry& e = *found;
            const bool fin = queue::finished(e);
            const bool active = e.state.is<QueueState::Active>();
            const std::uint8_t pct = entry_pct(e);
            for (const auto& c : cols) {
                switch (c.col) {
                    case Col::Number:
                        // Positions count from zero and are shown from one, so position 0 reads
                        // "#1". A finished entry shows a dash in place of its position.
                        cells.push_back(
                            {fin ? std::string("-") : str::cat("#", e.position + 1), styles.base});
                        break;
                    case Col::File:
                        // Two spaces set the files of a grouped share off from the group's own
                        // row.
                        cells.push_back(
                            {str::cat(pn.queue.grouped(e.share) ? "  " : "", joined_path(e)),
                             fin ? styles.dim : styles.base});
                        break;
                    case Col::From:
                        cells.push_back({e.from_nick, styles.dim});
                        break;
                    case Col::Progress:
                        cells.push_back({fmt::progress_bar(pct, 12, ascii),
                                         active ? styles.accent : styles.dim});
                        break;
                    case Col::Percent:
                        cells.push_back({str::cat(pct, "%"), styles.base});
                        break;
                    case Col::Rate:
                        // Blank unless the entry is active, so a rate left in e.rate is not shown
                        // for a paused or finished file.
                        cells.push_back(
                            {active ? fmt::human_rate(e.rate) : std::string(), styles.base});
                        break;
                    case Col::State: {
                        std::string t = queue::state_text(e);
                        // The path kind is shown for a running transfer only.
                        if (active && e.path_kind == api::kPathRelay)
                            t = str::cat(t, " [relay]");
                        // Dim is what remains for the states not named below, among them Waiting
                        // without a place in line.
                        pt_tui::Style st = styles.dim;
                        if (e.state.is<QueueState::Active>())
                            st = styles.accent;
                        else if (e.state.is<QueueState::WaitingPeer>() ||
                                 e.state.is<QueueState::Paused>())
                            st = styles.warn;
                        else if (e.state.is<QueueState::Done>())
                            st = styles.ok;
                        else if (e.state.is<QueueState::Failed>())
                            st = styles.error;
                        // Comes after the chain on purpose: a place in line overrides the style
                        // chosen there, including the accent of an active entry.
                        if ((e.state.is<QueueState::Waiting>() || active) && e.line_place)
                            st = styles.info;
                        cells.push_back({std::move(t), st});
                        break;
                    }
                }
            }
        }
        // The leading space counted in file_width; the title row starts with the same one, so both
        // line up.
        std::size_t x = p.put(x0, y, " ", W, row_style);
        for (std::size_t k = 0; k < cols.size() && k < cells.size(); ++k) {
            if (x >= right)
                break;
            // The text is cut and then padded to this width, so long and short cells alike end
            // where the next column begins.
            const std::size_t cw = width_of(cols[k]);
            const std::string t =
                directory::pad(safe::truncate_width(cells[k].text, cw, g.ellipsis), cw);
            // On the selected row the cells' own colours give way to the row style, so the
            // highlight is unbroken.
            x = p.put(static_cast<std::uint16_t>(x), y, t, right - x,
                      sel ? row_style : cells[k].style);
            if (x >= right)
                break;
            // The separator uses the row style and not the cell's, so a cell's colour ends with
            // its column.
            x = p.put(static_cast<std::uint16_t>(x), y, " ", right - x, row_style);
        }
    }

    // 8. Detail lines, the last ones above the hints.
    for (std::size_t i = 0; i < detail.lines.size(); ++i)
        p.put(static_cast<std::uint16_t>(x0 + 1),
              static_cast<std::uint16_t>(area.y + H - 1 - detail.lines.size() + i), detail.lines[i],
              W >= 2 ? W - 2 : 0, detail.style);

    // 9. Hints.
    if (!focused)
        hint_bar(app, p, area,
                 {"Tab or Esc: control the queue (Space pause, d cancel, R/A retry, K/J reorder, "
                  "o open folder)"});
    else if (all.failed == 0)
        hint_bar(app, p, area,
                 {"Space pause/resume", "p pause all", "r resume all", "d cancel", "R retry",
                  "K/J front/back", "c clear finished", "o open folder", "Enter fold", "Tab type"});
    else
        hint_bar(app, p, area,
                 {"Space pause/resume", "R retry", "A retry all", "d cancel", "p/r all", "K/J move",
                  "c clear", "o folder", "Tab type"});
}

}  // namespace plumtrove::screen

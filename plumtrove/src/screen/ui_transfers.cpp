// The transfers window: how its body is shared between the queue table and
// the single-file transfers table, and that second table.

#include <algorithm>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "screen/draw_parts.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::screen {

using app::App;
using app::FrameLayout;
namespace api = pt_node::api;

namespace {

namespace mod = pt_tui::modifier;
using api::TransferState;

// Each value needs a spec below and a case in the row-drawing switch.
enum class Col : std::uint8_t { Number, File, Peer, Progress, Percent, Rate, Eta, State, Path };

struct ColSpec {
    Col col;
    std::string_view label;
    std::size_t width;  // 0: the file column, whose width is computed
};

// Widths leave out the blank that `cell` appends. Drawing shortens the number, peer and rate texts
// and sizes the progress bar with the same figures written out again, so a changed width must be
// changed there too.
constexpr ColSpec kNumber{Col::Number, "#", 4}, kFile{Col::File, "File", 0},
    kPeer{Col::Peer, "Peer", 10}, kProgress{Col::Progress, "Progress", 14},
    kPercent{Col::Percent, "%", 4}, kRate{Col::Rate, "Rate", 11}, kEta{Col::Eta, "ETA", 8},
    kState{Col::State, "State", 11}, kPath{Col::Path, "Path", 8};

// Drops the less important columns as the window narrows. The limits keep the file column usable:
// at width 100 the fixed columns and blanks take 79 and leave 21, at 78 they leave 23, and at 56
// again 21.
std::vector<ColSpec> columns_for(std::size_t w) {
    if (w >= 100)
        return {kNumber, kFile, kPeer, kProgress, kPercent, kRate, kEta, kState, kPath};
    if (w >= 78)
        return {kNumber, kFile, kPeer, kPercent, kRate, kState, kPath};
    if (w >= 56)
        return {kNumber, kFile, kPercent, kRate, kState};
    return {kNumber, kFile, kPercent, kState};
}

// Paused is not included, so a paused transfer stays among the unfinished ones when the table is
// sorted.
bool is_finished(const api::TransferInfo& t) {
    return t.state.is<TransferState::Done>() || t.state.is<TransferState::Failed>() ||
           t.state.is<TransferState::Cancelled>();
}

// An empty file counts as complete, which also avoids dividing by a size of zero. Clamping the
// done bytes keeps the result from passing 100 if more arrived than was announced.
std::uint8_t percent_of(const api::TransferInfo& t) {
    if (t.state.is<TransferState::Done>() || t.size == 0)
        return 100;
    return fmt::percent(std::min(t.done, t.size), t.size);
}

// One cell: the text padded to the width and one blank, written at x.
std::uint16_t cell(ui::Painter& p, std::uint16_t x, std::uint16_t y, std::string_view text,
                   std::size_t width, const pt_tui::Style& st, std::size_t right) {
    // A column that starts beyond the edge is skipped, and `right - x` cannot wrap afterwards.
    if (x >= right)
        return x;
    std::string padded = directory::pad(text, width);
    padded += ' ';
    const std::size_t room = right - x;
    const std::uint16_t end = p.put(x, y, padded, room, st);
    // Blank padding always moves on by the full cell, even when a wide
    // cluster at its end was left out.
    return static_cast<std::uint16_t>(
        std::min<std::size_t>(std::max<std::size_t>(end, x + width + 1), right));
}

}  // namespace

// Draws a header line and then one line per transfer. The columns are chosen once from the width,
// and both header and rows are laid out by passing on the x that `cell` returns, which keeps them
// aligned.
void draw_transfers(const App& app, ui::Painter& p, pt_tui::Rect area, std::string_view ellipsis,
                    FrameLayout& out) {
    if (area.empty())
        return;
    const auto& styles = app.styles;
    const auto& transfers = app.transfers;
    const bool ascii = app.ascii;
    const std::size_t W = area.width, T = area.height;
    const std::size_t right = area.right();
    auto cols = columns_for(W);
    // The starting 1 is the file column's own blank; the loop adds each fixed column with its
    // blank.
    std::size_t reserved = 1;
    for (const auto& c : cols)
        if (c.width > 0)
            reserved += c.width + 1;
    // Six columns at least, even if the row then grows wider than the window; `cell` cuts off
    // whatever passes the right edge.
    const std::size_t file_w = std::max<std::size_t>(W > reserved ? W - reserved : 0, 6);

    std::uint16_t x = area.x;
    for (const auto& c : cols)
        x = cell(p, x, area.y, c.label, c.width ? c.width : file_w,
                 styles.accent.add_modifier(mod::Bold), right);

    // The header is already drawn at this point, and no scroll value is reported for an empty
    // table.
    if (transfers.empty()) {
        p.put(area.x, static_cast<std::uint16_t>(area.y + 2),
              "No transfers yet. /packs shows files offered to you; /get <n> starts a download.", W,
              styles.dim);
        return;
    }
    // Pointers into the app's own map, which is const here, so they stay valid for this one draw.
    std::vector<const api::TransferInfo*> list;
    list.reserve(transfers.size());
    for (const auto& [id, t] : transfers)
        list.push_back(&t);
    // False sorts before true, so unfinished transfers come first, each group in order of id: 1
    // done, 2 active and 3 queued are listed as 2, 3, 1.
    std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
        return std::make_pair(is_finished(*a), a->id) < std::make_pair(is_finished(*b), b->id);
    });
    const std::size_t visible = T > 0 ? T - 1 : 0;
    const std::size_t max_scroll = list.size() > visible ? list.size() - visible : 0;
    // A stored scroll beyond the last full page is pulled back: 20 transfers with 8 visible lines
    // allow 12 at most.
    const std::size_t scroll = std::min(app.transfers_scroll, max_scroll);
    // Reported before the height test, so the clamped value reaches the caller even when only the
    // header fits.
    out.transfers_scroll = scroll;
    if (T < 2)
        return;

    for (std::size_t r = 0; r < visible && scroll + r < list.size(); ++r) {
        const api::TransferInfo& t = *list[scroll + r];
        const auto y = static_cast<std::uint16_t>(area.y + 1 + r);
        const bool active = t.state.is<TransferState::Active>();
        const std::uint8_t pct = percent_of(t);
        // Text and colour are settled once per row and used when the loop below reaches the state
        // column.
        std::string state_text;
        pt_tui::Style state_style = styles.base;
        if (t.state.is<TransferState::Queued>()) {
            state_text = "queued";
            state_style = styles.dim;
        } else if (t.state.is<TransferState::Connecting>()) {
            state_text = "connecting";
            state_style = styles.info;
        } else if (active) {
            state_text = t.direction == api::Direction::Upload ? "sending" : "receiving";
            state_style = styles.accent;
        } else if (t.state.is<TransferState::Paused>()) {
            state_text = "paused";
            state_style = styles.warn;
        } else if (t.state.is<TransferState::Done>()) {
            state_text = "done";
            state_style = styles.ok;
        } else if (t.state.is<TransferState::Failed>()) {
            state_text = "failed";
            state_style = styles.error;
        } else {
            // Whatever matched none of the tests above is shown as cancelled, so a new state needs
            // its own branch before this one.
            state_text = "cancelled";
            state_style = styles.warn;
        }
        x = area.x;
        for (const auto& c : cols) {
            // A width of 0 in the spec stands for the computed file width, as in the header.
            const std::size_t cw = c.width ? c.width : file_w;
            std::string text;
            pt_tui::Style st = styles.base;
            switch (c.col) {
                case Col::Number:
                    text = safe::truncate_width(std::to_string(t.id), 4, ellipsis);
                    st = styles.dim;
                    break;
                case Col::File:
                    text = safe::truncate_width(t.name, file_w, ellipsis);
                    break;
                case Col::Peer:
                    text = safe::truncate_width(t.peer_nick, 10, ellipsis);
                    break;
                case Col::Progress:
                    text = fmt::progress_bar(pct, 14, ascii);
                    st = active ? styles.accent : styles.dim;
                    break;
                case Col::Percent:
                    text = str::cat(pct, "%");
                    break;
                case Col::Rate:
                    // A rate is shown only while data is moving; other states get a dash.
                    text = active ? safe::truncate_width(fmt::human_rate(t.rate), 11, ellipsis)
                                  : std::string("-");
                    break;
                case Col::Eta:
                    // The middle case must come before the division: a rate of 0 has no answer,
                    // and done bytes past the size would wrap the subtraction. With size 1000, 400
                    // done and rate 100, the last case passes on 6.
                    if (!active)
                        text = "-";
                    else if (t.rate == 0 || t.done >= t.size)
                        text = fmt::human_eta(std::nullopt);
                    else
                        text = fmt::human_eta((t.size - t.done) / t.rate);
                    break;
                case Col::State:
                    text = state_text;
                    st = state_style;
                    break;
                case Col::Path:
                    // Any path kind other than direct or relay shows a question mark.
                    text = t.path_kind == api::kPathDirect  ? "[direct]"
                           : t.path_kind == api::kPathRelay ? "[relay]"
                                                            : "[?]";
                    st = t.path_kind == api::kPathRelay ? styles.warn : styles.dim;
                    break;
            }
            x = cell(p, x, y, text, cw, st, right);
        }
    }
}

// With a queue the body is split, queue above and single-file table below; without one the table
// has the window to itself, with hints at the bottom. The scroll and row counts reach the caller
// through `out`.
void draw_transfers_window(const App& app, ui::Painter& p, ui::Area area, const ui::Glyphs& g,
                           FrameLayout& out) {
    const std::size_t H = area.height, W = area.width;
    if (!app.panels->queue.empty()) {
        const std::size_t T = app.transfers.size();
        // The table asks for a caption, a header and one line per transfer, but gets a third of
        // the height at most. At H 30, 3 transfers take 5 lines and leave the queue 25, while 20
        // transfers are held to 10. No transfers, or fewer than 3 lines in all, give it nothing.
        const std::size_t S = T > 0 ? std::min(H / 3, T + 2) : 0;
        const ui::Area q{area.x, area.y, area.width, static_cast<std::uint16_t>(H - S)};
        ui::Painter qp = p.within(q);
        draw_queue(app, qp, q, g, out);
        if (S > 0) {
            const auto ly = static_cast<std::uint16_t>(area.y + H - S);
            p.put(area.x, ly, "Single-file offers & uploads", W, app.styles.dim);
            // The caption uses one of the S lines. If S is 1 this area has no height, and
            // `draw_transfers` returns at once.
            const ui::Area t{area.x, static_cast<std::uint16_t>(ly + 1), area.width,
                             static_cast<std::uint16_t>(S - 1)};
            ui::Painter tp = p.within(t);
            draw_transfers(app, tp, t, g.ellipsis, out);
        }
        // The hints and the page size set below belong only to the view without a queue.
        return;
    }
    // One line is kept back for the hints, unless the window is so low that the table needs it
    // more.
    const std::size_t G = H > 3 ? H - 1 : H;
    out.page_rows = G;
    const ui::Area t{area.x, area.y, area.width, static_cast<std::uint16_t>(G)};
    {
        ui::Painter tp = p.within(t);
        draw_transfers(app, tp, t, g.ellipsis, out);
    }
    // Goes on the line right under the table's own "No transfers yet" text, which stands two lines
    // below the top, so the two offsets belong together.
    if (G > 4 && app.transfers.empty())
        p.put(area.x, static_cast<std::uint16_t>(area.y + 3),
              "Browse what people share with /files; ticked files collect in your cart and wait "
              "here.",
              W, app.styles.dim);
    if (H > 3) {
        // Telling the user how to get back to typing makes sense only while the panel has the
        // keys; otherwise the scroll keys are named.
        if (app.panels->focus && app.has_panel())
            hint_bar(
                app, p, area,
                {"Tab or Esc: back to typing", "/files browse", "/packs offers", "/history log"});
        else
            hint_bar(app, p, area,
                     {"/files browse", "/packs offers", "/history log", "PgUp/PgDn scroll"});
    }
}

}  // namespace plumtrove::screen

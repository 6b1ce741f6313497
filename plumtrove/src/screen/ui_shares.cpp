// The shares overlay: the shares online in a room, grouped under their
// owners, from which a share's file list opens or an own share stops.

#include <algorithm>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "screen/overlay_parts.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::screen {

namespace api = pt_node::api;
using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

namespace {

// One drawn row: an owner's heading, or a share (its index in the list).
struct SharesRow {
    std::string text;
    // An index into the listed shares, not into the drawn rows. Empty marks a heading, which can
    // therefore never be selected.
    std::optional<std::size_t> share;
};

// Needs each owner's shares to stand next to one another, because a heading is added whenever the
// owner differs from the previous entry. Owners A, A, B give five rows: heading, share 0, share 1,
// heading, share 2.
std::vector<SharesRow> shares_rows(const std::vector<const api::ShareInfo*>& listed) {
    std::vector<SharesRow> out;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const api::ShareInfo& s = *listed[i];
        if (i == 0 || listed[i - 1]->from != s.from) {
            // Counts over the whole list, not just the current run, at the price of one pass for
            // each heading.
            const auto n = static_cast<std::size_t>(
                std::count_if(listed.begin(), listed.end(),
                              [&](const api::ShareInfo* o) { return o->from == s.from; }));
            const std::string owner = s.mine ? str::cat(s.from_nick, " (you)") : s.from_nick;
            out.push_back(
                {str::cat(owner, " - ", n == 1 ? std::string("1 share") : str::cat(n, " shares")),
                 std::nullopt});
        }
        out.push_back({str::cat("  ", s.name, "  ",
                                s.count == 1 ? std::string("1 file") : str::cat(s.count, " files"),
                                "  ", fmt::human_size(s.total_size),
                                s.unreadable.empty() ? "" : "  - unreadable file list"),
                       i});
    }
    return out;
}

}  // namespace

void draw_shares(const app::App& app, ui::Painter& p, ui::Area area, const Overlay::Shares& o,
                 FrameLayout& out) {
    const auto& st = app.styles;
    const std::uint16_t x = area.x, y = area.y, w = area.width, h = area.height;
    const std::size_t tw = w >= 2 ? w - 2u : 0u;
    // Used as the ellipsis wherever text is shortened below, since this function is given no glyph
    // set.
    const std::string_view cut = app.ascii ? "~" : "\u2026";

    auto room = app.rooms.find(o.room);
    p.put(u16(x + 1), y,
          safe::truncate_width(
              str::cat("Shared in #", room == app.rooms.end() ? std::string() : room->second.name),
              tw, cut),
          tw, st.accent.add_modifier(pt_tui::modifier::Bold));

    const auto listed = app.panels->catalogue.in_room(o.room, o.owner);
    // The title and the bottom row are not part of the list.
    const std::size_t rows = h >= 2 ? h - 2u : 0u;
    out.page_rows = rows;
    // Returning here also protects the code below, where `listed.size() - 1` would wrap on an
    // empty list. No list position or clickable area is reported in this case.
    if (listed.empty()) {
        if (h >= 3)
            p.put(u16(x + 1), u16(y + 1),
                  safe::truncate_width("No shares are online in this room right now. Shares "
                                       "return when their owner comes back.",
                                       tw, cut),
                  tw, st.dim);
        hint_bar(app, p, area, {"q close", "Tab type"});
        return;
    }
    const std::vector<SharesRow> drawn = shares_rows(listed);
    // Shares can go offline while the overlay is open, so the stored index is clamped to the
    // present list.
    const std::size_t selection = std::min(o.selection, listed.size() - 1);
    std::size_t r = 0;
    // Turns the share index into a row number, since headings shift the rows: with owners A, A, B,
    // share 2 is found at row 4. A heading's empty value never equals the selection, so it is
    // passed over.
    while (r < drawn.size() && drawn[r].share != selection)
        ++r;
    // Scroll counts drawn rows, headings included, whereas the selection counts shares; the two
    // must not be mixed.
    std::size_t scroll = o.scroll;
    if (h > 2)
        follow(scroll, r, rows, drawn.size());
    out.overlay = app::ListPlace{selection, scroll};
    out.hits.list_area = pt_tui::Rect{x, u16(y + 1), w, u16(rows)};
    if (h >= 3) {
        for (std::size_t k = 0; k < rows && scroll + k < drawn.size(); ++k) {
            const SharesRow& row = drawn[scroll + k];
            const auto sy = u16(y + 1 + k);
            // The optional is tested before it is read, because headings hold no index.
            const bool sel = row.share && *row.share == selection;
            if (sel)
                p.fill(pt_tui::Rect{x, sy, w, 1}, st.selection);
            const pt_tui::Style rs = sel ? st.selection : row.share ? st.base : st.accent;
            p.put(u16(x + 1), sy, safe::truncate_width(row.text, tw, cut), tw, rs);
            // Only shares are recorded, so a heading's line maps to nothing.
            if (row.share)
                out.hits.rows.push_back({sy, *row.share});
        }
    }
    // Indexing is valid here because the list is not empty and the selection was clamped. Only
    // one's own share offers the unshare key.
    if (listed[selection]->mine)
        hint_bar(app, p, area,
                 {"Up/Down choose", "Enter browse", "u unshare", "q close", "Tab type"});
    else
        hint_bar(app, p, area, {"Up/Down choose", "Enter browse the files", "q close", "Tab type"});
}

}  // namespace plumtrove::screen

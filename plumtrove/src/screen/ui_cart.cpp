// The Cart overlay: the files ticked for download, part by part, with
// their sizes, or "unavailable" while their sharer is offline.

#include <algorithm>

#include "app/cart.hpp"
#include "screen/overlay_parts.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::screen {

using panels::Overlay;
using panels::OverlayStep;
using pt_tui::Key;
using pt_tui::KeyCode;

namespace {

// The n-th file in cart order: (part, file index).
std::optional<std::pair<const cart::CartShare*, std::size_t>> nth_file(const cart::Cart& c,
                                                                       std::size_t n) {
    // Each part passed over takes its file count off n. With parts of 3 and 2 files, n = 4 skips
    // the first part, becomes 1 and gives index 1 of the second; n = 5 runs past both and gives
    // nullopt.
    for (const cart::CartShare& part : c.shares) {
        if (n < part.files.size())
            return std::pair{&part, n};
        n -= part.files.size();
    }
    return std::nullopt;
}

// Tries the sources in order of detail: the manifest's path joined with "/", then the catalogue's
// hit label, then the bare entry number. The later two cover a share whose manifest is not at hand
// or has no such row.
std::string file_label(const panels::Panels& pn, const cart::CartShare& part, std::uint32_t entry) {
    if (const panels::Manifest* m = pn.catalogue.manifest(part.share)) {
        if (const auto* row = m->row(entry)) {
            std::string out;
            for (const auto& c : row->path) {
                if (!out.empty())
                    out += '/';
                out += c;
            }
            return out;
        }
    }
    if (const std::string* label = pn.catalogue.hit_label(part.share, entry))
        return *label;
    return str::cat("file #", entry);
}

}  // namespace

void draw_cart(const app::App& app, ui::Painter& p, ui::Area area, const Overlay::Cart& o,
               FrameLayout& out) {
    const auto& st = app.styles;
    const std::uint16_t x = area.x, y = area.y, w = area.width, h = area.height;
    const std::size_t tw = w >= 2 ? w - 2u : 0u;
    const auto& pn = *app.panels;
    const cart::Cart& c = pn.cart;
    const std::string_view cut = app.ascii ? "~" : "\u2026";

    const std::string files = c.count == 1 ? std::string("1 file") : str::cat(c.count, " files");
    p.put(u16(x + 1), y, str::cat("Your cart: ", files, " (", fmt::human_size(c.bytes), ")"), tw,
          st.accent.add_modifier(pt_tui::modifier::Bold));

    const std::size_t rows = h >= 2 ? h - 2u : 0u;
    out.page_rows = rows;
    out.hits.list_area = pt_tui::Rect{x, u16(y + 1), w, u16(rows)};
    // The stored selection may lie past the end once files have left the cart, so it is clamped to
    // the last one. An empty cart takes 0, which keeps count - 1 from being used there.
    const std::size_t selection = c.count == 0 ? 0 : std::min(o.selection, c.count - 1);
    std::size_t scroll = o.scroll;
    if (h >= 3)
        follow(scroll, selection, rows, c.count);
    // The overlay state is const here, so the selection and scroll this frame used go back to the
    // caller through the layout.
    out.overlay = app::ListPlace{selection, scroll};

    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t n = scroll + r;
        const auto at = nth_file(c, n);
        if (!at)
            break;
        const auto [part, idx] = *at;
        const auto [entry, size] = part->files[idx];
        const auto row = u16(y + 1 + r);
        // Pairs the screen row with the cart-wide file number, so a hit on a row stays right when
        // the list is scrolled.
        out.hits.rows.push_back({row, n});
        const bool sel = n == selection;
        const pt_tui::Style rs = sel ? selected_style(app) : st.base;
        if (sel)
            p.fill(pt_tui::Rect{x, row, w, 1}, rs);

        std::string right;
        pt_tui::Style right_style = sel ? rs : st.dim;
        if (pn.catalogue.listed(part->share)) {
            right = fmt::human_size(size);
        } else {
            right =
                str::cat("unavailable (", safe::truncate_width(part->nick, 12, "~"), " offline)");
            right_style = sel ? rs : st.warn;
        }
        const std::size_t rw = std::min<std::size_t>(safe::width(right), w / 2);
        // With w = 60 and rw = 10 the name gets 46 columns, x+1 to x+46, and the right text starts
        // at x+49. That leaves two blank columns between them and one at the right edge.
        const std::size_t left_w = w > rw + 4 ? w - rw - 4 : 0;
        const std::string left = str::cat(part->name, " / ", file_label(pn, *part, entry));
        p.put(u16(x + 1), row, safe::truncate_width(left, left_w, cut), left_w, rs);
        const std::size_t rx = std::max<std::size_t>(x + 1, w > rw + 1 ? x + w - rw - 1 : 0);
        p.put(u16(rx), row, safe::truncate_width(right, rw, cut), rw, right_style);
    }
    if (h >= 1)
        hint_bar(
            app, p, pt_tui::Rect{x, u16(y + h - 1), w, 1},
            {"Space or d remove", "x empty the cart", "Enter download", "q close", "Tab type"});
}

}  // namespace plumtrove::screen

// Drawing a dialog: its box, wrapped lines, buttons and hint.

#include "screen/dialog.hpp"

#include <algorithm>
#include <optional>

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

// Returns a reference into the theme rather than a copy, which lets Row keep a plain pointer to
// it. Levels 1 and 5 share the ok style, and an unlisted level falls back to base.
const pt_tui::Style& line_style(const app::ThemeStyles& st, std::uint8_t level) {
    switch (level) {
        case 1:
        case 5:
            return st.ok;
        case 2:
            return st.warn;
        case 3:
            return st.error;
        case 4:
            return st.alert;
        default:
            return st.base;
    }
}

// One wrapped line. The text is owned here, while the style points into app.styles, which must
// outlive the row.
struct Row {
    std::string text;
    const pt_tui::Style* style;
};

}  // namespace

void draw_dialog(const app::App& app, ui::Painter& p, ui::Area area, const Overlay::Dialog& d,
                 const ui::Glyphs& g, app::FrameLayout& out) {
    const auto& st = app.styles;
    const std::size_t x = area.x, y = area.y, w = area.width, h = area.height;
    // 1. Box and text widths.
    const std::size_t bw = std::min<std::size_t>(76, std::max<std::size_t>(w > 4 ? w - 4 : 0, 10));
    // Leaves a border and one space on both sides: w = 80 gives bw = 76 and tw = 72. The minimum
    // of 8 keeps the wrap width above zero in a tiny area.
    const std::size_t tw = std::max<std::size_t>(bw > 4 ? bw - 4 : 0, 8);
    // 2. Wrapped rows: ordinary lines, then warning lines.
    std::vector<Row> normal, warning;
    for (const auto& [level, text] : d.lines) {
        // Warnings are gathered apart, so they end up below the ordinary lines wherever they stood
        // in d.lines.
        auto& group = dialog::is_warning(level) ? warning : normal;
        for (std::string& r : safe::wrap(text, tw))
            group.push_back({std::move(r), &line_style(st, level)});
    }
    const std::size_t gap = !normal.empty() && !warning.empty() ? 1 : 0;
    // The 4 rows added below are two borders, the button row and the blank row above it. With want
    // = 6 and h = 24 the box is 10 high.
    const std::size_t want = normal.size() + warning.size() + gap;
    // 3, 4. Box size and place.
    const std::size_t bh = std::max(std::min(h, want + 4), std::min<std::size_t>(h, 5));
    const std::size_t box_w = std::min(w, bw);
    // An area narrower than the box pins it to the left edge; testing first keeps the unsigned w -
    // bw from wrapping.
    const std::size_t left = w < bw ? x : x + (w - bw) / 2;
    const std::size_t top = y + (h - bh) / 2;
    const pt_tui::Rect box{u16(left), u16(top), u16(box_w), u16(bh)};
    draw_box(app, p, box, str::cat(" ", d.title, " "));

    // 5. Text rows; in a low box the warnings win.
    const std::size_t cap = bh > 4 ? bh - 4 : 0;
    // Points into normal and warning, so neither vector may change from here on. A null entry
    // stands for the blank row between the groups.
    std::vector<const Row*> shown;
    if (want <= cap) {
        for (const Row& r : normal)
            shown.push_back(&r);
        if (gap)
            shown.push_back(nullptr);
        for (const Row& r : warning)
            shown.push_back(&r);
    } else {
        // Warnings take their rows first and the gap is dropped. With cap = 5, 4 normal and 3
        // warning rows, 2 normal and 3 warning rows are shown. As want > cap, cap - kw cannot
        // exceed normal.size().
        const std::size_t kw = std::min(warning.size(), cap);
        for (std::size_t i = 0; i < cap - kw; ++i)
            shown.push_back(&normal[i]);
        for (std::size_t i = 0; i < kw; ++i)
            shown.push_back(&warning[i]);
    }
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i])
            p.put(u16(left + 2), u16(top + 1 + i), shown[i]->text, tw, *shown[i]->style);

    // 6. Buttons.
    auto& hits = out.hits;
    // Buttons are recorded afresh by this draw, so old rectangles must go first.
    hits.buttons.clear();
    const std::size_t brow = top + bh >= 2 ? top + bh - 2 : top;
    std::size_t col = left + 2;
    const pt_tui::Style chosen =
        st.selection.add_modifier(pt_tui::modifier::Bold | pt_tui::modifier::Reversed);
    for (std::size_t i = 0; i < d.buttons.size(); ++i) {
        const std::string label = str::cat("[ ", d.buttons[i], " ]");
        // The end column that put returns gives the clickable width, so a label cut at the edge
        // gets a smaller target and one with nothing drawn gets none.
        const std::size_t end = p.put(u16(col), u16(brow), label, safe::width(label),
                                      i == d.selected ? chosen : st.base);
        if (end > col)
            hits.buttons.push_back({pt_tui::Rect{u16(col), u16(brow), u16(end - col), 1}, i});
        col += safe::width(label) + 2;
    }
    // 7. The hint, when there is room for it before the right border.
    const std::size_t border = left + box_w >= 1 ? left + box_w - 1 : left;
    // After the loop col is already two columns past the last button. Five columns or fewer are
    // left blank instead of showing a stub of the hint.
    if (border > col && border - col > 5) {
        const std::string_view hint = d.buttons.size() > 1
                                          ? "Left/Right choose, Enter confirms, Esc cancels"
                                          : "Enter closes";
        const std::size_t room = border - col;
        p.put(u16(col), u16(brow), safe::truncate_width(hint, room, g.ellipsis), room, st.dim);
    }
}

}  // namespace plumtrove::screen

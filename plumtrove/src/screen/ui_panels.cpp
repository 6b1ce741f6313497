// The pieces every panel frame shares: key hints, the hint bar, the box.

#include <algorithm>

#include "app/app.hpp"
#include "safe.hpp"
#include "screen/ui.hpp"

namespace plumtrove::ui {

std::string fit_hints(const std::vector<std::string_view>& hints, std::size_t max_width) {
    if (hints.empty())
        return {};
    std::size_t used = safe::width(hints.front());
    if (used > max_width)
        return {};
    std::string out(hints.front());
    for (std::size_t i = 1; i < hints.size(); ++i) {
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

namespace plumtrove::app {

void App::hint_bar(ui::Painter& p, pt_tui::Rect area,
                   const std::vector<std::string_view>& hints) const {
    if (area.empty())
        return;
    const auto y = static_cast<std::uint16_t>(area.bottom() - 1);
    p.fill(pt_tui::Rect{area.x, y, area.width, 1}, styles.bar);
    const std::size_t room = area.width >= 2 ? area.width - 2u : 0u;
    const std::string text = ui::fit_hints(hints, room);
    p.put(static_cast<std::uint16_t>(area.x + 1), y, text, room, styles.bar);
}

void App::draw_box(ui::Painter& p, pt_tui::Rect area, std::string_view title) const {
    if (area.width < 2 || area.height < 2)
        return;
    p.fill(area, styles.base);
    const bool ascii = p.ascii();
    const std::string_view h = ascii ? "-" : "─";
    const std::string_view v = ascii ? "|" : "│";
    const std::uint16_t right = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint16_t bottom = static_cast<std::uint16_t>(area.bottom() - 1);
    for (std::uint32_t x = area.x + 1u; x < right; ++x) {
        p.put(static_cast<std::uint16_t>(x), area.y, h, 1, styles.accent);
        p.put(static_cast<std::uint16_t>(x), bottom, h, 1, styles.accent);
    }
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
    if (area.width >= 4)
        p.put(static_cast<std::uint16_t>(area.x + 2), area.y, title, area.width - 4u,
              styles.accent.add_modifier(pt_tui::modifier::Bold));
}

}  // namespace plumtrove::app

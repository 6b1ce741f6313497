/*
 * Writes text and styles into a grid of cells kept row by row in one vector, with positions given
 * in absolute coordinates and shifted by the area's origin. A wide cluster is stored in its first
 * cell with its width, and row_text() relies on that width to step over the blanks behind it.
 */
#include "buffer.hpp"

#include <algorithm>

#include "cluster.hpp"

namespace pt_tui {

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                  std::size_t max_width, const Style& style) {
    if (!area_.contains(x, y))
        return x;
    std::size_t remaining = std::min<std::size_t>(max_width, area_.right() - x);
    std::size_t pos = 0;
    const std::size_t n = text.size();
    Cell* row = &cells_[index(area_.x, y)];
    const std::uint16_t left = area_.x;
    while (pos < n && remaining > 0) {
        // The next byte is checked because a non-ASCII one may join this character: "e" followed
        // by U+0301 is one cluster.
        auto c = static_cast<unsigned char>(text[pos]);
        // Fast path: an ASCII byte followed by another ASCII byte (or the end)
        // is a cluster of its own, one column wide; CR LF is the exception.
        if (c < 0x80 && (pos + 1 == n || (static_cast<unsigned char>(text[pos + 1]) < 0x80 &&
                                          !(c == '\r' && text[pos + 1] == '\n')))) {
            Cell& cell = row[x - left];
            cell.symbol.assign(1, static_cast<char>(c));
            cell.width = 1;
            cell.set_style(style);
            ++x;
            --remaining;
            ++pos;
            continue;
        }
        std::size_t end = detail::cluster_end(text, pos);
        std::string_view cluster = text.substr(pos, end - pos);
        pos = end;
        std::size_t w = detail::cluster_width(cluster);
        if (w == 0)
            continue;
        if (w > remaining)
            break;
        Cell& cell = row[x - left];
        cell.symbol.assign(cluster);
        cell.width = static_cast<std::uint8_t>(std::min<std::size_t>(w, 255));
        cell.set_style(style);
        // w is at most `remaining`, so the covered cells lie in the same row. They lose their old
        // symbol and style.
        for (std::size_t i = 1; i < w; ++i)
            row[x - left + i].reset();
        x = static_cast<std::uint16_t>(x + w);
        remaining -= w;
    }
    return x;
}

void Buffer::set_style(Rect area, const Style& style) {
    Rect r = area_.intersection(area);
    if (r.empty())
        return;
    // The edges saturate at 65535 and the bounds are exclusive, so the 16-bit counters stop before
    // they wrap.
    for (std::uint16_t y = r.y; y < r.bottom(); ++y)
        for (std::uint16_t x = r.x; x < r.right(); ++x)
            cells_[index(x, y)].set_style(style);
}

void Buffer::reset() {
    for (auto& c : cells_)
        c.reset();
}

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell{});
}

std::string Buffer::row_text(std::uint16_t y) const {
    std::string out;
    if (y < area_.y || y >= area_.bottom())
        return out;
    std::size_t skip = 0;
    for (std::uint16_t x = area_.x; x < area_.right(); ++x) {
        const Cell& c = cells_[index(x, y)];
        if (skip > 0) {
            --skip;
            continue;
        }
        out += c.symbol;
        // A width of 2 skips one cell; widths 0 and 1 skip none.
        skip = c.width > 1 ? c.width - 1 : 0;
    }
    return out;
}

}  // namespace pt_tui

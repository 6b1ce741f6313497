#pragma once

// The cell buffer that a frame is drawn into.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "style.hpp"

namespace pt_tui {

struct Rect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;

    bool operator==(const Rect&) const = default;

    // Edges saturate at 65535 instead of wrapping.
    constexpr std::uint16_t right() const { return sat(std::uint32_t{x} + width); }
    constexpr std::uint16_t bottom() const { return sat(std::uint32_t{y} + height); }
    constexpr bool empty() const { return width == 0 || height == 0; }
    constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
    constexpr bool contains(std::uint16_t px, std::uint16_t py) const {
        return px >= x && px < right() && py >= y && py < bottom();
    }
    constexpr Rect intersection(const Rect& o) const {
        std::uint16_t l = x > o.x ? x : o.x, t = y > o.y ? y : o.y;
        std::uint16_t r = right() < o.right() ? right() : o.right();
        std::uint16_t b = bottom() < o.bottom() ? bottom() : o.bottom();
        if (r <= l || b <= t)
            return Rect{l, t, 0, 0};
        return Rect{l, t, static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
    }

  private:
    static constexpr std::uint16_t sat(std::uint32_t v) {
        return v > 65535 ? 65535 : static_cast<std::uint16_t>(v);
    }
};

// One screen cell: a grapheme cluster and its resolved style. A wide cluster
// lives in its first cell; the cells it covers hold blanks.
struct Cell {
    std::string symbol = " ";  // short clusters stay in the string's inline storage
    Color fg, bg, underline;
    Modifier mods = modifier::None;
    std::uint8_t width = 1;  // columns the symbol takes (capped at 255)

    bool operator==(const Cell& o) const {
        // Cheap fields first: most cells of a frame equal their old selves.
        return mods == o.mods && fg == o.fg && bg == o.bg && underline == o.underline &&
               symbol.size() == o.symbol.size() && symbol == o.symbol;
    }

    void set_style(const Style& s) {
        if (s.fg)
            fg = *s.fg;
        if (s.bg)
            bg = *s.bg;
        if (s.underline)
            underline = *s.underline;
        mods = static_cast<Modifier>((mods | s.add) & ~s.sub);
    }
    Style style() const { return Style{fg, bg, underline, mods, modifier::None}; }
    void reset() {
        symbol.assign(1, ' ');
        fg = bg = underline = Color::reset();
        mods = modifier::None;
        width = 1;
    }
};

class Buffer {
  public:
    Buffer() = default;
    explicit Buffer(Rect area) : area_(area), cells_(area.area()) {}

    const Rect& area() const { return area_; }
    const std::vector<Cell>& content() const { return cells_; }

    // The cell at absolute (x, y); nullptr outside the area.
    Cell* get(std::uint16_t x, std::uint16_t y) {
        return area_.contains(x, y) ? &cells_[index(x, y)] : nullptr;
    }
    const Cell* get(std::uint16_t x, std::uint16_t y) const {
        return area_.contains(x, y) ? &cells_[index(x, y)] : nullptr;
    }

    // Writes `text` from (x, y) within `max_width` columns and the buffer's
    // right edge, cluster by cluster: zero-width clusters are skipped, the
    // first cluster wider than what is left ends the write (its cells keep
    // what they held), and the cells under the rest of a wide cluster are
    // reset to blanks. Each written cell gets `style` patched over its own.
    // Returns the column after the last written cluster (x when nothing was
    // written or (x, y) lies outside the buffer). Plain ASCII text never
    // allocates.
    std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                              std::size_t max_width, const Style& style);
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                             const Style& style) {
        return set_stringn(x, y, text, SIZE_MAX, style);
    }

    // Patches the style of every cell of `area` inside the buffer; symbols stay.
    void set_style(Rect area, const Style& style);

    // Every cell back to a blank with no style.
    void reset();
    // New area; every cell becomes a blank.
    void resize(Rect area);

    // The symbols of row y, cells covered by a wide cluster left out. For tests.
    std::string row_text(std::uint16_t y) const;

  private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const {
        return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (x - area_.x);
    }

    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace pt_tui

#pragma once

// Drawing primitives of the screen: the Painter that every region draws
// through (clipped, cleaned writes of styled text), rows of styled spans
// (text/spans.hpp), the symbol set that switches between Unicode and plain
// ASCII, and the small text helpers every drawing routine shares. There are no widgets:
// each frame is drawn from scratch into the drawing layer's cell buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "buffer.hpp"
#include "style.hpp"
#include "text/spans.hpp"

namespace plumtrove::ui {

using Area = pt_tui::Rect;
using Style = pt_tui::Style;

using spans::Span;
using spans::SpanRow;

// The symbols of one frame, Unicode or ASCII.
struct Glyphs {
    std::string_view separator;  // "│" / "|"
    std::string_view check;      // "✓" / "[v]"
    std::string_view down;       // "↓" / "v"
    std::string_view up;         // "↑" / "^"
    std::string_view ellipsis;   // "…" / "~"
    std::string_view expanded;   // "▾" / "v"
    std::string_view collapsed;  // "▸" / ">"

    static Glyphs of(bool ascii);
};

// Writes into the cell buffer of one frame, never outside its clip area.
// Texts are scrubbed of control characters on the way (a copy is made only
// when there is something to clean), and in ASCII mode every non-ASCII
// cluster is written as "?" marks.
class Painter {
  public:
    // Clipped to the whole buffer.
    Painter(pt_tui::Buffer& buffer, bool ascii);

    // The same buffer clipped to `area` within this painter's clip.
    Painter within(Area area) const;
    Area clip() const { return clip_; }
    bool ascii() const { return ascii_; }

    // Writes `text` from (x, y) within `max_width` columns and the clip's
    // right edge; returns the column after the last written cluster, or x
    // when nothing was written (x or y outside the clip, max_width 0).
    std::uint16_t put(std::uint16_t x, std::uint16_t y, std::string_view text,
                      std::size_t max_width, const Style& style);
    // The spans one after another from x within `max_width` columns; a
    // span cut at the edge ends the row.
    void row(std::uint16_t x, std::uint16_t y, const SpanRow& spans, std::size_t max_width);
    // Patches the style of every cell of `area` inside the clip.
    void fill(Area area, const Style& style);

  private:
    Painter(pt_tui::Buffer* buffer, Area clip, bool ascii)
        : buffer_(buffer), clip_(clip), ascii_(ascii) {}

    pt_tui::Buffer* buffer_;
    Area clip_;
    bool ascii_;
};

// `label` between two rules filling `width` columns ("─", ASCII "-"); the
// odd rule symbol goes to the right. A label wider than the width comes
// back alone, padded with one space each side.
SpanRow divider_row(std::string_view label, std::size_t width, bool ascii, const Style& style);

using spans::cap_nick;

// The key under which two nicks count as the same name: their search fold,
// or their lower case when the fold is empty.
std::string peer_fold_key(std::string_view nick);

// Hints joined by two spaces, as many from the first as fit `max_width`;
// "" when the first alone does not fit.
std::string fit_hints(const std::vector<std::string_view>& hints, std::size_t max_width);

}  // namespace plumtrove::ui

/*
 * Turns the difference between two cell buffers into one string of escape sequences and hands it
 * to a sink. diff_frames walks the cells row by row and emits cursor moves, style changes and text
 * where needed, with a Pen recording the style the terminal has at that point. Drawing fills
 * current_, flush writes its difference from previous_, then swaps the two. Each diff starts from
 * a default Pen, so the output before it must have left the style reset; the closing SGR 0 of a
 * frame and the opening one of clear() do that.
 */
#include "terminal.hpp"

#include <charconv>

namespace pt_tui {
namespace {

void put_num(std::string& out, unsigned v) {
    // Large enough for the values passed here: the biggest is a coordinate of 65535 plus one, five
    // digits.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Coordinates count from 0 here but from 1 in the sequence, which takes the row first: x = 4, y =
// 2 gives ESC[3;5H.
void move_to(std::string& out, std::uint16_t x, std::uint16_t y) {
    out += "\x1b[";
    put_num(out, y + 1u);
    out += ';';
    put_num(out, x + 1u);
    out += 'H';
}

// SGR parameters for a colour; `base` is 30 (foreground), 40 (background) or
// 50 (underline, which has no named form and uses 58 and 59).
void color_params(std::string& out, const Color& c, unsigned base) {
    switch (c.kind) {
        case Color::Kind::Reset:
            put_num(out, base + 9);
            return;
        case Color::Kind::Named:
            if (base != 50) {
                // Bright colours sit 60 above the normal ones: number 9 as a background is 40 + 60
                // + 1 = 101.
                put_num(out, c.a < 8 ? base + c.a : base + 60 + (c.a - 8));
                return;
            }
            [[fallthrough]];
        case Color::Kind::Indexed:
            put_num(out, base + 8);
            out += ";5;";
            put_num(out, c.a);
            return;
        case Color::Kind::Rgb:
            put_num(out, base + 8);
            out += ";2;";
            put_num(out, c.a);
            out += ';';
            put_num(out, c.g);
            out += ';';
            put_num(out, c.b);
            return;
    }
}

struct Pen {
    Color fg, bg, underline;
    Modifier mods = modifier::None;
};

// Moves the terminal from the pen's style to the cell's with one SGR sequence holding the
// differences, then records the new style in `pen`. Going from bold red to plain red gives 0;31:
// the reset drops the red too, so it is sent again.
void set_pen(std::string& out, Pen& pen, const Cell& cell) {
    if (pen.fg == cell.fg && pen.bg == cell.bg && pen.underline == cell.underline &&
        pen.mods == cell.mods)
        return;
    out += "\x1b[";
    bool first = true;
    auto sep = [&] {
        if (!first)
            out += ';';
        first = false;
    };
    if (pen.mods & ~cell.mods) {
        // Switching single attributes off is unevenly supported (22 clears
        // both bold and dim); starting from 0 is exact everywhere.
        sep();
        out += '0';
        // Matches the reset just queued, so the comparisons below send again whatever the cell has
        // that is not default.
        pen = Pen{};
    }
    Modifier added = static_cast<Modifier>(cell.mods & ~pen.mods);
    for (unsigned bit = 0; bit < 9; ++bit) {
        if (added & (1u << bit)) {
            sep();
            put_num(out, bit + 1);
        }
    }
    if (pen.fg != cell.fg) {
        sep();
        color_params(out, cell.fg, 30);
    }
    if (pen.bg != cell.bg) {
        sep();
        color_params(out, cell.bg, 40);
    }
    if (pen.underline != cell.underline) {
        sep();
        color_params(out, cell.underline, 50);
    }
    out += 'm';
    pen = Pen{cell.fg, cell.bg, cell.underline, cell.mods};
}

// Control characters must never reach the terminal from a cell: they would
// move the cursor or start a sequence. Each becomes "?", one column as before.
void put_symbol(std::string& out, std::string_view s) {
    // Text without control characters is copied in one piece; the rewriting loop runs only if this
    // scan finds one. C2 followed by 80 to 9F is the UTF-8 form of the C1 controls.
    bool clean = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F ||
            (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(s[i + 1]) <= 0x9F)) {
            clean = false;
            break;
        }
    }
    if (clean) {
        out += s;
        return;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) {
            out += '?';
        } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += '?';
            // Without this the second byte of the C1 control would be copied out after the "?".
            ++i;
        } else {
            out += static_cast<char>(b);
        }
    }
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). An "e" with a combining
// accent gives 2 and an empty symbol 0, so both return false.
bool single_code_point(std::string_view s) {
    std::size_t leads = 0;
    for (char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80)
            ++leads;
    return leads == 1;
}

}  // namespace

void diff_frames(const Buffer& prev, const Buffer& next, bool full, std::string& out) {
    const Rect area = next.area();
    // Cells are compared by index, which means the same place only if both areas match; otherwise
    // `old` is not read and every cell counts as changed.
    const bool same_shape = prev.area() == area;
    Pen pen;
    // Where the terminal's cursor stands after the last write; none when a
    // wide or composed cluster may have moved it by a different amount.
    Position at;
    bool known = false;
    const auto& cells = next.content();
    const auto& old = prev.content();
    std::size_t i = 0;
    for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
        std::size_t to_skip = 0, invalidated = 0;
        for (std::uint16_t x = area.x; x < area.right(); ++x, ++i) {
            const Cell& cur = cells[i];
            const Cell* was = same_shape ? &old[i] : nullptr;
            bool changed = full || !was || !(cur == *was) || invalidated > 0;
            if (changed && to_skip == 0) {
                if (!known || at.x != x || at.y != y)
                    move_to(out, x, y);
                set_pen(out, pen, cur);
                put_symbol(out, cur.symbol);
                known = cur.width == 1 && single_code_point(cur.symbol);
                // After the last column this is area.right(), and the next row differs in y, so
                // each row starts with an explicit move and never relies on the terminal wrapping.
                at = Position{static_cast<std::uint16_t>(x + 1), y};
            }
            std::size_t w = cur.width;
            // A width 2 cluster at x = 3 sets this to 1, so x = 4 is not written and brings it
            // back to 0. This also runs for unchanged clusters, whose covered cells must stay
            // untouched.
            to_skip = w > 1 ? w - 1 : (to_skip > 0 ? to_skip - 1 : 0);
            // A wide cluster that was on the screen here covered the cells
            // after it: those must be written again even if unchanged.
            std::size_t was_w = was ? was->width : 1;
            // If a width 2 cluster at x = 3 gives way to one of width 1, this is 2 and
            // `invalidated` becomes 1, which forces x = 4 out; there it drops to 0.
            std::size_t affected = std::max({w, was_w, invalidated});
            invalidated = affected > 0 ? affected - 1 : 0;
        }
    }
}

Terminal::Terminal(Sink& out, Size initial, SizeFn size_fn)
    : out_(out),
      size_fn_(std::move(size_fn)),
      current_(Rect{0, 0, initial.columns, initial.rows}),
      previous_(Rect{0, 0, initial.columns, initial.rows}) {}

pt_base::Status Terminal::autoresize() {
    auto s = size_fn_();
    if (!s)
        return std::unexpected(s.error());
    if (s->columns == current_.area().width && s->rows == current_.area().height)
        return {};
    Rect r{0, 0, s->columns, s->rows};
    current_.resize(r);
    previous_.resize(r);
    return clear();
}

pt_base::Status Terminal::clear() {
    previous_.reset();
    full_ = true;
    // The style is reset before the erase because many terminals fill erased cells with the
    // current background colour.
    return out_.write("\x1b[0m\x1b[2J");
}

pt_base::Status Terminal::flush(const std::optional<Position>& cursor) {
    bytes_.clear();
    diff_frames(previous_, current_, full_, bytes_);
    // The cursor is placed after the cells because writing them moves it.
    if (cursor) {
        move_to(bytes_, cursor->x, cursor->y);
        bytes_ += "\x1b[?25h";
    } else {
        bytes_ += "\x1b[?25l";
    }
    bytes_ += "\x1b[0m";
    auto st = out_.write(bytes_);
    // The frame just drawn becomes the reference for the next diff, and the older buffer is reset
    // for the next draw.
    std::swap(previous_, current_);
    current_.reset();
    if (st)
        full_ = false;
    return st;
}

}  // namespace pt_tui

#pragma once

// Colours, modifiers and styles of the drawing layer.

#include <cstdint>
#include <optional>

namespace pt_tui {

struct Color {
    enum class Kind : std::uint8_t { Reset, Named, Indexed, Rgb };
    Kind kind = Kind::Reset;
    std::uint8_t a = 0, g = 0, b = 0;  // Named/Indexed: a is the number; Rgb: a is red

    bool operator==(const Color&) const = default;

    static constexpr Color reset() { return {}; }
    // The 16 named colours in terminal order: 0-7 normal, 8-15 bright.
    static constexpr Color named(std::uint8_t n) {
        return {Kind::Named, static_cast<std::uint8_t>(n & 15), 0, 0};
    }
    static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return {Kind::Rgb, r, g, b};
    }
};

namespace colors {
inline constexpr Color Black = Color::named(0), Red = Color::named(1), Green = Color::named(2),
                       Yellow = Color::named(3), Blue = Color::named(4), Magenta = Color::named(5),
                       Cyan = Color::named(6), Gray = Color::named(7), DarkGray = Color::named(8),
                       LightRed = Color::named(9), LightGreen = Color::named(10),
                       LightYellow = Color::named(11), LightBlue = Color::named(12),
                       LightMagenta = Color::named(13), LightCyan = Color::named(14),
                       White = Color::named(15);
}  // namespace colors

// Modifier bits, in SGR order (bit n is SGR n + 1).
using Modifier = std::uint16_t;
namespace modifier {
inline constexpr Modifier None = 0, Bold = 1 << 0, Dim = 1 << 1, Italic = 1 << 2,
                          Underlined = 1 << 3, SlowBlink = 1 << 4, RapidBlink = 1 << 5,
                          Reversed = 1 << 6, Hidden = 1 << 7, CrossedOut = 1 << 8,
                          All = (1 << 9) - 1;
}  // namespace modifier

// A patch: colours it leaves unset keep the cell's colours; modifiers in
// `add` are switched on, then those in `sub` off.
struct Style {
    std::optional<Color> fg, bg, underline;
    Modifier add = modifier::None;
    Modifier sub = modifier::None;

    bool operator==(const Style&) const = default;

    constexpr Style with_fg(Color c) const {
        Style s = *this;
        s.fg = c;
        return s;
    }
    constexpr Style with_bg(Color c) const {
        Style s = *this;
        s.bg = c;
        return s;
    }
    constexpr Style with_underline(Color c) const {
        Style s = *this;
        s.underline = c;
        return s;
    }
    constexpr Style add_modifier(Modifier m) const {
        Style s = *this;
        s.add |= m;
        s.sub &= static_cast<Modifier>(~m);
        return s;
    }
    constexpr Style remove_modifier(Modifier m) const {
        Style s = *this;
        s.sub |= m;
        s.add &= static_cast<Modifier>(~m);
        return s;
    }
    // This style with `other` applied on top of it.
    constexpr Style patch(const Style& other) const {
        Style s = *this;
        if (other.fg)
            s.fg = other.fg;
        if (other.bg)
            s.bg = other.bg;
        if (other.underline)
            s.underline = other.underline;
        s.add = static_cast<Modifier>((s.add & ~other.sub) | other.add);
        s.sub = static_cast<Modifier>((s.sub & ~other.add) | other.sub);
        return s;
    }
};

}  // namespace pt_tui

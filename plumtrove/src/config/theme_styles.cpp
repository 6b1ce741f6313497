// Colour depth and the terminal styles of a theme.

#include <array>
#include <string>

#include "config/theme.hpp"
#include "text/ascii_case.hpp"
#include "utf8.hpp"

namespace plumtrove::theme {
namespace {

using pt_tui::Color;
using pt_tui::Style;
namespace mod = pt_tui::modifier;

// An unset variable and one that is not valid text both count as empty.
std::string env_text(const EnvLookup& env, std::string_view name) {
    auto v = env(name);
    if (!v || !pt_text::is_valid_utf8(*v))
        return {};
    return std::move(*v);
}

// The channel levels of the xterm 6x6x6 cube. The steps are uneven (95, then 40 each), so the
// nearest level is searched for rather than found by division.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

// The nearest cube level's number; on a tie the lower level.
int cube_level(int v) {
    int best = 0;
    // The strict comparison is what keeps the lower level on a tie: 115 lies 20 from both 95 and
    // 135 and gives 1.
    for (int i = 1; i < 6; ++i)
        if (std::abs(v - kCubeLevels[i]) < std::abs(v - kCubeLevels[best]))
            best = i;
    return best;
}

int sq(int v) {
    return v * v;
}

// Basic colours of the nick slots at 16 colours: the six plain colours
// without black and white, then their bright forms.
constexpr std::array<std::uint8_t, kNickSlots> BASIC16_NICK = {1, 2,  3,  4,  5,  6,
                                                               9, 10, 11, 12, 13, 14};

Style fg_only(std::uint8_t n) {
    return Style{}.with_fg(Color::named(n));
}

}  // namespace

std::string_view depth_name(ColorDepth depth) {
    switch (depth) {
        case ColorDepth::TrueColor:
            return "truecolor";
        case ColorDepth::Ansi256:
            return "256 colours";
        case ColorDepth::Ansi16:
            return "16 colours";
        case ColorDepth::NoColor:
            return "no colour";
    }
    // Reached only for a value outside the enumerators, since each of them returns above.
    return "no colour";
}

ColorDepth detect_depth(const EnvLookup& env) {
    // NO_COLOR comes first and beats the other variables, whatever its value, as long as it is not
    // empty.
    if (!env_text(env, "NO_COLOR").empty())
        return ColorDepth::NoColor;
    std::string term = ascii_lower(env_text(env, "TERM"));
    std::string colorterm = ascii_lower(env_text(env, "COLORTERM"));
    // Comes before the COLORTERM test, so a dumb terminal stays without colour even if COLORTERM
    // was inherited from another one.
    if (term == "dumb")
        return ColorDepth::NoColor;
    if (colorterm.find("truecolor") != std::string::npos ||
        colorterm.find("24bit") != std::string::npos)
        return ColorDepth::TrueColor;
    if (term.find("direct") != std::string::npos)
        return ColorDepth::TrueColor;
    // Windows Terminal sets WT_SESSION. It is tested before 256color, since TERM=xterm-256color
    // would otherwise settle for the smaller palette.
    if (!env_text(env, "WT_SESSION").empty())
        return ColorDepth::TrueColor;
    if (term.find("256color") != std::string::npos)
        return ColorDepth::Ansi256;
    // No TERM at all is a console that is not a Unix terminal (the Windows
    // console), and those take 24-bit colour.
    if (term.empty())
        return ColorDepth::TrueColor;
    return ColorDepth::Ansi16;
}

ColorDepth detect_depth_from_env() {
    return detect_depth(process_env());
}

// Finds the best cube entry and the best grey, then takes the closer by squared distance. For
// #1e1e2e the cube gives level 0 three times, index 16 at distance 3916; the average 35 gives grey
// 3, level 38, at distance 192, so the result is 235.
std::uint8_t nearest_256(Rgb c) {
    int r = cube_level(c.r), g = cube_level(c.g), b = cube_level(c.b);
    int cube_index = 16 + 36 * r + 6 * g + b;
    int cube_dist = sq(c.r - kCubeLevels[r]) + sq(c.g - kCubeLevels[g]) + sq(c.b - kCubeLevels[b]);

    int avg = (c.r + c.g + c.b) / 3;
    // Subtracting 3 makes the division pick the nearest grey: averages 3 to 12 give grey 0 (level
    // 8), 13 to 22 grey 1 (level 18). From 243 up, min holds the last grey, 23.
    int n = avg < 3 ? 0 : std::min((avg - 3) / 10, 23);
    int level = 8 + 10 * n;
    int grey_dist = sq(c.r - level) + sq(c.g - level) + sq(c.b - level);

    // On a tie the cube wins. Cube results end at 231 and greys at 255, so the cast loses nothing.
    return static_cast<std::uint8_t>(grey_dist < cube_dist ? 232 + n : cube_index);
}

// Only TrueColor and Ansi256 read the theme's colours; at the other depths themes differ just in
// their underlined nick slots.
ThemeStyles Theme::styles(ColorDepth depth) const {
    ThemeStyles s;
    switch (depth) {
        case ColorDepth::TrueColor:
        case ColorDepth::Ansi256: {
            auto col = [&](std::size_t i) {
                Rgb c = colors[i];
                return depth == ColorDepth::TrueColor ? Color::rgb(c.r, c.g, c.b)
                                                      : Color::indexed(nearest_256(c));
            };
            auto on = [&](std::size_t fg, std::size_t bg) {
                return Style{}.with_fg(col(fg)).with_bg(col(bg));
            };
            s.base = on(slot::fg, slot::bg);
            s.bar = on(slot::fg, slot::bar);
            s.selection = on(slot::fg, slot::selection);
            s.dim = on(slot::dim, slot::bg);
            s.accent = on(slot::accent, slot::bg);
            s.own_nick = on(slot::own_nick, slot::bg);
            s.mention = on(slot::mention, slot::bg);
            s.ok = on(slot::ok, slot::bg);
            s.warn = on(slot::warn, slot::bg);
            s.error = on(slot::error, slot::bg);
            s.info = on(slot::info, slot::bg);
            s.alert = on(slot::error, slot::bg).add_modifier(mod::Bold);
            // Nick colours live in their own array, outside the slots that col reads, so the
            // conversion is repeated here.
            for (std::size_t k = 0; k < kNickSlots; ++k) {
                Rgb c = nick[k];
                Color fg = depth == ColorDepth::TrueColor ? Color::rgb(c.r, c.g, c.b)
                                                          : Color::indexed(nearest_256(c));
                s.nick[k] = Style{}.with_fg(fg).with_bg(col(slot::bg));
            }
            break;
        }
        case ColorDepth::Ansi16:
            // The theme's colours are ignored: 16-colour terminals map the
            // basic colours to their own palette anyway.
            s.base = Style{};
            s.bar = fg_only(15).with_bg(Color::named(4));
            s.selection = fg_only(15).with_bg(Color::named(8));
            s.dim = fg_only(8);
            s.accent = fg_only(6);
            s.own_nick = fg_only(13);
            s.mention = fg_only(11);
            s.ok = fg_only(2);
            s.warn = fg_only(3);
            s.error = fg_only(1);
            s.info = fg_only(4);
            s.alert = fg_only(9).add_modifier(mod::Bold);
            for (std::size_t k = 0; k < kNickSlots; ++k)
                s.nick[k] = fg_only(BASIC16_NICK[k]);
            break;
        // Without colour, styles differ only by modifiers, so several coincide: accent, own_nick,
        // mention, warn, error and the nicks are plain bold.
        case ColorDepth::NoColor: {
            Style bold = Style{}.add_modifier(mod::Bold);
            s.base = Style{};
            s.bar = Style{}.add_modifier(mod::Reversed);
            s.selection = Style{}.add_modifier(mod::Reversed);
            s.dim = Style{}.add_modifier(mod::Dim);
            s.accent = bold;
            s.own_nick = bold;
            s.mention = bold;
            s.ok = Style{};
            s.warn = bold;
            s.error = bold;
            s.info = Style{};
            s.alert = Style{}.add_modifier(mod::Bold | mod::Reversed);
            s.nick.fill(bold);
            break;
        }
    }
    // Runs after the switch because each case assigns the nick styles whole and would wipe the
    // underline. It applies at Ansi16 too, where repeated slots already have different basic
    // colours.
    for (std::size_t k = 0; k < kNickSlots; ++k)
        if (nick_underline[k])
            s.nick[k] = s.nick[k].add_modifier(mod::Underlined);
    return s;
}

}  // namespace plumtrove::theme

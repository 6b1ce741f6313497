/*
 * Checks how a theme becomes terminal styles at each colour depth. The first tests settle which
 * depth the environment selects and how an RGB value maps to a 256-colour index; the later ones
 * build the style set for a theme at a given depth and compare single roles. Full colour and 256
 * colours follow the theme's own values, 16 colours use a fixed assignment, and no colour leaves
 * only modifiers. Nick underlines carry over to every depth tested with repeated slots.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/theme.hpp"

namespace plumtrove::theme {
namespace {

using pt_tui::Color;
using pt_tui::Style;
namespace mod = pt_tui::modifier;

TEST(ColorDepth, EnvironmentRules) {
    using Env = std::map<std::string, std::string>;
    // The label is printed on failure, since the environment map itself would be hard to recognise
    // in the output.
    struct Case {
        const char* label;
        Env env;
        ColorDepth want;
    };
    // The cases fix the precedence: a non-empty NO_COLOR and a TERM of dumb, in any letter case,
    // both beat COLORTERM. A value that is not valid UTF-8 acts as if unset, so "xterm\xff" gives
    // the same TrueColor as an empty environment. An unknown COLORTERM such as "yes" adds nothing.
    const Case cases[] = {
        {"nothing set", {}, ColorDepth::TrueColor},
        {"NO_COLOR wins", {{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}}, ColorDepth::NoColor},
        {"empty NO_COLOR ignored", {{"NO_COLOR", ""}, {"TERM", "xterm"}}, ColorDepth::Ansi16},
        {"NO_COLOR not text", {{"NO_COLOR", "\xff"}, {"TERM", "xterm"}}, ColorDepth::Ansi16},
        {"dumb in capitals", {{"TERM", "DUMB"}, {"COLORTERM", "truecolor"}}, ColorDepth::NoColor},
        {"256color alone", {{"TERM", "xterm-256color"}}, ColorDepth::Ansi256},
        {"COLORTERM TrueColor",
         {{"TERM", "xterm-256color"}, {"COLORTERM", "TrueColor"}},
         ColorDepth::TrueColor},
        {"COLORTERM 24bit", {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, ColorDepth::TrueColor},
        {"WT_SESSION", {{"TERM", "xterm-256color"}, {"WT_SESSION", "abc"}}, ColorDepth::TrueColor},
        {"empty WT_SESSION", {{"TERM", "xterm-256color"}, {"WT_SESSION", ""}}, ColorDepth::Ansi256},
        {"xterm", {{"TERM", "xterm"}}, ColorDepth::Ansi16},
        {"screen", {{"TERM", "screen"}}, ColorDepth::Ansi16},
        {"xterm-direct", {{"TERM", "xterm-direct"}}, ColorDepth::TrueColor},
        {"only COLORTERM other", {{"COLORTERM", "yes"}}, ColorDepth::TrueColor},
        {"TERM not text", {{"TERM", "xterm\xff"}}, ColorDepth::TrueColor},
        {"dumb only exactly", {{"TERM", "dumb-ish"}}, ColorDepth::Ansi16},
    };
    for (const auto& c : cases) {
        // An absent key gives nullopt while a stored empty string is passed on as such, which the
        // cases with empty NO_COLOR and WT_SESSION depend on.
        EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end())
                return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(detect_depth(env), c.want) << c.label;
    }
    EXPECT_EQ(depth_name(ColorDepth::TrueColor), "truecolor");
    EXPECT_EQ(depth_name(ColorDepth::Ansi256), "256 colours");
    EXPECT_EQ(depth_name(ColorDepth::Ansi16), "16 colours");
    EXPECT_EQ(depth_name(ColorDepth::NoColor), "no colour");
}

TEST(Nearest256, Table) {
    struct Case {
        const char* hex;
        int want;
    };
    // Both the 6x6x6 cube and the grey ramp compete. #808080 is 128, exactly ramp step 12 (8 + 10
    // * 12), so 232 + 12 = 244. #fafafa is 250, nearer to the cube's 255 than to the ramp's last
    // grey 238, so 231. #730000 has red 115, midway between levels 95 and 135; the lower one wins,
    // giving 16 + 36 = 52.
    const Case cases[] = {
        {"#000000", 16},  {"#ffffff", 231}, {"#808080", 244}, {"#080808", 232}, {"#eeeeee", 255},
        {"#fafafa", 231}, {"#5f5f5f", 59},  {"#730000", 52},  {"#1e1e2e", 235}, {"#cdd6f4", 189},
        {"#ff0000", 196}, {"#0c0c0c", 232}, {"#020202", 16},  {"#767676", 243}, {"#af87d7", 140},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nearest_256(*Rgb::parse(c.hex)), c.want) << c.hex;
    // Every colour lands in the cube or the grey ramp.
    for (int v = 0; v < 256; v += 5) {
        // Indexes 0 to 15 are the ones terminals let users recolour, so a result there would have
        // no dependable RGB value.
        int got = nearest_256({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v),
                               static_cast<std::uint8_t>(v / 2)});
        EXPECT_GE(got, 16);
    }
}

TEST(ThemeStyles, TrueColourAnd256) {
    const Theme& mocha = builtin()[0];
    auto s = mocha.styles(ColorDepth::TrueColor);
    Color fg = Color::rgb(0xcd, 0xd6, 0xf4), bg = Color::rgb(0x1e, 0x1e, 0x2e);
    EXPECT_EQ(s.base, Style{}.with_fg(fg).with_bg(bg));
    EXPECT_EQ(s.bar, Style{}.with_fg(fg).with_bg(Color::rgb(0x18, 0x18, 0x25)));
    EXPECT_EQ(s.selection, Style{}.with_fg(fg).with_bg(Color::rgb(0x31, 0x32, 0x44)));
    EXPECT_EQ(s.own_nick, Style{}.with_fg(Color::rgb(0xf5, 0xc2, 0xe7)).with_bg(bg));
    EXPECT_EQ(s.error, Style{}.with_fg(Color::rgb(0xf3, 0x8b, 0xa8)).with_bg(bg));
    // Alert is error plus bold. The expectation is built from s.error, so it means something only
    // because the line above has already fixed that style.
    EXPECT_EQ(s.alert, s.error.add_modifier(mod::Bold));
    EXPECT_EQ(s.nick[0], Style{}.with_fg(Color::rgb(0xfb, 0x98, 0x90)).with_bg(bg));
    for (const auto& n : s.nick)
        EXPECT_EQ(n.add, mod::None);
    // Underlining and removed modifiers would not show in the colour checks, so they are tested
    // separately on a few roles.
    for (const Style* st : {&s.base, &s.dim, &s.info, &s.alert}) {
        EXPECT_FALSE(st->underline);
        EXPECT_EQ(st->sub, mod::None);
    }

    // 189 and 235 are what the Nearest256 table gives for mocha's fg #cdd6f4 and bg #1e1e2e.
    auto p = mocha.styles(ColorDepth::Ansi256);
    EXPECT_EQ(p.base, Style{}.with_fg(Color::indexed(189)).with_bg(Color::indexed(235)));
    EXPECT_EQ(p.nick[3].bg, Color::indexed(235));
    EXPECT_EQ(p.nick[3].fg, Color::indexed(nearest_256(DEFAULT_NICK_DARK[3])));
}

TEST(ThemeStyles, SixteenColoursIgnoreTheTheme) {
    const auto& themes = builtin();
    // The first theme serves as the reference: all the others must produce an equal style set,
    // which shows that their RGB values are not consulted at this depth.
    auto first = themes[0].styles(ColorDepth::Ansi16);
    for (const auto& t : themes) {
        if (t.name == "clarity")  // its repeated nick slots are underlined
            continue;
        EXPECT_EQ(t.styles(ColorDepth::Ansi16), first) << t.name;
    }
    EXPECT_EQ(first.base, Style{});
    EXPECT_EQ(first.bar, Style{}.with_fg(Color::named(15)).with_bg(Color::named(4)));
    EXPECT_EQ(first.selection, Style{}.with_fg(Color::named(15)).with_bg(Color::named(8)));
    EXPECT_EQ(first.dim, Style{}.with_fg(Color::named(8)));
    EXPECT_EQ(first.mention, Style{}.with_fg(Color::named(11)));
    EXPECT_EQ(first.alert, Style{}.with_fg(Color::named(9)).add_modifier(mod::Bold));
    // The twelve slots use the ANSI colours without 0, 7, 8 and 15, the blacks, greys and whites
    // that could vanish into a default background.
    const int nick16[] = {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(first.nick[k], Style{}.with_fg(Color::named(nick16[k]))) << k;

    auto clarity = themes[5].styles(ColorDepth::Ansi16);
    EXPECT_EQ(clarity.nick[6], first.nick[6]);
    // Only the modifier differs: slot 7 keeps the same ANSI colour as in the other themes and
    // gains the underline from clarity's repeated slot.
    EXPECT_EQ(clarity.nick[7], first.nick[7].add_modifier(mod::Underlined));
}

TEST(ThemeStyles, NoColour) {
    // Clarity is used because it has underlined nick slots, so bold and underline can be seen
    // together on slot 7.
    auto s = builtin()[5].styles(ColorDepth::NoColor);
    Style bold = Style{}.add_modifier(mod::Bold);
    EXPECT_EQ(s.base, Style{});
    EXPECT_EQ(s.bar, Style{}.add_modifier(mod::Reversed));
    EXPECT_EQ(s.selection, Style{}.add_modifier(mod::Reversed));
    EXPECT_EQ(s.dim, Style{}.add_modifier(mod::Dim));
    EXPECT_EQ(s.ok, Style{});
    EXPECT_EQ(s.warn, bold);
    // Without colour, alert stays distinct from warn, which is bold alone, by also being reversed.
    EXPECT_EQ(s.alert, Style{}.add_modifier(mod::Bold | mod::Reversed));
    EXPECT_EQ(s.nick[0], bold);
    EXPECT_EQ(s.nick[7], bold.add_modifier(mod::Underlined));
    for (const Style* st : {&s.base, &s.bar, &s.alert, &s.nick[7]}) {
        EXPECT_FALSE(st->fg);
        EXPECT_FALSE(st->bg);
    }
}

TEST(ThemeStyles, OneNickColour) {
    // A copy, so the changes below leave the shared built-in list as it was for other tests.
    Theme t = builtin()[0];
    t.nick.fill(Rgb{1, 2, 3});
    // Sets the flags as a one-colour nick list would: slot 0 is the original and the other slots
    // are repeats.
    for (std::size_t k = 0; k < kNickSlots; ++k)
        t.nick_underline[k] = k >= 1;
    auto s = t.styles(ColorDepth::TrueColor);
    for (std::size_t k = 0; k < kNickSlots; ++k) {
        EXPECT_EQ(s.nick[k].fg, Color::rgb(1, 2, 3));
        // Masks out the underline bit alone, so another modifier on a nick would not fail this
        // check.
        EXPECT_EQ((s.nick[k].add & mod::Underlined) != 0, k >= 1) << k;
    }
}

}  // namespace
}  // namespace plumtrove::theme

/*
 * Checks the reading of one theme from TOML text, from single colours up to whole files. Most
 * cases start from a helper that writes a valid dark theme and lets the caller replace, drop or
 * append parts, so each case differs from a good file in one respect. Another helper turns the
 * result into a message, which lets a table compare accepted and refused texts alike. The contrast
 * figures checked early on are the ones that the refusal and warning cases depend on later.
 */
#include "config/theme.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace plumtrove::theme {
namespace {

// A theme file with the given [info] lines and the twelve colours of a
// plain dark theme; `colors` replaces raw TOML values (an empty value drops
// the key) and `tail` is appended.
std::string theme_doc(std::string_view info = "name = \"dusk\"\n",
                      std::map<std::string, std::string> colors = {}, std::string_view tail = "") {
    // The values are raw TOML, quotes included, so a case can put in a number or a broken string
    // just as easily as another colour.
    std::map<std::string, std::string> base = {
        {"bg", "\"#1e1e2e\""},       {"bar", "\"#181825\""},     {"selection", "\"#313244\""},
        {"fg", "\"#cdd6f4\""},       {"dim", "\"#80859e\""},     {"accent", "\"#89b4fa\""},
        {"own_nick", "\"#f5c2e7\""}, {"mention", "\"#f9e2af\""}, {"ok", "\"#a6e3a1\""},
        {"warn", "\"#fab387\""},     {"error", "\"#f38ba8\""},   {"info", "\"#89dceb\""}};
    // A key that is not in kColorKeys would be stored here but never written, because the output
    // loop walks kColorKeys. Extra keys have to go in through the tail.
    for (auto& [k, v] : colors)
        base[k] = v;
    std::string out = "[info]\n" + std::string(info) + "\n[colors]\n";
    for (auto key : kColorKeys) {
        // A key of kColorKeys with no entry in base would be created empty here and so be left out
        // of the text without notice. A new colour key therefore needs a default above.
        const std::string& v = base[std::string(key)];
        if (!v.empty())
            out += std::string(key) + " = " + v + "\n";
    }
    // The tail follows the [colors] lines, so text without a table header of its own still belongs
    // to [colors]. The repeated bg case uses this.
    return out + std::string(tail);
}

// Returns a marker for accepted text, so a case that should fail but does not shows up as a plain
// mismatch, and error() is never called on a success.
std::string error_of(const std::string& text) {
    auto r = Theme::from_toml(text);
    return r ? std::string("(accepted)") : r.error().message();
}

TEST(Rgb, Parse) {
    struct Case {
        const char* text;
        std::optional<Rgb> want;
    };
    // Blanks are trimmed at the ends only, so "# 1e1e2e" fails. "#+1e1e2" has the right length of
    // seven and would slip through a number parser that accepts a sign, so every digit has to be
    // checked.
    const Case cases[] = {
        {"#1e1e2e", Rgb{0x1e, 0x1e, 0x2e}},
        {" #1E1E2E ", Rgb{0x1e, 0x1e, 0x2e}},
        {"\xe3\x80\x80#aBcDeF\t", Rgb{0xab, 0xcd, 0xef}},  // ideographic space trimmed
        {"#000000", Rgb{0, 0, 0}},
        {"#ffffff", Rgb{255, 255, 255}},
        {"#1e1e2", std::nullopt},
        {"1e1e2e", std::nullopt},
        {"#fff", std::nullopt},
        {"#1e1e2eff", std::nullopt},
        {"#1e1e2g", std::nullopt},
        {"red", std::nullopt},
        {"", std::nullopt},
        {"# 1e1e2e", std::nullopt},
        {"#+1e1e2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rgb::parse(c.text), c.want) << c.text;
}

TEST(Rgb, ContrastTable) {
    struct Case {
        Rgb a, b;
        double want;
    };
    // The pairs lie close to the limits used for themes: #959595 on white is just under 3 and
    // #949494 just over, #777777 is just under 4.5 and #767676 just over.
    const Case cases[] = {
        {{0, 0, 0}, {255, 255, 255}, 21.0},
        {{0x77, 0x77, 0x77}, {0x77, 0x77, 0x77}, 1.0},
        {{0x95, 0x95, 0x95}, {255, 255, 255}, 2.995},
        {{0x94, 0x94, 0x94}, {255, 255, 255}, 3.033},
        {{0x77, 0x77, 0x77}, {255, 255, 255}, 4.478},
        {{0x76, 0x76, 0x76}, {255, 255, 255}, 4.542},
        {{0xcd, 0xd6, 0xf4}, {0x1e, 0x1e, 0x2e}, 11.3},
    };
    for (const auto& c : cases) {
        // The cast prints the channel as a number; streamed as it is, it would come out as a
        // character.
        EXPECT_NEAR(Rgb::contrast(c.a, c.b), c.want, 0.05) << int(c.a.r);
        // The order of the two colours must not matter: the lighter one goes on top of the
        // fraction either way.
        EXPECT_DOUBLE_EQ(Rgb::contrast(c.a, c.b), Rgb::contrast(c.b, c.a));
    }
    // The table's tolerance of 0.05 is wider than the gap between 2.995 and 3, so this tighter
    // check is what shows the value to be below 3.
    EXPECT_NEAR(Rgb::contrast({0x95, 0x95, 0x95}, {255, 255, 255}), 2.995, 0.0005);
    // The 0.03928 threshold: a channel of 10 (c = 0.0392) stays on the linear
    // side, where the sRGB threshold would do the same; 11 (0.0431) lies
    // between the two thresholds and must take the power curve.
    double l11 = std::pow((11 / 255.0 + 0.055) / 1.055, 2.4);
    // For a grey the luminance equals the linear value of one channel, and for black it is 0, so
    // the ratio reduces to (l11 + 0.05) / 0.05. With l11 about 0.00335 that is about 1.067.
    EXPECT_NEAR(Rgb::contrast({11, 11, 11}, {0, 0, 0}), (l11 + 0.05) / 0.05, 1e-12);
}

TEST(ThemeFile, ReadsAPlainFile) {
    // The blanks around the name are trimmed before it is checked, while a blank inside is refused
    // in the Errors table.
    auto r = Theme::from_toml(theme_doc("name = \"  dusk \"\ndescription = \"Evening\"\n"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->warnings.empty());
    const Theme& t = r->theme;
    EXPECT_EQ(t.name, "dusk");
    EXPECT_EQ(t.description, "Evening");
    EXPECT_EQ(t.variant, ThemeVariant::Dark);
    EXPECT_EQ(t.colors[slot::bg], (Rgb{0x1e, 0x1e, 0x2e}));
    EXPECT_EQ(t.colors[slot::info], (Rgb{0x89, 0xdc, 0xeb}));
    // Without a [nick_colors] table the variant picks the default list, and none of its slots is
    // underlined. The light file below gets the other list in the same way.
    EXPECT_EQ(t.nick, DEFAULT_NICK_DARK);
    for (bool u : t.nick_underline)
        EXPECT_FALSE(u);

    auto light = Theme::from_toml(theme_doc("name = \"dawn\"\nvariant = \"light\"\n"));
    ASSERT_TRUE(light);
    EXPECT_EQ(light->theme.variant, ThemeVariant::Light);
    EXPECT_EQ(light->theme.nick, DEFAULT_NICK_LIGHT);
    EXPECT_EQ(light->theme.description, "");
}

TEST(ThemeFile, OtherSpellingsAndExtras) {
    // Inline tables, other key order, comments, extra keys and tables.
    std::string text = R"(# a comment
colors = { info = "#89dceb", error = "#f38ba8", warn = "#fab387", ok = "#a6e3a1", mention = "#f9e2af", own_nick = "#f5c2e7", accent = "#89b4fa", dim = "#80859e", fg = "#cdd6f4", selection = "#313244", bar = "#181825", bg = "#1e1e2e", link = "#123456" }
info = { name = "inline", author = 7 }
[whatever]
x = [1, 2]
)";
    // Unknown keys and tables are ignored whatever their type, here link, author and [whatever].
    // The key info appears both as a colour and as a table, and the two must not be mixed up.
    auto r = Theme::from_toml(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->theme.name, "inline");
}

TEST(ThemeFile, DescriptionIsCleaned) {
    std::string long_desc(100, 'x');
    auto r = Theme::from_toml(
        theme_doc("name = \"d\"\ndescription = \"a\\u001b[31mb " + long_desc + "\"\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->theme.description.find('\x1b'), std::string::npos);
    // The text is plain ASCII, so bytes and characters agree and this does not tell which of them
    // the limit of 80 counts.
    EXPECT_EQ(r->theme.description.size(), 80u);
}

TEST(ThemeFile, Size) {
    std::string base = theme_doc();
    std::string pad = "#";
    // The helper's text ends in a newline, so the '#' starts a comment line of its own and the
    // padding cannot affect the theme. One byte is held back for the closing newline, which brings
    // the total exactly to the limit.
    pad.resize(kMaxThemeFileBytes - base.size() - 1, 'x');
    std::string exact = base + pad + "\n";
    ASSERT_EQ(exact.size(), kMaxThemeFileBytes);
    EXPECT_TRUE(Theme::from_toml(exact));
    // One byte more fails before reading, even though the TOML would be bad too.
    EXPECT_EQ(error_of(exact + "="), "file is too large");
}

TEST(ThemeFile, Errors) {
    const std::string name_msg = "name must be 1-24 characters of a-z, 0-9, - or _";
    struct Case {
        const char* label;
        std::string text;
        std::string want;
    };
    // Whole messages are compared. With two bad colours the one earlier in key order is named, so
    // bar comes before info, and a bad name is reported before any colour. Contrast is judged
    // unrounded but printed with one decimal: 2.995 is refused although the message says 3.0:1.
    const Case cases[] = {
        {"upper case name", theme_doc("name = \"Dusk\"\n"), name_msg},
        {"inner space", theme_doc("name = \"dusk night\"\n"), name_msg},
        {"empty name", theme_doc("name = \"\"\n"), name_msg},
        {"blank name", theme_doc("name = \"   \"\n"), name_msg},
        {"25 characters", theme_doc("name = \"" + std::string(25, 'a') + "\"\n"), name_msg},
        {"non-ascii", theme_doc("name = \"d\\u00e9\"\n"), name_msg},
        {"variant Light", theme_doc("name = \"d\"\nvariant = \"Light\"\n"),
         "variant must be \"dark\" or \"light\""},
        {"variant empty", theme_doc("name = \"d\"\nvariant = \"\"\n"),
         "variant must be \"dark\" or \"light\""},
        {"variant spaced", theme_doc("name = \"d\"\nvariant = \" dark\"\n"),
         "variant must be \"dark\" or \"light\""},
        {"five digits", theme_doc("name = \"d\"\n", {{"bg", "\"#1e1e2\""}}),
         "colour bg must look like #rrggbb"},
        {"no hash", theme_doc("name = \"d\"\n", {{"bg", "\"1e1e2e\""}}),
         "colour bg must look like #rrggbb"},
        {"key order decides", theme_doc("name = \"d\"\n", {{"bar", "\"x\""}, {"info", "\"y\""}}),
         "colour bar must look like #rrggbb"},
        {"own_nick", theme_doc("name = \"d\"\n", {{"own_nick", "\"#12\""}}),
         "colour own_nick must look like #rrggbb"},
        {"empty nick list", theme_doc("name = \"d\"\n", {}, "[nick_colors]\ncolors = []\n"),
         "nick_colors.colors needs 1 to 12 entries"},
        {"13 nick colours",
         theme_doc(
             "name = \"d\"\n", {},
             "[nick_colors]\ncolors = [" +
                 [] {
                     std::string s;
                     // One entry more than the twelve slots. The comma after the last entry is
                     // valid in a TOML array, so the count is the only fault.
                     for (int i = 0; i < 13; ++i)
                         s += "\"#010203\",";
                     return s;
                 }() +
                 "]\n"),
         "nick_colors.colors needs 1 to 12 entries"},
        {"bad nick entry",
         theme_doc("name = \"d\"\n", {}, "[nick_colors]\ncolors = [\"#010203\", \"#0102\"]\n"),
         "colour nick_colors must look like #rrggbb"},
        {"fg equal to bg", theme_doc("name = \"d\"\n", {{"fg", "\"#1e1e2e\""}}),
         "text colour is unreadable on the background (contrast 1.0:1, need at least 3:1)"},
        {"2.995 shows as 3.0",
         theme_doc("name = \"d\"\n", {{"fg", "\"#959595\""}, {"bg", "\"#ffffff\""}}),
         "text colour is unreadable on the background (contrast 3.0:1, need at least 3:1)"},
        {"name checked before colours", theme_doc("name = \"BAD\"\n", {{"bg", "\"nope\""}}),
         name_msg},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.want) << c.label;
}

TEST(ThemeFile, ReaderErrorsNameTheKey) {
    struct Case {
        const char* label;
        std::string text;
        std::string want_start;  // the reader's description follows this
    };
    // Only the start is compared, because the reader's description follows it. A missing colour
    // info and a missing table [info] give the same start. The bad byte is at offset 15, counted
    // from 0: seven bytes for "[info]" and its newline, then eight for name = and the opening
    // quote. The 20000 open brackets must end in an error, not exhaust the stack.
    const Case cases[] = {
        {"missing info key", theme_doc("name = \"d\"\n", {{"info", ""}}),
         "not a valid theme file: missing field `info`"},
        {"missing [colors]", "[info]\nname = \"d\"\n",
         "not a valid theme file: missing field `colors`"},
        {"missing [info]", theme_doc().substr(theme_doc().find("[colors]")),
         "not a valid theme file: missing field `info`"},
        {"missing name", theme_doc("description = \"x\"\n"),
         "not a valid theme file: missing field `name`"},
        {"nick table without list", theme_doc("name = \"d\"\n", {}, "[nick_colors]\nx = 1\n"),
         "not a valid theme file: missing field `colors`"},
        {"repeated key", theme_doc("name = \"d\"\nname = \"e\"\n"),
         "not a valid theme file: duplicate field `name`"},
        {"repeated table", theme_doc("name = \"d\"\n", {}, "[info]\nx = 1\n"),
         "not a valid theme file: duplicate field `info`"},
        {"repeated colour", theme_doc("name = \"d\"\n", {}, "bg = \"#000000\"\n"),
         "not a valid theme file: duplicate field `bg`"},
        {"number for a colour", theme_doc("name = \"d\"\n", {{"bg", "5"}}),
         "not a valid theme file: invalid type: integer, expected a string"},
        {"colors not a table", "colors = 1\n[info]\nname = \"d\"\n",
         "not a valid theme file: invalid type: integer, expected a table"},
        {"nick entry of wrong type",
         theme_doc("name = \"d\"\n", {}, "[nick_colors]\ncolors = [\"#010203\", 4]\n"),
         "not a valid theme file: invalid type: integer, expected a string"},
        {"variant a boolean", theme_doc("name = \"d\"\nvariant = true\n"),
         "not a valid theme file: invalid type: boolean, expected a string"},
        {"syntax", "[info\nname = \"d\"\n", "not a valid theme file: "},
        {"not utf-8", "[info]\nname = \"\xff\"\n",
         "not a valid theme file: invalid UTF-8 at byte 15"},
        {"deep nesting", "x = " + std::string(20000, '['), "not a valid theme file: "},
    };
    for (const auto& c : cases) {
        std::string got = error_of(c.text);
        // If the message is shorter than the wanted start, substr returns what there is and the
        // comparison fails cleanly.
        EXPECT_EQ(got.substr(0, c.want_start.size()), c.want_start) << c.label << ": " << got;
    }
}

TEST(ThemeFile, ContrastWarnings) {
    struct Case {
        const char* fg;
        const char* warning;  // empty: none
    };
    // #949494 at 3.033 is accepted with a warning. #777777 at 4.478 also warns, though rounding
    // makes it read 4.5:1, because the comparison uses the unrounded ratio. #767676 at 4.542
    // passes without one.
    const Case cases[] = {
        {"#949494", "theme d: text contrast 3.0:1 is below the recommended 4.5:1"},
        {"#777777", "theme d: text contrast 4.5:1 is below the recommended 4.5:1"},
        {"#767676", ""},
        {"#000000", ""},
    };
    for (const auto& c : cases) {
        auto r = Theme::from_toml(theme_doc(
            "name = \"d\"\n", {{"fg", std::string("\"") + c.fg + "\""}, {"bg", "\"#ffffff\""}}));
        ASSERT_TRUE(r) << c.fg << ": " << r.error().message();
        // An empty string stands for no warning at all; otherwise the list must hold exactly this
        // one text.
        if (*c.warning)
            EXPECT_EQ(r->warnings, std::vector<std::string>{c.warning}) << c.fg;
        else
            EXPECT_TRUE(r->warnings.empty()) << c.fg;
    }
    // Only text against background counts: a dim colour equal to bg is fine.
    auto r = Theme::from_toml(theme_doc("name = \"d\"\n", {{"dim", "\"#1e1e2e\""}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->warnings.empty());
}

TEST(ThemeFile, NickSlots) {
    // Builds a list of n colours that differ only in blue, which is the entry's position counted
    // from 1, so a slot's blue value tells which entry filled it.
    auto list = [](int n) {
        std::string s = "[nick_colors]\ncolors = [";
        for (int i = 0; i < n; ++i) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "\"#0000%02x\",", i + 1);
            s += buf;
        }
        return s + "]\n";
    };
    for (int n : {1, 7, 12}) {
        auto r = Theme::from_toml(theme_doc("name = \"d\"\n", {}, list(n)));
        ASSERT_TRUE(r) << n << ": " << r.error().message();
        // A short list is repeated until the twelve slots are full, and the repeats are
        // underlined. With n = 7, slot 7 takes entry 1 again and slot 11 takes entry 5, both
        // underlined. With n = 12 nothing repeats, and with n = 1 every slot but the first is a
        // repeat.
        for (int k = 0; k < 12; ++k) {
            EXPECT_EQ(r->theme.nick[k].b, k % n + 1) << n << " colours, slot " << k;
            EXPECT_EQ(r->theme.nick_underline[k], k >= n) << n << " colours, slot " << k;
        }
    }
}

}  // namespace
}  // namespace plumtrove::theme

/*
 * Checks how themes are obtained as whole texts: the built-in sources, a user's folder of theme
 * files, and the name picked when none is chosen. The built-in cases fix order, names and contrast
 * first, because later checks address themes by index. The folder cases build a fresh temporary
 * directory, fill it with texts from one helper, load it against the built-in list, and compare
 * theme names and warnings in order. The last case feeds a fake environment lookup, so the real
 * environment plays no part in its result.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "config/theme.hpp"
#include "temp_dir.hpp"

namespace plumtrove::theme {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Builds the smallest complete theme: one name and a value for every entry of kColorKeys. Only the
// fg colour can be varied, against a fixed #1e1e2e background. The name goes in unescaped, so it
// must not hold quotes or backslashes.
std::string theme_text(std::string_view name, std::string_view fg = "#cdd6f4") {
    std::string s = "[info]\nname = \"" + std::string(name) + "\"\n[colors]\n";
    for (auto key : kColorKeys) {
        // With the default arguments bg gets #1e1e2e and all other keys #cdd6f4. Passing fg
        // "#6a6a7a" changes the fg line alone, which lowers the text contrast without making any
        // other key invalid.
        std::string v = key == "fg" ? std::string(fg) : "#1e1e2e";
        if (key != "fg" && key != "bg")
            v = "#cdd6f4";
        s += std::string(key) + " = \"" + v + "\"\n";
    }
    return s;
}

std::vector<std::string> names_of(const std::vector<Theme>& themes) {
    std::vector<std::string> out;
    for (const auto& t : themes)
        out.push_back(t.name);
    return out;
}

TEST(BuiltinThemes, ReadWithoutWarnings) {
    const std::vector<std::string> want_names = {"mocha",       "latte",   "nord",
                                                 "tokyo-night", "gruvbox", "clarity"};
    // These run parallel to want_names and to the order of builtin_sources(), so a theme added or
    // moved needs the same change in all three. The tightest is latte: 7.1 against the 7.0 floor
    // checked below.
    const double want_contrast[] = {11.3, 7.1, 9.3, 10.6, 10.7, 17.5};
    auto sources = builtin_sources();
    ASSERT_EQ(sources.size(), 6u);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // Each source goes through the same parser as any theme text, and the ASSERT stops before
        // a failed result is dereferenced.
        auto r = Theme::from_toml(sources[i]);
        ASSERT_TRUE(r) << want_names[i] << ": " << r.error().message();
        EXPECT_TRUE(r->warnings.empty()) << want_names[i];
        EXPECT_EQ(r->theme.name, want_names[i]);
        double c = Rgb::contrast(r->theme.colors[slot::fg], r->theme.colors[slot::bg]);
        // Every built-in is far above the warning line.
        EXPECT_NEAR(c, want_contrast[i], 0.1) << want_names[i];
        EXPECT_GE(c, 7.0) << want_names[i];
        // If a source had no newline, find would give npos and the whole text would be compared,
        // so the check fails instead of passing by accident.
        std::string first_line(sources[i].substr(0, sources[i].find('\n')));
        EXPECT_EQ(first_line, "# Plumtrove theme \"" + want_names[i] +
                                  "\". Copy to <config dir>/themes/ and edit to make your own.");
    }
    const auto& themes = builtin();
    EXPECT_EQ(names_of(themes), want_names);

    // The indexes from here on rely on the name order just compared: 1 is latte, 2 nord, 4 gruvbox
    // and 5 clarity.
    EXPECT_EQ(themes[0].description, "Soft dark theme based on Catppuccin Mocha");
    EXPECT_EQ(themes[1].variant, ThemeVariant::Light);
    EXPECT_EQ(themes[1].nick, DEFAULT_NICK_LIGHT);
    EXPECT_EQ(themes[1].colors[slot::bar], *Rgb::parse("#f8f9fc"));
    EXPECT_EQ(themes[2].colors[slot::bar], *Rgb::parse("#272c36"));
    EXPECT_EQ(themes[4].colors[slot::error], *Rgb::parse("#ff4f39"));
    EXPECT_EQ(themes[0].nick, DEFAULT_NICK_DARK);
    const Theme& clarity = themes[5];
    // Slot 7 holds the same colour as slot 0, so the list starts over there. The underline is what
    // tells the two apart: slot 6 is still plain, while 7 and 11 are underlined.
    EXPECT_EQ(clarity.nick[0], *Rgb::parse("#e69f00"));
    EXPECT_EQ(clarity.nick[6], *Rgb::parse("#cc79a7"));
    EXPECT_EQ(clarity.nick[7], *Rgb::parse("#e69f00"));
    EXPECT_FALSE(clarity.nick_underline[6]);
    EXPECT_TRUE(clarity.nick_underline[7]);
    EXPECT_TRUE(clarity.nick_underline[11]);
}

TEST(UserThemes, MissingFolderGivesNothing) {
    auto r = load_user_themes("/nonexistent/pt-theme-test/themes", builtin());
    EXPECT_TRUE(r.themes.empty());
    EXPECT_TRUE(r.warnings.empty());

    TempDir dir;
    // A path that exists but is a regular file must be as quiet as a missing one: no themes and no
    // warnings.
    dir.write("not-a-folder", "x");
    r = load_user_themes(dir.path() / "not-a-folder", builtin());
    EXPECT_TRUE(r.themes.empty());
    EXPECT_TRUE(r.warnings.empty());
}

TEST(UserThemes, FolderCases) {
    TempDir dir;
    dir.write("a.toml", theme_text("dusk"));
    dir.write("b.toml", theme_text("dusk"));
    dir.write("Mocha.toml", theme_text("mocha"));
    dir.write("C.toml", theme_text("cee", "#6a6a7a"));  // contrast about 3.1: a warning
    dir.write("upper.TOML", theme_text("upper"));       // wrong case of extension: silent
    dir.write("notes.txt", "hello");
    dir.write("broken.toml", "[info\n");
    dir.write("badname.toml", theme_text("Bad"));
    // A directory whose name ends in .toml passes the extension test, so it must be reported and
    // not skipped silently like notes.txt.
    fs::create_directory(dir.path() / "old.toml");
    // UTF-16 (with its byte-order mark) is not UTF-8.
    std::string utf16 = "\xff\xfe";
    // Each ASCII character followed by a zero byte is little-endian UTF-16, matching the ff fe
    // mark in front.
    for (char c : theme_text("wide")) {
        utf16 += c;
        utf16 += '\0';
    }
    dir.write("wide.toml", utf16);
    std::string big = theme_text("big");
    // Newlines are harmless padding in TOML, so size is the only reason to refuse this file. It is
    // one byte over the limit, while exact.toml below sits on the limit and must load.
    dir.write("big.toml", big + std::string(kMaxThemeFileBytes + 1 - big.size(), '\n'));
    std::string exact = theme_text("exact");
    dir.write("exact.toml", exact + std::string(kMaxThemeFileBytes - exact.size(), '\n'));
    // The theme inside repeats a built-in name, so the file is refused and its name, escape
    // character included, has to go through a warning.
    dir.write("esc\x1b[2J.toml", theme_text("mocha"));

    auto r = load_user_themes(dir.path(), builtin());
    // Byte order of file names: upper-case names first.
    EXPECT_EQ(names_of(r.themes), (std::vector<std::string>{"cee", "dusk", "exact"}));
    // The order is the byte order of file names: C, Mocha, then b.toml before badname.toml because
    // '.' sorts before 'a'. a.toml is read before b.toml, so a.toml keeps the name "dusk".
    // upper.TOML and notes.txt leave no entry.
    const std::vector<std::string> want = {
        "C.toml: theme cee: text contrast 3.1:1 is below the recommended 4.5:1",
        "Ignoring theme file Mocha.toml: a theme called \"mocha\" already exists.",
        "Ignoring theme file b.toml: a theme called \"dusk\" already exists.",
        "Ignoring theme file badname.toml: name must be 1-24 characters of a-z, 0-9, - or _.",
        "Ignoring theme file big.toml: not a regular file under 64 KiB.",
        "Ignoring theme file old.toml: not a regular file under 64 KiB.",
        "Ignoring theme file wide.toml: it could not be read as text.",
    };
    // broken.toml carries the reader's own words; check its start only.
    std::vector<std::string> rest;
    // Two warnings have wording that is not fixed here, so the loop takes them out and matches
    // them by start or end. The others keep their relative order and can be compared exactly.
    bool saw_broken = false, saw_esc = false;
    for (const auto& w : r.warnings) {
        if (w.starts_with("Ignoring theme file broken.toml: not a valid theme file: ")) {
            saw_broken = true;
            EXPECT_TRUE(w.ends_with("."));
        } else if (w.starts_with("Ignoring theme file esc")) {
            saw_esc = true;
            EXPECT_TRUE(w.ends_with(".toml: a theme called \"mocha\" already exists.")) << w;
        } else {
            rest.push_back(w);
        }
    }
    EXPECT_TRUE(saw_broken);
    EXPECT_TRUE(saw_esc);
    EXPECT_EQ(rest, want);
    // A control character in a file name never reaches the screen.
    for (const auto& w : r.warnings)
        EXPECT_EQ(w.find('\x1b'), std::string::npos) << w;
}

TEST(UserThemes, ClashesAreByExactName) {
    TempDir dir;
    // Themes are told apart by their exact names; files differing only in
    // letter case are separate files, and a clash is decided by the theme
    // name inside, the first file by byte order winning.
    dir.write("Dusk.toml", theme_text("dusk"));
    // The test needs a file system that tells letter case apart; otherwise this write would land
    // on Dusk.toml. By bytes the order is DUSK2, Dusk, dusk, since 'U' sorts before 'u', and that
    // is why "dusk2" comes first in the result.
    dir.write("dusk.toml", theme_text("dusk"));
    dir.write("DUSK2.toml", theme_text("dusk2"));
    auto r = load_user_themes(dir.path(), builtin());
    EXPECT_EQ(names_of(r.themes), (std::vector<std::string>{"dusk2", "dusk"}));
    EXPECT_EQ(r.warnings,
              std::vector<std::string>{
                  "Ignoring theme file dusk.toml: a theme called \"dusk\" already exists."});
}

TEST(UserThemes, OnlyTheFirst64AreExamined) {
    TempDir dir;
    for (int i = 0; i < 70; ++i) {
        char name[32];
        // The two-digit padding makes byte order equal number order; without it t10.toml would
        // sort before t2.toml and other files would fall past the limit. The theme names inside
        // are not padded, hence "t0".
        std::snprintf(name, sizeof name, "t%02d.toml", i);
        // The last six would each warn if they were examined.
        dir.write(name, i < 64 ? theme_text("t" + std::to_string(i)) : std::string("[bad"));
    }
    auto r = load_user_themes(dir.path(), builtin());
    // An ASSERT, because front() and back() below must not run on an empty list.
    ASSERT_EQ(r.themes.size(), 64u);
    EXPECT_EQ(r.themes.front().name, "t0");
    EXPECT_EQ(r.themes.back().name, "t63");
    EXPECT_TRUE(r.warnings.empty());
}

TEST(DefaultThemeName, ColorFgBg) {
    struct Case {
        std::optional<std::string> value;
        const char* want;
    };
    // The last field decides: "15;0" gives mocha and "0;15" gives latte, whatever stands between.
    // Blanks around it, one plus sign and leading zeros are accepted. 7, 9 and 15 count as light,
    // but 8 does not. Anything empty, malformed or out of range falls back to mocha, including a
    // number too long for an integer type.
    const Case cases[] = {
        {"15;0", "mocha"},       {"0;15", "latte"},   {"0;default;15", "latte"},
        {"7", "latte"},          {"8", "mocha"},      {"+9", "latte"},
        {"-1", "mocha"},         {"256", "mocha"},    {"default", "mocha"},
        {std::nullopt, "mocha"}, {"0; 15 ", "latte"}, {"0;\t15\t", "latte"},
        {"", "mocha"},           {"0;", "mocha"},     {"+", "mocha"},
        {"++9", "mocha"},        {"0;007", "latte"},  {"0;16", "mocha"},
        {"0;255", "mocha"},      {"0;1 5", "mocha"},  {"0;99999999999999999999", "mocha"},
    };
    for (const auto& c : cases) {
        // The lookup refers to the loop's current case, so it must not outlive this iteration. Any
        // other variable reads as unset.
        EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
            if (name == "COLORFGBG")
                return c.value;
            return std::nullopt;
        };
        EXPECT_EQ(default_theme_name(env), c.want) << c.value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace plumtrove::theme

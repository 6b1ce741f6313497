#pragma once

// Colour themes: the theme model and its file reader, the built-in and user
// themes, and the terminal styles a theme gives at each colour depth.
// Everything here runs once at start-up or when the user switches themes;
// nothing here stops the program, problems come back as texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "style.hpp"

namespace plumtrove::theme {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;

    bool operator==(const Rgb&) const = default;

    // "#rrggbb" (either case, white space around allowed), else nothing.
    static std::optional<Rgb> parse(std::string_view text);
    // The WCAG 2 contrast ratio, 1.0 to 21.0; symmetric.
    static double contrast(Rgb a, Rgb b);
};

enum class ThemeVariant : std::uint8_t { Dark, Light };

// Indexes into Theme::colors, in the key order of the [colors] table.
namespace slot {
inline constexpr std::size_t bg = 0, bar = 1, selection = 2, fg = 3, dim = 4, accent = 5,
                             own_nick = 6, mention = 7, ok = 8, warn = 9, error = 10, info = 11;
}  // namespace slot

inline constexpr std::size_t kColorCount = 12;
inline constexpr std::size_t kNickSlots = 12;
inline constexpr std::array<std::string_view, kColorCount> kColorKeys = {
    "bg",       "bar",     "selection", "fg",   "dim",   "accent",
    "own_nick", "mention", "ok",        "warn", "error", "info"};

// Theme files larger than this are refused before any reading.
inline constexpr std::size_t kMaxThemeFileBytes = 65536;

extern const std::array<Rgb, kNickSlots> DEFAULT_NICK_DARK;
extern const std::array<Rgb, kNickSlots> DEFAULT_NICK_LIGHT;

// How many colours the terminal shows.
enum class ColorDepth : std::uint8_t { TrueColor, Ansi256, Ansi16, NoColor };

// "truecolor", "256 colours", "16 colours" or "no colour".
std::string_view depth_name(ColorDepth depth);

// The 24 styles every drawing routine reads: twelve named ones, then one
// per nick slot. A plain value; rebuilt only when the theme changes.
struct ThemeStyles {
    pt_tui::Style base, bar, selection, dim, accent, own_nick, mention, ok, warn, error, info,
        alert;
    std::array<pt_tui::Style, kNickSlots> nick;

    bool operator==(const ThemeStyles&) const = default;
};

struct Theme {
    std::string name;         // 1-24 of a-z, 0-9, "-", "_"; the theme's identity
    std::string description;  // cleaned for display, at most 80 clusters
    ThemeVariant variant = ThemeVariant::Dark;
    std::array<Rgb, kColorCount> colors{};  // indexed by `slot`
    std::array<Rgb, kNickSlots> nick{};
    // A set flag: the slot repeats an earlier slot's colour and is drawn
    // underlined to stay distinguishable.
    std::array<bool, kNickSlots> nick_underline{};

    bool operator==(const Theme&) const = default;

    struct Read;
    // Reads the text of one theme file. The error's message is the one text
    // to show ("not a valid theme file: ...", "file is too large", ...); the
    // warnings are complete texts (at most one, about low contrast).
    static pt_base::Result<Read> from_toml(std::string_view text);

    // The styles of this theme at `depth`. Pure; allocates nothing.
    ThemeStyles styles(ColorDepth depth) const;
};

struct Theme::Read {
    Theme theme;
    std::vector<std::string> warnings;
};

// --- Built-in and user themes ----------------------------------------------

// The stored texts of the six built-ins, in list order (mocha, latte, nord,
// tokyo-night, gruvbox, clarity). Users copy these to make their own.
std::span<const std::string_view> builtin_sources();

// The six built-in themes in list order. They always read cleanly (a test
// proves it); a failure would be a build fault and aborts at start-up.
const std::vector<Theme>& builtin();

struct UserThemes {
    std::vector<Theme> themes;          // accepted, in file-name order
    std::vector<std::string> warnings;  // one line each, for window 0
};

// At most this many theme files are looked at, so start-up reads at most
// 4 MiB of them.
inline constexpr std::size_t kMaxThemeFiles = 64;

// Reads the "*.toml" files of `dir` (the themes folder). A theme whose name
// is taken by `existing` or by an earlier file is skipped with a warning.
// Never fails: a missing or unreadable folder gives two empty lists.
UserThemes load_user_themes(const std::filesystem::path& dir, std::span<const Theme> existing);

// Looks up an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment as an EnvLookup.
EnvLookup process_env();

// "latte" when COLORFGBG says the background is light, else "mocha".
std::string default_theme_name(const EnvLookup& env);

// --- Colour depth -------------------------------------------------------------

// The depth the environment asks for (NO_COLOR, TERM, COLORTERM, WT_SESSION).
ColorDepth detect_depth(const EnvLookup& env);
// detect_depth over the process environment.
ColorDepth detect_depth_from_env();

// The nearest entry of the xterm 256-colour palette, 16 to 255.
std::uint8_t nearest_256(Rgb color);

}  // namespace plumtrove::theme

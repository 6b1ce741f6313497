// The built-in themes, the user's theme folder and the default theme.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "config/theme.hpp"
#include "props.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::theme {
namespace {

// Each built-in is a complete theme file that goes through Theme::from_toml like a user's. With no
// [nick_colors] table, its nick slots come from DEFAULT_NICK_DARK. default_theme_name returns this
// name as a literal, so a rename must change both.
constexpr std::string_view kMocha =
    R"(# Plumtrove theme "mocha". Copy to <config dir>/themes/ and edit to make your own.
# All colours are #rrggbb. Text colours should keep >= 4.5:1 contrast against bg.

[info]
name = "mocha"
description = "Soft dark theme based on Catppuccin Mocha"
variant = "dark"

[colors]
bg = "#1e1e2e"
bar = "#181825"
selection = "#313244"
fg = "#cdd6f4"
dim = "#80859e"
accent = "#89b4fa"
own_nick = "#f5c2e7"
mention = "#f9e2af"
ok = "#a6e3a1"
warn = "#fab387"
error = "#f38ba8"
info = "#89dceb"
)";

// The only built-in with variant = "light", so the one that takes DEFAULT_NICK_LIGHT.
// default_theme_name also returns its name, for light backgrounds.
constexpr std::string_view kLatte =
    R"(# Plumtrove theme "latte". Copy to <config dir>/themes/ and edit to make your own.
# All colours are #rrggbb. Text colours should keep >= 4.5:1 contrast against bg.

[info]
name = "latte"
description = "Light theme based on Catppuccin Latte, darkened for contrast"
variant = "light"

[colors]
bg = "#eff1f5"
# bar moved from upstream #e6e9ef to a lighter tone: accents on a darker bar fell to 4.2:1.
bar = "#f8f9fc"
selection = "#ccd0da"
fg = "#4c4f69"
dim = "#65687e"
accent = "#1b63f1"
own_nick = "#8839ef"
mention = "#a75a00"
ok = "#187f00"
warn = "#cd3400"
error = "#d20f39"
info = "#007a81"
)";

constexpr std::string_view kNord =
    R"(# Plumtrove theme "nord". Copy to <config dir>/themes/ and edit to make your own.
# All colours are #rrggbb. Text colours should keep >= 4.5:1 contrast against bg.

[info]
name = "nord"
description = "Cool dark theme based on Nord"
variant = "dark"

[colors]
bg = "#2e3440"
# bar darkened from upstream #3b4252: accents on the lighter bar fell to 3.6:1.
bar = "#272c36"
selection = "#434c5e"
fg = "#d8dee9"
dim = "#a0afc8"
accent = "#88c0d0"
own_nick = "#b690af"
mention = "#ebcb8b"
ok = "#a3be8c"
warn = "#d38a73"
error = "#e17f87"
info = "#81a1c1"
)";

constexpr std::string_view kTokyoNight =
    R"(# Plumtrove theme "tokyo-night". Copy to <config dir>/themes/ and edit to make your own.
# All colours are #rrggbb. Text colours should keep >= 4.5:1 contrast against bg.

[info]
name = "tokyo-night"
description = "Dark blue theme based on Tokyo Night"
variant = "dark"

[colors]
bg = "#1a1b26"
bar = "#16161e"
selection = "#292e42"
fg = "#c0caf5"
dim = "#7882ae"
accent = "#7aa2f7"
own_nick = "#bb9af7"
mention = "#e0af68"
ok = "#9ece6a"
warn = "#ff9e64"
error = "#f7768e"
info = "#7dcfff"
)";

constexpr std::string_view kGruvbox =
    R"(# Plumtrove theme "gruvbox". Copy to <config dir>/themes/ and edit to make your own.
# All colours are #rrggbb. Text colours should keep >= 4.5:1 contrast against bg.

[info]
name = "gruvbox"
description = "Warm dark theme based on Gruvbox"
variant = "dark"

[colors]
bg = "#282828"
bar = "#1d2021"
selection = "#3c3836"
fg = "#ebdbb2"
dim = "#9b8c7d"
accent = "#83a598"
own_nick = "#d3869b"
mention = "#fabd2f"
ok = "#b8bb26"
warn = "#fe8019"
error = "#ff4f39"
info = "#8ec07c"
)";

// The only built-in with its own nick list: from_toml repeats the first five of its seven colours
// in slots 7 to 11. own_nick and mention share one colour here, as do accent and info.
constexpr std::string_view kClarity =
    R"(# Plumtrove theme "clarity". Copy to <config dir>/themes/ and edit to make your own.
# All colours are #rrggbb. Text colours should keep >= 4.5:1 contrast against bg.

[info]
name = "clarity"
description = "High-contrast theme using the colour-blind-safe Okabe-Ito palette"
variant = "dark"

[colors]
bg = "#0b0c10"
bar = "#1a1c24"
selection = "#2b2e3b"
fg = "#f2f2f2"
dim = "#a0a4b0"
accent = "#56b4e9"
own_nick = "#f0e442"
mention = "#f0e442"
ok = "#4cc9a0"
warn = "#e69f00"
error = "#ff8a5c"
info = "#56b4e9"

[nick_colors]
# Seven colours; slots 7..11 reuse them underlined so 12 slots stay distinguishable.
colors = ["#e69f00", "#56b4e9", "#009e73", "#f0e442", "#1e80c1", "#d55e00", "#cc79a7"]
)";

// The order here is the order of builtin(). The views point at string literals, so the span from
// builtin_sources stays valid for the whole run.
constexpr std::string_view kSources[] = {kMocha, kLatte, kNord, kTokyoNight, kGruvbox, kClarity};

// What reading one theme file gave: its text, or the warning to show.
struct FileText {
    std::string text;
    std::string warning;
};

// Adds no full stop, so each reason passed in must end with its own.
std::string ignoring(std::string_view display, std::string_view why) {
    return "Ignoring theme file " + std::string(display) + ": " + std::string(why);
}

// Reads a theme file whose metadata said it is a regular file small enough.
// Opened non-blocking so that a file swapped for a FIFO in the meantime
// cannot hang the start-up, and read at most one byte past the cap so that
// a file that grew is caught by the size check of the reader.
std::optional<std::string> read_capped(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // Asks about the file actually opened, not the path, so a swap after the caller's stat is
    // noticed. Each return must close the descriptor itself.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    // That is 65537 bytes; a file that fills the buffer is refused by from_toml's size check
    // without reading the rest.
    out.resize(kMaxThemeFileBytes + 1);
    std::size_t have = 0;
    // read may return less than asked for, so the loop runs until end of file or a full buffer.
    // EINTR only causes another try; other errors discard what was read.
    while (have < out.size()) {
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

}  // namespace

std::span<const std::string_view> builtin_sources() {
    return kSources;
}

// Built on the first call by the static initialiser, which the language runs once even with
// several threads. Warnings from from_toml are dropped here.
const std::vector<Theme>& builtin() {
    static const std::vector<Theme> themes = [] {
        std::vector<Theme> out;
        for (auto src : kSources) {
            auto r = Theme::from_toml(src);
            if (!r) {
                // The stored texts are part of the program; a test reads them all.
                std::fprintf(stderr, "built-in theme does not read: %s\n",
                             r.error().message().c_str());
                std::abort();
            }
            out.push_back(std::move(r->theme));
        }
        return out;
    }();
    return themes;
}

// Each file passes the same steps: metadata, capped read, UTF-8, from_toml, name clash. A failure
// adds one warning and moves on, so one bad file does not hide the others.
UserThemes load_user_themes(const std::filesystem::path& dir, std::span<const Theme> existing) {
    namespace fs = std::filesystem;
    UserThemes out;

    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // A file called just ".toml" is left out, because std::filesystem treats a leading dot as
        // part of the stem and gives it no extension.
        const fs::path& p = it->path();
        // Exactly "toml", letter case included: "x.TOML" is not a theme file.
        if (p.extension().native() == ".toml")
            paths.push_back(p);
    }
    // Byte order of the names, so the outcome of a clash does not depend on
    // the locale or the file system's listing order.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    // Cut after sorting, so which 64 files remain depends on their names alone. The rest are
    // dropped without a warning.
    if (paths.size() > kMaxThemeFiles)
        paths.resize(kMaxThemeFiles);

    for (const auto& path : paths) {
        // A file name may hold any bytes, so it is made valid UTF-8 first and then cleaned for
        // display. Opening still uses the raw path.
        std::string display = safe::safe(pt_text::utf8_lossy(path.filename().native()), 48);

        struct stat st {};
        // stat follows symbolic links, so a link to a regular file is accepted. Devices and
        // oversized files are turned away before being opened.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > kMaxThemeFileBytes) {
            out.warnings.push_back(ignoring(display, "not a regular file under 64 KiB."));
            continue;
        }
        auto text = read_capped(path);
        if (!text || !pt_text::is_valid_utf8(*text)) {
            out.warnings.push_back(ignoring(display, "it could not be read as text."));
            continue;
        }
        auto read = Theme::from_toml(*text);
        if (!read) {
            out.warnings.push_back(ignoring(display, read.error().message() + "."));
            continue;
        }
        const std::string& name = read->theme.name;
        auto same = [&](const Theme& t) { return t.name == name; };
        // The first holder of a name keeps it: existing themes win over files, and among files the
        // earlier in byte order wins.
        if (std::ranges::any_of(existing, same) || std::ranges::any_of(out.themes, same)) {
            out.warnings.push_back(
                ignoring(display, "a theme called \"" + name + "\" already exists."));
            continue;
        }
        for (const auto& w : read->warnings)
            out.warnings.push_back(display + ": " + w);
        // Moved last, because name and same refer into read->theme.
        out.themes.push_back(std::move(read->theme));
    }
    return out;
}

EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise. A variable that
        // is set but empty comes back as an empty string.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v)
            return std::nullopt;
        return std::string(v);
    };
}

std::string default_theme_name(const EnvLookup& env) {
    auto value = env("COLORFGBG");
    if (!value)
        return "mocha";
    // "fg;bg" or "fg;default;bg": the background is the last field.
    std::string_view v = *value;
    // With no semicolon the whole value is taken. "0;default;15" leaves "15" and gives latte;
    // "15;0" leaves "0" and gives mocha.
    if (auto semi = v.rfind(';'); semi != std::string_view::npos)
        v.remove_prefix(semi + 1);
    v = pt_text::trim_white_space(v);
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "mocha";
    unsigned n = 0;
    auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars reports a number too large for unsigned through err instead of wrapping, so a
    // huge value cannot come out as a light colour.
    if (err != std::errc() || end != v.data() + v.size() || n > 255)
        return "mocha";
    // 7 is the usual light grey; 9 to 15 are the bright colours, white among them.
    return n == 7 || (n >= 9 && n <= 15) ? "latte" : "mocha";
}

}  // namespace plumtrove::theme

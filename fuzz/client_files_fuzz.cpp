// The client's own files, which a hand edit can leave in any shape:
// config.toml, read at start (never failing: defaults and one warning for a
// file it cannot use) and written whole after a change, and the theme files
// in the themes folder, read with the built-in themes present. What the
// client reads from config.toml it writes back to a file that reads to the
// same settings without a warning; a theme it takes has a usable name, a
// display-safe description and styles at every colour depth, and is the one
// the theme reader makes of that text.
//
// Input: [choice][file]: choice 0 config.toml, 1 a theme file.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "config/theme.hpp"
#include "fuzz.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = plumtrove::config;
namespace theme = plumtrove::theme;

const fs::path& folder() {
    static auto* dir = [] {
        pt_fuzz::temp_in_memory();
        auto* d = new pt_test::TempDir("pt_fuzz_client_");
        pt_fuzz::remove_at_exit(d->path());
        return d;
    }();
    return dir->path();
}

void settings(pt_fuzz::ByteView in) {
    const fs::path dir = folder() / "config";
    std::error_code ec;
    fs::create_directories(dir, ec);
    pt_test::write_file(dir / config::kFileName, in);
    const config::Loaded first = config::load(dir);
    // Refused means a warning; defaults come with it.
    if (first.refused)
        PT_FUZZ_CHECK(first.warning.has_value() && first.settings == config::Settings{});
    if (first.warning)
        PT_FUZZ_CHECK(first.settings == config::Settings{});
    PT_FUZZ_CHECK(config::save(dir, first.settings).has_value());
    const config::Loaded again = config::load(dir);
    PT_FUZZ_CHECK(!again.warning && !again.refused);
    PT_FUZZ_CHECK(again.settings == first.settings);
}

bool usable_name(std::string_view name) {
    if (name.empty() || name.size() > 24)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

void theme_file(pt_fuzz::ByteView in) {
    const fs::path dir = folder() / "themes";
    std::error_code ec;
    fs::create_directories(dir, ec);
    pt_test::write_file(dir / "fuzz.toml", in);
    const auto& builtin = theme::builtin();
    const theme::UserThemes user = theme::load_user_themes(dir, builtin);
    PT_FUZZ_CHECK(user.themes.size() <= 1);
    const std::string_view text = pt_fuzz::text_of(in);
    auto read = theme::Theme::from_toml(text);
    if (user.themes.empty()) {
        // Refused with a reason, or a name a built-in has.
        PT_FUZZ_CHECK(!user.warnings.empty());
        const bool taken = read && std::ranges::any_of(builtin, [&](const theme::Theme& b) {
                               return b.name == read->theme.name;
                           });
        PT_FUZZ_CHECK(!read || taken || !pt_text::is_valid_utf8(text) ||
                      in.size() > theme::kMaxThemeFileBytes);
        return;
    }
    const theme::Theme& t = user.themes.front();
    PT_FUZZ_CHECK(read.has_value() && read->theme == t);
    PT_FUZZ_CHECK(usable_name(t.name));
    PT_FUZZ_CHECK(plumtrove::safe::safe(t.description, 80) == t.description);
    for (auto depth : {theme::ColorDepth::TrueColor, theme::ColorDepth::Ansi256,
                       theme::ColorDepth::Ansi16, theme::ColorDepth::NoColor})
        (void)t.styles(depth);
}

const std::vector<pt_fuzz::Choice> choices = {{settings}, {theme_file}};

std::vector<pt_fuzz::Bytes> seeds() {
    std::vector<pt_fuzz::Bytes> out;
    config::Settings all;
    all.theme = "gruv-box_2";
    all.ascii = all.mouse = all.copy_timestamps = true;
    all.autocopy_invite = all.title = all.emoji = false;
    all.bell = config::BellMode::Off;
    for (const auto& s : {config::Settings{}, all})
        out.push_back(pt_fuzz::tagged(0, pt_fuzz::to_bytes(config::to_toml(s).value())));
    out.push_back(pt_fuzz::tagged(
        0, pt_fuzz::to_bytes("# mine\ntheme = 'nord'  # quiet\n[extra]\nbell = \"on\"\n")));
    for (auto src : theme::builtin_sources())
        out.push_back(pt_fuzz::tagged(1, pt_fuzz::to_bytes(src)));
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "client_files",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 16 << 20,
    .max_len = 70 << 10,
    .tokens = {"[info]",
               "[colors]",
               "[nick]",
               "name",
               "description",
               "variant",
               "\"dark\"",
               "\"light\"",
               "#000000",
               "#ffffff",
               "theme",
               "bell",
               "\"mentions\"",
               "ascii",
               "mouse",
               "copy_timestamps",
               "autocopy_invite",
               "title",
               "emoji",
               "true",
               "false",
               "'''",
               "\"\"\"",
               "\\u0000",
               "\\U0010FFFF",
               "=",
               "\n",
               "[[",
               "]]",
               "inf",
               "nan",
               "1979-05-27T07:32:00Z"},
};

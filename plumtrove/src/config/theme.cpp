/*
 * Turns the text of a theme file into a checked Theme, and does the colour arithmetic this needs.
 * read_file first copies the TOML tables into a ThemeFile, looking only at presence and types;
 * Theme::from_toml then checks the values, fills the nick slots and measures text contrast. Both
 * stop at the first problem and hand back a message, so no half-filled theme gets out. The helpers
 * share no state beyond the constant default nick palettes.
 */
#include "config/theme.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

#include "config/toml_read.hpp"
#include "hex_digit.hpp"
#include "props.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::theme {
namespace {

// Takes red from the top byte and lets the casts drop higher bits: 0xfb9890 gives r 0xfb, g 0x98,
// b 0x90.
constexpr Rgb hex(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Undoes the gamma curve, giving 0.0 to 1.0. With 8-bit input, 10 is the last value on the
// straight part (10/255 = 0.0392); 11 already takes the power curve.
double linear(std::uint8_t v) {
    double c = v / 255.0;
    // The WCAG 2 threshold as published, 0.03928 (not sRGB's 0.04045).
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Rgb c) {
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

// Expects a name already trimmed. Only ASCII passes, so 24 bytes are also 24 characters; upper
// case is refused, not folded.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 24)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// The theme file's tables, as read from the TOML document before any value
// is checked.
struct ThemeFile {
    std::string name;
    std::string description;
    std::optional<std::string> variant;
    std::array<std::string, kColorCount> colors;
    std::optional<std::vector<std::string>> nick_colors;
};

using FileResult = std::expected<ThemeFile, std::string>;

// A required or optional table under `parent`; nothing when absent.
std::expected<const toml::table*, std::string> table_at(const toml::table& parent,
                                                        std::string_view key,
                                                        std::string_view path) {
    // There are three outcomes: an error for a wrong type, a null pointer when absent, or the
    // table. Callers test the result first, then the pointer, which refers into the parsed
    // document and must not outlive it.
    const toml::node* n = parent.get(key);
    if (!n)
        return nullptr;
    if (!n->is_table())
        return std::unexpected(toml_read::invalid_type(*n, "a table", path));
    return n->as_table();
}

std::expected<std::optional<std::string>, std::string> string_at(const toml::table& t,
                                                                 std::string_view key,
                                                                 std::string_view path) {
    const toml::node* n = t.get(key);
    if (!n)
        return std::nullopt;
    if (!n->is_string())
        return std::unexpected(toml_read::invalid_type(*n, "a string", path));
    return n->as_string()->get();
}

// Checks run in the order info, colors, nick_colors, so a file with several problems reports the
// first in that order. Keys not asked for here are passed over.
FileResult read_file(const toml::table& root) {
    ThemeFile f;

    auto info = table_at(root, "info", "info");
    if (!info)
        return std::unexpected(info.error());
    if (!*info)
        return std::unexpected(toml_read::missing_field("info"));
    auto name = string_at(**info, "name", "info.name");
    if (!name)
        return std::unexpected(name.error());
    if (!*name)
        return std::unexpected(toml_read::missing_field("name"));
    f.name = std::move(**name);
    auto description = string_at(**info, "description", "info.description");
    if (!description)
        return std::unexpected(description.error());
    f.description = description->value_or("");
    auto variant = string_at(**info, "variant", "info.variant");
    if (!variant)
        return std::unexpected(variant.error());
    f.variant = std::move(*variant);

    auto colors = table_at(root, "colors", "colors");
    if (!colors)
        return std::unexpected(colors.error());
    if (!*colors)
        return std::unexpected(toml_read::missing_field("colors"));
    for (std::size_t i = 0; i < kColorCount; ++i) {
        auto key = kColorKeys[i];
        auto v = string_at(**colors, key, "colors." + std::string(key));
        if (!v)
            return std::unexpected(v.error());
        if (!*v)
            return std::unexpected(toml_read::missing_field(key));
        f.colors[i] = std::move(**v);
    }

    auto nick = table_at(root, "nick_colors", "nick_colors");
    if (!nick)
        return std::unexpected(nick.error());
    if (*nick) {
        const toml::node* list = (*nick)->get("colors");
        if (!list)
            return std::unexpected(toml_read::missing_field("colors"));
        if (!list->is_array())
            return std::unexpected(
                toml_read::invalid_type(*list, "a list of strings", "nick_colors.colors"));
        std::vector<std::string> out;
        for (const toml::node& e : *list->as_array()) {
            if (!e.is_string())
                return std::unexpected(
                    toml_read::invalid_type(e, "a string", "nick_colors.colors"));
            out.push_back(e.as_string()->get());
        }
        f.nick_colors = std::move(out);
    }
    return f;
}

std::string ratio_text(double r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", r);
    return buf;
}

}  // namespace

// A const at namespace scope would be local to this file; the extern declaration in the header
// makes it visible elsewhere. It fills every slot, so themes using it get no underlines.
const std::array<Rgb, kNickSlots> DEFAULT_NICK_DARK = {
    hex(0xfb9890), hex(0xf2a26a), hex(0xdbb155), hex(0xb5c062), hex(0x85cc87), hex(0x52d0b3),
    hex(0x3bcddc), hex(0x61c3f9), hex(0x95b6fe), hex(0xbda8fc), hex(0xde9ce2), hex(0xf496bb)};
const std::array<Rgb, kNickSlots> DEFAULT_NICK_LIGHT = {
    hex(0xa43b38), hex(0x974c00), hex(0x7d5e07), hex(0x626a00), hex(0x1e7729), hex(0x007460),
    hex(0x09717a), hex(0x006c97), hex(0x3b5eb2), hex(0x6a4fa9), hex(0x8a428e), hex(0x9d3a67)};

std::optional<Rgb> Rgb::parse(std::string_view text) {
    text = pt_text::trim_white_space(text);
    if (text.size() != 7 || text[0] != '#')
        return std::nullopt;
    std::uint32_t v = 0;
    // Each digit shifts the earlier ones up four bits, so six digits fill 24 bits: "#1e1e2e" ends
    // as 0x1e1e2e. The length check above rules out short forms such as "#fff".
    for (char c : text.substr(1)) {
        int d = pt_base::hex_digit(c);
        if (d < 0)
            return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return hex(v);
}

double Rgb::contrast(Rgb a, Rgb b) {
    double la = luminance(a), lb = luminance(b);
    // The 0.05 keeps the divisor above zero for black: white on black is 1.05 / 0.05 = 21, and
    // equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

pt_base::Result<Theme::Read> Theme::from_toml(std::string_view text) {
    // Exactly 65536 bytes still passes. read_capped can hand over one byte more, which is how a
    // file that grew is refused here.
    if (text.size() > kMaxThemeFileBytes)
        return pt_base::fail("file is too large");

    // Checked here rather than left to the TOML reader, so the message
    // points at the offending byte.
    if (auto bad = pt_text::first_invalid_utf8(text))
        return pt_base::fail("not a valid theme file: invalid UTF-8 at byte " +
                             std::to_string(*bad));
    auto doc = toml_read::parse(text);
    if (!doc)
        return pt_base::fail("not a valid theme file: " + doc.error());
    auto file = read_file(*doc);
    if (!file)
        return pt_base::fail("not a valid theme file: " + file.error());

    Read out;
    Theme& t = out.theme;
    std::string_view name = pt_text::trim_white_space(file->name);
    if (!valid_name(name))
        return pt_base::fail("name must be 1-24 characters of a-z, 0-9, - or _");
    t.name = std::string(name);

    // The match is exact, so "Dark" is refused. The variant must be known before the nick slots
    // are filled, since it chooses their default palette.
    if (!file->variant || *file->variant == "dark")
        t.variant = ThemeVariant::Dark;
    else if (*file->variant == "light")
        t.variant = ThemeVariant::Light;
    else
        return pt_base::fail("variant must be \"dark\" or \"light\"");

    t.description = safe::safe(file->description, 80);

    for (std::size_t i = 0; i < kColorCount; ++i) {
        auto c = Rgb::parse(file->colors[i]);
        if (!c)
            return pt_base::fail("colour " + std::string(kColorKeys[i]) +
                                 " must look like #rrggbb");
        t.colors[i] = *c;
    }

    std::vector<Rgb> nick;
    if (file->nick_colors) {
        // The lower bound matters for the modulo below, which would divide by zero on an empty
        // list.
        if (file->nick_colors->empty() || file->nick_colors->size() > kNickSlots)
            return pt_base::fail("nick_colors.colors needs 1 to 12 entries");
        for (const auto& s : *file->nick_colors) {
            auto c = Rgb::parse(s);
            if (!c)
                return pt_base::fail("colour nick_colors must look like #rrggbb");
            nick.push_back(*c);
        }
    } else {
        const auto& palette =
            t.variant == ThemeVariant::Light ? DEFAULT_NICK_LIGHT : DEFAULT_NICK_DARK;
        nick.assign(palette.begin(), palette.end());
    }
    // A short list wraps around: with 7 colours, slot 7 takes colour 0 and slot 11 colour 4, both
    // underlined. Position alone decides the flag; colours are not compared.
    for (std::size_t k = 0; k < kNickSlots; ++k) {
        t.nick[k] = nick[k % nick.size()];
        t.nick_underline[k] = k >= nick.size();
    }

    // Only body text against its background is checked: every other colour
    // is the theme author's choice.
    double r = Rgb::contrast(t.colors[slot::fg], t.colors[slot::bg]);
    // Below 3.0 the theme is refused, from 3.0 up to 4.5 it is accepted with a warning, and from
    // 4.5 on it passes silently. The unrounded ratio is compared.
    if (r < 3.0)
        return pt_base::fail("text colour is unreadable on the background (contrast " +
                             ratio_text(r) + ":1, need at least 3:1)");
    if (r < 4.5)
        out.warnings.push_back("theme " + t.name + ": text contrast " + ratio_text(r) +
                               ":1 is below the recommended 4.5:1");
    return out;
}

}  // namespace plumtrove::theme

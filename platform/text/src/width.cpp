#include "width.hpp"

#include <unicode/uchar.h>

#include "grapheme.hpp"
#include "utf8.hpp"

namespace pt_text {
namespace {

constexpr char32_t kZwj = 0x200D;
constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kEmojiSelector = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;

bool has(char32_t c, UProperty p) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), p) != 0;
}

bool is_regional_indicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}
bool is_tag_spec(char32_t c) {
    return c >= 0xE0020 && c <= 0xE007E;
}
bool is_keycap_base(char32_t c) {
    return (c >= '0' && c <= '9') || c == '#' || c == '*';
}

// Width of one character on its own.
std::size_t char_width(char32_t c) {
    if (c <= 0xA0)
        return 1;
    const auto u = static_cast<UChar32>(c);
    const int8_t gc = u_charType(u);
    if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK)
        return 0;
    if (has(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return 0;
    // Conjoining jamo vowels and finals join the initial before them, which
    // already takes both columns of the syllable.
    const auto gcb = u_getIntPropertyValue(u, UCHAR_GRAPHEME_CLUSTER_BREAK);
    if (gcb == U_GCB_V || gcb == U_GCB_T)
        return 0;
    const auto ea = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
    if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH)
        return 2;
    if (has(c, UCHAR_EMOJI_PRESENTATION))
        return 2;
    return 1;
}

std::size_t sum_widths(std::string_view s, std::size_t pos) {
    std::size_t w = 0;
    while (pos < s.size()) {
        const Decoded d = decode_at(s, pos);
        w += char_width(d.cp);
        pos += d.len;
    }
    return w;
}

char32_t cp_at(std::string_view s, std::size_t pos) {
    return pos < s.size() ? decode_at(s, pos).cp : 0;
}

// One element of an emoji sequence starting at `pos`: an emoji character,
// optionally followed by U+FE0F, a skin-tone modifier or a complete tag
// sequence; or a keycap. `end` is 0 when no element starts there; `seq` tells
// whether the element is more than a bare emoji character.
struct Element {
    std::size_t end = 0;
    bool seq = false;
};

Element parse_element(std::string_view s, std::size_t pos) {
    if (pos >= s.size())
        return {};
    const Decoded base = decode_at(s, pos);
    if (!has(base.cp, UCHAR_EMOJI))
        return {};
    std::size_t p = pos + base.len;
    bool seq = false;
    if (p < s.size()) {
        const Decoded next = decode_at(s, p);
        if (next.cp == kEmojiSelector) {
            p += next.len;
            seq = true;
            if (is_keycap_base(base.cp) && cp_at(s, p) == kKeycap)
                return {p + 3, true};
        } else if (has(next.cp, UCHAR_EMOJI_MODIFIER) && has(base.cp, UCHAR_EMOJI_MODIFIER_BASE)) {
            p += next.len;
            seq = true;
        }
    }
    // Tag characters count only as a complete sequence ended by U+E007F.
    std::size_t q = p;
    while (q < s.size() && is_tag_spec(cp_at(s, q)))
        q += 4;
    if (q > p && cp_at(s, q) == 0xE007F) {
        p = q + 4;
        seq = true;
    }
    return {p, seq};
}

// The end of the emoji sequence the cluster begins with, or 0 when it begins
// with none (a bare emoji character is no sequence).
std::size_t emoji_sequence_end(std::string_view s) {
    Element e = parse_element(s, 0);
    if (e.end == 0)
        return 0;
    bool joined = false;
    std::size_t end = e.end;
    while (cp_at(s, end) == kZwj) {
        const Element next = parse_element(s, end + 3);
        if (next.end == 0)
            break;
        end = next.end;
        joined = true;
    }
    return (joined || e.seq) ? end : 0;
}

}  // namespace

std::size_t gwidth(std::string_view g) noexcept {
    if (g.empty())
        return 0;
    if (g.size() == 1)
        return 1;  // every ASCII character alone is one column
    if (g == "\r\n")
        return 1;
    const Decoded first = decode_at(g, 0);
    if (is_regional_indicator(first.cp)) {
        // A pair is a flag; a lone indicator shows as a narrow letter.
        const std::size_t after = first.len;
        if (is_regional_indicator(cp_at(g, after)))
            return 2 + sum_widths(g, after + 4);
        return 1 + sum_widths(g, after);
    }
    if (first.len < g.size() && cp_at(g, first.len) == kTextSelector &&
        has(first.cp, UCHAR_EMOJI_PRESENTATION) && !(first.cp >= 0x1F200 && first.cp <= 0x1F2FF)) {
        return 1 + sum_widths(g, first.len + 3);
    }
    if (const std::size_t end = emoji_sequence_end(g))
        return 2 + sum_widths(g, end);
    return sum_widths(g, 0);
}

std::size_t width(std::string_view text) noexcept {
    const std::size_t n = text.size();
    std::size_t total = 0;
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80 && (i + 1 >= n || static_cast<unsigned char>(text[i + 1]) < 0x80)) {
            // An ASCII character with ASCII after it is a cluster of its own
            // (CR LF one of two bytes) and measures 1.
            i += (b == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            ++total;
            continue;
        }
        const std::size_t end = next_grapheme_end(text, i);
        total += gwidth(text.substr(i, end - i));
        i = end;
    }
    return total;
}

}  // namespace pt_text

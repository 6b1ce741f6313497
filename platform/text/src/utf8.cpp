/*
 * Decodes, checks, repairs and builds UTF-8. Reading rests on decode_at, which takes one character
 * or one ill-formed subpart and returns its code point and length; that length is at least 1, so
 * loops that add it to their offset end on any input. Checking, lossy copying and counting first
 * skip ASCII with ascii_run and decode only what stops it. Writing single characters goes through
 * append_utf8, which turns values that are not scalars into U+FFFD.
 */
#include "utf8.hpp"

#include <cstring>

namespace pt_text {
namespace {

inline std::uint8_t byte_at(std::string_view s, std::size_t i) {
    // char may be signed; without the cast a byte such as 0xE2 could turn negative and pass the
    // tests for ASCII.
    return static_cast<std::uint8_t>(s[i]);
}

inline bool is_continuation(std::uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// Length of the run of ASCII bytes starting at `pos`, eight bytes at a time.
std::size_t ascii_run(std::string_view s, std::size_t pos) {
    std::size_t i = pos;
    const std::size_t n = s.size();
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // The mask tests the top bit of eight bytes at once, so the machine's byte order does not
        // matter.
        if (w & 0x8080808080808080ULL)
            break;
        i += 8;
    }
    // Finishes the last few bytes, or finds the exact stop inside a block that failed: three ASCII
    // bytes before 0xC3 give 3.
    while (i < n && byte_at(s, i) < 0x80)
        ++i;
    return i - pos;
}

}  // namespace

bool is_ascii(std::string_view s) noexcept {
    return ascii_run(s, 0) == s.size();
}

// Well-formed sequences (Unicode Table 3-7): the second byte's range depends
// on the lead, the others are 80..BF. On the first byte outside its range the
// bytes read so far form one maximal ill-formed subpart.
Decoded decode_at(std::string_view s, std::size_t pos) noexcept {
    // `pos` must be below s.size(); this read is not checked.
    const std::uint8_t b0 = byte_at(s, pos);
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t need;
    char32_t cp;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out: they could only spell ASCII in two bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // E0 80 to E0 9F would spell values below U+0800, which fit in two bytes.
        if (b0 == 0xE0)
            lo = 0xA0;
        // ED A0 and up would give the surrogates, from U+D800.
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // Below F0 90 the value would fit in three bytes.
        if (b0 == 0xF0)
            lo = 0x90;
        // F4 90 and up would pass U+10FFFF.
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // A stray continuation byte, or a byte that can never lead.
        return {kReplacement, 1};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (pos + len >= s.size())
            return {kReplacement, len};
        const std::uint8_t b = byte_at(s, pos + len);
        // The offending byte is not counted, so the next decode starts on it: E2 41 gives U+FFFD
        // with length 1, then 'A'.
        if (b < lo || b > hi)
            return {kReplacement, len};
        lo = 0x80;
        hi = 0xBF;
        // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, len};
}

// Every byte that is not a continuation byte starts a new unit in a forward
// decode, so the unit ending at `end` starts at the nearest such byte within
// four bytes, unless that unit stops short; stray continuation bytes are one
// unit each.
Decoded decode_before(std::string_view s, std::size_t end) noexcept {
    // `end` must be at least 1.
    const std::uint8_t last = byte_at(s, end - 1);
    if (last < 0x80)
        return {last, 1};
    std::size_t start = end - 1;
    const std::size_t floor = end >= 4 ? end - 4 : 0;
    while (start > floor && is_continuation(byte_at(s, start)))
        --start;
    if (!is_continuation(byte_at(s, start))) {
        const Decoded d = decode_at(s, start);
        // The forward unit must end exactly here. In E2 82 AC 80 with `end` 4, the unit from E2
        // ends at 3, so the last 80 stands alone.
        if (start + d.len == end)
            return d;
    }
    return {kReplacement, 1};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        i += ascii_run(s, i);
        if (i >= s.size())
            break;
        const Decoded d = decode_at(s, i);
        // A decoded U+FFFD is either the character itself (EF BF BD) or an
        // ill-formed subpart.
        if (d.cp == kReplacement &&
            !(d.len == 3 && byte_at(s, i) == 0xEF && byte_at(s, i + 1) == 0xBF)) {
            // This is where the ill-formed subpart starts, not the byte that broke it.
            return i;
        }
        i += d.len;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept {
    return !first_invalid_utf8(s).has_value();
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    return is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

pt_base::Result<std::string> utf8_strict(std::span<const std::uint8_t> bytes) {
    std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto bad = first_invalid_utf8(s)) {
        return pt_base::fail("invalid UTF-8 at byte " + std::to_string(*bad));
    }
    return std::string(s);
}

std::string utf8_lossy(std::string_view s) {
    auto bad = first_invalid_utf8(s);
    if (!bad)
        return std::string(s);
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    out.append(s.substr(0, *bad));
    std::size_t i = *bad;
    while (i < s.size()) {
        const std::size_t run = ascii_run(s, i);
        out.append(s.substr(i, run));
        i += run;
        if (i >= s.size())
            break;
        const Decoded d = decode_at(s, i);
        // A real U+FFFD also comes this way and is written back as the same three bytes; a subpart
        // such as E2 82 becomes one U+FFFD, not two.
        if (d.cp == kReplacement) {
            append_utf8(out, kReplacement);
        } else {
            out.append(s.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void append_utf8(std::string& out, char32_t c) {
    if (!is_scalar(c))
        c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 gives C3 A9: the top bits 3 go into C0, the low six, 0x29, into 80.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::string to_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars)
        append_utf8(out, c);
    return out;
}

std::u32string to_utf32(std::string_view text) {
    std::u32string out;
    // An upper bound, since a code point takes at least one byte.
    out.reserve(text.size());
    for (char32_t c : code_points(text))
        out.push_back(c);
    return out;
}

std::size_t count_code_points(std::string_view text) noexcept {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = ascii_run(text, i);
        n += run;
        i += run;
        if (i >= text.size())
            break;
        // An ill-formed subpart counts as one, whatever its length.
        i += decode_at(text, i).len;
        ++n;
    }
    return n;
}

std::string_view take_code_points(std::string_view text, std::size_t n) noexcept {
    std::size_t i = 0;
    while (n > 0 && i < text.size()) {
        i += decode_at(text, i).len;
        --n;
    }
    // When `n` exceeds the number of code points, this is the whole text.
    return text.substr(0, i);
}

}  // namespace pt_text

/*
 * Classifies characters with a quick ASCII test before asking ICU, and trims text by decoding one
 * character at a time from either end until one that is not white space stops it.
 */
#include "props.hpp"

#include <unicode/uchar.h>

#include "utf8.hpp"

namespace pt_text {

bool is_alphabetic(char32_t c) noexcept {
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range covers both cases.
    if (c < 0x80)
        return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) noexcept {
    if (c < 0x80)
        return c >= '0' && c <= '9';
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode_at(text, i);
        // Ill-formed bytes decode to U+FFFD, which is not white space, so they stop the trim.
        if (!is_white_space(d.cp))
            break;
        i += d.len;
    }
    return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        const Decoded d = decode_before(text, end);
        if (!is_white_space(d.cp))
            break;
        end -= d.len;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
    return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) noexcept {
    return trim_white_space_start(text).empty();
}

}  // namespace pt_text

// Character properties. White space and controls are fixed sets written out
// here; Alphabetic and Numeric come from the linked ICU's character data.
#pragma once

#include <string_view>

namespace pt_text {

// The Unicode White_Space property: U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) noexcept {
    if (c < 0x80)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c) noexcept;
// General category N (Nd, Nl and No): digits of every script, Roman
// numerals, fractions, superscripts.
bool is_numeric(char32_t c) noexcept;

// The text without White_Space characters at the start, the end or both.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;

// True when the text holds nothing but White_Space characters (or nothing).
bool is_blank(std::string_view text) noexcept;

}  // namespace pt_text

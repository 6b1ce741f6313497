// Display width in terminal columns, outside an East Asian context: East
// Asian Wide and Fullwidth characters and default-emoji characters take two
// columns, Ambiguous ones one, marks and default-ignorable characters none,
// and emoji sequences (presentation, modifier, keycap, flag, zero-width-joiner
// sequences) are measured as a whole.
#pragma once

#include <cstddef>
#include <string_view>

namespace pt_text {

// Columns of one extended grapheme cluster, measured as a string:
//  - empty: 0; CR LF: 1;
//  - a cluster that begins with an emoji sequence (base with FE0F, modifier
//    sequence, keycap, pair of regional indicators, zero-width-joiner
//    sequence of emoji) counts 2 for that sequence; a default-emoji base
//    with FE0E counts 1 (2 in the Enclosed Ideographic Supplement); a lone
//    regional indicator counts 1;
//  - every other character adds its own width: 1 up to U+00A0 (controls
//    included), 0 for combining and enclosing marks, conjoining jamo vowels
//    and finals and default-ignorable characters, 2 for Wide, Fullwidth and
//    default-emoji characters, else 1.
// So a cluster may measure more than 2 (an ideograph with a spacing mark).
std::size_t gwidth(std::string_view cluster) noexcept;

// The sum of gwidth over the clusters of the text.
std::size_t width(std::string_view text) noexcept;

}  // namespace pt_text

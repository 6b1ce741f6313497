// One hex digit of either case, as JSON escapes and colour codes write them.
// (The strict decoders in codec.hpp take lower case only.)
#pragma once

namespace pt_base {

// The digit's value, or -1.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace pt_base

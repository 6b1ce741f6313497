#include "json_string.hpp"

#include <cstdint>

namespace pt_base {

// Well-formed sequences (Unicode Table 3-7): the second byte's range depends
// on the lead, the others are 80..BF. On the first byte outside its range
// the bytes read so far form one maximal ill-formed subpart; a byte that
// cannot lead is one on its own.
Utf8Unit utf8_unit_at(std::string_view s, std::size_t pos) noexcept {
    const auto b0 = static_cast<std::uint8_t>(s[pos]);
    if (b0 < 0x80)
        return {1, true};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (pos + len >= s.size())
            return {len, false};
        const auto b = static_cast<std::uint8_t>(s[pos + len]);
        if (b < lo || b > hi)
            return {len, false};
        lo = 0x80;
        hi = 0xBF;
        ++len;
    }
    return {len, true};
}

}  // namespace pt_base

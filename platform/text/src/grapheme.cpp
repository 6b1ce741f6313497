// The boundary rules of UAX #29 for extended clusters, over the Grapheme_
// Cluster_Break and Extended_Pictographic properties of the linked ICU. A
// scan always starts at a boundary, so the state the rules look back on
// (regional-indicator parity, an emoji before a joiner) is local to the
// cluster being read. The test suite checks this against Unicode's own
// test file and against ICU's break iterator.
#include "grapheme.hpp"

#include <unicode/uchar.h>

#include "utf8.hpp"

namespace pt_text {
namespace {

struct Cls {
    UGraphemeClusterBreak gcb;
    bool pict;
};

Cls classify(char32_t c) {
    if (c < 0x80) {
        if (c == '\r')
            return {U_GCB_CR, false};
        if (c == '\n')
            return {U_GCB_LF, false};
        if (c < 0x20 || c == 0x7F)
            return {U_GCB_CONTROL, false};
        return {U_GCB_OTHER, false};
    }
    const auto gcb = static_cast<UGraphemeClusterBreak>(
        u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK));
    return {gcb, u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) != 0};
}

inline bool is_ctl(UGraphemeClusterBreak g) {
    return g == U_GCB_CONTROL || g == U_GCB_CR || g == U_GCB_LF;
}

}  // namespace

std::size_t next_grapheme_end(std::string_view text, std::size_t pos) noexcept {
    const std::size_t n = text.size();
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

    // Two ASCII characters other than CR LF always have a boundary between them.
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80 && (pos + 1 >= n || byte(pos + 1) < 0x80)) {
        if (b0 == '\r' && pos + 1 < n && byte(pos + 1) == '\n')
            return pos + 2;
        return pos + 1;
    }

    Decoded d = decode_at(text, pos);
    Cls prev = classify(d.cp);
    std::size_t i = pos + d.len;
    std::size_t ri_run = prev.gcb == U_GCB_REGIONAL_INDICATOR ? 1 : 0;
    // GB11: 1 after an Extended_Pictographic character and any Extend, 2 once
    // a ZWJ follows them.
    int pict = prev.pict ? 1 : 0;

    while (i < n) {
        d = decode_at(text, i);
        const Cls cur = classify(d.cp);
        const auto p = prev.gcb, c = cur.gcb;
        bool join;
        if (p == U_GCB_CR && c == U_GCB_LF) {
            join = true;  // GB3
        } else if (is_ctl(p) || is_ctl(c)) {
            join = false;  // GB4, GB5
        } else if (p == U_GCB_L &&
                   (c == U_GCB_L || c == U_GCB_V || c == U_GCB_LV || c == U_GCB_LVT)) {
            join = true;  // GB6
        } else if ((p == U_GCB_LV || p == U_GCB_V) && (c == U_GCB_V || c == U_GCB_T)) {
            join = true;  // GB7
        } else if ((p == U_GCB_LVT || p == U_GCB_T) && c == U_GCB_T) {
            join = true;  // GB8
        } else if (c == U_GCB_EXTEND || c == U_GCB_ZWJ || c == U_GCB_SPACING_MARK) {
            join = true;  // GB9, GB9a
        } else if (p == U_GCB_PREPEND) {
            join = true;  // GB9b
        } else if (p == U_GCB_ZWJ && pict == 2 && cur.pict) {
            join = true;  // GB11
        } else if (p == U_GCB_REGIONAL_INDICATOR && c == U_GCB_REGIONAL_INDICATOR) {
            join = ri_run % 2 == 1;  // GB12, GB13
        } else {
            join = false;  // GB999
        }
        if (!join)
            return i;

        ri_run = c == U_GCB_REGIONAL_INDICATOR ? ri_run + 1 : 0;
        if (cur.pict) {
            pict = 1;
        } else if (pict == 1 && c == U_GCB_EXTEND) {
            pict = 1;
        } else if (pict == 1 && c == U_GCB_ZWJ) {
            pict = 2;
        } else {
            pict = 0;
        }
        prev = cur;
        i += d.len;
    }
    return n;
}

std::size_t prev_grapheme_start(std::string_view text, std::size_t pos) noexcept {
    std::size_t start = 0;
    while (start < pos) {
        const std::size_t end = next_grapheme_end(text, start);
        if (end >= pos)
            break;
        start = end;
    }
    return start;
}

bool is_grapheme_boundary(std::string_view text, std::size_t pos) noexcept {
    if (pos == 0 || pos >= text.size())
        return pos <= text.size();
    std::size_t i = 0;
    while (i < pos)
        i = next_grapheme_end(text, i);
    return i == pos;
}

std::size_t count_graphemes(std::string_view text, std::size_t limit) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size() && count < limit) {
        i = next_grapheme_end(text, i);
        ++count;
    }
    return count;
}

std::string_view take_graphemes(std::string_view text, std::size_t n) noexcept {
    std::size_t i = 0;
    while (n > 0 && i < text.size()) {
        i = next_grapheme_end(text, i);
        --n;
    }
    return text.substr(0, i);
}

}  // namespace pt_text

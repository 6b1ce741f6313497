/*
 * Checks the character properties and the trimming built on white space. Properties are compared
 * with short tables of code points, and white space is also counted over the whole code-point
 * range, so that additions outside the table are noticed. Trimming is tested on text whose white
 * space has encodings of different lengths.
 */
#include "props.hpp"

#include <gtest/gtest.h>

#include "utf8.hpp"

namespace pt_text {
namespace {

TEST(Props, WhiteSpaceIsTheFixedSet) {
    const char32_t listed[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                               0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : listed)
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // The 17 listed characters and the other eight of U+2000 to U+200A make 25, so one extra
    // character anywhere changes the count. The scan also passes the surrogates, for which the
    // predicate must answer false.
    std::size_t count = 0;
    for (char32_t c = 0; c <= kMaxCodePoint; ++c)
        count += is_white_space(c);
    EXPECT_EQ(count, 25u);  // 5 + 1 + 1 + 1 + 1 + 11 + 2 + 1 + 1 + 1
    // Look-alikes that are not White_Space.
    for (char32_t c : {U'\x08', U'\x1C', U'\u200B', U'\u180E', U'\uFEFF', U'\u2060'}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Props, AlphabeticNumericControl) {
    // The three flags are independent: U+2163 is both alphabetic and numeric, while '_' is none of
    // the three.
    struct Case {
        char32_t c;
        bool alpha, numeric, control;
    };
    const Case cases[] = {
        {'a', true, false, false},      {'Z', true, false, false},
        {'5', false, true, false},      {'_', false, false, false},
        {0x00E9, true, false, false},   {0x0416, true, false, false},  // é, Ж
        {0x4E2D, true, false, false},   {0x0915, true, false, false},  // 中, क
        {0x0301, false, false, false},  // combining acute: a mark, not a letter
        {0x093E, true, false, false},   // Devanagari vowel sign AA is Alphabetic
        {0x0663, false, true, false},   // Arabic-Indic three (Nd)
        {0x2163, true, true, false},    // Roman numeral four (Nl, also Alphabetic)
        {0x00BD, false, true, false},   // one half (No)
        {0x00B2, false, true, false},   // superscript two (No)
        {0x1F600, false, false, false}, {0x00, false, false, true},
        {0x1F, false, false, true},     {0x7F, false, false, true},
        {0x85, false, false, true},     {0x9F, false, false, true},
        {0xA0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.c));
        EXPECT_EQ(is_alphabetic(c.c), c.alpha);
        EXPECT_EQ(is_numeric(c.c), c.numeric);
        EXPECT_EQ(is_control(c.c), c.control);
    }
}

TEST(Props, Trimming) {
    // These characters take 1, 1, 3 and 2 bytes, so trimming must step by whole characters from
    // either end.
    const std::string ws = to_utf8(U" \t\u3000\u00A0");
    // The space and U+2003 inside must survive, since only the ends are trimmed.
    const std::string mid = to_utf8(U"a \u2003b");
    EXPECT_EQ(trim_white_space(ws + mid + ws), mid);
    EXPECT_EQ(trim_white_space_start(ws + mid + ws), mid + ws);
    EXPECT_EQ(trim_white_space_end(ws + mid + ws), ws + mid);
    EXPECT_EQ(trim_white_space(ws), "");
    EXPECT_EQ(trim_white_space(""), "");
    // U+200B is invisible but not white space, so it stays.
    EXPECT_EQ(trim_white_space(to_utf8(U" \u200B ")), to_utf8(U"\u200B"));
    EXPECT_TRUE(is_blank(ws));
    // An empty text counts as blank, just like one of white space only.
    EXPECT_TRUE(is_blank(""));
    EXPECT_FALSE(is_blank(ws + "x"));
}

}  // namespace
}  // namespace pt_text

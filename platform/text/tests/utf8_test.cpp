/*
 * Checks validation, lossy decoding and code-point access on UTF-8, above all that the readers
 * agree on how ill-formed bytes are cut up. One table runs each input through the strict, lossy,
 * counting and UTF-32 functions. Further tests round-trip every scalar value, compare backward
 * with forward decoding on random bytes, and check iteration offsets, prefixes and the ASCII test.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pt_text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, IllFormedInputTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string lossy;
        std::optional<std::size_t> first_bad;
    };
    // A lead byte whose second byte is out of range stands alone: after ED the byte A0 is not
    // allowed, so ED A0 80 gives three replacements. E2 82 is a valid start that merely breaks off
    // and gives one. In the Unicode example the pieces are 61, F1 80 80, E1 80, C2, 62, 80, 63,
    // 80, BF and 64.
    const Case cases[] = {
        {"empty", "", "", std::nullopt},
        {"ascii", "plain text", "plain text", std::nullopt},
        {"all lengths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
        {"replacement itself is valid", R, R, std::nullopt},
        {"stray continuation",
         "a\x80"
         "b",
         "a" + R + "b", 1},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R, 0},
        {"overlong two-byte slash", "\xC0\xAF", R + R, 0},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R, 0},
        {"surrogate", "\xED\xA0\x80", R + R + R, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, 0},
        {"truncated at end", "x\xE2\x82", "x" + R, 1},
        {"truncated four-byte at end", "\xF0\x9F\x98", R, 0},
        {"truncated then ascii",
         "\xE2\x82"
         "a",
         R + "a", 0},
        // The example of the Unicode standard (maximal subparts).
        {"unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d", 1},
        {"noncharacter is valid", "\xEF\xBF\xBF", "\xEF\xBF\xBF", std::nullopt},
        {"max code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
        EXPECT_EQ(first_invalid_utf8(c.in), c.first_bad);
        EXPECT_EQ(is_valid_utf8(c.in), !c.first_bad.has_value());
        EXPECT_TRUE(is_valid_utf8(c.lossy));
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
        auto strict = utf8_strict(bytes);
        if (c.first_bad) {
            // The assertion ends the test here if decoding succeeded, so error() is read only when
            // there is one.
            ASSERT_FALSE(strict);
            EXPECT_EQ(strict.error().message(),
                      "invalid UTF-8 at byte " + std::to_string(*c.first_bad));
        } else {
            EXPECT_EQ(strict.value(), c.in);
        }
        EXPECT_EQ(utf8_lossy(bytes), c.lossy);
        // Every reader counts the characters the lossy text holds.
        EXPECT_EQ(count_code_points(c.in), count_code_points(c.lossy));
        // Going through UTF-32 must lose the same bytes as utf8_lossy, and nothing else.
        EXPECT_EQ(to_utf8(to_utf32(c.in)), c.lossy);
    }
}

TEST(Utf8, EncodeDecodeEveryScalarValue) {
    std::string all;
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
        // Surrogates would come back as U+FFFD and fail the comparison with c.
        if (!is_scalar(c))
            continue;
        const std::string one = to_utf8(c);
        const Decoded d = decode_at(one, 0);
        ASSERT_EQ(d.cp, c);
        ASSERT_EQ(d.len, one.size());
        // Every 97th value is kept, which gives the validator a long mixed text without holding
        // all of them.
        if (c % 97 == 0)
            all += one;
    }
    EXPECT_TRUE(is_valid_utf8(all));
    EXPECT_EQ(to_utf8(char32_t{0xD800}), R);
    EXPECT_EQ(to_utf8(char32_t{0x110000}), R);
}

// Backward decoding must cut a text into the same pieces as forward
// decoding, ill-formed bytes included.
TEST(Utf8, BackwardDecodingAgreesWithForward) {
    std::mt19937 rng(99);
    // These bytes lie at the edges of the ranges allowed for lead and second bytes, such as 9F and
    // A0 after E0 or ED, and 8F and 90 after F0 or F4. Uniformly random bytes would seldom form
    // such near misses.
    const unsigned char interesting[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2, 0xDF,
                                         0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        std::string s(1 + rng() % 10, '\0');
        for (char& ch : s)
            ch = static_cast<char>(interesting[rng() % std::size(interesting)]);
        std::vector<Decoded> forward;
        for (std::size_t i = 0; i < s.size();) {
            forward.push_back(decode_at(s, i));
            i += forward.back().len;
        }
        std::size_t end = s.size();
        for (auto it = forward.rbegin(); it != forward.rend(); ++it) {
            // Because each length is asserted before end moves, end stays on a character boundary,
            // as decode_before requires, and cannot wrap below 0.
            const Decoded d = decode_before(s, end);
            ASSERT_EQ(d.cp, it->cp);
            ASSERT_EQ(d.len, it->len);
            end -= d.len;
        }
        ASSERT_EQ(end, 0u);
    }
}

TEST(Utf8, CodePointIteration) {
    const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
    std::vector<char32_t> cps;
    std::vector<std::size_t> offsets;
    // begin() and end() come from two temporary ranges. That works because an iterator carries its
    // own view of s and compares by byte position only.
    for (auto it = code_points(s).begin(); it != code_points(s).end(); ++it) {
        cps.push_back(*it);
        offsets.push_back(it.offset());
    }
    EXPECT_EQ(cps, (std::vector<char32_t>{'a', 0xE9, 0x1F600, kReplacement}));
    // The characters take 1, 2, 4 and 1 bytes, hence the starts 0, 1, 3 and 7.
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 7}));
    EXPECT_EQ(count_code_points(s), 4u);
    EXPECT_EQ(take_code_points(s, 2), "a\xC3\xA9");
    EXPECT_EQ(take_code_points(s, 0), "");
    EXPECT_EQ(take_code_points(s, 10), s);
    EXPECT_EQ(count_code_points(std::string(1000, 'x') + "\xC3\xA9"), 1001u);
    EXPECT_TRUE(is_ascii(""));
    EXPECT_TRUE(is_ascii(std::string(37, '~') + '\x7F'));
    // With steps of eight bytes, 37 bytes leave a tail of five. Offsets 0 and 7 are the edges of
    // the first block, 8 begins the second, 20 lies inside the third and 36 is the last byte of
    // the tail.
    for (std::size_t at : {0u, 7u, 8u, 20u, 36u}) {
        std::string t(37, 'a');
        t[at] = '\x80';
        EXPECT_FALSE(is_ascii(t)) << at;
    }
}

}  // namespace
}  // namespace pt_text

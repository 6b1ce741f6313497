/*
 * Checks grapheme segmentation against Unicode's conformance file, against ICU's own break
 * iterator on random text, and against cases written by hand. boundaries() walks a text with
 * next_grapheme_end and icu_boundaries() does the same walk with ICU; both give the byte offsets
 * of cluster ends, so results compare as plain vectors. Ranges, counting, prefixes and the
 * backward and point queries are then held to the same boundaries. The last test feeds random
 * bytes and asks only that the clusters cover them.
 */
#include "grapheme.hpp"

#include <gtest/gtest.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "utf8.hpp"

namespace pt_text {
namespace {

// Offset 0 is left out and the last entry is the text's size, so an empty text gives an empty
// vector. The loop ends only because next_grapheme_end returns an offset past the one it was
// given.
std::vector<std::size_t> boundaries(std::string_view text) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < text.size();) {
        i = next_grapheme_end(text, i);
        out.push_back(i);
    }
    return out;
}

// ICU's own grapheme break iterator over the same UTF-8 text.
std::vector<std::size_t> icu_boundaries(const std::string& text) {
    // ICU calls do nothing once err holds a failure, so the one check after the three calls covers
    // them all.
    UErrorCode err = U_ZERO_ERROR;
    // The UText reads the string's bytes in place and its indices are UTF-8 byte offsets, which is
    // why they need no conversion before the comparison.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &err);
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
    ubrk_setUText(bi, ut, &err);
    EXPECT_TRUE(U_SUCCESS(err)) << u_errorName(err);
    std::vector<std::size_t> out;
    // The first ubrk_next already moves past offset 0, so the start of the text is not listed here
    // either.
    for (int32_t b = ubrk_next(bi); b != UBRK_DONE; b = ubrk_next(bi)) {
        out.push_back(static_cast<std::size_t>(b));
    }
    ubrk_close(bi);
    utext_close(ut);
    return out;
}

std::string show(std::string_view s) {
    std::string out;
    for (char32_t c : code_points(s)) {
        char buf[16];
        // At most six hex digits, a space and the terminator are written, so 16 bytes are enough.
        std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// Unicode's conformance file: "÷ 0020 × 0308 ÷" lists every code point with
// the break decision before and after it.
TEST(Grapheme, UnicodeConformanceFile) {
    std::ifstream in(PT_UNICODE_DATA_DIR "/auxiliary/GraphemeBreakTest.txt");
    if (!in)
        GTEST_SKIP() << "GraphemeBreakTest.txt not installed (Debian unicode-data)";
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        std::istringstream words(line);
        std::string word;
        std::string text;
        std::vector<std::size_t> expected;
        while (words >> word) {
            // In "÷ 0020 × 0308 ÷" the first sign meets an empty text and is dropped, as
            // boundaries() does not list 0. The last one comes after 1 + 2 bytes, so expected is
            // {3}.
            if (word == "\xC3\xB7") {  // ÷
                if (!text.empty())
                    expected.push_back(text.size());
            } else if (word != "\xC3\x97") {  // ×
                append_utf8(text, static_cast<char32_t>(std::stoul(word, nullptr, 16)));
            }
        }
        SCOPED_TRACE(line);
        EXPECT_EQ(boundaries(text), expected);
        ++checked;
    }
    // A file that parsed to nothing would otherwise pass.
    EXPECT_GT(checked, 500);
}

// Random texts drawn from characters of every break class, compared with
// ICU's break iterator; the seed is fixed so a failure repeats.
TEST(Grapheme, AgreesWithIcuBreakIterator) {
    const char32_t pool[] = {
        'a',     ' ',     '\r',    '\n',    '\t',    0x7F,    0x85,   0xAD,    0x0300,
        0x0301,  0x0903,  0x093E,  0x0600,  0x0E33,  0x1100,  0x1161, 0x11A8,  0xAC00,
        0xAC01,  0x200B,  0x200C,  0x200D,  0x2028,  0xFE0F,  0xFE0E, 0x1F1E6, 0x1F1E7,
        0x1F1E8, 0x1F3FB, 0x1F44D, 0x1F468, 0x1F469, 0x2764,  0x00A9, 0xE0020, 0xE007F,
        0x1F3F4, 0x4E2D,  0x0915,  0x094D,  0x0DCA,  0x111C2, 0xFFFD, 0x1D173,
    };
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    std::uniform_int_distribution<int> len(1, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int k = len(rng); k > 0; --k)
            append_utf8(text, pool[pick(rng)]);
        const auto ours = boundaries(text);
        const auto theirs = icu_boundaries(text);
        if (ours != theirs) {
            ADD_FAILURE() << "differs from ICU on " << show(text);
            // One differing text is enough; going on could print thousands of them.
            return;
        }
    }
}

TEST(Grapheme, RangeAndHelpers) {
    // e + acute, a family of three, CR LF, a flag, x.
    const std::string text =
        to_utf8(U"e\u0301\U0001F468\u200D\U0001F469\u200D\U0001F467\r\n\U0001F1E9\U0001F1EAx");
    std::vector<std::string> got;
    for (std::string_view g : graphemes(text))
        got.emplace_back(g);
    const std::vector<std::string> want = {to_utf8(U"e\u0301"),
                                           to_utf8(U"\U0001F468\u200D\U0001F469\u200D\U0001F467"),
                                           "\r\n", to_utf8(U"\U0001F1E9\U0001F1EA"), "x"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(count_graphemes(text), 5u);
    // The second argument caps the count: the text has five clusters, and counting stops at two.
    EXPECT_EQ(count_graphemes(text, 2), 2u);
    EXPECT_EQ(count_graphemes(""), 0u);
    EXPECT_EQ(take_graphemes(text, 2), want[0] + want[1]);
    EXPECT_EQ(take_graphemes(text, 0), "");
    EXPECT_EQ(take_graphemes(text, 99), text);

    // The backward and point queries must agree with the forward walk. The first cluster, e and
    // acute, takes 3 bytes: offset 3 leads back to 0, while 1 and 2 are no boundaries, 2 being
    // inside the accent's own encoding.
    const auto ends = boundaries(text);
    std::size_t start = 0;
    for (std::size_t end : ends) {
        EXPECT_EQ(prev_grapheme_start(text, end), start);
        EXPECT_TRUE(is_grapheme_boundary(text, end));
        for (std::size_t inside = start + 1; inside < end; ++inside) {
            EXPECT_FALSE(is_grapheme_boundary(text, inside)) << inside;
        }
        start = end;
    }
    EXPECT_TRUE(is_grapheme_boundary(text, 0));
    // An offset past the end is answered with false.
    EXPECT_FALSE(is_grapheme_boundary(text, text.size() + 1));
}

// Regional indicators pair from the start of a run: four make two flags,
// three make a flag and a lone letter.
TEST(Grapheme, RegionalIndicatorsPairUp) {
    const std::string ri = to_utf8(U"\U0001F1E6");
    EXPECT_EQ(count_graphemes(ri + ri + ri + ri), 2u);
    EXPECT_EQ(count_graphemes(ri + ri + ri), 2u);
    EXPECT_EQ(count_graphemes("a" + ri + ri + ri), 3u);
}

// Every byte belongs to a cluster, whatever the input.
TEST(Grapheme, IllFormedBytesAreClustersOfTheirOwn) {
    // The literal is split because a hex escape swallows every hex digit after it, and b is one.
    EXPECT_EQ(boundaries("a\xFF"
                         "b"),
              (std::vector<std::size_t>{1, 2, 3}));
    // A truncated sequence is one ill-formed subpart, hence one cluster of two bytes.
    EXPECT_EQ(boundaries("\xE2\x82"), (std::vector<std::size_t>{2}));
    // A stray byte does not take a following combining mark away from it.
    EXPECT_EQ(boundaries("\x80\xCC\x81"), (std::vector<std::size_t>{3}));
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string junk(1 + rng() % 24, '\0');
        for (char& ch : junk)
            ch = static_cast<char>(rng());
        std::size_t prev = 0;
        for (std::size_t b : boundaries(junk)) {
            // Strict growth rules out empty clusters, and the final check below shows that no byte
            // is left over.
            ASSERT_GT(b, prev);
            prev = b;
        }
        ASSERT_EQ(prev, junk.size());
    }
}

}  // namespace
}  // namespace pt_text

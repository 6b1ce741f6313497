/*
 * Checks normalisation and case mapping, which take and return UTF-8. Tables written as code
 * points are converted with u8() and compared with the results, and the Unicode conformance file,
 * when installed, widens the normalisation check to thousands of lines. Ill-formed input is
 * included throughout, because the transforms must turn it into U+FFFD. The version test ties the
 * expected values to one edition of the Unicode data.
 */
#include "transform.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utf8.hpp"

namespace pt_text {
namespace {

std::string u8(std::u32string_view s) {
    return to_utf8(s);
}

// Every node and the server must segment, fold and measure alike; a change
// of ICU's Unicode version changes names and keys, so it must be deliberate.
TEST(Transform, UnicodeVersionIsPinned) {
    EXPECT_EQ(unicode_version(), "15.0");
}

TEST(Transform, NormalisationTable) {
    struct Case {
        const char* name;
        std::u32string in, nfc, nfkd;
    };
    // In "marks reorder" the dot below has a lower combining class than the circumflex, so NFKD
    // puts U+0323 first; NFC then composes a with the dot and the result with the circumflex,
    // giving U+1EAD. The fullwidth letter and the ligature change only under NFKD, because their
    // mappings are compatibility ones.
    const Case cases[] = {
        {"ascii", U"abc", U"abc", U"abc"},
        {"e + acute composes", U"e\u0301", U"\u00E9", U"e\u0301"},
        {"marks reorder", U"a\u0302\u0323", U"\u1EAD", U"a\u0323\u0302"},
        {"no precomposed form", U"q\u0301\u0302", U"q\u0301\u0302", U"q\u0301\u0302"},
        {"hangul syllable", U"\uD55C", U"\uD55C", U"\u1112\u1161\u11AB"},
        {"jamo compose", U"\u1112\u1161\u11AB", U"\uD55C", U"\u1112\u1161\u11AB"},
        {"fullwidth and ligature", U"\uFF21\uFB01", U"\uFF21\uFB01", U"Afi"},
        {"superscript", U"x\u00B2", U"x\u00B2", U"x2"},
        {"angstrom singleton", U"\u212B", U"\u00C5", U"A\u030A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nfc(u8(c.in)), u8(c.nfc));
        EXPECT_EQ(nfkd(u8(c.in)), u8(c.nfkd));
        // A text is in NFC exactly when normalising leaves it unchanged, so the answer follows
        // from the table: true for the ligature, false for the angstrom sign.
        EXPECT_EQ(is_nfc(u8(c.in)), c.in == c.nfc);
    }
    // Ill-formed bytes come out as U+FFFD, never raw.
    EXPECT_EQ(nfc("e\xCC\x81\xFF"), u8(U"\u00E9\uFFFD"));
    EXPECT_EQ(nfkd("\xFF\xEF\xAC\x81"), u8(U"\uFFFDfi"));
    // U+FFFD itself is in NFC, but the raw byte is not what nfc() would return, so the answer is
    // false.
    EXPECT_FALSE(is_nfc("\xFF"));
}

// Unicode's normalisation conformance file, part 1 (character by character)
// and the rest; c2 is the NFC of c1 to c3, c4 that of c4 and c5, c5 the NFKD
// of all five.
TEST(Transform, NormalisationConformanceFile) {
    // A missing file would show up only as an empty stream from bzcat, so it is looked for first
    // and the test is skipped.
    std::ifstream probe(PT_UNICODE_DATA_DIR "/NormalizationTest.txt.bz2");
    if (!probe)
        GTEST_SKIP() << "NormalizationTest.txt.bz2 not installed (Debian unicode-data)";
    FILE* pipe = popen("bzcat " PT_UNICODE_DATA_DIR "/NormalizationTest.txt.bz2", "r");
    if (pipe == nullptr)
        GTEST_SKIP() << "bzcat not available";
    char buf[1024];
    int checked = 0;
    int failures = 0;
    // Ten failing lines end the run, which keeps a broad breakage readable.
    while (std::fgets(buf, sizeof buf, pipe) != nullptr && failures < 10) {
        std::string line(buf);
        // Lines with '@' only name the parts of the file; every part is checked by the same rule.
        if (line.empty() || line[0] == '#' || line[0] == '@')
            continue;
        std::vector<std::string> cols;
        std::istringstream fields(line);
        std::string field;
        // Reading stops after five columns, so the remark at the end of a line is never parsed as
        // hex.
        while (cols.size() < 5 && std::getline(fields, field, ';')) {
            std::istringstream hexes(field);
            std::string hex, text;
            while (hexes >> hex)
                append_utf8(text, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
            cols.push_back(text);
        }
        if (cols.size() < 5)
            continue;
        // Indices start at 0, so cols[1] is c2, cols[3] is c4 and cols[4] is c5.
        for (int k = 0; k < 5; ++k) {
            // NFC keeps compatibility characters: c4 and c5 compose to c4.
            const std::string& want_nfc = k < 3 ? cols[1] : cols[3];
            if (nfc(cols[k]) != want_nfc || nfkd(cols[k]) != cols[4]) {
                ADD_FAILURE() << "line: " << line;
                ++failures;
                // Leaving at the first bad column makes a line count once towards the limit of
                // ten.
                break;
            }
        }
        ++checked;
    }
    pclose(pipe);
    EXPECT_GT(checked, 15000);
}

TEST(Transform, CaseMappingTable) {
    struct Case {
        const char* name;
        std::u32string in, upper, lower;
    };
    // Mappings may change the number of characters: the one-character ligature U+FB03 becomes
    // three, and U+0130 becomes i with a combining dot. The sigma at the end of its word lowers to
    // U+03C2, which needs the whole text as context.
    const Case cases[] = {
        {"ascii", U"Hello, World 1", U"HELLO, WORLD 1", U"hello, world 1"},
        {"sharp s expands", U"Stra\u00DFe", U"STRASSE", U"stra\u00DFe"},
        {"dotted capital I, root locale", U"\u0130", U"\u0130", U"i\u0307"},
        {"dotless i", U"\u0131", U"I", U"\u0131"},
        {"plain I is not Turkish", U"I", U"I", U"i"},
        {"ligature ffi", U"\uFB03", U"FFI", U"\uFB03"},
        {"final sigma in context", U"\u039F\u0394\u039F\u03A3", U"\u039F\u0394\u039F\u03A3",
         U"\u03BF\u03B4\u03BF\u03C2"},
        {"armenian ligature", U"\u0587", U"\u0535\u0552", U"\u0587"},
        {"cyrillic", U"\u0416\u0436", U"\u0416\u0416", U"\u0436\u0436"},
        {"titlecase digraph", U"\u01C5", U"\u01C4", U"\u01C6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_upper(u8(c.in)), u8(c.upper));
        EXPECT_EQ(to_lower(u8(c.in)), u8(c.lower));
    }
    EXPECT_EQ(to_upper("a\xFF"), u8(U"A\uFFFD"));
    EXPECT_EQ(to_lower(""), "");
}

TEST(Transform, OneCharacterMappings) {
    struct Case {
        char32_t c;
        std::u32string upper, lower;
    };
    // 0xD800 is a surrogate with no UTF-8 form, so both mappings append U+FFFD, as append_utf8
    // does.
    const Case cases[] = {
        {'a', U"A", U"a"},
        {'Q', U"Q", U"q"},
        {0xDF, U"SS", U"\u00DF"},
        {0x130, U"\u0130", U"i\u0307"},
        {0x3A3, U"\u03A3", U"\u03C3"},              // out of context, never final sigma
        {0x390, U"\u0399\u0308\u0301", U"\u0390"},  // three characters
        {0x1F600, U"\U0001F600", U"\U0001F600"},
        {0xD800, U"\uFFFD", U"\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.c));
        // The strings start with "x" to show that the functions append and leave earlier content
        // alone.
        std::string up = "x", low = "x";
        append_upper(up, c.c);
        append_lower(low, c.c);
        EXPECT_EQ(up, "x" + u8(c.upper));
        EXPECT_EQ(low, "x" + u8(c.lower));
    }
}

}  // namespace
}  // namespace pt_text

/*
 * Checks the functions that turn arbitrary text into something fit to show, to use as a nickname
 * or to use as a file name. Most tests walk a table of inputs and expected results, with the case
 * name put in the failure trace. Small helpers build long or joined inputs, and unescape reverses
 * visible_text so that escaping can be checked as a round trip. The last test feeds seeded random
 * text through the same functions and asserts the properties that must hold whatever the input,
 * such as size caps, valid UTF-8 and no invisible characters.
 */
#include "names.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <vector>

#include "text.hpp"

namespace pt_proto::names {
namespace {

// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// n copies of `item` joined by zero width joiners.
std::string zwj_chain(std::string_view item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        // The joiner goes before each item except the first, so n items carry n - 1 joiners and
        // none dangles: nine emoji make 17 characters.
        if (i)
            out += "\u200D";
        out += item;
    }
    return out;
}

// Takes four bytes in UTF-8, which the byte-cap checks below rely on.
const std::string kEmoji = "\U0001F600";
// A base that may carry tag characters. The same tags after a letter are dropped, as the cleaning
// cases show.
const std::string kFlag = "\U0001F3F4";
const std::string kTag = "\U000E0061";  // tag latin small a

TEST(Names, HardInvisibleClass) {
    for (char32_t c : {0x00, 0x09, 0x0A, 0x1F, 0x7F, 0x85, 0x9F, 0xAD, 0x200B, 0x202E, 0x2066,
                       0xFEFF, 0xFFFD, 0x1D173, 0xE0001, 0xE001F}) {
        EXPECT_TRUE(is_hard_invisible(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // Near misses. 0x2065 comes just before 0x2066 of the list above, 0xFFFC + 2 just after
    // 0xFFFD, and 0xE0020 just after 0xE001F. The two joiners 0x200C and 0x200D are not in the
    // class because whether they stay depends on their neighbours, which clean_text decides.
    for (char32_t c : {0x20, 0x41, 0x7E, 0xA0, 0x200C, 0x200D, 0x2065, 0xFFFC + 2, 0xE0020}) {
        EXPECT_FALSE(is_hard_invisible(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(Names, CleanText) {
    struct Case {
        const char* name;
        std::string in;
        // Empty means a hard invisible character is dropped; a value is put in its place.
        std::optional<char32_t> repl;
        std::string want;
    };
    // Joiners stay between emoji or Devanagari letters but go between ASCII or Cyrillic ones, at
    // either end, and before an invisible character. Marks are capped at four per base and the
    // count restarts at the next letter, so 5 + 5 marks become 4 + 4. In the ill-formed case 0xC3
    // opens a two-byte character that '(' cannot finish, so the byte goes and the bracket stays.
    const Case cases[] = {
        {"zero width space", "a\u200Bb", {}, "ab"},
        {"zero width space replaced", "a\u200Bb", U'_', "a_b"},
        {"tab and line feed", "one\ttwo\nthree\r", {}, "onetwothree"},
        {"bidi override", "abc\u202Eexe.txt", {}, "abcexe.txt"},
        {"ill-formed bytes", "a\xff\xc3(b", {}, "a(b"},
        {"joiner between ascii", "a\u200Db", {}, "ab"},
        {"joiner between cyrillic", "\u0430\u200D\u0431", {}, "\u0430\u0431"},
        {"joiner between emoji", kEmoji + "\u200D" + kEmoji, {}, kEmoji + "\u200D" + kEmoji},
        {"joiner between devanagari", "\u0915\u200D\u0937", {}, "\u0915\u200D\u0937"},
        {"non-joiner between devanagari", "\u0915\u200C\u0937", {}, "\u0915\u200C\u0937"},
        {"joiner at start", "\u200D" + kEmoji, {}, kEmoji},
        {"joiner at end", kEmoji + "\u200D", {}, kEmoji},
        {"doubled joiner", kEmoji + "\u200D\u200D" + kEmoji, {}, kEmoji + "\u200D" + kEmoji},
        {"joiner before invisible", kEmoji + "\u200D\u200B" + kEmoji, {}, kEmoji + kEmoji},
        {"six combining marks", "e" + repeat("\u0301", 6), {}, "e" + repeat("\u0301", 4)},
        {"marks counted again after a letter",
         "e" + repeat("\u0301", 5) + "a" + repeat("\u0300", 5),
         {},
         "e" + repeat("\u0301", 4) + "a" + repeat("\u0300", 4)},
        {"flag with sixteen tags", kFlag + repeat(kTag, 16), {}, kFlag + repeat(kTag, 14)},
        {"flag sequence with cancel tag",
         kFlag + repeat(kTag, 3) + "\U000E007F",
         {},
         kFlag + repeat(kTag, 3) + "\U000E007F"},
        {"tag after cancel tag",
         kFlag + kTag + "\U000E007F" + kTag,
         {},
         kFlag + kTag + "\U000E007F"},
        {"tags after a letter", "a" + repeat(kTag, 3), {}, "a"},
        {"tags at start", repeat(kTag, 2) + "a", {}, "a"},
        {"selector at start", "\uFE0Fa", {}, "a"},
        {"selector after space", "a \uFE0F", {}, "a "},
        {"selector after selector", "a\uFE0F\uFE0E", {}, "a\uFE0F"},
        {"selector after letter", "a\uFE0F", {}, "a\uFE0F"},
        {"empty", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_text(c.in, c.repl), c.want);
    }
}

TEST(Names, DisplaySafe) {
    // Nine emoji joined: one cluster of 17 characters, cut to 16 and the
    // dangling joiner removed.
    const std::string nine = zwj_chain(kEmoji, 9);
    // Sixteen characters are eight emoji and eight joiners; removing the last joiner leaves a
    // chain of eight.
    EXPECT_EQ(display_safe(nine, 10), zwj_chain(kEmoji, 8));
    // The limit counts clusters. The cut-off ninth emoji is discarded rather than starting a new
    // cluster, so "a" is the second and "b" no longer fits.
    EXPECT_EQ(display_safe(nine + "ab", 2), zwj_chain(kEmoji, 8) + "a");
    EXPECT_EQ(display_safe("abc", 0), "");
    EXPECT_EQ(display_safe("abcdef", 3), "abc");
    // Dropped characters do not use up the limit; if the tab counted, only "a" would come out.
    EXPECT_EQ(display_safe("a\tb\u200Bc", 2), "ab");
    // A cluster that would pass the byte cap is left out whole, and nothing
    // after it is taken.
    EXPECT_EQ(display_safe_bytes("ab" + kEmoji + "c", 10, 5), "ab");
    // The cap is inclusive: two letters and a four-byte emoji fill six bytes exactly, and "c"
    // would be the seventh.
    EXPECT_EQ(display_safe_bytes("ab" + kEmoji + "c", 10, 6), "ab" + kEmoji);
    EXPECT_EQ(display_safe_bytes("abc", 10, 0), "");
}

// Reads the escapes of visible_text back.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.substr(i, 3) == "\\u{") {
            const auto close = s.find('}', i);
            const auto c = std::stoul(std::string(s.substr(i + 3, close - i - 3)), nullptr, 16);
            pt_text::append_utf8(out, static_cast<char32_t>(c));
            i = close + 1;
        } else {
            out += s[i++];
        }
    }
    return out;
}

TEST(Names, VisibleTextEscapesWhatCleaningDrops) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"zero-width space", "a\u200Bb.txt", "a\\u{200B}b.txt"},
        {"plain", "ab.txt", "ab.txt"},
        {"override", "\u202Egnp.exe", "\\u{202E}gnp.exe"},
        {"control", std::string("a\0b\x1b[2J", 7), "a\\u{0}b\\u{1B}[2J"},
        {"backslash", "a\\u{200B}b", "a\\u{5C}u{200B}b"},
        {"stray joiner", "a\u200Db", "a\\u{200D}b"},
        {"joined emoji", zwj_chain(kEmoji, 2), zwj_chain(kEmoji, 2)},
        {"trailing joiners", kEmoji + "\u200C\u200D", kEmoji + "\\u{200C}\\u{200D}"},
        {"selector at start", "\uFE0Fa", "\\u{FE0F}a"},
        {"marks past four", "x" + repeat("\u0301", 6),
         "x" + repeat("\u0301", 4) + repeat("\\u{301}", 2)},
        {"stray tag", "a" + kTag, "a\\u{E0061}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visible_text(c.in, 1000), c.want);
        // Also checks the table itself: each expected text must lead back to exactly its input.
        EXPECT_EQ(unescape(c.want), c.in);
    }
    // The cap counts the escape's characters.
    EXPECT_EQ(visible_text("a\u200Bb", 4), "a\\u{");
    EXPECT_EQ(visible_text("a\u200Bb", 0), "");
}

TEST(Names, TrimDangling) {
    // A complete tag sequence: flag, one tag, then the cancel tag that ends it.
    const std::string seq = kFlag + kTag + "\U000E007F";
    EXPECT_EQ(trim_dangling(kFlag + kTag + kTag, false), kFlag);
    // Trimming goes on from the end: once the joiner is gone, the cancel tag and the tag go as
    // well, down to the flag.
    EXPECT_EQ(trim_dangling(seq + "\u200D", false), kFlag);
    // With true, a tag sequence closed by its cancel tag is kept whole.
    EXPECT_EQ(trim_dangling(seq, true), seq);
    EXPECT_EQ(trim_dangling("a\uFE0F\u200D", false), "a");
    // Unlike trim_dangling on the line above, the file name variant keeps a trailing variation
    // selector and removes just the joiner.
    EXPECT_EQ(trim_dangling_filename("a\uFE0F\u200D", false), "a\uFE0F");
    EXPECT_EQ(trim_dangling_filename(seq, true), seq);
    EXPECT_EQ(trim_dangling_filename(kFlag + kTag, false), kFlag);
}

TEST(Names, SanitizeNick) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Outer spaces and '#' vanish while inner spaces turn into underscores. A result with nothing
    // but underscores counts as empty and falls back to "anon". Length is limited to 24 clusters,
    // and the byte cap can bite sooner, as in the last case.
    const Case cases[] = {
        {"spaces and hash", "  #bob smith  ", "bob_smith"},
        {"only underscores", "___", "anon"},
        {"only invisible", "\u200B\u2060\t", "anon"},
        {"empty", "", "anon"},
        {"thirty letters", repeat("x", 30), repeat("x", 24)},
        {"no-break and ideographic space", "a\u00A0b\u3000c", "a_b_c"},
        // 16 clusters of 8 bytes fill the 128-byte cap.
        {"byte cap", repeat("\U0001F44D\U0001F3FD", 30), repeat("\U0001F44D\U0001F3FD", 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_nick(c.in), c.want);
    }
}

TEST(Names, SafeFilename) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Only the part after the last slash or backslash is kept, and an empty result becomes "file".
    // Long names are cut in the stem to 200 bytes in total: 196 letters plus ".txt", or 65
    // three-byte clusters plus ".txt" for 199, since a 66th would make 202. The chain of 30 joined
    // emoji is one cluster of 207 bytes, so no stem fits, and the leading dot of ".md" is then
    // stripped.
    const Case cases[] = {
        {"parent steps", "../../etc/passwd", "passwd"},
        {"backslashes", "C:\\Users\\x\\evil.exe", "evil.exe"},
        {"trailing separator", "dir/", "file"},
        {"only dots", "...", "file"},
        {"empty", "", "file"},
        {"reserved characters", "a:b?.txt", "a_b_.txt"},
        {"all reserved characters", "a\"*<>|b", "a_____b"},
        {"device name", "con.txt", "_con.txt"},
        {"device name, mixed case", "Com1.log", "_Com1.log"},
        {"two-digit port", "COM10", "COM10"},
        {"superscript port", "lpt\u00B9", "_lpt\u00B9"},
        {"console output", "CONOUT$.dat", "_CONOUT$.dat"},
        {"device with space before dot", "nul .txt", "_nul.txt"},
        {"not a device", "console.txt", "console.txt"},
        {"trailing dot and space", "report. ", "report"},
        {"leading space and dot", " .hidden", "hidden"},
        {"tab becomes underscore", "a\tb.txt", "a_b.txt"},
        {"bidi override becomes underscore", "x\u202Etxt.exe", "x_txt.exe"},
        {"long stem, short extension", repeat("a", 300) + ".txt", repeat("a", 196) + ".txt"},
        {"extension of 18 bytes is stem", repeat("a", 300) + "." + repeat("b", 17),
         repeat("a", 200)},
        {"device name made long", "con." + repeat("a", 196), "_con." + repeat("a", 195)},
        {"first cluster over budget", zwj_chain("\U0001F468", 30) + ".md", "md"},
        {"cut keeps whole clusters", repeat("e\u0301", 100) + ".txt",
         repeat("e\u0301", 65) + ".txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = safe_filename(c.in);
        EXPECT_EQ(got, c.want);
        // One more than the 200-byte cut, to leave room for the underscore put before a device
        // name.
        EXPECT_LE(got.size(), 201u);
        // Cleaning a cleaned name must change nothing, so a name may pass through more than once
        // and still match.
        EXPECT_EQ(safe_filename(got), got) << "not stable";
    }
    // The long device name needs three passes: one alone leaves 201 bytes.
    EXPECT_EQ(filename_pass("con." + repeat("a", 196)), "_con." + repeat("a", 196));
}

// Every device name Windows keeps, in any case, alone or before an
// extension, gets a leading underscore; names that only look like one
// stay as they are.
TEST(Names, ReservedDeviceNames) {
    // Six fixed names, plus ten digits and three superscripts for each of two ports, make 32
    // names, each tried in four forms.
    std::vector<std::string> reserved = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* port : {"COM", "LPT"}) {
        for (char d = '0'; d <= '9'; ++d)
            reserved.push_back(std::string(port) + d);
        for (const char* sup : {"\u00B9", "\u00B2", "\u00B3"})
            reserved.push_back(std::string(port) + sup);
    }
    for (const auto& name : reserved) {
        std::string lower;
        // The cast matters because the superscripts are UTF-8 bytes above 127, which may be
        // negative as char, and std::tolower is undefined for such values.
        for (char ch : name)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The ".tar.gz" form shows that the name is judged by what precedes the first dot, not the
        // last.
        for (const std::string& in : {name, lower, name + ".txt", lower + ".tar.gz"})
            EXPECT_EQ(safe_filename(in), "_" + in) << in;
    }
    // Near misses: a port with no digit or two, superscript four, and device names with an extra
    // character before or after.
    for (const char* kept : {"COM", "LPT", "COM10", "LPT\u2074", "CONS", "NULL.txt", "AUX1", "CON$",
                             "PRN_", "xCON", "COM1x.txt"})
        EXPECT_EQ(safe_filename(kept), kept) << kept;
}

TEST(Names, RandomTextKeepsTheGuarantees) {
    // Characters from every class the rules treat specially, plus plain ones.
    const char32_t pool[] = {'a',     'Z',     '.',     ' ',     '/',     '\\',   ':',    '#',
                             '_',     0x09,    0xA0,    0xE9,    0x0301,  0x0430, 0x0915, 0x200B,
                             0x200C,  0x200D,  0x202E,  0x2028,  0x3000,  0xFE0F, 0xFFFD, 0x1F3F4,
                             0x1F468, 0x1F600, 0xE0061, 0xE007F, 0xE0100, 0x00B9};
    std::mt19937_64 rng(0x6e616d6573);
    for (int i = 0; i < 2000; ++i) {
        std::string in;
        // Lengths run from 0 to 119 characters, so empty input occurs too.
        const int len = static_cast<int>(rng() % 120);
        for (int k = 0; k < len; ++k)
            pt_text::append_utf8(in, pool[rng() % std::size(pool)]);
        if (rng() % 8 == 0)
            in += "\xff\xc0";  // ill-formed bytes
        SCOPED_TRACE("seed 0x6e616d6573, case " + std::to_string(i));

        const std::string shown = display_safe(in, 1 + rng() % 40);
        ASSERT_TRUE(pt_text::is_valid_utf8(shown));
        for (char32_t c : pt_text::code_points(shown))
            ASSERT_FALSE(is_hard_invisible(c));

        // Nothing is lost to the eye: the escapes read back give the text.
        const std::string visible = visible_text(in, 100000);
        ASSERT_TRUE(pt_text::is_valid_utf8(visible));
        for (char32_t c : pt_text::code_points(visible))
            ASSERT_FALSE(is_hard_invisible(c));
        if (pt_text::is_valid_utf8(in)) {
            ASSERT_EQ(unescape(visible), in);
        }

        const std::string nick = sanitize_nick(in);
        ASSERT_FALSE(nick.empty());
        ASSERT_LE(nick.size(), kMaxNickBytes);
        ASSERT_EQ(nick.find('#'), std::string::npos);

        const std::string file = safe_filename(in);
        // Must come before the checks on file.back(), which is undefined for an empty string.
        ASSERT_FALSE(file.empty());
        ASSERT_TRUE(pt_text::is_valid_utf8(file));
        ASSERT_LE(file.size(), kMaxNameBytes + 1);
        ASSERT_EQ(file.find_first_of("/\\:*?\"<>|"), std::string::npos) << file;
        // Windows drops trailing dots and spaces from file names, so a name ending in one would
        // not match the file created.
        ASSERT_NE(file.back(), '.');
        ASSERT_NE(file.back(), ' ');
        for (char32_t c : pt_text::code_points(file))
            ASSERT_FALSE(is_hard_invisible(c));
    }
}

}  // namespace
}  // namespace pt_proto::names

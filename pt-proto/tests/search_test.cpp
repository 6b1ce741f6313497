/*
 * Tests the path of a search from typed text to a yes or no for a file. Text is folded to a plain
 * lower-case form, parse splits a query into terms, exclusions and filters, and matches compares
 * these with a file's folded text, folder, extension and size. Since matches is handed text that
 * is already folded, the tests fold the file side first or write it in folded form. Many tests
 * walk a table and print the failing input.
 */
#include "search.hpp"

#include <gtest/gtest.h>

namespace pt_proto::search {
namespace {

// Uses EXPECT, since gtest's ASSERT macros need a function that returns void. After a failed parse
// the caller gets an empty Query, so the test goes on without reading a missing value.
Query ok(std::string_view text) {
    auto q = parse(text);
    EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().plain());
    return q ? *q : Query{};
}

// If parse succeeds unexpectedly, the returned error has kind Empty. A caller that expects Empty
// would then still pass its own check, and the EXPECT_FALSE here is what reports the failure.
QueryError err(std::string_view text) {
    auto q = parse(text);
    EXPECT_FALSE(q) << text;
    return q ? QueryError::empty() : q.error();
}

TEST(Fold, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Punctuation becomes a separator and symbols such as + and $ stay. Runs of separators shrink
    // to one space and vanish at the ends, so "_a-" gives "a". Compatibility forms, accents, both
    // small sigmas and skin tones are evened out, so different spellings meet in one form.
    const Case cases[] = {
        {"\uff26\uff49\uff4c\uff45\uff3f\uff2e\uff41\uff4d\uff45", "file name"},
        {"Cr\u00e8me Br\u00fbl\u00e9e", "creme brulee"},
        {"Cre\u0300me", "creme"},
        {"STRASSE", "strasse"},
        {"Stra\u00dfe", "strasse"},
        {"_a-", "a"},
        {"a+b", "a+b"},
        {"$<=>^`|~", "$<=>^`|~"},
        {"!?.,;:-_/\\", ""},
        {"  a  --  b  ", "a b"},
        {"a\tb", "ab"},  // tab is invisible, not a separator
        {"a\u00a0b", "a b"},
        {"a\u200bb\u200dc", "abc"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c3"},
        {"\u03c2", "\u03c3"},
        {"\U0001F44D\U0001F3FD", "\U0001F44D"},
        {"\uac00", "\u1100\u1161"},
        {"a\u3001b\u2014c", "a b c"},
        {"a\u2e2eb", "a b"},
        {"\u0130", "i"},  // NFKD splits off the dot, which is then dropped
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fold(c.in), c.out) << c.in;

    // Plain ASCII takes a quicker way than other text: both fold every ASCII
    // character alike, controls dropped, separators made one space.
    for (int b = 0; b < 0x80; ++b) {
        // The letters on both sides keep a separator from being trimmed away at an end. The
        // accented letter added below forces the slower way: for '-', "a-b" folds to "a b" and the
        // longer text must fold to "a be".
        std::string ascii = "a";
        ascii += static_cast<char>(b);
        ascii += "b";
        EXPECT_EQ(fold(ascii + "\u00e9"), fold(ascii) + "e") << b;
        if (b < 0x20 || b == 0x7F)
            EXPECT_EQ(fold(ascii), "ab") << b;
    }
}

TEST(ExtOf, Table) {
    struct Case {
        const char* name;
        const char* ext;
    };
    // An extension of 11 letters counts and one of 12 does not. A dot at the very start or end of
    // the name begins no extension, and the result is folded, so full-width letters give "pdf".
    const Case cases[] = {
        {"photo.JPG", "jpg"},   {"archive.tar.gz", "gz"},
        {"README", ""},         {".bashrc", ""},
        {"name.", ""},          {"a.abcdefghijk", "abcdefghijk"},
        {"a.abcdefghijkl", ""}, {"x.\uff30\uff24\uff26", "pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ext_of(c.name), c.ext) << c.name;
}

TEST(Parse, Errors) {
    EXPECT_EQ(err("   ").kind(), QueryError::Kind::Empty);
    EXPECT_EQ(err(std::string(257, 'a')).kind(), QueryError::Kind::TooLong);
    // The limit of 256 applies after the outer spaces are trimmed; here 260 characters are typed.
    EXPECT_TRUE(parse("  " + std::string(256, 'a') + "  "));
    std::string seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen += "w ";
    EXPECT_EQ(err(seventeen).kind(), QueryError::Kind::TooManyParts);
    // Sixteen letters fill the limit, and the empty phrase still counts as the seventeenth part
    // although it adds no term.
    EXPECT_EQ(err("a b c d e f g h i j k l m n o p \"\"").kind(), QueryError::Kind::TooManyParts);
    EXPECT_EQ(err("\"open phrase").kind(), QueryError::Kind::UnclosedQuote);
    EXPECT_EQ(err("-old").kind(), QueryError::Kind::NothingToMatch);
    EXPECT_EQ(err("ext:,,,").kind(), QueryError::Kind::NothingToMatch);
    EXPECT_EQ(err("\"\"").kind(), QueryError::Kind::NothingToMatch);

    // The message repeats an unknown type value as typed, capital included, while an unknown
    // filter name is lower-cased, as "By:" below shows.
    QueryError type = err("type:Spreadsheet");
    EXPECT_EQ(type.kind(), QueryError::Kind::BadFilter);
    EXPECT_EQ(type.plain(),
              "I do not know the filter \"type:Spreadsheet:\". You can use ext:, type:, size:, "
              "from:, in:.");
    QueryError by = err("report By:bob");
    EXPECT_EQ(by.plain(),
              "I do not know the filter \"by:\". You can use ext:, type:, size:, from:, in:.");
    EXPECT_EQ(err("size:10XB").plain(),
              "I could not understand the size \"10XB\". Try size:>10MB or size:1MB..5MB.");
    EXPECT_EQ(QueryError::too_long().plain(), "That search is too long (limit 256 characters).");
    EXPECT_EQ(QueryError::too_many_parts().plain(), "That search has too many parts (limit 16).");
}

TEST(Parse, WordsPhrasesAndExclusions) {
    Query q = ok("-old report");
    ASSERT_EQ(q.terms.size(), 1u);
    EXPECT_EQ(q.terms[0].text, "report");
    ASSERT_EQ(q.exclude.size(), 1u);
    EXPECT_EQ(q.exclude[0].text, "old");

    q = ok("- report");
    EXPECT_TRUE(q.exclude.empty());
    EXPECT_EQ(q.terms, (std::vector<Term>{{false, "report"}}));

    // A term is a phrase when it was quoted and folds to several words. So "single" loses its
    // quotes, and foo-bar, though it folds to two words, stays a plain term.
    q = ok("\"two words\" \"single\" foo-bar");
    EXPECT_EQ(q.terms,
              (std::vector<Term>{{true, "two words"}, {false, "single"}, {false, "foo bar"}}));
    EXPECT_TRUE(q.matches("my two words here", "", "", 0) == false);  // foo bar missing
    Query phrase = ok("\"two words\"");
    EXPECT_TRUE(phrase.matches("my two words here", "", "", 0));
    EXPECT_TRUE(phrase.matches("two words", "", "", 0));
    // A phrase must end at a word boundary, while plain terms, as below, also match inside words.
    EXPECT_FALSE(phrase.matches("my two wordsmith", "", "", 0));
    // The first hit runs on into "wordsmith", so the search has to continue to the second one.
    EXPECT_TRUE(phrase.matches("two wordsmith two words", "", "", 0));
    EXPECT_TRUE(ok("\"word\"").matches("swordfish", "", "", 0));
    EXPECT_TRUE(ok("foo-bar").matches("xfoo barx", "", "", 0));

    // Filters only as plain tokens.
    q = ok("-ext:pdf \"ext:pdf\" x");
    EXPECT_TRUE(q.exts.empty());
    // A leading minus or quotes turn ext:pdf into ordinary text, whose colon folds to a space.
    // Only the quoted one becomes a phrase.
    EXPECT_EQ(q.exclude, (std::vector<Term>{{false, "ext pdf"}}));
    EXPECT_EQ(q.terms[0], (Term{true, "ext pdf"}));
    // A quote inside a word is an ordinary character.
    q = ok("it\"s");
    EXPECT_EQ(q.terms, (std::vector<Term>{{false, "it s"}}));
    q = ok("re:plan c:foo 10:30");
    EXPECT_EQ(q.terms, (std::vector<Term>{{false, "re plan"}, {false, "c foo"}, {false, "10 30"}}));
    q = ok("-\"bad words\" good");
    EXPECT_EQ(q.exclude, (std::vector<Term>{{true, "bad words"}}));
}

TEST(Parse, Filters) {
    // The leading dot is stripped, the empty item skipped, and the second jpg dropped once case is
    // evened out.
    Query q = ok("ext:.JPG,png,,jpg");
    EXPECT_EQ(q.exts, (std::vector<std::string>{"jpg", "png"}));
    q = ok("type:photos");
    EXPECT_EQ(q.exts.size(), 14u);
    q = ok("TYPE:docs,books");
    EXPECT_EQ(q.exts.size(), 20u);  // pdf in both groups once
    EXPECT_TRUE(std::is_sorted(q.exts.begin(), q.exts.end()));
    q = ok("ext:a,b,c,d,e,f,g,h,i,j");
    // Ten extensions are given and eight kept; the surplus causes no error.
    EXPECT_EQ(q.exts.size(), 8u);
    q = ok("from:Bob,Ann in:Music");
    // Names keep the order typed, and one match is enough: "ann" is found in the second argument
    // alone.
    EXPECT_EQ(q.from, (std::vector<std::string>{"bob", "ann"}));
    EXPECT_EQ(q.within, (std::vector<std::string>{"music"}));
    EXPECT_TRUE(q.from_ok("bobby", "bobby#abc123"));
    EXPECT_TRUE(q.from_ok("x", "x#ann"));
    EXPECT_FALSE(q.from_ok("carol", "carol#xyz"));
    EXPECT_TRUE(ok("x").from_ok("anyone", "anyone#t"));
}

TEST(Parse, Sizes) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> min, max;
    };
    // A bare size sets both bounds, and a reversed range is swapped. The strict and the "or equal"
    // signs store the number itself as the bound. Units with an i count in 1024s: .5kib is 512,
    // while 1.5mb is 1,500,000.
    const Case cases[] = {
        {"size:1.5mb", 1'500'000, 1'500'000},
        {"size:5MB..1MB", 1'000'000, 5'000'000},
        {"size:>2GiB", 2'147'483'648ull, std::nullopt},
        {"size:>=10", 10, std::nullopt},
        {"size:<1k", std::nullopt, 1000},
        {"size:<=.5kib", std::nullopt, 512},
        {"size:1.", 1, 1},
        {"size:1000tb", 1'000'000'000'000'000ull, 1'000'000'000'000'000ull},
        {"size:2ti", 2ull << 40, 2ull << 40},
        {"size:0", 0, 0},
    };
    for (const auto& c : cases) {
        Query q = ok(c.text);
        EXPECT_EQ(q.size_min, c.min) << c.text;
        EXPECT_EQ(q.size_max, c.max) << c.text;
    }
    // A later size: overwrites only the bound it names.
    Query q = ok("size:1k..2k size:>5");
    EXPECT_EQ(q.size_min, 5u);
    EXPECT_EQ(q.size_max, 2000u);

    // Signs, exponents, a second dot and unknown units are refused, and one bad end spoils a whole
    // range. 1001tb fails where 1000tb passed above.
    for (const char* bad : {"size:10XB", "size:", "size:..", "size:2e9", "size:1001tb", "size:.",
                            "size:1.2.3", "size:-5", "size:5..x", "size:x..5"}) {
        EXPECT_EQ(err(bad).kind(), QueryError::Kind::BadSize) << bad;
    }
    // The first 20 characters as typed, before trimming.
    auto long_bad = parse_size_one(" 123456789012345678901234XB");
    ASSERT_FALSE(long_bad);
    EXPECT_EQ(long_bad.error().text(), " 1234567890123456789");
    EXPECT_EQ(parse_size_one(" 7KB\t").value_or(0), 7000u);
    EXPECT_FALSE(parse_size_one("7 kb"));  // the unit is everything after the number
    // The error of the first part comes first.
    EXPECT_EQ(err("size:a..b").text(), "a");
}

TEST(Query, Matches) {
    Query q = ok("report -draft ext:pdf size:1k..1m in:work");
    const std::string folder = fold("Work/2024");
    const std::string text = fold("Work/2024/Report final.pdf");
    EXPECT_TRUE(q.matches(text, folder, "pdf", 5000));
    EXPECT_FALSE(q.matches(text, folder, "doc", 5000));
    EXPECT_FALSE(q.matches(text, folder, "pdf", 999));
    EXPECT_TRUE(q.matches(text, folder, "pdf", 1000));
    EXPECT_TRUE(q.matches(text, folder, "pdf", 1'000'000));
    EXPECT_FALSE(q.matches(text, folder, "pdf", 1'000'001));
    // The text still contains "work", but in: looks at the folder argument alone.
    EXPECT_FALSE(q.matches(text, fold("home"), "pdf", 5000));
    EXPECT_FALSE(q.matches(fold("Work/report draft.pdf"), folder, "pdf", 5000));
    // No extension fails any ext: or type: query.
    EXPECT_FALSE(ok("type:docs").matches("readme", "", ext_of("README"), 1));
    EXPECT_FALSE(ok("ext:bashrc").matches("bashrc", "", ext_of(".bashrc"), 1));
}

}  // namespace
}  // namespace pt_proto::search

/*
 * Tests reading and writing JSON through field tables, with two small records, Inner and Doc, as
 * the subjects. Text goes through parse or parse_packed to a document, and from there through the
 * Record tables to a struct; from_text does both steps, and to_compact and to_pretty go the other
 * way. Many tests compare two routes to the same result: packed against plain reading, and the
 * quick scanner against the full parser. Error texts are part of what is checked, including the
 * path to the faulty value.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The smallest record used inside a list: a byte array of fixed length, for the length errors, and
// an optional number, for null and missing keys.
struct Inner {
    std::array<std::uint8_t, 2> id{};
    std::optional<std::uint64_t> seq;
    bool operator==(const Inner&) const = default;
};

// Holds one member for each kind of value the reader is tested on. The defaulted operator== lets a
// test compare two whole results in one step.
struct Doc {
    std::uint32_t schema = 0;
    std::string name;
    std::vector<Inner> items;
    std::vector<std::uint8_t> blob;
    bool flag = false;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> when;
    std::filesystem::path dir;
    bool on = false;
    bool operator==(const Doc&) const = default;
};

}  // namespace

template <>
struct pt_base::json::Record<Inner> {
    static const auto& fields() {
        // Each entry ties a key to a member, and the order counts: keys are written in this order,
        // and a record given as an array is read by position, so [[9,8],5] has id first and seq
        // second.
        static const auto f = std::tuple{req("id", &Inner::id), opt("seq", &Inner::seq)};
        return f;
    }
};

template <>
struct pt_base::json::Record<Doc> {
    static const auto& fields() {
        // The third argument of the last opt is the value taken when the key is missing. It is
        // true while Doc itself starts `on` as false, so a test can tell the table's default from
        // the struct's. Adding a field changes the count in the "record of 8 fields" error and the
        // positions of the array form.
        static const auto f = std::tuple{req("schema", &Doc::schema), req("name", &Doc::name),
                                         req("items", &Doc::items),   opt("blob", &Doc::blob),
                                         opt("flag", &Doc::flag),     opt("when", &Doc::when),
                                         opt("dir", &Doc::dir),       opt("on", &Doc::on, true)};
        return f;
    }
};

namespace pt_base::json {
namespace {

TEST(Json, ParseRefusesWhatIsNotExactlyOneValue) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {.name = "empty", .text = "", .error = "unexpected end of input"},
        {.name = "blank", .text = "  \n", .error = "unexpected end of input"},
        {.name = "trailing whitespace", .text = "{\"a\":1}\n \t", .error = ""},
        {.name = "two values", .text = "{} {}", .error = "expected end of input"},
        {.name = "garbage after", .text = "[1]x", .error = "expected end of input"},
        {.name = "duplicate at top",
         .text = R"({"a":1,"b":2,"a":3})",
         .error = "duplicate field `a`"},
        {.name = "duplicate nested",
         .text = R"({"rooms":[{"id":1},{"id":1,"id":2}]})",
         .error = "duplicate field `id` at rooms[1]"},
        {.name = "duplicate deep",
         .text = R"({"x":{"y":[[],[{"k":1,"k":2}]]}})",
         .error = "duplicate field `k` at x.y[1][0]"},
        {.name = "duplicate inside top-level list",
         .text = R"([0,{"k":1,"k":2}])",
         .error = "duplicate field `k` at [1]"},
        {.name = "same key in sibling objects", .text = R"([{"a":1},{"a":2}])", .error = ""},
        {.name = "invalid UTF-8 in string", .text = "\"\xff\"", .error = "ill-formed UTF-8"},
        // The lexer takes a NUL byte for the end of the input: what follows
        // one must not be ignored.
        {.name = "NUL after the value",
         .text = std::string("{\"a\":1}\0{\"b\":2}", 15),
         .error = "line 1, column 8: a NUL byte after the value"},
        {.name = "NUL after a line break",
         .text = std::string("[1]\n \0", 6),
         .error = "line 2, column 2: a NUL byte after the value"},
        {.name = "NUL inside the value",
         .text = std::string("[1,\0 2]", 7),
         .error = "unexpected end of input"},
        {.name = "NUL first", .text = std::string("\0[]", 3), .error = "unexpected end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both readers say the same of every case.
        for (auto read : {&parse, &parse_packed}) {
            auto r = read(c.text);
            if (std::string_view(c.error).empty()) {
                EXPECT_TRUE(r.has_value()) << r.error().message();
            } else {
                ASSERT_FALSE(r.has_value());
                // Only a part of the message is asked for, so the table need not repeat positions
                // or the parser's further wording.
                EXPECT_NE(r.error().message().find(c.error), std::string::npos)
                    << r.error().message();
                // The nlohmann library starts its exception texts with this prefix, which must not
                // reach the callers.
                EXPECT_FALSE(r.error().message().starts_with("[json.exception"));
            }
        }
    }
}

// `depth` open arrays around an object whose key repeats.
std::string nested_duplicate(std::size_t depth) {
    // The object is a level of its own, so the nesting is depth + 1.
    return std::string(depth, '[') + R"({"k":1,"k":2})" + std::string(depth, ']');
}

TEST(Json, NestingIsLimited) {
    // A damaged state file must give an error, never a crash or a long wait:
    // the duplicate key's path once took a stack frame and a copy per level.
    auto deep = parse(nested_duplicate(100'000));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "nesting deeper than 512 levels");

    // These brackets are balanced and hold no duplicate key, so depth is the only ground for
    // refusing them. The two lines below pin the limit itself: max_depth levels pass and one more
    // fails.
    EXPECT_FALSE(parse(std::string(200'000, '[') + std::string(200'000, ']')).has_value());
    EXPECT_TRUE(parse(std::string(max_depth, '[') + std::string(max_depth, ']')).has_value());
    EXPECT_FALSE(parse(std::string(max_depth + 1, '[') + std::string(max_depth + 1, ']')));
    EXPECT_FALSE(parse(nested_duplicate(max_depth)).has_value());

    // At the deepest allowed level the duplicate's path is named in full.
    auto r = parse(nested_duplicate(max_depth - 1));
    // With max_depth - 1 arrays the object sits exactly at the limit, so the parser reaches the
    // repeated key. The path then has one "[0]" for each array around the object, 511 of them for
    // a limit of 512.
    ASSERT_FALSE(r.has_value());
    std::string where;
    for (std::size_t i = 0; i < max_depth - 1; ++i)
        where += "[0]";
    EXPECT_EQ(r.error().message(), "duplicate field `k` at " + where);
}

TEST(Json, WhereOfAnyDepthIsBuiltWithoutRecursion) {
    std::vector<Where> chain(1);
    // Room for the root and the 100,000 steps is taken at once, so no push_back moves the links
    // made earlier and references to them stay valid.
    chain.reserve(100'001);
    // Even steps add an element and odd ones a member: i = 0 to 3 give [0], .a, [2] and .a. Since
    // i % 10 is a single digit, each pair adds five characters, and 50,000 pairs make 250,000.
    for (std::size_t i = 0; i < 100'000; ++i)
        chain.push_back(i % 2 ? chain.back().member("a") : chain.back().element(i % 10));
    std::string s = chain.back().str();
    EXPECT_EQ(s.size(), 50'000 * std::string_view("[0].a").size());
    EXPECT_TRUE(s.starts_with("[0].a[2].a[4].a"));
    // The first link is the root and has no text; chain[2] is two steps further and is not changed
    // by the links built on it.
    EXPECT_EQ(chain[0].str(), "");
    EXPECT_EQ(chain[2].str(), "[0].a");
}

TEST(Json, ReadsRecordsStrictly) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // empty: accepted
    };
    // Numbers are judged by how the parser holds them. 4294967296 is 2^32, an integer just past
    // u32, so it is an invalid value. 18446744073709551616 is 2^64 and fits no integer, so it
    // arrives as floating point and is an invalid type, as 1e0 is although its value is whole. In
    // the array form missing entries count as missing fields, and more than 8 entries are refused.
    const Case cases[] = {
        {.name = "minimal", .text = R"({"schema":1,"name":"n","items":[]})", .error = ""},
        {.name = "unknown keys ignored",
         .text = R"({"schema":1,"name":"n","items":[{"id":[1,2],"x":{"y":[]}}],"zz":null})",
         .error = ""},
        {.name = "missing required",
         .text = R"({"schema":1,"name":"n"})",
         .error = "missing field `items`"},
        {.name = "missing required nested",
         .text = R"({"schema":1,"name":"n","items":[{}]})",
         .error = "items[0]: missing field `id`"},
        {.name = "negative",
         .text = R"({"schema":-1,"name":"n","items":[]})",
         .error = "schema: invalid value: integer `-1`, expected u32"},
        {.name = "fraction",
         .text = R"({"schema":1.5,"name":"n","items":[]})",
         .error = "schema: invalid type: floating point"},
        {.name = "exponent",
         .text = R"({"schema":1e0,"name":"n","items":[]})",
         .error = "schema: invalid type: floating point"},
        {.name = "past u32",
         .text = R"({"schema":4294967296,"name":"n","items":[]})",
         .error = "schema: invalid value: integer `4294967296`, expected u32"},
        {.name = "past u64",
         .text = R"({"schema":1,"name":"n","items":[{"id":[1,2],"seq":18446744073709551616}]})",
         .error = "items[0].seq: invalid type: floating point"},
        {.name = "largest u64",
         .text = R"({"schema":1,"name":"n","items":[{"id":[1,2],"seq":18446744073709551615}]})",
         .error = ""},
        {.name = "short byte array",
         .text = R"({"schema":1,"name":"n","items":[{"id":[1]}]})",
         .error = "items[0].id: invalid length 1, expected 2 bytes"},
        {.name = "long byte array",
         .text = R"({"schema":1,"name":"n","items":[{"id":[1,2,3]}]})",
         .error = "items[0].id: invalid length 3, expected 2 bytes"},
        {.name = "byte over 255",
         .text = R"({"schema":1,"name":"n","items":[],"blob":[0,256]})",
         .error = "blob[1]: invalid value: integer `256`"},
        {.name = "negative byte",
         .text = R"({"schema":1,"name":"n","items":[],"blob":[-1]})",
         .error = "blob[0]: invalid value: integer `-1`"},
        {.name = "string for list",
         .text = R"({"schema":1,"name":"n","items":"x"})",
         .error = "items: invalid type: string, expected a list"},
        {.name = "number for string",
         .text = R"({"schema":1,"name":3,"items":[]})",
         .error = "name: invalid type: integer `3`, expected a string"},
        {.name = "pair of three",
         .text = R"({"schema":1,"name":"n","items":[],"when":[1,2,3]})",
         .error = "when: invalid length 3, expected a pair of 2"},
        {.name = "not an object",
         .text = R"([1,"n",[],[],false,null,"/d",true,9])",
         .error = "invalid length 9, expected a record of 8 fields"},
        {.name = "a number", .text = "7", .error = "invalid type: integer `7`, expected a record"},
        {.name = "empty object", .text = "{}", .error = "missing field `schema`"},
        {.name = "record as array", .text = R"([1,"n",[[[9,8]]]])", .error = ""},
        {.name = "null optional",
         .text = R"({"schema":1,"name":"n","items":[],"when":null})",
         .error = ""},
        {.name = "null required",
         .text = R"({"schema":1,"name":null,"items":[]})",
         .error = "name: invalid type: null, expected a string"},
        // Lists of small integers that are not byte arrays, and byte arrays
        // that stop being bytes part way.
        {.name = "pair of bytes",
         .text = R"({"schema":1,"name":"n","items":[],"when":[7,9]})",
         .error = ""},
        {.name = "bytes for a string",
         .text = R"({"schema":1,"name":[1,2],"items":[]})",
         .error = "name: invalid type: list, expected a string"},
        {.name = "bytes for records",
         .text = R"({"schema":1,"name":"n","items":[1,2]})",
         .error = "items[0]: invalid type: integer `1`, expected a record"},
        {.name = "bytes then a large one",
         .text = R"({"schema":1,"name":"n","items":[],"blob":[1,2,256,3]})",
         .error = "blob[2]: invalid value: integer `256`"},
        {.name = "bytes then a list",
         .text = R"({"schema":1,"name":"n","items":[],"blob":[1,[2]]})",
         .error = "blob[1]: invalid type: list, expected a byte (0 to 255)"},
        {.name = "whole record of bytes", .text = R"([1])", .error = "missing field `name`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_text<Doc>(c.text);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            // The error includes the path to the value, such as items[0].seq, so a right complaint
            // about the wrong place fails as well.
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        }
        // Reading packs byte arrays; the plain document reads the same.
        auto doc = parse(c.text);
        // The texts in this table are all well-formed JSON. What fails is the step from document
        // to record, so parsing alone must succeed.
        ASSERT_TRUE(doc.has_value());
        Doc plain;
        auto st = read(*doc, Where{}, plain);
        // Packing is a matter of storage only: both routes must agree on success, and then on the
        // whole record or on the whole error text.
        ASSERT_EQ(st.has_value(), r.has_value());
        if (r)
            EXPECT_EQ(plain, *r);
        else
            EXPECT_EQ(st.error().message(), r.error().message());
    }
}

TEST(Json, PackedParseGivesByteArraysAsOneValue) {
    // A list is packed only if it has elements and they all fit a byte. "b" is empty and stays a
    // list, "c" and "e" stop being bytes at their second element and must come back as ordinary
    // lists with the first one kept, and "d" is a list whose elements are packed one by one.
    auto v = parse_packed(R"({"a":[1,255,0],"b":[],"c":[1,256],"d":[[1],[2,3]],"e":[1,-1]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE((*v)["a"].is_binary());
    EXPECT_EQ((*v)["a"].get_binary(), (std::vector<std::uint8_t>{1, 255, 0}));
    EXPECT_TRUE((*v)["b"].is_array());
    EXPECT_EQ((*v)["c"], Value::parse("[1,256]"));
    EXPECT_TRUE((*v)["d"].is_array());
    EXPECT_TRUE((*v)["d"][1].is_binary());
    EXPECT_EQ((*v)["e"], Value::parse("[1,-1]"));
    // The duplicate-key text still names where it is, past packed lists.
    auto dup = parse_packed(R"({"x":[[1,2],{"k":1,"k":2}]})");
    ASSERT_FALSE(dup.has_value());
    // The packed [1,2] still counts as one element of x, which puts the object at index 1.
    EXPECT_EQ(dup.error().message(), "duplicate field `k` at x[1]");
}

// Same kind and contents all the way down; operator== alone would take an
// unsigned 0 for a signed one and say nothing of where they differ.
::testing::AssertionResult same_value(const Value& a, const Value& b, const std::string& at = "") {
    if (a.type() != b.type())
        return ::testing::AssertionFailure()
               << "at `" << at << "`: " << a.type_name() << " vs " << b.type_name();
    if (a.is_array() || a.is_object()) {
        if (a.size() != b.size())
            return ::testing::AssertionFailure() << "at `" << at << "`: sizes differ";
        // The sizes are equal at this point, so ib cannot run past the end of b. Objects are
        // walked in step as well, which means their keys must come in the same order and not
        // merely be the same set.
        auto ib = b.begin();
        std::size_t i = 0;
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib, ++i) {
            if (a.is_object() && ia.key() != ib.key())
                return ::testing::AssertionFailure() << "at `" << at << "`: keys differ";
            // The path grows on the way down, ".a" for a member and "[2]" for an element, so a
            // failure deep inside names its place.
            auto r = same_value(
                *ia, *ib, at + (a.is_object() ? "." + ia.key() : "[" + std::to_string(i) + "]"));
            if (!r)
                return r;
        }
        return ::testing::AssertionSuccess();
    }
    if (a != b)
        return ::testing::AssertionFailure()
               << "at `" << at << "`: " << a.dump() << " vs " << b.dump();
    return ::testing::AssertionSuccess();
}

// parse_packed reads well-formed documents in one pass of its own and gives
// everything else to the full parser: both must give the same value, of the
// same kinds, or the same error.
TEST(Json, QuickReaderGivesWhatTheFullParserGives) {
    // Whether scan_packed gives a value for the text or leaves it to the full parser.
    enum class Quick { takes, leaves };
    struct Case {
        const char* name;
        std::string text;
        Quick quick;
    };
    const std::string deep = std::string(max_depth, '[') + std::string(max_depth, ']');
    // One array more around the deepest allowed text, which makes it max_depth + 1 levels.
    const std::string too_deep = "[" + deep + "]";
    const Case cases[] = {
        // Values of every kind.
        {"bytes", R"({"a":[1,255,0],"b":[ 7 , 8 ]})", Quick::takes},
        {"empty containers", R"({"a":[],"b":{},"c":[[],{}]})", Quick::takes},
        {"byte then larger", "[1,2,256,3]", Quick::takes},
        {"larger first", "[256,1]", Quick::takes},
        {"four digits after bytes", "[1,1000,0]", Quick::takes},
        {"byte then negative", "[1,-1]", Quick::takes},
        {"minus zero is signed", "[-0,0]", Quick::takes},
        {"bytes then other kinds", R"([1,"a",2,[3],{"k":[4]},true,false,null])", Quick::takes},
        {"nested byte arrays", "[[1],[2,3],[[4]],[]]", Quick::takes},
        {"integer limits", "[18446744073709551615,-9223372036854775808]", Quick::takes},
        {"scalars at the top", "  \"text\"\n", Quick::takes},
        {"top-level number", "\t42\r\n", Quick::takes},
        {"escapes", R"(["\"\\\/\b\f\n\r\t","\u0000\u00e9\u20AC","\ud83d\ude00"])", Quick::takes},
        {"raw UTF-8 and DEL", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"]", Quick::takes},
        {"keys sorted, escaped", R"({"z":1,"a\u0041":2,"é":3})", Quick::takes},
        {"deepest allowed", deep, Quick::takes},
        // Forms no file of ours holds: the full parser reads them.
        {"fraction", "[1.5]", Quick::leaves},
        {"exponent", "[1e3,2]", Quick::leaves},
        {"past 64 bits", "[18446744073709551616]", Quick::leaves},
        {"below the signed limit", "[-9223372036854775809]", Quick::leaves},
        {"byte order mark", "\xef\xbb\xbf[1]", Quick::leaves},
        // Damaged documents: the full parser's error texts.
        {"empty", "", Quick::leaves},
        {"cut in a byte array", R"({"id":[1,2,)", Quick::leaves},
        {"cut after a byte", "[1", Quick::leaves},
        {"cut in a string", R"({"nick":"an)", Quick::leaves},
        {"trailing comma", "[1,2,]", Quick::leaves},
        {"missing comma", "[1 2]", Quick::leaves},
        {"leading zero", "[01]", Quick::leaves},
        {"bare minus", "[-]", Quick::leaves},
        {"plus sign", "[+1]", Quick::leaves},
        {"hex escape cut", R"(["\u12"])", Quick::leaves},
        {"unknown escape", R"(["\x"])", Quick::leaves},
        {"lone low surrogate", R"(["\udc00"])", Quick::leaves},
        {"high surrogate alone", R"(["\ud800x"])", Quick::leaves},
        {"high then not low", R"(["\ud800\u0041"])", Quick::leaves},
        {"control character", "[\"a\nb\"]", Quick::leaves},
        {"invalid UTF-8", "[\"\xff\"]", Quick::leaves},
        {"overlong UTF-8", "[\"\xc0\x80\"]", Quick::leaves},
        {"surrogate in UTF-8", "[\"\xed\xa0\x80\"]", Quick::leaves},
        {"past U+10FFFF", "[\"\xf4\x90\x80\x80\"]", Quick::leaves},
        {"cut UTF-8", "[\"\xe2\x82\"]", Quick::leaves},
        {"misspelt literal", "[tru]", Quick::leaves},
        {"literal run on", "[nullx]", Quick::leaves},
        {"key without quotes", "{a:1}", Quick::leaves},
        {"missing colon", R"({"a" 1})", Quick::leaves},
        {"duplicate key", R"({"x":[[1,2],{"k":1,"k":2}]})", Quick::leaves},
        {"two values", "{} {}", Quick::leaves},
        {"NUL after the value", std::string("[1]\0", 4), Quick::leaves},
        {"too deep", too_deep, Quick::leaves},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto quick = detail::scan_packed(c.text);
        const auto full = detail::parse_packed_full(c.text);
        const auto packed = parse_packed(c.text);
        // Checked on its own because the fallback would hide a change here: if scan_packed took
        // nothing, parse_packed would still give the right values and only lose the single pass.
        EXPECT_EQ(quick.has_value(), c.quick == Quick::takes);
        ASSERT_EQ(packed.has_value(), full.has_value());
        if (quick) {
            // A text the quick pass takes must be one the full parser accepts, otherwise damaged
            // input would be read as good.
            ASSERT_TRUE(full.has_value()) << full.error().message();
            EXPECT_TRUE(same_value(*quick, *full));
        }
        // This compares the public function whichever way it went, so the fallback's errors are
        // covered too.
        if (full)
            EXPECT_TRUE(same_value(*packed, *full));
        else
            EXPECT_EQ(packed.error().message(), full.error().message());
    }
}

TEST(Json, MissingOptionalKeysReadAsTheirDefaults) {
    // The keys stand in another order than in the table, which must make no difference when a
    // record is read from an object.
    auto d = from_text<Doc>(R"({"items":[{"id":[3,4]}],"name":"é","schema":7})").value();
    EXPECT_EQ(d.schema, 7u);
    EXPECT_EQ(d.name, "é");
    ASSERT_EQ(d.items.size(), 1u);
    EXPECT_EQ(d.items[0].id, (std::array<std::uint8_t, 2>{3, 4}));
    EXPECT_FALSE(d.items[0].seq.has_value());
    EXPECT_TRUE(d.blob.empty());
    EXPECT_FALSE(d.flag);
    EXPECT_FALSE(d.when.has_value());
    EXPECT_TRUE(d.dir.empty());
    EXPECT_TRUE(d.on);  // a default other than the type's zero

    // The one item is [[9,8],5], so 5 lands in seq by its position. The outer array stops after
    // items, and the fields after it take their defaults, `on` its true from the table.
    auto a = from_text<Doc>(R"([1,"n",[[[9,8],5]]])").value();
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].seq, 5u);
    EXPECT_TRUE(a.on);
}

TEST(Json, WritesKeysInTableOrder) {
    Doc d;
    d.schema = 1;
    d.name = "x\"y";
    d.items = {Inner{.id = {1, 2}, .seq = 9}, Inner{.id = {0, 255}, .seq = std::nullopt}};
    d.when = std::pair<std::uint64_t, std::uint32_t>{5, 6};
    d.dir = "/tmp/d";
    // Fields are written even when they hold their defaults: the empty seq becomes null, and `on`
    // appears as false because this Doc was built in code and never took the table's default.
    EXPECT_EQ(
        to_compact(d).value(),
        R"({"schema":1,"name":"x\"y","items":[{"id":[1,2],"seq":9},{"id":[0,255],"seq":null}],)"
        R"("blob":[],"flag":false,"when":[5,6],"dir":"/tmp/d","on":false})");
    Inner i{.id = {1, 2}, .seq = std::nullopt};
    EXPECT_EQ(to_pretty(i).value(), "{\n  \"id\": [\n    1,\n    2\n  ],\n  \"seq\": null\n}");

    auto back = from_text<Doc>(to_pretty(d).value()).value();
    // The round trip depends on `on` being written. Left out, it would come back as true and the
    // two texts would differ.
    EXPECT_EQ(to_compact(back).value(), to_compact(d).value());
}

TEST(Json, InvalidUnicodeCannotBeWritten) {
    Doc d;
    // A POSIX path may hold any byte but NUL, whereas JSON text must be Unicode, and 0xFF occurs
    // nowhere in UTF-8. Writing has to fail, with the field named, instead of storing a path that
    // would not read back the same.
    d.dir = std::filesystem::path(std::string("/tmp/\xff"));
    auto r = to_compact(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "dir: path is not valid Unicode");

    Doc s;
    // 0xC3 opens a two-byte sequence and nothing follows it.
    s.name = "\xc3";
    EXPECT_FALSE(to_compact(s).has_value());
}

TEST(Json, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // C0 80 and E0 80 80 are longer forms than their character needs, ED A0 80 would be the
    // surrogate U+D800, and F4 90 80 80 would be U+110000, one past the last code point. The
    // others lack a continuation byte or, as with a bare 80, a lead byte.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc0\x80", false},
        {"\xe0\x80\x80", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\xc3", false},
        {"\x80", false},
        {"a\xe2\x82", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace pt_base::json

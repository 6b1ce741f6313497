/*
 * Runs append_json_string over a table of inputs and compares the literal byte for byte. Where
 * ill-formed bytes are replaced, the result must also be valid UTF-8 and be accepted by the JSON
 * parser.
 */
#include "json_string.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json.hpp"

namespace pt_base {
namespace {

constexpr JsonStringStyle kRecord{.short_escapes = false, .replace_ill_formed = false};

TEST(JsonString, EscapesAndUtf8) {
    struct Case {
        std::string_view in, out;
        JsonStringStyle style = {};
    };
    // The number of U+FFFD follows the split into subparts. ED allows only 80..9F next, so in ED
    // A0 80 each byte stands alone and gives three. F0 9F 98 is a good start cut short by the
    // quote, so it gives one, and the quote is still escaped.
    const Case cases[] = {
        {.in = "plain", .out = "\"plain\""},
        {.in = "", .out = "\"\""},
        {.in = "a\\b\"c", .out = "\"a\\\\b\\\"c\""},
        {.in = std::string_view("\x01\x1f\r\t", 4), .out = "\"\\u0001\\u001f\\r\\t\""},
        {.in = std::string_view("\0\b\f\n\x7f", 5), .out = "\"\\u0000\\b\\f\\n\x7f\""},
        {.in = "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
         .out = "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\""},
        // U+FFFD itself is a character like any other.
        {.in = "\xEF\xBF\xBD", .out = "\"\xEF\xBF\xBD\""},
        // Invalid bytes become U+FFFD, one per maximal bad sequence.
        {.in = "a\xFF"
               "b",
         .out = "\"a\xEF\xBF\xBD"
                "b\""},
        {.in = "\xE2\x82", .out = "\"\xEF\xBF\xBD\""},
        {.in = "\xED\xA0\x80", .out = "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {.in = "\xF0\x9F\x98\"", .out = "\"\xEF\xBF\xBD\\\"\""},
        {.in = "\xC0\x80\x80", .out = "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {.in = "\xE0\x80\x80", .out = "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {.in = "\xF4\x90\x80\x80", .out = "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        // The fatal-error record's form: only the line feed short, bytes kept.
        {.in = std::string_view("\t\r\n\"\\\b\f", 7),
         .out = "\"\\u0009\\u000d\\n\\\"\\\\\\u0008\\u000c\"",
         .style = kRecord},
        {.in = "a\xFF\xE2\x82", .out = "\"a\xFF\xE2\x82\"", .style = kRecord},
    };
    for (const auto& c : cases) {
        // The leading "x" shows that the text is appended and does not replace what was there;
        // substr(1) drops it again before parsing.
        std::string out = "x";
        append_json_string(out, c.in, c.style);
        EXPECT_EQ(out, "x" + std::string(c.out)) << c.in;
        // Styles that copy bytes as they are may give invalid UTF-8, as a\xFF\xE2\x82 does, so
        // they are left out here.
        if (c.style.replace_ill_formed) {
            EXPECT_TRUE(json::is_valid_utf8(out)) << c.in;
            auto back = json::parse(out.substr(1));
            ASSERT_TRUE(back) << back.error().full();
        }
    }
}

}  // namespace
}  // namespace pt_base

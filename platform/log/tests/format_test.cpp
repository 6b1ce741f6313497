/*
 * The tests pin the exact output of the log formatter and the rules it rests on: JSON and text
 * layout, replacement of bad UTF-8, and UTC date arithmetic. Inputs are fixed values, or come from
 * a seeded generator, so a failure repeats on the next run. The layout tests compare whole lines,
 * so a change in field order, spacing or escaping shows up as a mismatch.
 */
#include "format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <random>

#include "json_string.hpp"

namespace pt_log {
namespace {

TimePoint at(std::int64_t us) {
    return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::microseconds(us)));
}

TEST(Format, GoldenJsonLine) {
    // NaN has no number form in JSON, so the expected line carries it as the string "nan".
    const Field fields[] = {
        {"version", "0.1.0"}, {"count", 3},   {"neg", -2},
        {"ok", true},         {"ratio", 0.5}, {"nan", std::numeric_limits<double>::quiet_NaN()}};
    Event e{.time = at(1'767'323'045'000'006LL),  // 2026-01-02T03:04:05.000006Z
            .level = Level::Info,
            .target = "pt_node::logging",
            .message = "logging \"started\"\n",
            .fields = fields};
    std::string line;
    format_event(line, Format::Json, e);
    EXPECT_EQ(line,
              "{\"timestamp\":\"2026-01-02T03:04:05.000006Z\",\"level\":\"INFO\",\"fields\":"
              "{\"message\":\"logging \\\"started\\\"\\n\",\"version\":\"0.1.0\",\"count\":3,"
              "\"neg\":-2,\"ok\":true,\"ratio\":0.5,\"nan\":\"nan\"},"
              "\"target\":\"pt_node::logging\"}\n");
    // The line's final newline is whitespace to a JSON parser, so the whole line can be checked as
    // it is.
    EXPECT_TRUE(nlohmann::json::accept(line));
}

TEST(Format, TextLine) {
    const Field fields[] = {{"peer", "ab12"}, {"why", "no room"}, {"n", 7u}};
    Event e{.time = at(0),
            .level = Level::Warn,
            .target = "pt_server::dir",
            .message = "refused\tit",
            .fields = fields};
    std::string line;
    format_event(line, Format::Text, e);
    EXPECT_EQ(line,
              "1970-01-01T00:00:00.000000Z   WARN pt_server::dir: refused\\tit peer=ab12 "
              "why=\"no room\" n=7\n");
}

// JSON strings replace bad bytes exactly where the text library's lossy
// decoder does: a line's JSON and text forms, and a file written from lossy
// text, say the same.
TEST(Format, JsonStringsReplaceAsTheLossyDecoder) {
    // Bytes around every boundary of the UTF-8 tables, and some ASCII.
    const unsigned char alphabet[] = {'a',  '"',  '\\', 0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                      0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                      0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(54);
    for (int n = 0; n < 20'000; ++n) {
        // Lengths run from 0 to 8, so the empty string and sequences cut off by the end of the
        // input both occur.
        std::string in(rng() % 9, ' ');
        for (char& c : in)
            c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
        std::string direct, lossy;
        pt_base::append_json_string(direct, in);
        pt_base::append_json_string(lossy, utf8_lossy(in));
        ASSERT_EQ(direct, lossy) << ::testing::PrintToString(in);
    }
}

TEST(Format, Utf8Checks) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("long ascii run that crosses words \xC3\xA9 and more ascii"));
    EXPECT_FALSE(is_valid_utf8("long ascii run that crosses words \xC3"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    // A four-byte sequence cut short after three bytes becomes one U+FFFD, while the two stray
    // continuation bytes further down become one each.
    EXPECT_EQ(utf8_lossy("ok\xF0\x9F\x98"
                         "!"),
              "ok\xEF\xBF\xBD!");
    EXPECT_EQ(utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Format, Timestamps) {
    EXPECT_EQ(format_timestamp_micros(at(0)), "1970-01-01T00:00:00.000000Z");
    // The first number is midnight of 2000-02-29 (day 11016 times 86400 seconds); the second adds
    // all but one microsecond of a day.
    EXPECT_EQ(format_timestamp_micros(at(951'782'400'000'000LL + 86'399'999'999LL)),
              "2000-02-29T23:59:59.999999Z");
    // Times before 1970 must round down to the previous day; rounding toward zero would give day
    // 0.
    EXPECT_EQ(format_timestamp_micros(at(-1)), "1969-12-31T23:59:59.999999Z");
    for (std::int64_t d : {-719468LL, -1LL, 0LL, 11016LL, 20454LL, 2932896LL}) {
        const auto c = civil_from_days(d);
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
    }
    EXPECT_EQ(format_date(civil_from_days(-719468)), "0000-03-01");
}

}  // namespace
}  // namespace pt_log

#include "format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace pt_log {
namespace {

TimePoint at(std::int64_t us) {
    return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::microseconds(us)));
}

TEST(Format, GoldenJsonLine) {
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

TEST(Format, JsonStringsAreEscapedAndValid) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {.in = "plain", .out = "\"plain\""},
        {.in = "a\\b\"c", .out = "\"a\\\\b\\\"c\""},
        {.in = std::string_view("\x01\x1f\r\t", 4), .out = "\"\\u0001\\u001f\\r\\t\""},
        {.in = "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
         .out = "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\""},
        // Invalid bytes become U+FFFD, one per maximal bad sequence.
        {.in = "a\xFF"
               "b",
         .out = "\"a\xEF\xBF\xBD"
                "b\""},
        {.in = "\xE2\x82", .out = "\"\xEF\xBF\xBD\""},
        {.in = "\xED\xA0\x80", .out = "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

TEST(Format, Utf8Checks) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("long ascii run that crosses words \xC3\xA9 and more ascii"));
    EXPECT_FALSE(is_valid_utf8("long ascii run that crosses words \xC3"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_EQ(utf8_lossy("ok\xF0\x9F\x98"
                         "!"),
              "ok\xEF\xBF\xBD!");
    EXPECT_EQ(utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Format, Timestamps) {
    EXPECT_EQ(format_timestamp_micros(at(0)), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(format_timestamp_micros(at(951'782'400'000'000LL + 86'399'999'999LL)),
              "2000-02-29T23:59:59.999999Z");
    EXPECT_EQ(format_timestamp_micros(at(-1)), "1969-12-31T23:59:59.999999Z");
    for (std::int64_t d : {-719468LL, -1LL, 0LL, 11016LL, 20454LL, 2932896LL}) {
        const auto c = civil_from_days(d);
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
    }
    EXPECT_EQ(format_date(civil_from_days(-719468)), "0000-03-01");
}

}  // namespace
}  // namespace pt_log

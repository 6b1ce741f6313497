/*
 * Checks how the text after `/limit` becomes a `LimitArg` or an error message, and how a rate in
 * bytes per second is written out. Small helpers wrap expected values in the type that
 * `parse_limit_args` returns, so each table row is one comparison. Messages are compared whole,
 * and rewording one means changing it here too. The last test joins both directions by formatting
 * a parsed rate and parsing the result.
 */
#include "commands/limits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/fmt.hpp"

namespace plumtrove::limits {
namespace {

using Result = std::expected<LimitArg, std::string>;

// An empty side means that the direction was not named, while 0 means no limit: `up 0` gives 0 and
// empty, `all off` gives 0 and 0.
Result set(std::optional<std::uint64_t> up, std::optional<std::uint64_t> down) {
    return LimitArg(LimitArg::Set{up, down});
}
Result preset(Preset p) {
    return LimitArg(LimitArg::Preset{p});
}
Result err(std::string s) {
    return std::unexpected(std::move(s));
}

constexpr const char* kDirection =
    "Say which direction: /limit up 2MB, /limit down 10MB, /limit both 5MB (or a preset: "
    "unlimited, light, medium, turtle).";
constexpr const char* kTooSlow =
    "That is too slow to be useful (the minimum is 1 KB/s). Use off for no limit.";
constexpr const char* kTooFast =
    "That is faster than any connection. Try a smaller number, or off for no limit.";
constexpr const char* kHint = "Try something like 2MB, 500KB, 10Mbit, or off.";

TEST(Limits, ParseTable) {
    struct Case {
        std::string text;
        Result want;
    };
    // `10Mbps` counts bits, 10,000,000 / 8 = 1,250,000, while the capital B in `10MBps` makes it
    // bytes. Units with an i use powers of 1024, so 1.5 MiB is 1,572,864. A number of 12 digits is
    // read and found too fast, but one of 13 is not understood. An unknown unit is echoed in lower
    // case, without the escape character and cut to 12 characters.
    const Case cases[] = {
        {"", LimitArg(LimitArg::Show{})},
        {" \t\u3000", LimitArg(LimitArg::Show{})},
        {"light", preset(Preset::Light)},
        {"LiGhT", preset(Preset::Light)},
        {"unlimited", preset(Preset::Unlimited)},
        {"medium", preset(Preset::Medium)},
        {"turtle", preset(Preset::Turtle)},
        {"light 2MB", err(kDirection)},
        {"sideways 2MB", err(kDirection)},
        {"up", err("How much? For example /limit up 2MB, or /limit up off.")},
        {"UPLOADS", err("How much? For example /limit uploads 2MB, or /limit uploads off.")},
        {"up 2MB", set(2'000'000, std::nullopt)},
        {"upload 2m", set(2'000'000, std::nullopt)},
        {"down 10Mbps", set(std::nullopt, 1'250'000)},
        {"down 10MBps", set(std::nullopt, 10'000'000)},
        {"down 10mbps", set(std::nullopt, 1'250'000)},
        {"downloads 8 kbit/s", set(std::nullopt, 1000)},
        {"both 5MB/s", set(5'000'000, 5'000'000)},
        {"all off", set(0, 0)},
        {"both Unlimited", set(0, 0)},
        {"both INF", set(0, 0)},
        {"uploads 1.5 MiB", set(1'572'864, std::nullopt)},
        {"up 1gbit", set(125'000'000, std::nullopt)},
        {"up 2 GiB", set(2'147'483'648ull, std::nullopt)},
        {"up 3 bytes/s", err(kTooSlow)},
        {"up 0", set(0, std::nullopt)},
        {"up 0.0", set(0, std::nullopt)},
        {"up 0MB", set(0, std::nullopt)},
        {"up 5", err(std::string("Add a unit, like 5MB or 5KB. ") + kHint)},
        {"up 2.50", err(std::string("Add a unit, like 2.50MB or 2.50KB. ") + kHint)},
        {"up 999b", err(kTooSlow)},
        {"up 1000b", set(1000, std::nullopt)},
        {"up 999.5b", set(1000, std::nullopt)},  // halves round away from zero
        {"up 100GB", set(100'000'000'000ull, std::nullopt)},
        {"up 101GB", err(kTooFast)},
        {"up 999999999999GB", err(kTooFast)},
        {"up .5MB", set(500'000, std::nullopt)},
        {"up 1.2.3MB", err(std::string("I didn't understand \"1.2.3MB\". ") + kHint)},
        {"up 1234567890123kb",
         err(std::string("I didn't understand \"1234567890123kb\". ") + kHint)},
        {"up .MB", err(std::string("I didn't understand \".MB\". ") + kHint)},
        {"up MB", err(std::string("I didn't understand \"MB\". ") + kHint)},
        {"up 2 furlongs",
         err("I don't know the unit \"furlongs\". Use KB, MB, KiB, MiB, kbit or Mbit.")},
        {"up 2 \x1b[31mFURLONGSFURLONGS",
         err("I don't know the unit \"[31mfurlongs\". Use KB, MB, KiB, MiB, kbit or Mbit.")},
        // A typed rate that rounds to nothing is not a wish for no limit.
        {"up 0.4b", err(kTooSlow)},
        {"up 0.001kbit", err(kTooSlow)},
    };
    for (const auto& c : cases) {
        const Result got = parse_limit_args(c.text);
        // `got` holds either an argument or a message, so the failure text must ask which before
        // reading it.
        EXPECT_EQ(got, c.want) << "text: " << c.text
                               << "\n got: " << (got ? debug(*got) : got.error());
    }
}

TEST(Limits, FormatRate) {
    EXPECT_EQ(format_rate(0), "unlimited");
    EXPECT_EQ(format_rate(2'000'000), "2 MB/s");
    EXPECT_EQ(format_rate(1'000'000'000), "1 GB/s");
    EXPECT_EQ(format_rate(200'000), "200 KB/s");
    // A decimal unit is used only if it divides the rate evenly: 1,500,000 is not a whole number
    // of MB and becomes 1500 KB. 1536 is not a whole number of KB either, so it takes the binary
    // form, 1536 / 1024 = 1.5.
    EXPECT_EQ(format_rate(1'500'000), "1500 KB/s");
    EXPECT_EQ(format_rate(1536), fmt::human_size(1536) + "/s");
    EXPECT_EQ(format_rate(1536), "1.5 KiB/s");
    EXPECT_EQ(format_rate(999), "999 B/s");
    EXPECT_EQ(format_rate(100'000'000'000ull), "100 GB/s");
}

TEST(Limits, PresetsAndLogForm) {
    EXPECT_EQ(preset_rate(Preset::Unlimited), 0u);
    EXPECT_EQ(preset_rate(Preset::Light), 1'000'000u);
    EXPECT_EQ(preset_rate(Preset::Medium), 5'000'000u);
    EXPECT_EQ(preset_rate(Preset::Turtle), 200'000u);
    EXPECT_EQ(debug(LimitArg(LimitArg::Show{})), "Show");
    EXPECT_EQ(debug(LimitArg(LimitArg::Preset{Preset::Turtle})), "Preset(Turtle)");
    EXPECT_EQ(debug(LimitArg(LimitArg::Set{std::nullopt, 5})), "Set { up: None, down: Some(5) }");
    // Every accepted rate reads back through the same text.
    for (const char* t : {"up 2MB", "up 500KB", "up 1GB", "up 1500KB"}) {
        const auto got = parse_limit_args(t);
        ASSERT_TRUE(got);
        // Both dereferences rely on the texts above: each names `up` with a rate, so the result is
        // a `Set` whose up side is filled.
        const auto rate = *got->get<LimitArg::Set>()->up;
        std::string text = format_rate(rate);
        // For 2,000,000 this turns `2 MB/s` into `2 MB`, and the next line parses `up 2 MB`.
        text.resize(text.size() - 2);  // "/s"
        EXPECT_EQ(parse_limit_args("up " + text), *got) << t;
    }
}

}  // namespace
}  // namespace plumtrove::limits

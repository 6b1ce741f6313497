#include "text/fmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "clock.hpp"

namespace plumtrove::fmt {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(Fmt, Sizes) {
    struct Case {
        std::uint64_t n;
        const char* want;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {524288, "512.0 KiB"},
        {1048575, "1.0 MiB"},  // rounding carries into the next unit
        {1048576, "1.0 MiB"},
        {1073741823, "1.0 GiB"},
        {5ull << 40, "5.0 TiB"},
        {1ull << 50, "1.0 PiB"},
        {1ull << 60, "1024.0 PiB"},  // PiB is the last unit
        {kMax64, "16384.0 PiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(human_size(c.n), c.want) << c.n;
    EXPECT_EQ(human_rate(1572864), "1.5 MiB/s");
    EXPECT_EQ(human_rate(0), "0 B/s");
}

TEST(Fmt, Durations) {
    struct SecsCase {
        float x;
        const char* want;
    };
    const SecsCase secs[] = {
        {0.0f, "-"},
        {0.49f, "-"},
        {-3.0f, "-"},
        {0.5f, "1 s"},
        {59.4f, "59 s"},
        {59.5f, "1:00"},
        {3600.0f, "1:00:00"},
        {1e30f, ">99h"},  // saturates instead of overflowing
        {std::numeric_limits<float>::infinity(), "-"},
        {std::nanf(""), "-"},
    };
    for (const auto& c : secs)
        EXPECT_EQ(human_secs(c.x), c.want) << c.x;

    struct EtaCase {
        std::optional<std::uint64_t> s;
        const char* want;
    };
    const EtaCase etas[] = {
        {std::nullopt, "-"}, {0, "0:00"},          {247, "4:07"},    {3599, "59:59"},
        {3600, "1:00:00"},   {359999, "99:59:59"}, {360000, ">99h"}, {kMax64, ">99h"},
    };
    for (const auto& c : etas)
        EXPECT_EQ(human_eta(c.s), c.want);

    struct DurCase {
        std::uint64_t s;
        const char* want;
    };
    const DurCase durs[] = {
        {0, "0 s"},         {59, "59 s"},       {60, "1 min"},       {3599, "59 min"},
        {3600, "1 h"},      {3659, "1 h"},      {3660, "1 h 1 min"}, {7500, "2 h 5 min"},
        {86400, "1 day"},   {89999, "1 day"},   {90000, "1 d 1 h"},  {172799, "1 d 23 h"},
        {172800, "2 days"}, {259200, "3 days"}, {277200, "3 d 5 h"},
    };
    for (const auto& c : durs)
        EXPECT_EQ(human_duration(c.s), c.want) << c.s;
}

TEST(Fmt, BarsPercentsAndThousands) {
    const std::string block = "\xe2\x96\x88", shade = "\xe2\x96\x91";
    auto rep = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    EXPECT_EQ(progress_bar(50, 10, true), "[####----]");
    EXPECT_EQ(progress_bar(50, 10, false), rep(block, 5) + rep(shade, 5));
    EXPECT_EQ(progress_bar(150, 4, true), "[##]");
    EXPECT_EQ(progress_bar(0, 1, true), "[]");
    EXPECT_EQ(progress_bar(100, 0, false), "");
    EXPECT_EQ(progress_bar(99, 3, false), rep(block, 2) + shade);
    EXPECT_EQ(progress_bar(255, 3, false), rep(block, 3));

    EXPECT_EQ(percent(5, 0), 100);
    EXPECT_EQ(percent(7, 5), 100);
    EXPECT_EQ(percent(1, 3), 33);
    EXPECT_EQ(percent(kMax64 - 1, kMax64), 99);  // no overflow in done * 100

    EXPECT_EQ(thousands(0), "0");
    EXPECT_EQ(thousands(999), "999");
    EXPECT_EQ(thousands(1000), "1,000");
    EXPECT_EQ(thousands(1234567), "1,234,567");
    EXPECT_EQ(thousands(kMax64), "18,446,744,073,709,551,615");
}

TEST(Fmt, NowIsTheSystemClock) {
    const auto before = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    const std::uint64_t now = now_ms();
    EXPECT_GE(now + 1000, before);
    EXPECT_LE(now, before + 60000);
}

// Runs each test in a given time zone and puts the old one back.
class LocalTime : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ"))
            old_ = tz;
    }
    void TearDown() override {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    static void zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    std::optional<std::string> old_;
};

constexpr std::uint64_t ms(std::uint64_t secs) {
    return secs * 1000;
}

using pt_log::days_from_civil;

TEST_F(LocalTime, ClockTimesAcrossDaylightSaving) {
    struct Case {
        const char* tz;
        std::uint64_t unix_secs;
        const char* want;
    };
    const Case cases[] = {
        {"UTC", 0, "00:00"},
        {"UTC", 1749988800 + 5 * 60 + 59, "12:05"},
        // Berlin springs forward at 01:00 UTC on 2024-03-31 and falls back
        // at 01:00 UTC on 2024-10-27; each instant uses its own offset.
        {"Europe/Berlin", 1711846799, "01:59"},
        {"Europe/Berlin", 1711846800, "03:00"},
        {"Europe/Berlin", 1729990799, "02:59"},
        {"Europe/Berlin", 1729990800, "02:00"},
        // The same rules written as a POSIX zone string.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, "03:00"},
        {"America/New_York", 1710054000, "03:00"},
        {"Asia/Kolkata", 0, "05:30"},
    };
    for (const auto& c : cases) {
        zone(c.tz);
        EXPECT_EQ(hhmm_local(ms(c.unix_secs)), c.want) << c.tz << " " << c.unix_secs;
    }
}

TEST_F(LocalTime, RelativeDays) {
    zone("Europe/Berlin");
    // 2024-03-31 00:05 CET, five minutes after local midnight.
    const std::uint64_t now = ms(1711839900);
    EXPECT_EQ(human_when(now, now), "today 00:05");
    EXPECT_EQ(human_when(now - ms(600), now), "yesterday 23:55");
    EXPECT_EQ(human_when(now - ms(86400 + 600), now), "Mar 29 23:55");
    // Two days ahead lands after the switch to summer time.
    EXPECT_EQ(human_when(now + ms(2 * 86400), now), "Apr 02 01:05");

    // Today is the current wall-clock date, also when the offset changed
    // between the two instants. 01:30 summer time, seen at 23:30 winter
    // time the same day:
    EXPECT_EQ(human_when(ms(1729985400), ms(1730068200)), "today 01:30");
    // 23:30 winter time, seen at 00:30 summer time two days later:
    EXPECT_EQ(human_when(ms(1711837800), ms(1711924200)), "Mar 30 23:30");

    // The real clock: a minute ago is today or, just after midnight,
    // yesterday.
    const std::string recent = human_when(now_ms() - 60000);
    EXPECT_TRUE(recent.starts_with("today ") || recent.starts_with("yesterday ")) << recent;
}

TEST_F(LocalTime, DateKeysAndLabels) {
    zone("Europe/Berlin");
    // 23:59 and 00:01 local on either side of midnight, 2024-03-30/31.
    const auto before = date_key_local(ms(1711839540));
    const auto after = date_key_local(ms(1711839660));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*before, (Date{2024, 3, 30}));
    EXPECT_EQ(*after, (Date{2024, 3, 31}));
    EXPECT_EQ(date_key_local(ms(1711839660) + 3600000), after);

    const std::uint64_t mid_2025 = ms(1749988800);
    EXPECT_EQ(date_label_local(ms(1741176000), mid_2025), "Mar 05");        // 2025-03-05
    EXPECT_EQ(date_label_local(ms(1704110400), mid_2025), "Jan 01, 2024");  // 2024-01-01
    EXPECT_EQ(date_label_local(ms(1735642800), mid_2025), "Dec 31, 2024");

    // 1 January of last year against the real clock.
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::tm jan{};
    jan.tm_year = tm.tm_year - 1;
    jan.tm_mon = 0;
    jan.tm_mday = 1;
    jan.tm_hour = 12;
    jan.tm_isdst = -1;
    const auto jan_ms = static_cast<std::uint64_t>(std::mktime(&jan)) * 1000;
    EXPECT_EQ(date_label_local(jan_ms), "Jan 01, " + std::to_string(tm.tm_year + 1900 - 1));
}

TEST_F(LocalTime, PastTheLastShownYear) {
    struct Case {
        const char* tz;
        std::int64_t offset_secs;  // east of UTC
    };
    for (const Case c : {Case{"UTC", 0}, Case{"XXX-14", 14 * 3600}, Case{"XXX+12", -12 * 3600}}) {
        zone(c.tz);
        // The first instant whose local date is 262144-01-01.
        const std::uint64_t first_beyond =
            ms(static_cast<std::uint64_t>(days_from_civil(262144, 1, 1) * 86400 - c.offset_secs));
        const std::uint64_t last_shown = first_beyond - 1;
        EXPECT_EQ(date_key_local(last_shown), (Date{262143, 12, 31})) << c.tz;
        EXPECT_EQ(hhmm_local(last_shown), "23:59") << c.tz;
        EXPECT_EQ(date_label_local(last_shown, 0), "Dec 31, 262143") << c.tz;
        EXPECT_EQ(human_when(last_shown, 0), "Dec 31 23:59") << c.tz;

        for (std::uint64_t t : {first_beyond, kMax64}) {
            EXPECT_EQ(date_key_local(t), std::nullopt) << c.tz;
            EXPECT_EQ(hhmm_local(t), "--:--") << c.tz;
            EXPECT_EQ(human_when(t), "-") << c.tz;
            EXPECT_EQ(date_label_local(t), "----") << c.tz;
        }
        // A current time past the last year gives the placeholder too.
        EXPECT_EQ(human_when(0, kMax64), "-") << c.tz;
    }
}

}  // namespace
}  // namespace plumtrove::fmt

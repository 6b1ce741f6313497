/*
 * Converts instants to UTC dates and text. A timestamp is floored to microseconds, then to seconds
 * and days, and civil_from_days supplies its date, so instants before 1970 follow the same path as
 * later ones. The text up to the decimal point is kept per thread and rebuilt only when the second
 * changes.
 */
#include "clock.hpp"

#include <charconv>
#include <climits>

namespace pt_log {

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

// Howard Hinnant's civil-date algorithms: exact for every day count, no
// tables, no time zone database.
CivilDate civil_from_days(std::int64_t z) {
    // Counts from 0000-03-01 instead, so that a leap day falls at the end of its year. Day 0
    // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
    z += 719468;
    // Division truncates towards zero, so the offset makes negative days round down and keeps doe
    // within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous March-based year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t utc_day(TimePoint t) {
    return std::chrono::floor<std::chrono::days>(t.time_since_epoch()).count();
}

namespace {

void append_padded(std::string& out, std::int64_t v, int width) {
    char buf[24];
    bool neg = v < 0;
    // Negating as unsigned keeps INT64_MIN from overflowing.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
    (void)ec;
    int len = static_cast<int>(end - buf);
    if (neg)
        out.push_back('-');
    // The width counts digits without the sign: -5 at width 4 gives "-0005".
    for (int i = len; i < width; ++i)
        out.push_back('0');
    out.append(buf, end);
}

void append_date(std::string& out, const CivilDate& d) {
    append_padded(out, d.year, 4);
    out.push_back('-');
    append_padded(out, d.month, 2);
    out.push_back('-');
    append_padded(out, d.day, 2);
}

}  // namespace

std::string format_date(const CivilDate& d) {
    std::string out;
    append_date(out, d);
    return out;
}

void append_timestamp_micros(std::string& out, TimePoint t) {
    using namespace std::chrono;
    const auto us = floor<microseconds>(t.time_since_epoch()).count();
    std::int64_t secs = us / 1'000'000;
    std::int64_t frac = us % 1'000'000;
    // One microsecond before 1970 gives secs 0 and frac -1, corrected to -1 and 999999; the day
    // split below borrows likewise, giving 1969-12-31T23:59:59.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    // Events come in bursts within the same second: keep its text per thread.
    thread_local std::int64_t cached_secs = INT64_MIN;
    thread_local std::string cached;
    // A microsecond count divided by a million cannot reach INT64_MIN, so a thread's first call
    // fills the cache.
    if (secs != cached_secs) {
        std::int64_t days = secs / 86'400;
        std::int64_t rem = secs % 86'400;
        if (rem < 0) {
            rem += 86'400;
            --days;
        }
        cached.clear();
        append_date(cached, civil_from_days(days));
        cached.push_back('T');
        append_padded(cached, rem / 3600, 2);
        cached.push_back(':');
        append_padded(cached, rem % 3600 / 60, 2);
        cached.push_back(':');
        append_padded(cached, rem % 60, 2);
        cached.push_back('.');
        cached_secs = secs;
    }
    out += cached;
    char digits[7] = {};
    // Filling from the right keeps leading zeros: 42 becomes "000042".
    for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    digits[6] = 'Z';
    out.append(digits, 7);
}

std::string format_timestamp_micros(TimePoint t) {
    std::string out;
    out.reserve(27);
    append_timestamp_micros(out, t);
    return out;
}

}  // namespace pt_log

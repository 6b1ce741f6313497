#pragma once

// Short human-readable texts for sizes, rates, durations, percentages and
// points in time. Pure functions of their arguments, the clock and the local
// time zone; none fails: what cannot be shown gives a fixed placeholder.
// Digits are ASCII, units and month names English.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plumtrove::fmt {

// "0 B" .. "1023 B", then one decimal in KiB, MiB, GiB, TiB or PiB.
std::string human_size(std::uint64_t bytes);
// human_size of the rate followed by "/s".
std::string human_rate(std::uint64_t bytes_per_sec);
// "-" below half a second or for NaN and infinities; "{n} s" below a minute;
// human_eta from then on.
std::string human_secs(float secs);
// "-" without a value; "m:ss", "h:mm:ss", or ">99h" from 100 hours on.
std::string human_eta(std::optional<std::uint64_t> secs);
// "45 s", "59 min", "2 h", "2 h 5 min", "1 day", "3 days", "1 d 5 h".
std::string human_duration(std::uint64_t secs);
// A bar exactly `width` columns wide ("[##--]" in ASCII, at least the two
// brackets; block characters otherwise). Percent above 100 counts as 100.
std::string progress_bar(std::uint8_t pct, std::size_t width, bool ascii);
// Whole percent of done out of total, rounded down; 100 when total is 0 or
// done exceeds it.
std::uint8_t percent(std::uint64_t done, std::uint64_t total);
// "18,446,744,073,709,551,615".
std::string thousands(std::uint64_t n);
// `one` for a count of 1, `many` for any other count: "1 file", "0 files".
inline std::string_view plural(std::uint64_t n, std::string_view one, std::string_view many) {
    return n == 1 ? one : many;
}

// Milliseconds since the Unix epoch; 0 when the clock reads before 1970.
std::uint64_t now_ms();

// A local calendar date. Years run far past what std::chrono can hold.
struct Date {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
    bool operator==(const Date&) const = default;
};

// Local "HH:MM" of a Unix time in ms; "--:--" when it has no local date.
std::string hhmm_local(std::uint64_t unix_ms);
// "today HH:MM", "yesterday HH:MM" or "Mar 05 HH:MM" relative to the current
// local date; "-" when either time has no local date. The overload with
// `now` is the same function at a given current time.
std::string human_when(std::uint64_t unix_ms);
std::string human_when(std::uint64_t unix_ms, std::uint64_t now);
// The local date of a Unix time in ms; nothing past the year 262143.
std::optional<Date> date_key_local(std::uint64_t unix_ms);
// "Mar 05" in the current local year, "Dec 31, 2024" otherwise; "----" when
// the time has no local date.
std::string date_label_local(std::uint64_t unix_ms);
std::string date_label_local(std::uint64_t unix_ms, std::uint64_t now);

}  // namespace plumtrove::fmt

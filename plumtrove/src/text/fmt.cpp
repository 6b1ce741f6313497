#include "text/fmt.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "clock.hpp"

namespace plumtrove::fmt {
namespace {

constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
constexpr std::size_t kTopUnit = 5;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The last local date any operation here will show; later ones get the
// placeholder texts.
constexpr std::int64_t kLastYear = 262143;

std::string one_decimal(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", x);
    return buf;
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The calendar date of a day count since 1970-01-01, for any 64-bit day count
// we can meet (std::chrono::year stops at 32767).
Date civil_from_days(std::int64_t days) {
    const pt_log::CivilDate d = pt_log::civil_from_days(days);
    return {d.year, d.month, d.day};
}

// A point in time seen on the local wall clock.
struct Local {
    std::int64_t days;        // local days since 1970-01-01
    std::int64_t sec_of_day;  // 0..86399
    std::int64_t offset;      // seconds east of UTC in force at the instant
    Date date;
};

std::optional<Local> at_offset(std::int64_t unix_secs, std::int64_t offset) {
    const std::int64_t local = unix_secs + offset;
    const std::int64_t days = floor_div(local, 86400);
    Local l{days, local - days * 86400, offset, civil_from_days(days)};
    if (l.date.year > kLastYear)
        return std::nullopt;
    return l;
}

// The C library knows the zone's rules (the TZ variable, the system zone,
// daylight saving); we take only the offset in force at the instant from it
// and do the calendar ourselves.
std::optional<Local> local_of(std::uint64_t unix_ms) {
    // Below 2^64 ms the seconds fit easily in a signed 64-bit time_t.
    const auto secs = static_cast<std::int64_t>(unix_ms / 1000);
    // Anything past this lies beyond the last shown year whatever the zone,
    // and spares the C library years it may not handle.
    constexpr std::int64_t kBeyond = (kLastYear - 1970 + 2) * 366LL * 86400;
    if (secs > kBeyond)
        return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr)
        return std::nullopt;
    return at_offset(secs, tm.tm_gmtoff);
}

std::string hhmm(const Local& l) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(l.sec_of_day / 3600),
                  static_cast<int>(l.sec_of_day / 60 % 60));
    return buf;
}

std::string month_day(const Date& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s %02u", kMonths[d.month - 1], d.day);
    return buf;
}

}  // namespace

std::string human_size(std::uint64_t n) {
    if (n < 1024)
        return std::to_string(n) + " B";
    double x = static_cast<double>(n) / 1024.0;
    std::size_t unit = 1;
    while (x >= 1024.0 && unit < kTopUnit) {
        x /= 1024.0;
        ++unit;
    }
    std::string num = one_decimal(x);
    // Rounding can carry into the next unit (1023.96 KiB reads 1024.0).
    if (std::strtod(num.c_str(), nullptr) >= 1024.0 && unit < kTopUnit) {
        x /= 1024.0;
        ++unit;
        num = one_decimal(x);
    }
    return num + " " + kUnits[unit];
}

std::string human_rate(std::uint64_t r) {
    return human_size(r) + "/s";
}

std::string human_secs(float x) {
    if (!std::isfinite(x) || x < 0.5f)
        return "-";
    const double r = std::round(static_cast<double>(x));
    // 2^64 as a double; anything at or above it saturates.
    constexpr double kTwo64 = 18446744073709551616.0;
    const std::uint64_t n = r >= kTwo64 ? UINT64_MAX : static_cast<std::uint64_t>(r);
    if (n >= 60)
        return human_eta(n);
    return std::to_string(n) + " s";
}

std::string human_eta(std::optional<std::uint64_t> secs) {
    if (!secs)
        return "-";
    const std::uint64_t s = *secs;
    char buf[32];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(s / 60),
                      static_cast<unsigned>(s % 60));
    } else if (s < 360000) {
        std::snprintf(buf, sizeof buf, "%u:%02u:%02u", static_cast<unsigned>(s / 3600),
                      static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
    } else {
        return ">99h";
    }
    return buf;
}

std::string human_duration(std::uint64_t s) {
    if (s < 60)
        return std::to_string(s) + " s";
    if (s < 3600)
        return std::to_string(s / 60) + " min";
    if (s < 86400) {
        const std::uint64_t h = s / 3600, rest = s % 3600;
        if (rest < 60)
            return std::to_string(h) + " h";
        return std::to_string(h) + " h " + std::to_string(rest / 60) + " min";
    }
    const std::uint64_t d = s / 86400, rest = s % 86400;
    if (rest < 3600)
        return std::to_string(d) + (s >= 172800 ? " days" : " day");
    return std::to_string(d) + " d " + std::to_string(rest / 3600) + " h";
}

std::string progress_bar(std::uint8_t pct, std::size_t w, bool ascii) {
    const unsigned p = pct > 100 ? 100u : pct;
    auto part = [p](std::size_t cols) {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(p) * cols / 100);
    };
    std::string out;
    if (ascii) {
        const std::size_t inner = w < 2 ? 0 : w - 2;
        const std::size_t filled = part(inner);
        out.reserve(inner + 2);
        out += '[';
        out.append(filled, '#');
        out.append(inner - filled, '-');
        out += ']';
        return out;
    }
    const std::size_t filled = part(w);
    out.reserve(w * 3);
    for (std::size_t i = 0; i < filled; ++i)
        out += "\xe2\x96\x88";  // U+2588 FULL BLOCK
    for (std::size_t i = filled; i < w; ++i)
        out += "\xe2\x96\x91";  // U+2591 LIGHT SHADE
    return out;
}

std::uint8_t percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return 100;
    const std::uint64_t d = done < total ? done : total;
    return static_cast<std::uint8_t>(static_cast<unsigned __int128>(d) * 100 / total);
}

std::string thousands(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string hhmm_local(std::uint64_t unix_ms) {
    const auto l = local_of(unix_ms);
    return l ? hhmm(*l) : "--:--";
}

std::string human_when(std::uint64_t unix_ms) {
    return human_when(unix_ms, now_ms());
}

std::string human_when(std::uint64_t unix_ms, std::uint64_t now) {
    const auto l = local_of(unix_ms);
    if (!l)
        return "-";
    // Each instant is read with its own offset: around a daylight-saving
    // change, reading "now" with the offset of the shown time would call a
    // line from this morning "yesterday".
    const auto today = local_of(now);
    if (!today)
        return "-";
    const std::int64_t ago = today->days - l->days;
    if (ago == 0)
        return "today " + hhmm(*l);
    if (ago == 1)
        return "yesterday " + hhmm(*l);
    return month_day(l->date) + " " + hhmm(*l);
}

std::optional<Date> date_key_local(std::uint64_t unix_ms) {
    const auto l = local_of(unix_ms);
    if (!l)
        return std::nullopt;
    return l->date;
}

std::string date_label_local(std::uint64_t unix_ms) {
    return date_label_local(unix_ms, now_ms());
}

std::string date_label_local(std::uint64_t unix_ms, std::uint64_t now) {
    const auto l = local_of(unix_ms);
    if (!l)
        return "----";
    const auto today = local_of(now);
    if (today && today->date.year == l->date.year)
        return month_day(l->date);
    return month_day(l->date) + ", " + std::to_string(l->date.year);
}

}  // namespace plumtrove::fmt

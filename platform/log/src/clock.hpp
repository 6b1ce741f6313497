// Where logging and the node's files read the time from, and the UTC calendar
// arithmetic they format it with. Tests hand in a ManualClock so that midnight
// rollover, retention and ordering are checked without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace pt_log {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The real wall clock.
class SystemClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to; safe to read and set from any thread.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(TimePoint start = TimePoint{}) : ns_(to_ns(start)) {}
    TimePoint now() const override {
        return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns_.load(std::memory_order_acquire))));
    }
    void set(TimePoint t) { ns_.store(to_ns(t), std::memory_order_release); }
    void advance(std::chrono::nanoseconds d) {
        ns_.fetch_add(d.count(), std::memory_order_acq_rel);
    }

  private:
    static std::int64_t to_ns(TimePoint t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    std::atomic<std::int64_t> ns_;
};

// The process's shared wall clock.
std::shared_ptr<const Clock> system_clock();

struct CivilDate {
    std::int64_t year;  // proleptic Gregorian
    unsigned month;     // 1..12
    unsigned day;       // 1..31
};

// Days since 1970-01-01 (negative before it) to the calendar date, and back.
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Whole days since 1970-01-01 of an instant, rounded towards the past.
std::int64_t utc_day(TimePoint t);

// "YYYY-MM-DD" (the year zero-padded to at least four digits).
std::string format_date(const CivilDate& d);
// "YYYY-MM-DDTHH:MM:SS.ffffffZ": six fraction digits, UTC.
std::string format_timestamp_micros(TimePoint t);
// Appends the same without building a string of its own.
void append_timestamp_micros(std::string& out, TimePoint t);

}  // namespace pt_log

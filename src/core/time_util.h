#pragma once
// UTC date-times with nanosecond precision and the small conversions the views need.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varneth {

// A UTC instant in nanoseconds since the Unix epoch (covers 1677-09-21 to 2262-04-11).
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct CivilTime {
    int32_t year = 1970;
    uint32_t month = 1;  // 1..12
    uint32_t day = 1;    // 1..31
    uint32_t hour = 0;
    uint32_t minute = 0;
    uint32_t second = 0;
    uint32_t nanosecond = 0;
    bool operator==(const CivilTime&) const = default;
};

// Unix time in whole seconds to a date-time with zero fraction. Seconds before 1970 count
// backwards. Nothing when the instant does not fit the date-time type.
std::optional<DateTime> datetime_from_timestamp(int64_t seconds);

// The same date, hour and minute with seconds and fraction set to zero; in the first minute of
// the range, whose start is not representable, the earliest instant.
DateTime timestamp_without_seconds(DateTime t);

CivilTime to_civil(DateTime t);
// Nothing when the civil time is invalid or outside the date-time range.
std::optional<DateTime> from_civil(const CivilTime& c);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// "2024-03-07T12:00:00.123456Z": fraction_digits 0..9.
std::string format_rfc3339(DateTime t, int fraction_digits);

// Signed nanoseconds since the epoch.
inline int64_t unix_nanos(DateTime t) {
    return t.time_since_epoch().count();
}

}  // namespace varneth

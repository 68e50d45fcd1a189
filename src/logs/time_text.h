#pragma once
// Time stamps as people read and type them: a line's time in UTC or in the local zone, its
// distance from another line ("+1.250s"), and the "go to time" entry (an RFC 3339 time or a
// duration ago such as 5m or 1h30m).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time_util.h"

namespace varneth {

enum class TimeZoneChoice : uint8_t { Utc, Local };

// "2023-05-01 12:00:03.250 UTC", or in the local zone (the TZ variable, as the C library reads it
// at tzset()) "2023-05-01 17:30:03.250 IST" with the zone's abbreviation, or its offset
// ("+05:30") when it has none. The fraction only when it is not zero, in 3, 6 or 9 digits.
std::string format_time(DateTime t, TimeZoneChoice zone);

// The signed distance from `reference` to `t`, to the millisecond (below a millisecond to the
// micro- or nanosecond): "+1.250s", "-0.020s", "+2m03.500s", "+1h02m03.000s", "+2d00h00m01.000s".
std::string format_relative(DateTime t, DateTime reference);

// A duration of whole units: d, h, m, s, ms in any order and combination, blanks allowed between
// parts, an optional trailing "ago": "5m", "1h30m", "90s", "2d", "1h 30m ago".
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

// The instant a "go to time" entry names: an RFC 3339 date-time with its zone or Z (a space may
// stand for the T; without a zone it is read in `zone`), or a duration before `now`.
Result<DateTime> parse_time_entry(std::string_view text, DateTime now, TimeZoneChoice zone);

}  // namespace varneth

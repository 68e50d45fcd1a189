/*
 * Converts between DateTime, a signed 64-bit count of nanoseconds since 1970, and UTC calendar
 * fields, and formats instants as RFC 3339 text. to_civil splits an instant into days and time of
 * day and leaves the date to civil_from_days; from_civil checks the fields and goes back through
 * days_from_civil. Division rounds down throughout, so that instants before 1970 get the right
 * day, minute and fraction.
 */
#include "core/time_util.h"

#include <limits>

#include <fmt/format.h>

namespace varneth {

namespace {
constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr int64_t SECONDS_PER_DAY = 86'400;

// C++ division rounds toward zero; this rounds down. For -1 and 86'400, q is 0 with remainder -1,
// the signs differ, and the result is -1: the day before the epoch.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

// Howard Hinnant's days_from_civil, valid far beyond the DateTime range.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day comes last and shifts no later month. 1970-01-01
    // becomes year 1969, day 306: era 4, yoe 369, doe 135'080, and 4 * 146'097 + 135'080 - 719'468
    // = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The terms take out leap days so that 365 divides evenly. The last day of an era, 146'096,
    // gives 145'999 / 365 = 399; without the last term it would be 400, one year too many.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = y + (month <= 2);
}

std::optional<DateTime> datetime_from_timestamp(int64_t seconds) {
    constexpr int64_t max_s = std::numeric_limits<int64_t>::max() / NANOS_PER_SECOND;
    constexpr int64_t min_s = std::numeric_limits<int64_t>::min() / NANOS_PER_SECOND;
    if (seconds > max_s || seconds < min_s) return std::nullopt;
    return DateTime(std::chrono::nanoseconds(seconds * NANOS_PER_SECOND));
}

DateTime timestamp_without_seconds(DateTime t) {
    constexpr int64_t NANOS_PER_MINUTE = 60 * NANOS_PER_SECOND;
    const int64_t ns = unix_nanos(t);
    int64_t into_minute = ns % NANOS_PER_MINUTE;
    // One nanosecond before the epoch gives 59'999'999'999 here, so the result is 23:59 of the day
    // before, not 00:00.
    if (into_minute < 0) into_minute += NANOS_PER_MINUTE;
    // The first minute of the range starts before the earliest representable instant.
    int64_t start = 0;
    if (__builtin_sub_overflow(ns, into_minute, &start)) return DateTime::min();
    return DateTime(std::chrono::nanoseconds(start));
}

CivilTime to_civil(DateTime t) {
    const int64_t ns = unix_nanos(t);
    // Whole seconds times 10^9 can overflow at the lower end of the range; the remainder cannot.
    int64_t secs = ns / NANOS_PER_SECOND;
    int64_t frac = ns % NANOS_PER_SECOND;
    if (frac < 0) {
        frac += NANOS_PER_SECOND;
        --secs;
    }
    const int64_t days = floor_div(secs, SECONDS_PER_DAY);
    const int64_t tod = secs - days * SECONDS_PER_DAY;
    CivilTime c;
    int64_t y = 0;
    civil_from_days(days, y, c.month, c.day);
    c.year = static_cast<int32_t>(y);
    c.hour = static_cast<uint32_t>(tod / 3600);
    c.minute = static_cast<uint32_t>((tod / 60) % 60);
    c.second = static_cast<uint32_t>(tod % 60);
    c.nanosecond = static_cast<uint32_t>(frac);
    return c;
}

std::optional<DateTime> from_civil(const CivilTime& c) {
    static constexpr unsigned DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is refused, so leap seconds have no form here. The year is not checked: the
    // overflow test at the end rejects those out of range.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59 ||
        c.nanosecond >= NANOS_PER_SECOND)
        return std::nullopt;
    const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    const unsigned dim = DAYS_IN_MONTH[c.month - 1] + (c.month == 2 && leap ? 1 : 0);
    if (c.day > dim) return std::nullopt;
    const int64_t days = days_from_civil(c.year, c.month, c.day);
    const int64_t secs = days * SECONDS_PER_DAY + c.hour * 3600 + c.minute * 60 + c.second;
    // Before the epoch the whole second may itself be just out of range while the instant is not
    // (1677-09-21T00:12:43.145224192Z is the earliest): start from the next second and step back.
    const bool step_back = secs < 0 && c.nanosecond > 0;
    // Half a second before the epoch has secs -1 and nanosecond 500'000'000: base becomes 0, rest
    // -500'000'000, the same instant.
    const int64_t base = step_back ? secs + 1 : secs;
    const int64_t rest = step_back ? static_cast<int64_t>(c.nanosecond) - NANOS_PER_SECOND : c.nanosecond;
    int64_t ns = 0;
    if (__builtin_mul_overflow(base, NANOS_PER_SECOND, &ns) || __builtin_add_overflow(ns, rest, &ns))
        return std::nullopt;
    return DateTime(std::chrono::nanoseconds(ns));
}

std::string format_rfc3339(DateTime t, int fraction_digits) {
    const CivilTime c = to_civil(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                                  c.minute, c.second);
    if (fraction_digits > 0) {
        if (fraction_digits > 9) fraction_digits = 9;
        uint32_t frac = c.nanosecond;
        // Digits are cut off, not rounded. With 3 digits, 5'999'999 ns becomes 5 and is padded to
        // ".005".
        for (int i = fraction_digits; i < 9; ++i)
            frac /= 10;
        out += fmt::format(".{:0{}}", frac, fraction_digits);
    }
    out += 'Z';
    return out;
}

}  // namespace varneth

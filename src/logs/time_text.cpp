/*
 * Turns instants into text and typed text back into instants, counting in signed 64-bit
 * nanoseconds since the Unix epoch. format_time() writes an instant in UTC or in the C library's
 * local zone, and format_relative() writes its signed distance from a reference.
 * parse_time_entry() goes the other way: it reads a date when the text begins like one, and
 * otherwise passes it to parse_duration() and counts back from now. Values too large for 64 bits
 * become errors instead of wrapping around.
 */
#include "logs/time_text.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "logs/log_data.h"
#include "logs/log_export.h"

namespace varneth {

namespace {

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr std::string_view ENTRY_HINT =
    "use an RFC 3339 time such as 2024-01-02T15:04:05Z or a duration such as 5m, 2h or 1h30m";

// Returns a view into the caller's text, so it must not outlive it. Line breaks are not removed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// ".250", ".250125", ".250125001" or nothing, as the UTC form writes it.
std::string fraction_text(uint32_t ns) {
    if (ns == 0) return {};
    // Takes the shortest of three widths that loses nothing: 5'000'000 gives ".005" and 5'000
    // gives ".000005".
    if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
    if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
    return fmt::format(".{:09}", ns);
}

// Whole seconds (toward minus infinity) and the nanoseconds into that second.
void split(DateTime t, int64_t& secs, uint32_t& frac) {
    const int64_t ns = unix_nanos(t);
    secs = ns / NANOS_PER_SECOND;
    int64_t f = ns % NANOS_PER_SECOND;
    // Division rounds toward zero, which is wrong for times before 1970. For -1.5 seconds it gives
    // -1 and -500'000'000, corrected here to second -2 and 500'000'000 nanoseconds into it.
    if (f < 0) {
        f += NANOS_PER_SECOND;
        --secs;
    }
    frac = static_cast<uint32_t>(f);
}

std::string offset_text(long gmtoff) {
    const char sign = gmtoff < 0 ? '-' : '+';
    // The sign is taken off first so that the remainder is not negative: -12600 gives 3 and 30,
    // written "-03:30".
    const long a = gmtoff < 0 ? -gmtoff : gmtoff;
    return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

// A date-time without a zone ("2024-01-02T15:04:05.5", "2024-01-02 15:04:05") in the local zone.
std::optional<DateTime> local_to_instant(std::string_view text) {
    // Read the fields through the UTC parser, then ask the C library where that wall time is.
    const auto as_utc = parse_rfc3339_utc(std::string(text) + "Z");
    if (!as_utc) return std::nullopt;
    const CivilTime c = to_civil(*as_utc);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = static_cast<int>(c.month) - 1;
    tm.tm_mday = static_cast<int>(c.day);
    tm.tm_hour = static_cast<int>(c.hour);
    tm.tm_min = static_cast<int>(c.minute);
    tm.tm_sec = static_cast<int>(c.second);
    tm.tm_isdst = -1;  // the zone's rule decides; a time skipped by a clock change moves forward
    tm.tm_wday = -1;   // set by a successful mktime (whose -1 is also a valid second)
    const std::time_t secs = std::mktime(&tm);
    if (tm.tm_wday < 0) return std::nullopt;
    int64_t ns = 0;
    // mktime knows whole seconds, so the fraction is added afterwards. A wall time near the end of
    // the range may fit as UTC and no longer fit once the zone has shifted it, hence the checks.
    if (__builtin_mul_overflow(static_cast<int64_t>(secs), NANOS_PER_SECOND, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(c.nanosecond), &ns))
        return std::nullopt;
    return DateTime(std::chrono::nanoseconds(ns));
}

bool has_zone(std::string_view text) {
    // After the seconds ("...T15:04:05" is 19 characters): Z, or a sign of an offset.
    for (size_t i = 19; i < text.size(); ++i)
        if (text[i] == 'Z' || text[i] == 'z' || text[i] == '+' || text[i] == '-') return true;
    return false;
}

}  // namespace

std::string format_time(DateTime t, TimeZoneChoice zone) {
    if (zone == TimeZoneChoice::Utc) return format_log_date_time(t);
    int64_t secs = 0;
    uint32_t frac = 0;
    split(t, secs, frac);
    const auto tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Fails when the year does not fit std::tm; the UTC form is used then.
    if (!localtime_r(&tt, &tm)) return format_log_date_time(t);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += fraction_text(frac);
    out += ' ';
    const std::string_view abbrev = tm.tm_zone ? std::string_view(tm.tm_zone) : std::string_view{};
    // Zones without a name of their own carry their offset as the abbreviation ("+04").
    if (abbrev.empty() || abbrev[0] == '+' || abbrev[0] == '-')
        out += offset_text(tm.tm_gmtoff);
    else
        out += abbrev;
    return out;
}

std::string format_relative(DateTime t, DateTime reference) {
    const int64_t a = unix_nanos(t), b = unix_nanos(reference);
    const bool negative = a < b;
    // The distance always fits 64 unsigned bits.
    const uint64_t d = negative ? static_cast<uint64_t>(b) - static_cast<uint64_t>(a)
                                : static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
    const char sign = negative ? '-' : '+';
    // Distances under a millisecond get more digits, as they would read 0.000 otherwise: 250'000
    // ns becomes "+0.000250s". Zero is kept out of both cases and ends up as "+0.000s".
    if (d > 0 && d < 1'000) return fmt::format("{}0.{:09}s", sign, d);
    if (d > 0 && d < 1'000'000) return fmt::format("{}0.{:06}s", sign, d / 1'000);
    const uint64_t ms = (d / 1'000'000) % 1000;
    const uint64_t secs = d / NANOS_PER_SECOND;
    // Larger units are split off so that each smaller one stays in its range: 93'784 seconds and 5
    // ms become "+1d02h03m04.005s". What is below a millisecond is cut off, not rounded.
    const uint64_t days = secs / 86'400, hours = (secs / 3600) % 24, minutes = (secs / 60) % 60,
                   s = secs % 60;
    if (days > 0) return fmt::format("{}{}d{:02}h{:02}m{:02}.{:03}s", sign, days, hours, minutes, s, ms);
    if (hours > 0) return fmt::format("{}{}h{:02}m{:02}.{:03}s", sign, hours, minutes, s, ms);
    if (minutes > 0) return fmt::format("{}{}m{:02}.{:03}s", sign, minutes, s, ms);
    return fmt::format("{}{}.{:03}s", sign, s, ms);
}

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
    std::string_view s = trim(text);
    if (s.ends_with("ago")) s = trim(s.substr(0, s.size() - 3));
    if (s.empty()) return make_error("No duration");
    int64_t total = 0;
    size_t i = 0;
    while (i < s.size()) {
        // Spaces may stand between the parts but not between a number and its unit: "1h 30m" is
        // read, "5 m" is refused.
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        if (!is_digit(s[i])) return make_error("Not a duration: \"{}\"", s);
        int64_t n = 0;
        while (i < s.size() && is_digit(s[i])) {
            if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, s[i] - '0', &n))
                return make_error("Duration too long: \"{}\"", s);
            ++i;
        }
        int64_t unit = 0;
        // Tested before the single letters, or "5ms" would be read as five minutes followed by a
        // stray "s".
        if (s.substr(i, 2) == "ms") {
            unit = 1'000'000;
            i += 2;
        } else if (i < s.size()) {
            switch (s[i]) {
                case 'd':
                    unit = 86'400 * NANOS_PER_SECOND;
                    break;
                case 'h':
                    unit = 3'600 * NANOS_PER_SECOND;
                    break;
                case 'm':
                    unit = 60 * NANOS_PER_SECOND;
                    break;
                case 's':
                    unit = NANOS_PER_SECOND;
                    break;
                default:
                    break;
            }
            if (unit) ++i;
        }
        // Also reached by a number at the very end of the text, so a bare "5" is refused instead
        // of being given a unit.
        if (!unit) return make_error("Not a duration (units are d, h, m, s, ms): \"{}\"", s);
        int64_t part = 0;
        // The parts are summed in whatever order they come, so "1h30m" gives 5400 seconds. 106751d
        // still fits 64 bits and 106752d does not.
        if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total))
            return make_error("Duration too long: \"{}\"", s);
    }
    return std::chrono::nanoseconds(total);
}

Result<DateTime> parse_time_entry(std::string_view text, DateTime now, TimeZoneChoice zone) {
    const std::string_view s = trim(text);
    if (s.empty()) return make_error("No time given: {}", ENTRY_HINT);
    // A date starts with four digits and a dash; anything else can only be a duration.
    if (s.size() >= 5 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) &&
        s[4] == '-') {
        std::optional<DateTime> t;
        // A zone written in the text wins over the zone chosen by the caller, which applies just
        // to texts without one.
        if (has_zone(s))
            t = parse_rfc3339_utc(s);
        else if (zone == TimeZoneChoice::Utc)
            t = parse_rfc3339_utc(std::string(s) + "Z");
        else
            t = local_to_instant(s);
        if (!t) return make_error("Not a time: \"{}\": {}", s, ENTRY_HINT);
        return *t;
    }
    const auto d = parse_duration(s);
    if (!d) return make_error("Not a time: \"{}\": {}", s, ENTRY_HINT);
    int64_t ns = 0;
    // A duration cannot be negative, because parse_duration() accepts no sign, so the result is at
    // or before now and can leave the range toward the past alone.
    if (__builtin_sub_overflow(unix_nanos(now), d->count(), &ns))
        return make_error("Too far back: \"{}\"", s);
    return DateTime(std::chrono::nanoseconds(ns));
}

}  // namespace varneth

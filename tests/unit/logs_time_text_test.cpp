/*
 * Checks the text forms of an instant in both directions: an instant shown in UTC or in the local
 * zone, a signed distance between two instants, and an entry typed by a person read back as an
 * instant. Most cases are table rows fed to a parameterized test, and parsed instants are compared
 * as RFC 3339 UTC text so that a failure is readable. The local zone comes from the TZ variable,
 * which belongs to the whole process, so a test sets it through a scoped guard before it formats
 * or parses.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "logs/log_data.h"
#include "logs/time_text.h"

using namespace varneth;
using namespace std::chrono_literals;

namespace {

// A bad literal is reported as a failure of the running test, and the default DateTime is returned
// so the caller still has a value. ASSERT_TRUE can't be used here, as it needs a function
// returning void.
DateTime at(const char* rfc3339) {
    const auto t = parse_rfc3339_utc(rfc3339);
    EXPECT_TRUE(t) << rfc3339;
    return t.value_or(DateTime{});
}

// Sets TZ for the life of the object and puts the old value back.
class ZoneGuard {
  public:
    explicit ZoneGuard(const char* zone) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not survive a change of the environment.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that was unset is removed again rather than set to an empty text, which is a
    // different setting. The last tzset makes the C library take up the restored zone at once.
    ~ZoneGuard() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would put the old zone back when it dies, while the first guard is still in use.
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

  private:
    std::optional<std::string> old_;
};

// The instant is given in UTC and the shown text must match in full, including the zone name at
// its end.
struct FormatCase {
    const char* zone;
    const char* utc;
    const char* shown;
};

class FormatTime : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTime, ShowsTheInstantInTheChosenZone) {
    const auto& c = GetParam();
    ZoneGuard tz(c.zone);
    // The zone text also picks the mode: rows with UTC0 are formatted as Utc, the others as Local
    // under their own TZ value.
    const bool utc = std::string_view(c.zone) == "UTC0";
    EXPECT_EQ(format_time(at(c.utc), utc ? TimeZoneChoice::Utc : TimeZoneChoice::Local), c.shown) << c.utc;
}

INSTANTIATE_TEST_SUITE_P(
    Zones, FormatTime,
    ::testing::Values(
        // UTC is the table's form, whatever the local zone.
        FormatCase{"UTC0", "2023-05-01T12:00:03.250Z", "2023-05-01 12:00:03.250 UTC"},
        FormatCase{"UTC0", "2023-05-01T12:00:03.000250Z", "2023-05-01 12:00:03.000250 UTC"},
        FormatCase{"UTC0", "2023-05-01T12:00:03Z", "2023-05-01 12:00:03 UTC"},
        FormatCase{"Asia/Kolkata", "2024-01-02T12:00:00Z", "2024-01-02 17:30:00 IST"},
        FormatCase{"Asia/Kolkata", "2024-01-02T20:00:00.5Z", "2024-01-03 01:30:00.500 IST"},
        // New York, spring forward on 2024-03-10 at 02:00 local: 01:59:59 EST is followed by 03:00 EDT.
        FormatCase{"America/New_York", "2024-03-10T06:59:59Z", "2024-03-10 01:59:59 EST"},
        FormatCase{"America/New_York", "2024-03-10T07:00:00Z", "2024-03-10 03:00:00 EDT"},
        // Fall back on 2024-11-03: 01:30 happens twice, once in each zone name.
        FormatCase{"America/New_York", "2024-11-03T05:30:00Z", "2024-11-03 01:30:00 EDT"},
        FormatCase{"America/New_York", "2024-11-03T06:30:00Z", "2024-11-03 01:30:00 EST"},
        // Before 1970, and a zone whose name is its offset.
        FormatCase{"America/New_York", "1969-12-31T23:59:59.999Z", "1969-12-31 18:59:59.999 EST"},
        FormatCase{"Asia/Dubai", "2024-01-02T12:00:00Z", "2024-01-02 16:00:00 +04:00"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores and must differ within a suite.
        // The index keeps rows of one zone apart: the first Kolkata row becomes Asia_Kolkata_3.
        std::string n = std::string(info.param.zone) + "_" + std::to_string(info.index);
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(FormatRelative, SignedDistanceToTheMillisecond) {
    const DateTime ref = at("2024-01-02T12:00:00Z");
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // A unit appears once the distance reaches it: 59999ms stays +59.999s, while 60s becomes
    // +1m00.000s with padded seconds. Distances below a millisecond get six or nine digits instead
    // of a misleading zero, but 1001us is cut to +0.001s.
    for (const Case& c : {Case{1250ms, "+1.250s"}, Case{0ns, "+0.000s"}, Case{-20ms, "-0.020s"},
                          Case{59999ms, "+59.999s"}, Case{60s, "+1m00.000s"}, Case{123500ms, "+2m03.500s"},
                          Case{1h + 2min + 3s, "+1h02m03.000s"}, Case{48h + 1s, "+2d00h00m01.000s"},
                          Case{250us, "+0.000250s"}, Case{-7ns, "-0.000000007s"}, Case{1001us, "+0.001s"}}) {
        EXPECT_EQ(format_relative(ref + c.d, ref), c.text) << c.d.count();
    }
    // The ends of the range do not overflow.
    EXPECT_EQ(format_relative(DateTime::max(), DateTime::min()), "+213503d23h34m33.709s");
    // The distance between the two ends is about twice what a signed 64-bit count of nanoseconds
    // can hold, so a plain subtraction would overflow in either direction.
    EXPECT_EQ(format_relative(DateTime::min(), DateTime::max()), "-213503d23h34m33.709s");
}

struct EntryCase {
    const char* name;
    const char* text;
    const char* expected;  // RFC 3339 UTC with 9 digits; nullptr: an error
};

class TimeEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TimeEntry, NamesAnInstant) {
    const auto& c = GetParam();
    // A fixed present makes durations exact: 1h30m before 12:00 is 10:30.
    const DateTime now = at("2024-01-02T12:00:00Z");
    ZoneGuard tz("Asia/Kolkata");  // a zone entry or a duration must not depend on it in UTC mode
    const auto t = parse_time_entry(c.text, now, TimeZoneChoice::Utc);
    if (!c.expected) {
        // The text after << is evaluated only when the assertion fails, so the value is read only
        // if there is one.
        ASSERT_FALSE(t) << format_rfc3339(*t, 9);
        // The message has to repeat the entry, so that the user sees what was refused.
        EXPECT_NE(t.error().to_string().find(c.text), std::string::npos) << t.error().to_string();
        return;
    }
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(format_rfc3339(*t, 9), c.expected);
}

// An offset is subtracted to reach UTC: 10:15:30.5+05:30 is 04:45:30.5. The overflow row exceeds a
// signed 64-bit number as typed. The 200000d row is a readable number, but it leads to a date
// centuries before 1677, where the range of DateTime starts.
INSTANTIATE_TEST_SUITE_P(
    Entries, TimeEntry,
    ::testing::Values(
        EntryCase{"rfc3339_z", "2024-01-02T10:15:30Z", "2024-01-02T10:15:30.000000000Z"},
        EntryCase{"rfc3339_fraction", "2024-01-02T10:15:30.123456789Z", "2024-01-02T10:15:30.123456789Z"},
        EntryCase{"rfc3339_offset", "2024-01-02T10:15:30.5+05:30", "2024-01-02T04:45:30.500000000Z"},
        EntryCase{"rfc3339_negative_offset", "2024-01-02T10:15:30-05:00", "2024-01-02T15:15:30.000000000Z"},
        EntryCase{"space_for_t_and_blanks", "  2024-01-02 10:15:30Z ", "2024-01-02T10:15:30.000000000Z"},
        EntryCase{"no_zone_read_as_utc", "2024-01-02T10:15:30", "2024-01-02T10:15:30.000000000Z"},
        EntryCase{"minutes_ago", "5m", "2024-01-02T11:55:00.000000000Z"},
        EntryCase{"hours_ago", "2h", "2024-01-02T10:00:00.000000000Z"},
        EntryCase{"combined", "1h30m", "2024-01-02T10:30:00.000000000Z"},
        EntryCase{"seconds", "90s", "2024-01-02T11:58:30.000000000Z"},
        EntryCase{"days", "2d", "2023-12-31T12:00:00.000000000Z"},
        EntryCase{"millis_and_ago", "1m 500ms ago", "2024-01-02T11:58:59.500000000Z"},
        EntryCase{"zero", "0s", "2024-01-02T12:00:00.000000000Z"}, EntryCase{"bare_number", "5", nullptr},
        EntryCase{"unknown_unit", "5y", nullptr}, EntryCase{"upper_case_unit", "5M", nullptr},
        EntryCase{"negative", "-5m", nullptr}, EntryCase{"unit_first", "m5", nullptr},
        EntryCase{"fraction_in_duration", "1.5h", nullptr},
        EntryCase{"overflow", "9999999999999999999s", nullptr},
        EntryCase{"beyond_the_range", "200000d", nullptr}, EntryCase{"date_only", "2024-01-02", nullptr},
        EntryCase{"bad_date", "2024-02-30T00:00:00Z", nullptr},
        EntryCase{"bad_offset", "2024-01-02T10:15:30+5:30", nullptr},
        EntryCase{"words", "yesterday", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks around an entry are ignored, so two spaces count as nothing typed. With no text to quote,
// the message has to name an accepted form.
TEST(TimeEntry, EmptyEntrySaysWhatToType) {
    const auto t = parse_time_entry("  ", DateTime{}, TimeZoneChoice::Utc);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().to_string().find("RFC 3339"), std::string::npos) << t.error().to_string();
}

// Without a zone, an entry in local mode is the wall time of the local zone, as the table shows it.
TEST(TimeEntry, WithoutZoneInLocalModeReadsLocalWallTime) {
    struct Case {
        const char* zone;
        const char* text;
        const char* expected;
    };
    // The two March rows are one second apart as instants although their wall times differ by an
    // hour: 01:59:59 is read at five hours behind UTC, 03:00:00 at four.
    for (const Case& c : {
             Case{"Asia/Kolkata", "2024-01-02 17:30:00", "2024-01-02T12:00:00.000Z"},
             Case{"Asia/Kolkata", "2024-01-02T17:30:00.250", "2024-01-02T12:00:00.250Z"},
             Case{"America/New_York", "2024-03-10T01:59:59", "2024-03-10T06:59:59.000Z"},
             Case{"America/New_York", "2024-03-10T03:00:00", "2024-03-10T07:00:00.000Z"},
             Case{"America/New_York", "2024-07-01T12:00:00", "2024-07-01T16:00:00.000Z"},
             // a zone in the entry wins over the local zone
             Case{"America/New_York", "2024-07-01T12:00:00Z", "2024-07-01T12:00:00.000Z"},
         }) {
        // Made anew in each round, so TZ is restored before the next zone is set, also when the
        // round ends with continue.
        ZoneGuard tz(c.zone);
        const auto t = parse_time_entry(c.text, DateTime{}, TimeZoneChoice::Local);
        ASSERT_TRUE(t) << c.zone << " " << c.text << ": " << t.error().to_string();
        EXPECT_EQ(format_rfc3339(*t, 3), c.expected) << c.zone << " " << c.text;
        // The table shows that instant as the wall time that was typed.
        std::string typed = c.text;
        // An entry with its own zone is not local wall time, so it would not come back as typed.
        if (typed.back() == 'Z') continue;
        // Index 10 follows the ten characters of the date. The table has a space there, and the
        // entry may have a T.
        typed[10] = ' ';
        const std::string shown = format_time(*t, TimeZoneChoice::Local);
        // Only the start is compared, because the table adds the zone name.
        EXPECT_TRUE(shown.starts_with(typed)) << shown << " for " << typed;
    }
    // A wall time that the spring change skips names the instant an hour later on the new clock.
    ZoneGuard tz("America/New_York");
    // 02:30 read at the winter offset of five hours is 07:30 UTC, which the summer clock shows as
    // 03:30.
    const auto skipped = parse_time_entry("2024-03-10T02:30:00", DateTime{}, TimeZoneChoice::Local);
    ASSERT_TRUE(skipped) << skipped.error().to_string();
    EXPECT_EQ(format_time(*skipped, TimeZoneChoice::Local), "2024-03-10 03:30:00 EDT");
}

}  // namespace

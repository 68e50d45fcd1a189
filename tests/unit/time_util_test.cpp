/*
 * Tests the conversions between whole Unix seconds, calendar fields, instants and RFC 3339 text,
 * with most of the effort at the limits. An instant is a signed 64-bit count of nanoseconds since
 * 1970, so it covers only the years 1677 to 2262. Conversions into an instant return nothing when
 * the input is no real date or lies outside that range, and cutting off the seconds must stay
 * inside it.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <limits>
#include <optional>

#include "core/time_util.h"

using namespace varneth;

namespace {

struct TsCase {
    int64_t seconds;
    const char* expected;  // nullptr: nothing
};
// GoogleTest finds this function through the namespace of its argument and uses it to print a
// failing row, so it must stay in the same namespace as the struct.
void PrintTo(const TsCase& c, std::ostream* os) {
    *os << c.seconds;
}

class FromTimestamp : public ::testing::TestWithParam<TsCase> {};

TEST_P(FromTimestamp, ConvertsWholeSeconds) {
    const auto& c = GetParam();
    const auto t = datetime_from_timestamp(c.seconds);
    if (!c.expected) {
        EXPECT_FALSE(t.has_value());
        return;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(format_rfc3339(*t, 0), c.expected);
}

// The row of 10'000'000'000 seconds is an ordinary number but needs 10^19 nanoseconds, more than
// the limit of about 9.22 * 10^18.
INSTANTIATE_TEST_SUITE_P(Cases, FromTimestamp,
                         ::testing::Values(TsCase{0, "1970-01-01T00:00:00Z"},
                                           TsCase{-1, "1969-12-31T23:59:59Z"},
                                           TsCase{-86400, "1969-12-31T00:00:00Z"},
                                           TsCase{951782400, "2000-02-29T00:00:00Z"},
                                           TsCase{1709812805, "2024-03-07T12:00:05Z"},
                                           TsCase{std::numeric_limits<int64_t>::max(), nullptr},
                                           TsCase{std::numeric_limits<int64_t>::min(), nullptr},
                                           TsCase{10'000'000'000LL, nullptr}));

TEST(TimeUtil, WithoutSecondsKeepsDateHourAndMinute) {
    const auto t = from_civil(CivilTime{2024, 3, 7, 12, 34, 56, 789'000'000});
    ASSERT_TRUE(t);
    EXPECT_EQ(format_rfc3339(timestamp_without_seconds(*t), 9), "2024-03-07T12:34:00.000000000Z");
    // before 1970 the minute still starts at :00, not one minute later
    const auto old = from_civil(CivilTime{1969, 12, 31, 23, 59, 30, 500});
    ASSERT_TRUE(old);
    // This instant is about 30 seconds before 1970. Division rounding towards zero would give
    // 1970-01-01T00:00, so the minute has to be rounded down.
    EXPECT_EQ(format_rfc3339(timestamp_without_seconds(*old), 3), "1969-12-31T23:59:00.000Z");
}

TEST(TimeUtil, CivilConversionRejectsImpossibleDates) {
    EXPECT_FALSE(from_civil(CivilTime{2023, 2, 29, 0, 0, 0, 0}));
    EXPECT_TRUE(from_civil(CivilTime{2024, 2, 29, 0, 0, 0, 0}));
    EXPECT_FALSE(from_civil(CivilTime{2024, 13, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(from_civil(CivilTime{2024, 1, 1, 24, 0, 0, 0}));
    // A valid calendar date, refused only because it lies after 2262.
    EXPECT_FALSE(from_civil(CivilTime{2300, 1, 1, 0, 0, 0, 0})) << "beyond the nanosecond range";
    const auto t = from_civil(CivilTime{1999, 12, 31, 23, 59, 59, 999'999'999});
    ASSERT_TRUE(t);
    // All nine digits of the fraction must survive the round trip without being rounded up into
    // the next year.
    EXPECT_EQ(to_civil(*t), (CivilTime{1999, 12, 31, 23, 59, 59, 999'999'999}));
}

// The ends of the nanosecond range: 1677-09-21T00:12:43.145224192Z and
// 2262-04-11T23:47:16.854775807Z are the first and last instants; one nanosecond beyond is none.
struct EdgeCase {
    const char* name;
    CivilTime civil;
    std::optional<int64_t> nanos;  // nothing: outside the range
    // Null in the rows without an instant, where the test returns before using it.
    const char* minute;            // timestamp_without_seconds, with nine fraction digits
};
void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.name;
}

class RangeEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(RangeEdge, ConvertsExactlyOrNotAtAll) {
    const auto& c = GetParam();
    const auto t = from_civil(c.civil);
    if (!c.nanos) {
        // The message is built only when the expectation fails, that is when t does hold a value.
        EXPECT_FALSE(t.has_value()) << unix_nanos(*t);
        return;
    }
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(unix_nanos(*t), *c.nanos);
    EXPECT_EQ(to_civil(*t), c.civil);
    EXPECT_EQ(format_rfc3339(timestamp_without_seconds(*t), 9), c.minute);
}

constexpr int64_t MIN_NS = std::numeric_limits<int64_t>::min();
constexpr int64_t MAX_NS = std::numeric_limits<int64_t>::max();

// The first instant is a trap for simple arithmetic: its whole second is -9223372037, which times
// 10^9 is already below the range, and only adding 145224192 nanoseconds brings it back to the
// minimum. Rows one nanosecond outside either end must give nothing instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeEdge,
    ::testing::Values(
        // The minute of the first instant starts before the range: the first instant stands in.
        EdgeCase{"first", CivilTime{1677, 9, 21, 0, 12, 43, 145'224'192}, MIN_NS,
                 "1677-09-21T00:12:43.145224192Z"},
        EdgeCase{"second", CivilTime{1677, 9, 21, 0, 12, 43, 145'224'193}, MIN_NS + 1,
                 "1677-09-21T00:12:43.145224192Z"},
        EdgeCase{"first_whole_second", CivilTime{1677, 9, 21, 0, 12, 44, 0}, -9'223'372'036'000'000'000,
                 "1677-09-21T00:12:43.145224192Z"},
        EdgeCase{"first_whole_minute", CivilTime{1677, 9, 21, 0, 13, 0, 1}, -9'223'372'020'000'000'000 + 1,
                 "1677-09-21T00:13:00.000000000Z"},
        EdgeCase{"before_first", CivilTime{1677, 9, 21, 0, 12, 43, 145'224'191}, std::nullopt, nullptr},
        EdgeCase{"second_before_first", CivilTime{1677, 9, 21, 0, 12, 42, 999'999'999}, std::nullopt,
                 nullptr},
        EdgeCase{"last", CivilTime{2262, 4, 11, 23, 47, 16, 854'775'807}, MAX_NS,
                 "2262-04-11T23:47:00.000000000Z"},
        EdgeCase{"after_last", CivilTime{2262, 4, 11, 23, 47, 16, 854'775'808}, std::nullopt, nullptr},
        EdgeCase{"second_after_last", CivilTime{2262, 4, 11, 23, 47, 17, 0}, std::nullopt, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeUtil, FormatsTheEndsOfTheRange) {
    EXPECT_EQ(format_rfc3339(DateTime::min(), 9), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(format_rfc3339(DateTime::max(), 9), "2262-04-11T23:47:16.854775807Z");
    // Whole seconds have narrower limits than nanoseconds: -9223372036 fits, while one second less
    // would start about 0.145 s before the first instant. At the upper end 9223372036 fits, with
    // 0.854775807 s left after it.
    EXPECT_EQ(format_rfc3339(*datetime_from_timestamp(-9'223'372'036), 0), "1677-09-21T00:12:44Z");
    EXPECT_FALSE(datetime_from_timestamp(-9'223'372'037));
    EXPECT_EQ(format_rfc3339(*datetime_from_timestamp(9'223'372'036), 0), "2262-04-11T23:47:16Z");
    EXPECT_FALSE(datetime_from_timestamp(9'223'372'037));
}

}  // namespace

#include <gtest/gtest.h>

#include <ostream>

#include <limits>

#include "core/time_util.h"

using namespace varneth;

namespace {

struct TsCase {
    int64_t seconds;
    const char* expected;  // nullptr: nothing
};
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
    EXPECT_EQ(format_rfc3339(timestamp_without_seconds(*old), 3), "1969-12-31T23:59:00.000Z");
}

TEST(TimeUtil, CivilConversionRejectsImpossibleDates) {
    EXPECT_FALSE(from_civil(CivilTime{2023, 2, 29, 0, 0, 0, 0}));
    EXPECT_TRUE(from_civil(CivilTime{2024, 2, 29, 0, 0, 0, 0}));
    EXPECT_FALSE(from_civil(CivilTime{2024, 13, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(from_civil(CivilTime{2024, 1, 1, 24, 0, 0, 0}));
    EXPECT_FALSE(from_civil(CivilTime{2300, 1, 1, 0, 0, 0, 0})) << "beyond the nanosecond range";
    const auto t = from_civil(CivilTime{1999, 12, 31, 23, 59, 59, 999'999'999});
    ASSERT_TRUE(t);
    EXPECT_EQ(to_civil(*t), (CivilTime{1999, 12, 31, 23, 59, 59, 999'999'999}));
}

}  // namespace

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "cluster/since_text.h"

using namespace varneth;

namespace {

struct ParseCase {
    const char* text;
    int32_t raw;        // what the text stands for before clamping
    int64_t seconds;    // what the control keeps
    const char* shown;  // what the field then shows
};
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class SinceTextParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SinceTextParse, ReadsClampsAndShows) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_since_text(c.text), c.raw);
    EXPECT_EQ(since_from_text(c.text), c.seconds);
    EXPECT_EQ(format_since(since_from_text(c.text)), c.shown);
}

constexpr int32_t I32_MAX = std::numeric_limits<int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, SinceTextParse,
    ::testing::Values(
        ParseCase{"90m", 5400, 5400, "1h 30m"}, ParseCase{"1d2h", 93600, 93600, "1d 2h"},
        ParseCase{"1h30m", 5400, 5400, "1h 30m"}, ParseCase{"1d 1h 1m", 90060, 90060, "1d 1h 1m"},
        // Units out of order: the days group takes the whole text, which is no number.
        ParseCase{"2h 1d", 0, 60, "1m"},
        // A leading letter gives an empty first match; one leading space is allowed.
        ParseCase{"x5m", 0, 60, "1m"}, ParseCase{" 5m", 300, 300, "5m"}, ParseCase{"  5m", 300, 300, "5m"},
        ParseCase{"   5m", 0, 60, "1m"}, ParseCase{"1.5h", 0, 60, "1m"},
        ParseCase{"1.5h 30m", 1800, 1800, "30m"}, ParseCase{"40d", 3456000, 2678400, "31d"},
        ParseCase{"31d", 2678400, 2678400, "31d"}, ParseCase{"", 0, 60, "1m"}, ParseCase{"0m", 0, 60, "1m"},
        ParseCase{"30", 0, 60, "1m"},
        // Every unit letter of a group is dropped before reading its number.
        ParseCase{"1dd", 86400, 86400, "1d"}, ParseCase{"1 d", 0, 60, "1m"},
        // Days of more than 32 bits of seconds saturate instead of wrapping to a negative value.
        ParseCase{"30000d", I32_MAX, 2678400, "31d"}, ParseCase{"24855d 24h", I32_MAX, 2678400, "31d"},
        ParseCase{"596523h 60m", I32_MAX, 2678400, "31d"},
        // A number beyond 32 bits is not a number and counts 0; the other groups still count.
        ParseCase{"99999999999d 5m", 300, 300, "5m"}, ParseCase{"2147483648m", 0, 60, "1m"}));

struct ShowCase {
    int64_t seconds;
    const char* shown;
};
void PrintTo(const ShowCase& c, std::ostream* os) {
    *os << c.seconds;
}

class SinceTextShow : public ::testing::TestWithParam<ShowCase> {};

TEST_P(SinceTextShow, JoinsDaysHoursMinutes) {
    EXPECT_EQ(format_since(GetParam().seconds), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, SinceTextShow,
                         ::testing::Values(ShowCase{1800, "30m"}, ShowCase{5400, "1h 30m"},
                                           ShowCase{90060, "1d 1h 1m"}, ShowCase{2678400, "31d"},
                                           ShowCase{60, "1m"}, ShowCase{3600, "1h"}, ShowCase{86400, "1d"},
                                           ShowCase{86460, "1d 1m"}, ShowCase{86399, "23h 59m"}));

TEST(SinceText, ClampsToRangeAndRoundsToStep) {
    const std::pair<int64_t, int64_t> cases[] = {{std::numeric_limits<int64_t>::min(), 60},
                                                 {-5, 60},
                                                 {0, 60},
                                                 {89, 60},
                                                 {90, 120},
                                                 {149, 120},
                                                 {1800, 1800},
                                                 {2678369, 2678340},
                                                 {2678370, 2678400},
                                                 {2678401, 2678400},
                                                 {std::numeric_limits<int64_t>::max(), 2678400}};
    for (auto [in, out] : cases)
        EXPECT_EQ(clamp_since(in), out) << in;
}

// Whatever the control holds, the field's text reads back as the same value.
TEST(SinceText, EveryStepReadsBackFromItsText) {
    for (int64_t s = SINCE_MIN; s <= SINCE_MAX; s += SINCE_STEP) {
        const std::string shown = format_since(s);
        ASSERT_EQ(since_from_text(shown), s) << shown;
    }
}

}  // namespace

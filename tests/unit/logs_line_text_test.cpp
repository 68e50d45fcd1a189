/*
 * Feeds byte strings through utf8_lossy and compares the results byte for byte. Well-formed text,
 * a trailing carriage return included, must come back unchanged, while malformed bytes turn into
 * replacement characters.
 */
#include <gtest/gtest.h>

#include "cluster/log_reader.h"

using namespace varneth;

namespace {

struct Utf8Case {
    const char* name;
    std::string in;
    std::string out;
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

// Each maximal invalid subpart becomes one U+FFFD, as the Unicode standard recommends.
TEST_P(Utf8Table, ReplacesInvalidSequences) {
    EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out);
}

// The UTF-8 bytes of U+FFFD, as a macro so that it joins the string literals beside it. In
// sim_fault_bytes FF, FE and C3 give one each, since 28 cannot continue C3 and stays as "(".
#define R "\xEF\xBF\xBD"
INSTANTIATE_TEST_SUITE_P(
    Lines, Utf8Table,
    ::testing::Values(Utf8Case{"valid_kept", "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE2\x82\xAC",
                               "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE2\x82\xAC"},
                      Utf8Case{"carriage_return_kept", "line\r", "line\r"},
                      Utf8Case{"lone_ff",
                               "a\xFF"
                               "b",
                               "a" R "b"},
                      Utf8Case{"sim_fault_bytes", " bad-utf8=\xFF\xFE\xC3\x28", " bad-utf8=" R R R "("},
                      Utf8Case{"truncated_three_byte", "\xE2\x82", R},
                      Utf8Case{"truncated_four_byte_then_ascii", "\xF0\x9F\x98x", R "x"},
                      Utf8Case{"surrogate", "\xED\xA0\x80", R R R}, Utf8Case{"overlong", "\xC0\xAF", R R},
                      Utf8Case{"above_u10ffff", "\xF4\x90\x80\x80", R R R R}),
    [](const auto& info) { return std::string(info.param.name); });
#undef R

}  // namespace

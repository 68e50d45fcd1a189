#pragma once
// The look-back duration of a log request as the pod list shows and accepts it: "1d 2h 30m".
// Pure functions, so the parsing can be tested and fuzzed without a window.

#include <cstdint>
#include <string>
#include <string_view>

namespace varneth {

// The range and step of the look-back control, in seconds: one minute to 31 days.
inline constexpr int64_t SINCE_MIN = 60;
inline constexpr int64_t SINCE_MAX = 2678400;
inline constexpr int64_t SINCE_STEP = 60;
inline constexpr int64_t SINCE_DEFAULT = 1800;

// Days, hours and minutes, each group optional, units in this order.
inline constexpr std::string_view SINCE_REGEX = R"((?P<days>\d.*d)?\s?(?P<hours>\d.*h)?\s?(?P<min>\d.*m)?)";

// "1d 1h 1m": days only from one day on, hours and minutes only when not zero.
std::string format_since(int64_t seconds);

// The seconds that typed text stands for, before clamping: each unit group of the first match,
// its unit letters removed, read as a 32-bit integer (0 when it is not one), summed with
// saturation instead of overflow.
int32_t parse_since_text(std::string_view text);

// Keeps a value inside SINCE_MIN ... SINCE_MAX and on the grid of SINCE_STEP (nearest, halves up).
int64_t clamp_since(int64_t seconds);

// What the value field makes of typed text.
inline int64_t since_from_text(std::string_view text) {
    return clamp_since(parse_since_text(text));
}

}  // namespace varneth

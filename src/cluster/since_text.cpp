#include "cluster/since_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

namespace varneth {
namespace {

const re2::RE2& since_regex() {
    static const re2::RE2 re = [] {
        RE2::Options options;
        options.set_log_errors(false);
        options.set_encoding(RE2::Options::EncodingUTF8);
        return re2::RE2(re2::StringPiece(SINCE_REGEX.data(), SINCE_REGEX.size()), options);
    }();
    return re;
}

// A group's text without its unit letter, as a signed 32-bit decimal number; 0 otherwise. The
// group starts with a digit, so there is no sign to deal with.
int32_t group_value(std::optional<std::string_view> captured, char unit) {
    if (!captured) return 0;
    std::string digits;
    digits.reserve(captured->size());
    for (char c : *captured)
        if (c != unit) digits.push_back(c);
    int32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ec != std::errc{} || stop != end) return 0;
    return value;
}

int32_t saturate(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::string format_since(int64_t seconds) {
    const int64_t days = seconds / 86400;
    const int64_t hours = seconds / 3600 - 24 * days;
    const int64_t minutes = (seconds / 60) % 60;
    std::string out;
    auto part = [&](int64_t n, char unit) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{}{}", n, unit);
    };
    if (seconds >= 86400) part(days, 'd');
    if (hours > 0) part(hours, 'h');
    if (minutes > 0) part(minutes, 'm');
    return out;
}

int32_t parse_since_text(std::string_view text) {
    const re2::RE2& re = since_regex();
    // Whole match plus the three groups; a group that took no part has a null pointer.
    re2::StringPiece groups[4];
    if (!re.ok() ||
        !re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups, 4))
        return 0;
    auto captured = [&](int i) -> std::optional<std::string_view> {
        if (groups[i].data() == nullptr) return std::nullopt;
        return std::string_view(groups[i].data(), groups[i].size());
    };
    const int64_t days = group_value(captured(1), 'd');
    const int64_t hours = group_value(captured(2), 'h');
    const int64_t minutes = group_value(captured(3), 'm');
    // Each product and sum saturates in 32 bits, as the value is defined there.
    int32_t total = saturate(days * 86400);
    total = saturate(int64_t{total} + saturate(hours * 3600));
    total = saturate(int64_t{total} + saturate(minutes * 60));
    return total;
}

int64_t clamp_since(int64_t seconds) {
    const int64_t v = std::clamp(seconds, SINCE_MIN, SINCE_MAX);
    // Nearest step counted from the start of the range; inside the range no overflow is possible.
    const int64_t offset = v - SINCE_MIN;
    int64_t steps = offset / SINCE_STEP;
    if ((offset % SINCE_STEP) * 2 >= SINCE_STEP) ++steps;
    return std::min(SINCE_MIN + steps * SINCE_STEP, SINCE_MAX);
}

}  // namespace varneth

/*
 * Turns raw bytes from a server into text that can be compared, shown and cut, with no state kept
 * between calls. escape_controls runs utf8_lossy first, because its look-ahead into multi-byte
 * characters relies on well-formed input. For time stamps, server_timestamp checks the fixed
 * shape, server_timestamp_instant reads digits by position on the strength of that check, and
 * whole_second does arithmetic only when both succeed.
 */
#include "cluster/log_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <simdjson.h>

namespace varneth {

namespace {
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

// Valid input is copied whole after one check. Otherwise the lead byte sets the expected length,
// and continuation bytes are taken while they fit. E2 82 41 gives one U+FFFD for E2 82 and then
// 'A', since the byte that breaks a sequence is read again as a start.
std::string utf8_lossy(std::string_view s) {
    if (simdjson::validate_utf8(s.data(), s.size())) return std::string(s);
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() + 8);
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        // These bounds apply to the second byte alone. The narrower ones below shut out overlong
        // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is replaced as one.
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const unsigned char cc = b[i + k];
            const unsigned char l = k == 1 ? lo : 0x80;
            const unsigned char h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
        }
        // k is at least 1, so i moves forward even on a broken sequence. Input that ends in
        // mid-sequence also leaves k short of len and is replaced.
        if (k == len) {
            out.append(s.data() + i, len);
        } else {
            out += REPLACEMENT;
        }
        i += k;
    }
    return out;
}

std::optional<std::string_view> server_timestamp(std::string_view line) {
    // 'd' stands for a digit, and other characters must match exactly. Ranges are not checked
    // here: month 13 has the right shape.
    static constexpr char SHAPE[] = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
    constexpr size_t N = sizeof(SHAPE) - 1;
    if (line.size() < N) return std::nullopt;
    for (size_t i = 0; i < N; ++i) {
        if (SHAPE[i] == 'd' ? !is_digit(line[i]) : line[i] != SHAPE[i]) return std::nullopt;
    }
    return line.substr(0, N);
}

std::optional<DateTime> server_timestamp_instant(std::string_view ts) {
    if (!server_timestamp(ts)) return std::nullopt;
    auto num = [&](size_t at, size_t n) {
        uint32_t v = 0;
        for (size_t i = at; i < at + n; ++i)
            v = v * 10 + static_cast<uint32_t>(ts[i] - '0');
        return v;
    };
    CivilTime c;
    c.year = static_cast<int32_t>(num(0, 4));
    c.month = num(5, 2);
    c.day = num(8, 2);
    c.hour = num(11, 2);
    c.minute = num(14, 2);
    c.second = num(17, 2);
    c.nanosecond = num(20, 9);
    return from_civil(c);
}

std::string whole_second(std::string_view ts, int plus_seconds) {
    // Without a shift the text is cut, not parsed. Text of another shape is cut the same way, and
    // plus_seconds is not applied to it.
    if (plus_seconds == 0 || !server_timestamp(ts)) return std::string(ts.substr(0, 19)) + "Z";
    const auto t = server_timestamp_instant(ts);
    if (!t) return std::string(ts.substr(0, 19)) + "Z";
    // Rounds down before adding: 10:11:59.123456789 with one second more gives 10:12:00.
    const auto s = std::chrono::floor<std::chrono::seconds>(*t) + std::chrono::seconds(plus_seconds);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::sys_seconds(s));
}

std::string escape_controls(std::string_view raw) {
    const std::string text = utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080..U+009F, the C1 controls (CSI among them)
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size()) {
            // Line and paragraph separators and the bidirectional overrides, which reorder what
            // follows them on screen.
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            const auto b2 = static_cast<unsigned char>(text[i + 2]);
            // Joins the payload bits of the three bytes: E2 80 AE gives 0x2000 | 0 | 0x2E =
            // U+202E.
            const char32_t cp = (char32_t{0x2} << 12) | (char32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
            if ((cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
                out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
                i += 2;
            } else {
                // Copies the lead byte alone; the two bytes after it go through the last branch on
                // the next rounds.
                out += static_cast<char>(c);
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string cut_text(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    size_t cut = max_bytes;
    // text[cut] is the first byte dropped. If it continues a character, the cut moves back to that
    // character's start: "é" (C3 A9) cut at 1 leaves just the ellipsis, which comes on top of
    // max_bytes.
    while (cut > 0 && is_continuation(text[cut]))
        --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace varneth

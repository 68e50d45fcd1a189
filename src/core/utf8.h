#pragma once
// Small UTF-8 helpers for text that comes from outside (server answers, stored files).

#include <cstddef>
#include <string>
#include <string_view>

namespace varneth {

// Decodes one scalar value at s[i] into `out`; returns the bytes it takes, or 0 when the bytes
// there are not UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t decode_utf8(std::string_view s, size_t i, char32_t& out);

void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);

// Whether any byte of `s` is above 0x7F, and whether it holds a line feed: one pass, sixteen bytes
// at a time (it runs over every arriving line).
struct TextScan {
    bool non_ascii = false;
    bool has_lf = false;
};
TextScan scan_text(std::string_view s);

}  // namespace varneth

/*
 * Appends the text to `out` between double quotes, byte by byte, so a caller can build a larger
 * JSON document in one string.
 */
#pragma once
// A text as a JSON string literal: quotes, backslashes and control characters escaped.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varneth {

inline void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    out += '"';
}

}  // namespace varneth

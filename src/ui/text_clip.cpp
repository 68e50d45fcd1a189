/*
 * Walks UTF-8 text one code point at a time and adds up glyph advances, so a line can be cut or
 * measured without laying it out. Both measuring functions share the decoding and advance helpers
 * and keep no state; a slice points into the caller's text and lives no longer than it. Escaping
 * names is a separate pass over single bytes.
 */
#include "ui/text_clip.h"

#include <fmt/format.h>
#include <imgui_internal.h>

namespace varneth::ui {

namespace {

// Advance of one code point as ImGui lays it out in a single line ('\r' takes no room).
float advance_of(const ImFont* font, unsigned int c, float scale) {
    if (c == '\r' || c == '\n') return 0.0f;
    return font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
}

// Decodes one code point at `p`; returns its length in bytes (at least 1).
int decode(const char* p, const char* end, unsigned int* c) {
    // A length of 0 would leave the calling loops on the same byte for ever.
    const int n = ImTextCharFromUtf8(c, p, end);
    return n > 0 ? n : 1;
}

}  // namespace

TextSlice visible_slice(ImFont* font, float size, std::string_view text, float start_x, float clip_min_x,
                        float clip_max_x) {
    const float scale = size / font->FontSize;
    const char* p = text.data();
    const char* end = p + text.size();
    float x = start_x;
    // Skip what lies left of the clip.
    while (p < end) {
        unsigned int c = 0;
        const int n = decode(p, end, &c);
        const float a = advance_of(font, c, scale);
        // Stops at the first character that reaches past the left edge. With advances of 10,
        // start_x 0 and a clip from 25 to 48, two characters are skipped, x stays at 20, and the
        // loop below takes three more, ending at 50.
        if (x + a > clip_min_x) break;
        x += a;
        p += n;
    }
    const char* first = p;
    const float first_x = x;
    while (p < end && x < clip_max_x) {
        unsigned int c = 0;
        const int n = decode(p, end, &c);
        x += advance_of(font, c, scale);
        p += n;
    }
    return TextSlice{std::string_view(first, static_cast<size_t>(p - first)), first_x};
}

float text_width_capped(ImFont* font, float size, std::string_view text, size_t max_bytes) {
    const float scale = size / font->FontSize;
    const char* p = text.data();
    // The cap counts bytes, so it can fall inside a multi-byte character; the decoder gets the
    // capped end as its limit.
    const char* end = p + std::min(text.size(), max_bytes);
    float w = 0.0f;
    while (p < end) {
        unsigned int c = 0;
        p += decode(p, end, &c);
        w += advance_of(font, c, scale);
    }
    return w;
}

std::string one_line(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative, pass the `< 0x20` test
        // and be escaped.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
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
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += ch;
        }
    }
    return out;
}

}  // namespace varneth::ui

#include "views/components/wrap_text.h"

#include <algorithm>

#include <imgui_internal.h>

namespace varneth {

WrappedText wrap_text(ImFont* font, float size, std::string_view text, float width, int max_lines) {
    WrappedText out;
    const float scale = size / font->FontSize;
    width = std::max(width, size);  // at least a character a line, however narrow the column
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    while (static_cast<int>(out.lines.size()) < max_lines) {
        const char* brk = font->CalcWordWrapPositionA(scale, p, end, width);
        if (brk == p && p < end) {
            // Not even one character fits: take one anyway, whole (a UTF-8 sequence).
            unsigned int c = 0;
            brk = p + std::max(1, ImTextCharFromUtf8(&c, p, end));
        }
        out.lines.emplace_back(p, static_cast<size_t>(brk - p));
        p = brk;
        // The spaces at a break start no line.
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        if (p >= end) return out;
    }
    out.cut = true;
    return out;
}

}  // namespace varneth

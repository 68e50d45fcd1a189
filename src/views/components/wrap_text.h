#pragma once
// A long line broken into the visual lines a wrapping table row shows. Only the lines shown are
// measured: a row shows at most a few of them and marks the rest as cut, so a line of megabytes
// costs what those few lines cost.

#include <string_view>
#include <vector>

#include <imgui.h>

namespace varneth {

// The most visual lines a wrapped row shows; the details window shows the whole line.
inline constexpr int WRAP_MAX_LINES = 8;

struct WrappedText {
    std::vector<std::string_view> lines;  // at least one (empty for an empty text)
    bool cut = false;                     // more text follows the last line shown
};

// Breaks `text` at word ends (or anywhere when a word is wider than `width`) into at most
// `max_lines` lines no wider than `width` pixels at `size`.
WrappedText wrap_text(ImFont* font, float size, std::string_view text, float width,
                      int max_lines = WRAP_MAX_LINES);

}  // namespace varneth

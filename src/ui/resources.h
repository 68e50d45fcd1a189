#pragma once
// The icon and fonts compiled into the program.

#include <cstddef>
#include <span>

namespace varneth::ui {

// 128 x 128 PNG of the window icon.
std::span<const unsigned char> icon_png();
// Arimo Regular (proportional text).
std::span<const unsigned char> regular_font_ttf();
// Roboto Mono Regular (monospace text).
std::span<const unsigned char> mono_font_ttf();
// A subset of Symbola with the icon glyphs the program draws.
std::span<const unsigned char> symbol_font_ttf();

}  // namespace varneth::ui

#pragma once
// A strip of every icon glyph in both text fonts, drawn over the window, followed by a code point
// no font has (which ImGui draws as its fallback glyph). The window test compares the cells.

#include <imgui.h>

namespace varneth::ui {

inline constexpr float GLYPH_SAMPLE_X = 400.0f;
inline constexpr float GLYPH_SAMPLE_Y = 300.0f;
inline constexpr float GLYPH_SAMPLE_CELL = 40.0f;  // cell width; rows 40 apart

void draw_glyph_sample();

}  // namespace varneth::ui

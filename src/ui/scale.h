#pragma once
// The UI scale: Ctrl+Up / Ctrl+Down zoom the whole interface in steps of 0.1.

#include <imgui.h>

namespace varneth::ui {

inline constexpr float MIN_PIXELS_PER_POINT = 0.2f;
inline constexpr float MAX_PIXELS_PER_POINT = 5.0f;

// Takes Ctrl+Up, Ctrl+Down and Ctrl+0 out of the frame's input and adjusts the scale (clamped to
// 0.2..5.0, rounded to one decimal). Takes effect from the next frame (apply_pending_scale).
void scale_ui_with_keyboard_shortcuts(ImGuiContext* ctx);

// The scale, rounded and clamped as the shortcuts keep it.
float snap_pixels_per_point(double value);

// Before a frame: when the scale changed, rebuilds the fonts at the new pixel size and scales the
// style, so text stays sharp. True when something was rebuilt.
bool apply_pending_scale(ImGuiContext* ctx);

}  // namespace varneth::ui

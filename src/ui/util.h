#pragma once
// Small layout helpers shared by the views. Sizes are in ImGui units (pixels: points x scale).

#include <imgui.h>
#include <imgui_internal.h>

namespace varneth::ui {

// Size of body text; 14 points when no fonts are installed.
float get_body_font_size(ImGuiContext* ctx = nullptr);
// Row height of every list and table: body font size x 1.4.
float get_row_height(ImGuiContext* ctx = nullptr);

// A window of the given size centred on the screen: its rectangle.
ImRect get_wnd_center_pos(ImGuiContext* ctx, float width, float height);
// A box `width` (pixels) x 400 points centred in the area's available rectangle.
ImRect get_rect_center_pos(const ImRect& available, float width);
// Whether the pointer is inside the area's available rectangle.
bool ui_contains_pointer(const ImRect& available);

}  // namespace varneth::ui

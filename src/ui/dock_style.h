#pragma once
// Colours and sizes of the dock, derived from the current ImGui style: tabs have their top corners
// rounded by 4 points, the bottom ones square.

#include <imgui.h>

namespace varneth::ui {

struct DockStyle {
    float tab_bar_height = 24.0f;
    float tab_padding = 8.0f;
    float tab_spacing = 2.0f;
    float tab_top_margin = 3.0f;
    float tab_rounding = 4.0f;
    float close_size = 14.0f;
    float separator_width = 1.0f;
    float separator_grab = 3.0f;
    float body_padding = 0.0f;
    float drag_threshold = 6.0f;
    float edge_fraction = 0.25f;  // outer band of a leaf where a dropped tab splits it
    float min_fraction = 0.05f;

    ImU32 tab_bar_bg = 0, tab_active = 0, tab_inactive = 0, tab_hovered = 0, tab_outline = 0;
    ImU32 tab_text = 0, tab_text_active = 0;
    ImU32 separator = 0, separator_hovered = 0, separator_active = 0;
    ImU32 drop_highlight = 0;

    // From the context's current style and scale.
    static DockStyle from_current_style();
};

}  // namespace varneth::ui

#pragma once
// The look of the program as one record: fills, strokes and text colours of every widget state
// plus the window, selection and text colours. A theme fills it in; install_visuals maps it onto
// ImGui's style. Sizes are in points (the UI scale multiplies them).

#include <optional>

#include <imgui.h>

namespace varneth::ui {

struct Stroke {
    float width = 0.0f;
    ImVec4 color{0, 0, 0, 0};
};

// One widget state: non-interactive (labels, frames), inactive, hovered, active, open.
struct WidgetVisuals {
    ImVec4 bg_fill{0, 0, 0, 0};
    ImVec4 weak_bg_fill{0, 0, 0, 0};
    Stroke bg_stroke;  // frame
    Stroke fg_stroke;  // text and marks
    float rounding = 0.0f;
    float expansion = 0.0f;
};

struct Visuals {
    bool dark_mode = true;
    std::optional<ImVec4> override_text_color;

    WidgetVisuals noninteractive, inactive, hovered, active, open;

    ImVec4 selection_bg{0, 0, 0, 0};
    Stroke selection_stroke;
    ImVec4 hyperlink{0, 0, 0, 0};
    ImVec4 faint_bg{0, 0, 0, 0};    // striped rows
    ImVec4 flash_fg{0, 0, 0, 0};    // a row the user jumped to, for a moment
    ImVec4 extreme_bg{0, 0, 0, 0};  // text fields
    ImVec4 code_bg{0, 0, 0, 0};
    ImVec4 warn_fg{0, 0, 0, 0};
    ImVec4 error_fg{0, 0, 0, 0};

    ImVec4 window_fill{0, 0, 0, 0};
    ImVec4 panel_fill{0, 0, 0, 0};
    Stroke window_stroke;
    float window_rounding = 6.0f;
    float menu_rounding = 6.0f;
    float window_shadow_extent = 32.0f;
    ImVec4 window_shadow{0, 0, 0, 0};
    float popup_shadow_extent = 16.0f;
    ImVec4 popup_shadow{0, 0, 0, 0};

    float resize_corner_size = 12.0f;
    float text_cursor_width = 2.0f;
    float clip_rect_margin = 3.0f;
    bool button_frame = true;
    bool collapsing_header_frame = false;
    bool indent_has_left_vline = true;
    bool striped = false;
    bool slider_trailing_fill = false;
    bool text_cursor_preview = false;

    // Text drawn in the given state, honouring the override.
    ImVec4 text_color(const WidgetVisuals& state) const {
        return override_text_color ? *override_text_color : state.fg_stroke.color;
    }
};

}  // namespace varneth::ui

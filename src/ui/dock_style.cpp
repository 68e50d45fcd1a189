/*
 * Builds the dock's style from the shared UI state: sizes start at the defaults in DockStyle and
 * are scaled, colours are converted from the current visuals to packed ImU32 values. The result is
 * a snapshot, so a later change of scale or visuals needs a new call.
 */
#include "ui/dock_style.h"

#include "ui/theme.h"
#include "ui/ui_state.h"

namespace varneth::ui {

DockStyle DockStyle::from_current_style() {
    const UiState& state = ui_state();
    // Until a positive scale has been applied, the one in pixels_per_point is used.
    const float s =
        state.applied_pixels_per_point > 0 ? state.applied_pixels_per_point : state.pixels_per_point;
    const Visuals& v = state.visuals;
    DockStyle d;
    d.tab_padding *= s;
    d.tab_spacing *= s;
    d.tab_top_margin *= s;
    d.tab_rounding *= s;
    d.close_size *= s;
    d.separator_grab *= s;
    // Assigned rather than multiplied, because the default is 0.
    d.body_padding = 6.0f * s;
    d.drag_threshold *= s;
    // The font size is added unscaled; only the 10 extra units follow s.
    d.tab_bar_height = ImGui::GetFontSize() + 10.0f * s;
    d.tab_bar_bg = ImGui::ColorConvertFloat4ToU32(v.extreme_bg);
    d.tab_active = ImGui::ColorConvertFloat4ToU32(v.panel_fill);
    d.tab_inactive = ImGui::ColorConvertFloat4ToU32(v.extreme_bg);
    d.tab_hovered = ImGui::ColorConvertFloat4ToU32(v.hovered.weak_bg_fill);
    d.tab_outline = ImGui::ColorConvertFloat4ToU32(v.noninteractive.bg_stroke.color);
    d.tab_text = ImGui::ColorConvertFloat4ToU32(v.text_color(v.noninteractive));
    d.tab_text_active = ImGui::ColorConvertFloat4ToU32(v.text_color(v.active));
    d.separator = ImGui::ColorConvertFloat4ToU32(v.noninteractive.bg_stroke.color);
    d.separator_hovered = ImGui::ColorConvertFloat4ToU32(v.hovered.bg_stroke.color);
    d.separator_active = ImGui::ColorConvertFloat4ToU32(v.active.bg_stroke.color);
    ImVec4 drop = v.selection_bg;
    // Replaces the selection colour's own alpha, so the content under the drop area shows through.
    drop.w = 0.5f;
    d.drop_highlight = ImGui::ColorConvertFloat4ToU32(drop);
    return d;
}

}  // namespace varneth::ui

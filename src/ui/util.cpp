/*
 * Computes font sizes, row heights and centred rectangles in pixels, taking the scale from the
 * UiState of the context. That is the scale the fonts were built for, or the requested one while
 * none is applied yet.
 */
#include "ui/util.h"

#include "ui/ui_state.h"

namespace varneth::ui {

float get_body_font_size(ImGuiContext* ctx) {
    const UiState& state = ui_state(ctx);
    const float scale =
        state.applied_pixels_per_point > 0 ? state.applied_pixels_per_point : state.pixels_per_point;
    // FreeType rasterises at whole pixel sizes; layout uses the exact size.
    if (!state.fonts_installed || !state.fonts.regular) return 14.0f * scale;
    // 14 points at scale 1.5 are 21 pixels, which makes a row 29.4 pixels high.
    return state.body_font_size * scale;
}

float get_row_height(ImGuiContext* ctx) {
    return get_body_font_size(ctx) * 1.4f;
}

ImRect get_wnd_center_pos(ImGuiContext* ctx, float width, float height) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    if (ctx) ImGui::SetCurrentContext(ctx);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const ImVec2 min = vp->Pos;
    const ImVec2 max(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
    if (ctx) ImGui::SetCurrentContext(previous);
    // In a 1920 x 1080 viewport at the origin, a window of 800 x 600 lands at (560, 240). A window
    // larger than the viewport sticks out equally on both sides.
    const ImVec2 pos((min.x + max.x) / 2 - width / 2, (min.y + max.y) / 2 - height / 2);
    return ImRect(pos, ImVec2(pos.x + width, pos.y + height));
}

ImRect get_rect_center_pos(const ImRect& available, float width) {
    const UiState& state = ui_state();
    const float scale =
        state.applied_pixels_per_point > 0 ? state.applied_pixels_per_point : state.pixels_per_point;
    const float height = 400.0f * scale;
    const ImVec2 c = available.GetCenter();
    const ImVec2 pos(c.x - width / 2, c.y - height / 2);
    return ImRect(pos, ImVec2(pos.x + width, pos.y + height));
}

bool ui_contains_pointer(const ImRect& available) {
    const ImVec2 p = ImGui::GetIO().MousePos;
    // Without a mouse ImGui holds a far-off placeholder position, which is ruled out first.
    return ImGui::IsMousePosValid(&p) && available.Contains(p);
}

}  // namespace varneth::ui

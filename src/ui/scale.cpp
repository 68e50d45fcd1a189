#include "ui/scale.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "ui/fonts.h"
#include "ui/input.h"
#include "ui/theme.h"
#include "ui/ui_state.h"

namespace varneth::ui {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::ui::scale";
}

float snap_pixels_per_point(double value) {
    value = std::clamp(value, static_cast<double>(MIN_PIXELS_PER_POINT),
                       static_cast<double>(MAX_PIXELS_PER_POINT));
    // Rounding every step keeps repeated +0.1 free of drift.
    return static_cast<float>(std::round(value * 10.0) / 10.0);
}

void scale_ui_with_keyboard_shortcuts(ImGuiContext* ctx) {
    UiState& state = ui_state(ctx);
    // One step per press: with frames drawn only on input, ImGui's own key repeat would fire on
    // a slow frame while the key is still held.
    const bool up = consume_shortcut(ImGuiMod_Ctrl | ImGuiKey_UpArrow);
    const bool down = consume_shortcut(ImGuiMod_Ctrl | ImGuiKey_DownArrow);
    consume_shortcut(ImGuiMod_Ctrl | ImGuiKey_0);  // taken, no effect
    double scale = state.pixels_per_point;
    if (up) scale += 0.1;
    if (down) scale -= 0.1;
    const float next = snap_pixels_per_point(scale);
    if (next != state.pixels_per_point) {
        LOG_DEBUG("Changed GUI scale to {}", next);
        state.pixels_per_point = next;
        request_repaint_after(0.0);
    }
}

bool apply_pending_scale(ImGuiContext* ctx) {
    UiState& state = ui_state(ctx);
    if (state.pixels_per_point == state.applied_pixels_per_point) return false;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    if (ctx) ImGui::SetCurrentContext(ctx);
    if (state.fonts_installed) build_font_atlas(ctx, state.pixels_per_point);
    state.applied_pixels_per_point = state.pixels_per_point;
    install_visuals(ImGui::GetStyle(), state.visuals, state.pixels_per_point);
    if (ctx) ImGui::SetCurrentContext(previous);
    return true;
}

}  // namespace varneth::ui

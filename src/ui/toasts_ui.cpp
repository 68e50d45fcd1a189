/*
 * Keeps the notices taken from the ToastQueue in `live_` and moves each one through sliding in,
 * staying and sliding out. `show` expects one call per frame: it takes the new notices, advances
 * the slides by the frame time, draws one window per notice from the top down, drops those that
 * are fully out and asks for the next frame it needs. Once `closing` is set, by expiry or by the
 * close button, it is not taken back.
 */
#include "ui/toasts_ui.h"

#include <algorithm>
#include <string>

#include "ui/theme.h"
#include "ui/ui_state.h"
#include "ui/widgets.h"

namespace varneth::ui {

void ToastsView::show(ToastQueue& queue) {
    const double now = ImGui::GetTime();
    const float dt = ImGui::GetIO().DeltaTime;
    for (auto& toast : queue.take_pending())
        live_.push_back(Live{std::move(toast), next_id_++, now});
    if (live_.empty()) return;

    const float s = ui_state().applied_pixels_per_point > 0 ? ui_state().applied_pixels_per_point : 1.0f;
    const Visuals& v = current_visuals();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    float y = vp->Pos.y + TOAST_MARGIN * s;
    const float right = vp->Pos.x + vp->Size.x - TOAST_MARGIN * s;
    bool animating = false;
    double next_deadline = 1e300;

    for (auto& t : live_) {
        if (!t.closing && now - t.shown_at >= t.toast.duration_s) t.closing = true;
        const float target = t.closing ? 0.0f : 1.0f;
        // At speed 4 a frame of 0.05 s moves `visible` by 0.2, so a full slide takes 0.25 s. The
        // step is cut at `target`, so the two become exactly equal and the slide ends.
        if (t.visible != target) {
            const float step = TOAST_ANIMATION_SPEED * dt;
            t.visible =
                t.visible < target ? std::min(target, t.visible + step) : std::max(target, t.visible - step);
            animating = true;
        } else if (!t.closing) {
            // A resting notice needs no frame until it expires, so only the earliest expiry
            // counts.
            next_deadline = std::min(next_deadline, t.shown_at + t.toast.duration_s);
        }

        const std::string name = "##toast_" + std::to_string(t.id);
        // The pivot (1, 0) places the window by its top-right corner, so its width need not be
        // known. At `visible` 0.25 it stands 225 points right of its final place.
        ImGui::SetNextWindowPos(ImVec2(right + (1.0f - t.visible) * 300.0f * s, y), ImGuiCond_Always,
                                ImVec2(1, 0));
        ImGui::SetNextWindowBgAlpha(std::clamp(t.visible, 0.0f, 1.0f));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(TOAST_PADDING * s, TOAST_PADDING * s));
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::clamp(t.visible, 0.05f, 1.0f));
        const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                       ImGuiWindowFlags_NoMove;
        if (ImGui::Begin(name.c_str(), nullptr, flags)) {
            const bool error = t.toast.kind == Toast::Kind::Error;
            ImGui::TextColored(error ? v.error_fg : v.hyperlink, "%s", error ? "\u274C" : "\u2139");
            ImGui::SameLine();
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f * s);
            label(t.toast.text);
            ImGui::PopTextWrapPos();
            if (t.toast.closable) {
                ImGui::SameLine();
                if (ImGui::SmallButton(("\u2716##close_" + std::to_string(t.id)).c_str())) t.closing = true;
            }
            t.height = ImGui::GetWindowHeight();
        }
        ImGui::End();
        ImGui::PopStyleVar(2);
        // Weighted by `visible`, so the notices below close the gap gradually while this one
        // leaves.
        y += (t.height + TOAST_SPACING * s) * std::max(t.visible, 0.0f);
    }
    std::erase_if(live_, [](const Live& t) { return t.closing && t.visible <= 0.0f; });
    if (animating) {
        request_repaint_after(0.0);
    } else if (next_deadline < 1e300) {
        request_repaint_after(next_deadline - now);
    }
}

}  // namespace varneth::ui

/*
 * Ties a UiState to each ImGui context through io.UserData and collects requests for further
 * frames in two ways. Code on the GUI thread lowers `repaint_at` in the state; other threads set
 * one flag for the whole process and call the waker, and `take_repaint_request` reads and clears
 * that flag.
 */
#include "ui/ui_state.h"

#include "ui/theme.h"

#include <algorithm>
#include <mutex>

#include <imgui_internal.h>

namespace varneth::ui {

namespace {
std::atomic<bool> repaint_requested{false};
std::mutex waker_mutex;
std::function<void()> waker;
}  // namespace

UiState& ui_state(ImGuiContext* ctx) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    // GetIO answers for the current context, so `ctx` is made current for the lookup and the
    // previous one put back.
    if (ctx && ctx != previous) ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    if (!io.UserData) {
        auto* fresh = new UiState();
        fresh->visuals = dark_visuals();  // ImGui starts dark too
        io.UserData = fresh;
    }
    auto* state = static_cast<UiState*>(io.UserData);
    if (ctx && ctx != previous) ImGui::SetCurrentContext(previous);
    return *state;
}

void destroy_ui_state(ImGuiContext* ctx) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    delete static_cast<UiState*>(io.UserData);
    io.UserData = nullptr;
    ImGui::SetCurrentContext(previous == ctx ? ctx : previous);
}

void request_repaint_after(double seconds) {
    UiState& state = ui_state();
    // Only moves the time earlier: a request for 2 s does not delay one for 0.5 s.
    state.repaint_at = std::min(state.repaint_at, ImGui::GetTime() + std::max(0.0, seconds));
}

void request_repaint() {
    // Set before the waker runs, so the loop it wakes finds the flag. The waker runs under the
    // mutex and must not call request_repaint or set_repaint_waker itself.
    repaint_requested.store(true, std::memory_order_release);
    std::lock_guard lock(waker_mutex);
    if (waker) waker();
}

void set_repaint_waker(std::function<void()> w) {
    std::lock_guard lock(waker_mutex);
    waker = std::move(w);
}

void request_repaint_for_pending_hover() {
    const ImGuiContext& g = *GImGui;
    if (g.HoverItemDelayId == 0) return;  // nothing hovered waits for a delayed text
    const ImGuiStyle& style = g.Style;
    // Both clocks move only when frames are drawn: the hover delay and the pointer's stillness.
    const double delay_left = style.HoverDelayNormal - g.HoverItemDelayTimer;
    const bool still = g.HoverItemUnlockedStationaryId == g.HoverItemDelayId;
    const double still_left = still ? 0.0 : style.HoverStationaryDelay - g.MouseStationaryTimer;
    if (delay_left <= 0 && still) return;  // shown already
    // Both clocks must run out, so the longer one counts: 0.3 s of delay and 0.1 s of stillness
    // left give 0.3 s.
    request_repaint_after(std::max({delay_left, still_left, 1.0 / 60.0}));
}

bool take_repaint_request() {
    return repaint_requested.exchange(false, std::memory_order_acq_rel);
}

}  // namespace varneth::ui

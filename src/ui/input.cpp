#include "ui/input.h"

#include <imgui_internal.h>

#include "ui/ui_state.h"

namespace varneth::ui {

namespace {
const ImGuiID SHORTCUT_OWNER = ImHashStr("varneth-shortcuts");

// The character a letter or digit key types, or 0.
ImWchar key_char(ImGuiKey key) {
    if (key >= ImGuiKey_A && key <= ImGuiKey_Z) return static_cast<ImWchar>('a' + (key - ImGuiKey_A));
    if (key >= ImGuiKey_0 && key <= ImGuiKey_9) return static_cast<ImWchar>('0' + (key - ImGuiKey_0));
    return 0;
}

void strip_char(ImWchar c) {
    ImGuiIO& io = ImGui::GetIO();
    const ImWchar upper = (c >= 'a' && c <= 'z') ? static_cast<ImWchar>(c - 'a' + 'A') : c;
    auto& queue = io.InputQueueCharacters;
    for (int i = queue.Size - 1; i >= 0; --i) {
        if (queue[i] == c || queue[i] == upper) queue.erase(queue.Data + i);
    }
}
}  // namespace

bool consume_shortcut(ImGuiKeyChord chord, bool repeat) {
    ImGuiContext& g = *GImGui;
    ImGuiIO& io = g.IO;
    const auto key = static_cast<ImGuiKey>(chord & ~ImGuiMod_Mask_);
    const ImGuiKeyChord mods = chord & ImGuiMod_Mask_;
    const bool alt_letter = (mods & ImGuiMod_Alt) && !(mods & ImGuiMod_Ctrl) && key_char(key) != 0;
    // Alt+letter also reaches text fields as the letter, which ImGui's event queue may hand over a
    // frame after the key press: drop it while Alt is held and in the frame after the press.
    auto& pressed_frame = ui_state().shortcut_pressed_frame;
    const auto last = pressed_frame.find(static_cast<int>(key));
    const int last_press = last == pressed_frame.end() ? -100 : last->second;
    if (alt_letter && ((io.KeyAlt && !io.KeyCtrl) || g.FrameCount - last_press <= 1))
        strip_char(key_char(key));

    const ImGuiInputFlags flags = repeat ? ImGuiInputFlags_Repeat : 0;
    const bool pressed = ImGui::IsKeyChordPressed(chord, ImGuiKeyOwner_Any, flags);
    if (pressed) {
        ImGui::SetKeyOwner(key, SHORTCUT_OWNER, ImGuiInputFlags_LockThisFrame);
        pressed_frame[static_cast<int>(key)] = g.FrameCount;
    }
    return pressed;
}

}  // namespace varneth::ui

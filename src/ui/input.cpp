#include "ui/input.h"

#include <imgui_internal.h>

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
    ImGuiIO& io = ImGui::GetIO();
    const auto key = static_cast<ImGuiKey>(chord & ~ImGuiMod_Mask_);
    const ImGuiKeyChord mods = chord & ImGuiMod_Mask_;
    // Alt+letter reaches text fields as a character too, possibly a frame after the key press.
    if ((mods & ImGuiMod_Alt) && !(mods & ImGuiMod_Ctrl) && io.KeyAlt && !io.KeyCtrl) {
        if (ImWchar c = key_char(key)) strip_char(c);
    }
    const ImGuiInputFlags flags = repeat ? ImGuiInputFlags_Repeat : 0;
    if (!ImGui::IsKeyChordPressed(chord, ImGuiKeyOwner_Any, flags)) return false;
    ImGui::SetKeyOwner(key, SHORTCUT_OWNER, ImGuiInputFlags_LockThisFrame);
    return true;
}

}  // namespace varneth::ui

#pragma once
// Keyboard shortcuts that are taken out of the frame's input, so no widget sees them.

#include <imgui.h>

namespace varneth::ui {

// True when `chord` (modifiers + key, modifiers matched exactly) was pressed this frame. The key
// is then locked for the rest of the frame, and while Alt is held the key's character is removed
// from the text input, so a focused text field never receives it.
bool consume_shortcut(ImGuiKeyChord chord, bool repeat = false);

}  // namespace varneth::ui

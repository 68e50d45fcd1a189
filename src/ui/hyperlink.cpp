/*
 * Lays an invisible button over the measured text for its click and hover handling, then paints
 * the text and underline itself.
 */
#include "ui/hyperlink.h"

#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/theme.h"
#include "ui/widgets.h"

namespace varneth::ui {

bool hyperlink(std::string_view text) {
    const std::string label(text);
    const ImVec2 size = ImGui::CalcTextSize(label.c_str());
    // Read before the button is added, because InvisibleButton moves the cursor on and the text
    // must land on the button's own area.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(label.c_str(), size);
    const bool hovered = ImGui::IsItemHovered();
    const ImU32 colour = ImGui::ColorConvertFloat4ToU32(current_visuals().hyperlink);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(pos, colour, label.c_str());
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        draw->AddLine(ImVec2(pos.x, pos.y + size.y), ImVec2(pos.x + size.x, pos.y + size.y), colour, 1.0f);
    }
    return clicked;
}

}  // namespace varneth::ui

#include "ui/widgets.h"

#include <string>

namespace varneth::ui {

void report_item(std::string_view text, const ImRect& rect, ImGuiItemStatusFlags status) {
    ImGuiContext& g = *GImGui;
    if (!g.TestEngineHookItems) return;
    const std::string label(text);
    const ImGuiID id = ImHashStr(label.c_str(), 0, g.CurrentWindow ? g.CurrentWindow->ID : 0);
    ImGuiTestEngineHook_ItemAdd(&g, id, rect, &g.LastItemData);
    ImGuiTestEngineHook_ItemInfo(&g, id, label.c_str(), status);
}

void label(std::string_view text) {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    report_item(text, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
}

void centered_label(std::string_view text, const ImRect& area) {
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    const ImVec2 c = area.GetCenter();
    ImGui::SetCursorScreenPos(ImVec2(c.x - size.x / 2, c.y - size.y / 2));
    label(text);
}

}  // namespace varneth::ui

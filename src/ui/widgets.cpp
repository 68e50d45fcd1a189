/*
 * Draws text and error frames through ImGui and tells the test hooks which text stands where.
 * Centred text and the refusal tooltip both go through `label`, which asks for the glyphs, draws,
 * and then reports the rectangle of the item just drawn.
 */
#include "ui/widgets.h"

#include <string>

#include "ui/fonts.h"
#include "ui/theme.h"

namespace varneth::ui {

void report_item(std::string_view text, const ImRect& rect, ImGuiItemStatusFlags status) {
    ImGuiContext& g = *GImGui;
    if (!g.TestEngineHookItems) return;
    const std::string label(text);
    // Seeded with the window's id, so the same text in two windows gets two ids.
    const ImGuiID id = ImHashStr(label.c_str(), 0, g.CurrentWindow ? g.CurrentWindow->ID : 0);
    ImGuiTestEngineHook_ItemAdd(&g, id, rect, &g.LastItemData);
    ImGuiTestEngineHook_ItemInfo(&g, id, label.c_str(), status);
}

void label(std::string_view text) {
    want_glyphs(text);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    report_item(text, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
}

void centered_label(std::string_view text, const ImRect& area) {
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    const ImVec2 c = area.GetCenter();
    ImGui::SetCursorScreenPos(ImVec2(c.x - size.x / 2, c.y - size.y / 2));
    label(text);
}

// Both calls need an `error` that is empty, or not empty, alike: the end call pops exactly the
// three colours and one variable pushed here.
void begin_refusable_field(std::string_view error) {
    if (error.empty()) return;
    const ImVec4 red = current_visuals().error_fg;
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(red.x, red.y, red.z, 0.25f));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(red.x, red.y, red.z, 0.35f));
    ImGui::PushStyleColor(ImGuiCol_Border, red);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
}

void end_refusable_field(std::string_view error) {
    if (error.empty()) return;
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    // Asks about the last item, so the field must be the last one drawn before this call. The
    // styles are popped by now and do not colour the tooltip.
    if (ImGui::IsItemHovered() && ImGui::BeginTooltip()) {
        label(error);
        ImGui::EndTooltip();
    }
}

}  // namespace varneth::ui

/*
 * Draws the small marks that precede a log line in a table row, directly at the ImGui cursor and
 * with no state kept between frames; level_marker takes its colour from level_color, while
 * fold_marker uses the style's disabled text colour.
 */
#include "views/components/level_marks.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "ui/theme.h"
#include "ui/ui_state.h"
#include "ui/widgets.h"

namespace varneth {

ImU32 level_color(LogLevel level) {
    const ui::Visuals& v = ui::current_visuals();
    switch (level) {
        case LogLevel::None:
            return IM_COL32(0, 0, 0, 0);
        case LogLevel::Trace:
            return IM_COL32(140, 140, 140, 255);
        case LogLevel::Debug:
            return IM_COL32(80, 140, 220, 255);
        case LogLevel::Info:
            return IM_COL32(40, 170, 90, 255);
        case LogLevel::Warn:
            // Only warnings and errors follow the theme; the other levels have fixed colours.
            return ImGui::ColorConvertFloat4ToU32(v.warn_fg);
        case LogLevel::Error:
            return ImGui::ColorConvertFloat4ToU32(v.error_fg);
        case LogLevel::Fatal:
            return IM_COL32(200, 40, 200, 255);
    }
    return IM_COL32(0, 0, 0, 0);
}

void level_marker(const LineRef& line) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ui::UiState& s = ui::ui_state();
    const float scale = s.applied_pixels_per_point > 0 ? s.applied_pixels_per_point : s.pixels_per_point;
    // Three points wide but at least 2 pixels: scale 2 gives 6, scale 0.5 gives 2 instead of 1.5.
    const float w = std::max(2.0f, 3.0f * scale);
    const LineLevel l = line.level();
    if (!line.from_program() && l.level != LogLevel::None) {
        ImU32 c = level_color(l.level);
        // Swaps only the alpha byte, so an opaque 255 becomes 110 and the hue stays.
        if (l.continuation) c = (c & ~IM_COL32_A_MASK) | (IM_COL32(0, 0, 0, 110) & IM_COL32_A_MASK);
        const ImRect mark(at, ImVec2(at.x + w, at.y + ImGui::GetTextLineHeight()));
        ImGui::GetWindowDrawList()->AddRectFilled(mark.Min, mark.Max, c);
        ui::report_item(fmt::format("level mark {}", level_name(l.level)), mark);
    }
    // Runs with or without a mark, which keeps the following text aligned.
    ImGui::SetCursorScreenPos(ImVec2(at.x + w + 2.0f, at.y));
}

void fold_marker(uint32_t folded) {
    if (folded == 0) return;
    const std::string text = fmt::format("+{}", folded);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
    ui::label(text);
    ImGui::PopStyleColor();
    // The rectangle is still the label's, so this must come before another item is drawn.
    ui::report_item("folded " + text, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%u stack trace lines folded under this one", folded);
    ImGui::SameLine(0, ImGui::CalcTextSize(" ").x);
}

}  // namespace varneth

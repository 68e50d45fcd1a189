#include "views/detail_log_view.h"

#include <imgui_stdlib.h>

#include <cmath>
#include <limits>

#include "core/uuid.h"
#include "logs/log_export.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

namespace varneth {

namespace {

uint64_t line_count_of(float f) {
    if (!(f > 0)) return 0;  // negative and NaN
    if (f >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(f);
}

}  // namespace

DetailLogView::DetailLogView() : window_id("detail_" + Uuid::new_v4().to_string()) {}

void set_detail_log_data(DetailLogView& detail, std::span<const LogDataPtr> rows) {
    if (!detail.row) return;
    const uint64_t first = *detail.row;
    const uint64_t n = line_count_of(detail.line_count);
    const uint64_t end = first >= rows.size() ? first : first + std::min<uint64_t>(n, rows.size() - first);
    const bool any = detail.show_pod || detail.show_container || detail.show_timestamp;
    std::string text;
    for (uint64_t i = first; i < end; ++i) {
        const LogData& r = *rows[i];
        if (detail.show_pod) (text += r.pod()) += ' ';
        if (detail.show_container) (text += r.container()) += ' ';
        if (detail.show_timestamp) {
            if (const auto t = r.date_time()) (text += format_log_date_time(*t)) += ' ';
        }
        if (any) text += ' ';
        text += r.data();
        text += '\n';
    }
    detail.text = std::move(text);
}

void show_detail_window(DetailLogView& detail, bool& open, const ImRect& default_rect,
                        std::span<const LogDataPtr> rows, bool to_front) {
    if (!detail.text || !open) return;
    bool changed = false;
    ImGui::SetNextWindowPos(default_rect.Min, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(default_rect.GetSize(), ImGuiCond_FirstUseEver);
    if (to_front) ImGui::SetNextWindowFocus();
    const std::string title = "Log Details###" + detail.window_id;
    if (ImGui::Begin(title.c_str(), &open)) {
        changed |= ImGui::Checkbox("Show pod", &detail.show_pod);
        ImGui::SameLine();
        changed |= ImGui::Checkbox("Show container", &detail.show_container);
        ImGui::SameLine();
        changed |= ImGui::Checkbox("Show timestamp", &detail.show_timestamp);
        ImGui::Separator();
        ImFont* mono = ui::mono_font();
        if (mono) ImGui::PushFont(mono);
        ImGui::InputTextMultiline("##detail_text", &*detail.text, ImVec2(-FLT_MIN, -FLT_MIN));
        ui::report_item("detail text", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
        if (mono) ImGui::PopFont();
    }
    ImGui::End();
    if (changed) set_detail_log_data(detail, rows);
}

}  // namespace varneth

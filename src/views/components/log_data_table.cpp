#include "views/components/log_data_table.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/log.h"
#include "logs/log_export.h"
#include "ui/big_scroll.h"
#include "ui/ui_state.h"
#include "ui/util.h"
#include "ui/widgets.h"
#include "views/components/log_colors.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::views::log_data_table";

constexpr int64_t WHEEL_ROWS = 3;
constexpr double FLASH_SECONDS = 2.0;

float ui_scale() {
    const ui::UiState& s = ui::ui_state();
    return s.applied_pixels_per_point > 0 ? s.applied_pixels_per_point : s.pixels_per_point;
}

struct ColumnDef {
    std::optional<LogColumn> optional;  // absent: Line or Content, always shown
    const char* header;
    float width;  // points; 0: Content, takes the rest
};

// In the order the table shows them.
constexpr ColumnDef COLUMNS[] = {
    {std::nullopt, "Line", 30},
    {LogColumn::Actions, "Actions", 20},
    {LogColumn::Matches, "Matches", 30},
    {LogColumn::Timestamp, "Timestamp", 80},
    {LogColumn::Context, "Context", 100},
    {LogColumn::Pod, "Pod", 200},
    {LogColumn::Container, "Container", 80},
    {std::nullopt, "Content", 0},
};

std::string utf8(char32_t c) {
    char buf[8] = {};
    ImTextCharToUtf8(buf, static_cast<unsigned>(c));
    return buf;
}

void tooltip(std::string_view text) {
    if (ImGui::BeginTooltip()) {
        ui::label(text);
        ImGui::EndTooltip();
    }
}

void matches_cell(const LogData& record, float size) {
    const std::vector<SearchPtr> searches = record.searches();
    if (searches.empty()) {
        no_highlighter_icon(size);
        return;
    }
    ImFont* font = ImGui::GetFont();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float x = pos.x;
    std::string names;
    for (size_t k = 0; k < searches.size(); ++k) {
        const SearchDisplay d = searches[k]->display();
        const std::string icon = utf8(d.icon);
        if (k > 0) x += 1.0f - size / 2;  // every further icon overlaps the one before
        dl->AddText(font, size, ImVec2(x, pos.y), color_u32(d.color), icon.c_str());
        x += font->CalcTextSizeA(size, FLT_MAX, 0, icon.c_str()).x;
        if (k > 0) names += " / ";
        names += d.name;
    }
    ImGui::Dummy(ImVec2(std::max(1.0f, x - pos.x), ImGui::GetTextLineHeight()));
    ui::report_item("Matches: " + names, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    if (ImGui::IsItemHovered()) tooltip(names);
}

}  // namespace

ImU32 program_row_color(ProgramRow kind) {
    switch (kind) {
        case ProgramRow::PodAdded:
            return IM_COL32(80, 190, 90, 255);
        case ProgramRow::PodDeleted:
            return IM_COL32(230, 70, 70, 255);
        case ProgramRow::ContainerStarted:
            return IM_COL32(120, 170, 255, 255);
        case ProgramRow::ContainerTerminated:
            return IM_COL32(240, 160, 40, 255);
        case ProgramRow::Notice:
            break;
    }
    return ImGui::GetColorU32(ImGuiCol_TextDisabled);
}

bool is_column_visible(const std::optional<HiddenColumns>& hidden, LogColumn column) {
    return !hidden || hidden->empty() || !hidden->contains(column);
}

float log_row_pitch() {
    return LOG_ROW_HEIGHT * ui_scale() + ImGui::GetStyle().ItemSpacing.y;
}

ImU32 context_color(std::string_view context) {
    // A hue from the name (FNV-1a), at the saturation and value that read on dark and light themes.
    uint32_t h = 2166136261u;
    for (unsigned char c : context)
        h = (h ^ c) * 16777619u;
    float r = 0, g = 0, b = 0;
    ImGui::ColorConvertHSVtoRGB(static_cast<float>(h % 360) / 360.0f, 0.55f, 0.85f, r, g, b);
    return IM_COL32(static_cast<int>(r * 255), static_cast<int>(g * 255), static_cast<int>(b * 255), 255);
}

void no_highlighter_icon(float size) {
    const std::string icon = utf8(U'\u23FA');
    ImFont* font = ImGui::GetFont();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddText(font, size, pos, IM_COL32(55, 56, 60, 60), icon.c_str());
    const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, 0, icon.c_str());
    ImGui::Dummy(ImVec2(sz.x, ImGui::GetTextLineHeight()));
    ui::report_item("No match##marker", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    if (ImGui::IsItemHovered()) tooltip("No match");
}

void LogDataTable::show(std::string_view id, std::span<const LogDataPtr> rows,
                        const std::optional<HiddenColumns>& hidden) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiIO& io = ImGui::GetIO();
    const float scale = ui_scale();
    const float pitch = log_row_pitch();
    const float header_h = LOG_HEADER_HEIGHT * scale;
    const double now = ImGui::GetTime();

    const std::string child_id(id);
    ImVec2 size = ImGui::GetContentRegionAvail();
    size.x = std::max(size.x, 100.0f);
    size.y = std::max(size.y, header_h + pitch);
    if (!ImGui::BeginChild(child_id.c_str(), size, ImGuiChildFlags_None,
                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        ImGui::EndChild();
        return;
    }
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float bar_w = style.ScrollbarSize;
    const float body_h = std::max(pitch, avail.y - header_h);
    const auto full_rows = static_cast<uint64_t>(std::max(1.0f, std::floor(body_h / pitch)));
    const bool partial_row = body_h - static_cast<float>(full_rows) * pitch > 0.5f;
    const uint64_t count = rows.size();
    const uint64_t max_first = ui::max_first_row(count, full_rows);

    const ImGuiID first_key = ImGui::GetID("first_row");
    const ImGuiID bottom_key = ImGui::GetID("at_bottom");
    ImGuiStorage* storage = ImGui::GetStateStorage();
    uint64_t first = std::min(ui::load_u64(first_key, 0), max_first);
    const bool was_at_bottom = storage->GetBool(bottom_key, true);

    // Follow the end while it was in view.
    if (stick_to_bottom && was_at_bottom) first = max_first;

    // The user's own scrolling: wheel over the table, the scroll bar.
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && io.MouseWheel != 0) {
        const auto notches = static_cast<int64_t>(std::lround(io.MouseWheel));
        first = ui::scroll_by(first, -(notches == 0 ? (io.MouseWheel > 0 ? 1 : -1) : notches) * WHEEL_ROWS,
                              max_first);
    }
    const ImRect bar(ImVec2(origin.x + avail.x - bar_w, origin.y + header_h),
                     ImVec2(origin.x + avail.x, origin.y + avail.y));
    ui::big_scroll_bar(ImGui::GetID("##scrollbar"), bar, first, count, full_rows);

    // Requests of the owner.
    if (scroll_mode == SCROLL_TO_ROW || scroll_mode == SCROLL_AND_FLASH) {
        stick_to_bottom = false;
        if (scroll_mode == SCROLL_AND_FLASH) flash = RowFlash{scroll_to_row, now};
        const uint64_t shown_first = first_visible.value_or(0);
        if (scroll_to_row < shown_first || scroll_to_row > last_visible || scroll_mode == SCROLL_TO_ROW) {
            LOG_DEBUG("Scroll to row: {}. Current range: {}-{}.", scroll_to_row, shown_first, last_visible);
            first = std::min(scroll_to_row, max_first);
        }
    } else if (jump_to_end) {
        first = max_first;
        jump_to_end = false;
    }
    ui::store_u64(first_key, first);
    storage->SetBool(bottom_key, first >= max_first);

    first_visible.reset();
    last_visible = 0;

    int visible_columns = 0;
    for (const ColumnDef& c : COLUMNS)
        if (!c.optional || is_column_visible(hidden, *c.optional)) ++visible_columns;

    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersInnerV |
                                  ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX;
    ImGui::SetCursorScreenPos(origin);
    if (ImGui::BeginTable("##rows", visible_columns, flags, ImVec2(avail.x - bar_w, 0))) {
        for (const ColumnDef& c : COLUMNS) {
            if (c.optional && !is_column_visible(hidden, *c.optional)) continue;
            if (c.width > 0)
                ImGui::TableSetupColumn(c.header,
                                        ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoClip,
                                        c.width * scale);
            else
                ImGui::TableSetupColumn(c.header,
                                        ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_NoClip);
        }
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers, header_h);
        for (int c = 0; c < visible_columns; ++c) {
            ImGui::TableSetColumnIndex(c);
            ui::label(ImGui::TableGetColumnName(c));
        }

        const float icon_size = ui::get_body_font_size() + 1.0f;
        const ImU32 faint = ImGui::GetColorU32(ImGuiCol_TableRowBgAlt);
        const uint64_t drawn =
            std::min<uint64_t>(count - std::min(first, count), full_rows + (partial_row ? 1 : 0));
        for (uint64_t i = first; i < first + drawn; ++i) {
            const LogData& record = *rows[i];
            if (!first_visible) first_visible = i;
            last_visible = std::max(last_visible, i);
            ImGui::TableNextRow(ImGuiTableRowFlags_None, pitch);
            if (i % 2 == 0) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, faint);
            ImGui::PushID(static_cast<int>(i & 0x7fffffff));
            int col = 0;
            for (const ColumnDef& c : COLUMNS) {
                if (c.optional && !is_column_visible(hidden, *c.optional)) continue;
                ImGui::TableSetColumnIndex(col++);
                if (!c.optional && c.width > 0) {  // Line
                    ui::label(std::to_string(i + 1));
                } else if (!c.optional) {  // Content
                    if (flash && now - flash->since >= FLASH_SECONDS) flash.reset();
                    const bool flashed = flash && flash->row == i;
                    // A row of the program's own (a refusal, an end, a pod's or container's event)
                    // is coloured and marked, so it never passes for a line of the log.
                    const bool own = record.from_program();
                    if (flashed)
                        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 0, 255));
                    else if (own)
                        ImGui::PushStyleColor(ImGuiCol_Text, program_row_color(record.program_row()));
                    if (own)
                        ui::label(fmt::format("{} {}", PROGRAM_ROW_MARKER, record.data()));
                    else
                        ui::label(record.data());
                    if (flashed || own) ImGui::PopStyleColor();
                    if (ImGui::IsItemHovered()) {
                        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
                            details_row = i;
                            show_in_log = ShowInLog{true, record.id()};
                        }
                    }
                } else {
                    switch (*c.optional) {
                        case LogColumn::Actions:
                            if (ImGui::SmallButton("\u2934")) show_in_log = ShowInLog{false, record.id()};
                            if (ImGui::IsItemHovered()) tooltip("Show in log");
                            break;
                        case LogColumn::Matches:
                            matches_cell(record, icon_size);
                            break;
                        case LogColumn::Timestamp:
                            if (const auto t = record.date_time()) ui::label(format_log_date_time(*t));
                            break;
                        case LogColumn::Context:
                            ImGui::PushStyleColor(ImGuiCol_Text, context_color(record.context()));
                            ui::label(record.context());
                            ImGui::PopStyleColor();
                            break;
                        case LogColumn::Pod:
                            ui::label(record.pod());
                            break;
                        case LogColumn::Container:
                            ui::label(record.container());
                            break;
                    }
                }
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    if (flash) ui::request_repaint_after(std::max(0.0, flash->since + FLASH_SECONDS - now));
    ImGui::EndChild();
}

}  // namespace varneth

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
#include "logs/time_text.h"
#include "ui/big_scroll.h"
#include "ui/fonts.h"
#include "ui/source_color.h"
#include "ui/text_clip.h"
#include "ui/theme.h"
#include "ui/ui_state.h"
#include "ui/util.h"
#include "ui/widgets.h"
#include "views/components/level_marks.h"
#include "views/components/log_colors.h"
#include "views/components/wrap_text.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::views::log_data_table";

// Rows moved for each notch of the wheel.
constexpr int64_t WHEEL_ROWS = 3;
constexpr double FLASH_SECONDS = 2.0;

// The applied scale is 0 until one has been applied; the requested one stands in, so row heights
// never become 0 for that reason.
float ui_scale() {
    const ui::UiState& s = ui::ui_state();
    return s.applied_pixels_per_point > 0 ? s.applied_pixels_per_point : s.pixels_per_point;
}

struct ColumnDef {
    std::optional<LogColumn> optional;  // absent: Line or Content, always shown
    const char* header;
    float width;         // points; 0: Content, takes the rest
    bool field = false;  // a column of a structured field, shown while the look names one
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
    {LogColumn::Source, "Source", 140},
    {std::nullopt, "Content", 0},
};
// The field columns stand between the fixed ones and Content.
constexpr int FIRST_FIELD_COLUMN = static_cast<int>(std::size(COLUMNS)) - 1;
constexpr int COLUMN_COUNT = FIRST_FIELD_COLUMN + MAX_FIELD_COLUMNS + 1;
constexpr int LINE_COLUMN = 0;
constexpr int CONTENT_COLUMN = COLUMN_COUNT - 1;
constexpr ColumnDef FIELD_COLUMN{std::nullopt, "", 100, true};

const ColumnDef& column_def(int n) {
    if (n < FIRST_FIELD_COLUMN) return COLUMNS[n];
    return n == CONTENT_COLUMN ? COLUMNS[FIRST_FIELD_COLUMN] : FIELD_COLUMN;
}
constexpr float CONTENT_MIN_WIDTH = 60.0f;  // points
// A label longer than this is reported to the test hooks cut: reporting copies it.
constexpr size_t REPORTED_TEXT_MAX = 4096;

bool column_shown(const ColumnDef& c, const std::optional<HiddenColumns>& hidden) {
    return !c.optional || is_column_visible(hidden, *c.optional);
}

// The field path column `n` shows, or nothing when it is not shown.
const std::string* field_path(int n, const LogLook* look) {
    const int slot = n - FIRST_FIELD_COLUMN;
    if (!look || slot < 0 || n == CONTENT_COLUMN || slot >= static_cast<int>(look->field_columns.size()))
        return nullptr;
    return &look->field_columns[static_cast<size_t>(slot)];
}

bool column_shown(int n, const std::optional<HiddenColumns>& hidden, const LogLook* look) {
    const ColumnDef& c = column_def(n);
    if (c.field) return field_path(n, look) != nullptr;
    // The source column belongs to the look: tables without one never show it.
    if (c.optional == LogColumn::Source) return look && look->source_column;
    return column_shown(c, hidden);
}

// Fixed columns keep at least their header; the Line column also the digits of the last line.
float column_min_width(int n, uint64_t count) {
    float w = ImGui::CalcTextSize(column_def(n).header).x;
    if (n == LINE_COLUMN) w = std::max(w, ImGui::CalcTextSize(std::to_string(count).c_str()).x);
    return w;
}

// A new column's width: its own, wide enough for its header, and for a whole time stamp.
float column_init_width(int n, uint64_t count, float scale) {
    float w = std::max(column_def(n).width * scale, column_min_width(n, count));
    if (column_def(n).optional == LogColumn::Timestamp)
        w = std::max(w, ImGui::CalcTextSize("0000-00-00 00:00:00.000000000 UTC").x);
    return w;
}

// Whether a column is shown in this frame (set up already; ImGui's own flag follows in the layout).
bool shown_now(const ImGuiTableColumn& c) {
    return (c.Flags & ImGuiTableColumnFlags_Disabled) == 0;
}

// Widths are taken before the layout: the Line column grows with the digits of the last line, and
// when the fixed columns leave Content less than its minimum, the widest of them give way.
void fit_column_widths(float inner_width, uint64_t count, float scale) {
    ImGuiTable* table = ImGui::GetCurrentTable();
    if (!table) return;
    ImGuiTableColumn& line = table->Columns[LINE_COLUMN];
    const float line_min = column_min_width(LINE_COLUMN, count);
    // A negative request means that the column has no width yet; it is left to ImGui.
    if (line.WidthRequest >= 0 && line.WidthRequest < line_min) {
        line.WidthRequest = line_min;
        table->IsSettingsDirty = true;
    }
    // What a column takes besides its content: padding on both sides, the spacing and one more
    // pixel.
    const float per_column = 2 * table->CellPaddingX + table->CellSpacingX1 + table->CellSpacingX2 + 1.0f;
    // Content's minimum is booked first, so whatever exceeds `inner_width` has to come out of the
    // fixed columns.
    float used = CONTENT_MIN_WIDTH * scale + per_column;
    for (int n = 0; n < CONTENT_COLUMN; ++n) {
        const ImGuiTableColumn& c = table->Columns[n];
        if (shown_now(c) && c.WidthRequest > 0) used += c.WidthRequest + per_column;
    }
    float excess = used - inner_width;
    // The widest column gives all it can before the next one is touched. With 200 pixels too many,
    // a column of 200 with a floor of 40 gives 160, and the next widest gives the other 40. Less
    // than half a pixel is let be.
    while (excess > 0.5f) {
        ImGuiTableColumn* widest = nullptr;
        float floor = 0;
        for (int n = 0; n < CONTENT_COLUMN; ++n) {
            ImGuiTableColumn& c = table->Columns[n];
            // Line stops at its digits, the other columns at ImGui's smallest column width.
            const float min_w = n == LINE_COLUMN ? line_min : table->MinColumnWidth;
            if (shown_now(c) && c.WidthRequest > min_w &&
                (!widest || c.WidthRequest > widest->WidthRequest)) {
                widest = &c;
                floor = min_w;
            }
        }
        // Every fixed column is at its floor; Content then has to do with less than its minimum.
        if (!widest) break;
        const float cut = std::min(excess, widest->WidthRequest - floor);
        widest->WidthRequest -= cut;
        excess -= cut;
        table->IsSettingsDirty = true;
    }
}

// How far a line is measured for the horizontal scroll bar: beyond it, the rest of a longer line
// is reached with the details window.
constexpr size_t MEASURED_BYTES = 64 * 1024;

// The text cut for the item map: reporting copies it.
std::string_view reported_text(std::string_view text) {
    std::string_view reported = text.substr(0, REPORTED_TEXT_MAX);
    while (reported.size() < text.size() && !reported.empty() &&
           (static_cast<unsigned char>(text[reported.size()]) & 0xC0) == 0x80)
        reported.remove_suffix(1);
    return reported;
}

// The line's text, laid out only as far as the cell shows it: a line of megabytes costs what a
// screen of it costs. `x_offset` scrolls the text left inside its cell. The item covers the shown
// part.
void content_cell(std::string_view text, ImU32 color, float x_offset) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect clip(ImVec2(std::max(window->ClipRect.Min.x, pos.x), window->ClipRect.Min.y),
                      window->ClipRect.Max);
    const ui::TextSlice slice = ui::visible_slice(font, size, text, pos.x - x_offset, clip.Min.x, clip.Max.x);
    ui::want_glyphs(slice.text);
    if (!slice.text.empty()) {
        window->DrawList->PushClipRect(clip.Min, clip.Max, true);
        window->DrawList->AddText(font, size, ImVec2(slice.x, pos.y), color, slice.text.data(),
                                  slice.text.data() + slice.text.size());
        window->DrawList->PopClipRect();
    }
    const float end_x = slice.x + ui::text_width_capped(font, size, slice.text, slice.text.size());
    ImGui::Dummy(ImVec2(std::max(1.0f, end_x - pos.x), ImGui::GetTextLineHeight()));
    ui::report_item(reported_text(text), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
}

// A wrapped line's visual lines one below the other, and a mark after the last when more of the
// line is not shown. The item covers them all and is reported with the line's start. The text
// from byte `dim_from` of `whole` on (the other fields of a line shown by its message) is dimmed.
void wrapped_cell(const WrappedText& wrapped, std::string_view whole, ImU32 color,
                  size_t dim_from = std::string_view::npos) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float line_h = ImGui::GetTextLineHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    float widest = 1.0f;
    float y = pos.y;
    const ImU32 dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    for (const std::string_view line : wrapped.lines) {
        ui::want_glyphs(line);
        // The visual lines are views of `whole`: where this one starts in it.
        const size_t at =
            dim_from == std::string_view::npos ? 0 : static_cast<size_t>(line.data() - whole.data());
        const size_t plain = dim_from == std::string_view::npos ? line.size()
                             : dim_from <= at                   ? 0
                                                                : std::min(line.size(), dim_from - at);
        window->DrawList->AddText(font, size, ImVec2(pos.x, y), color, line.data(), line.data() + plain);
        if (plain < line.size()) {
            const float x = pos.x + ui::text_width_capped(font, size, line.substr(0, plain), plain);
            window->DrawList->AddText(font, size, ImVec2(x, y), dim, line.data() + plain,
                                      line.data() + line.size());
        }
        widest = std::max(widest, ui::text_width_capped(font, size, line, line.size()));
        y += line_h;
    }
    if (wrapped.cut) {
        const std::string_view last = wrapped.lines.back();
        const float x = pos.x + ui::text_width_capped(font, size, last, last.size());
        const char* mark = " \u2026";
        const ImVec2 at(x, y - line_h);
        window->DrawList->AddText(font, size, at, ImGui::GetColorU32(ImGuiCol_TextDisabled), mark);
        const ImVec2 sz = ImGui::CalcTextSize(mark);
        ui::report_item("more of the line##wrap", ImRect(at, ImVec2(at.x + sz.x, at.y + sz.y)));
    }
    ImGui::Dummy(ImVec2(widest, line_h * static_cast<float>(wrapped.lines.size())));
    ui::report_item(reported_text(whole), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
}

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

// A structured line's message, then its other fields dimmed.
void message_only_cell(const MessageParts& parts, float x_offset) {
    content_cell(parts.message, ImGui::GetColorU32(ImGuiCol_Text), x_offset);
    if (parts.rest.empty()) return;
    ImGui::SameLine(0, ImGui::CalcTextSize(" ").x);
    content_cell(parts.rest, ImGui::GetColorU32(ImGuiCol_TextDisabled), 0);
}

// A narrow mark at the row's start in the colour of the line's pod and container.
void source_marker(const LineRef& record) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float w = std::max(2.0f, 3.0f * ui_scale());
    const ImRect mark(ImVec2(at.x, at.y), ImVec2(at.x + w, at.y + ImGui::GetTextLineHeight()));
    ImGui::GetWindowDrawList()->AddRectFilled(mark.Min, mark.Max,
                                              source_color_u32(record.pod(), record.container()));
    ui::report_item(fmt::format("source mark {}/{}", record.pod(), record.container()), mark);
    ImGui::SetCursorScreenPos(ImVec2(at.x + w + 2.0f, at.y));
}

void matches_cell(const LineRef& record, float size) {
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
        // With a size of 15 and icons 15 wide, the first covers 0 to 15 and the second starts at
        // 8.5.
        if (k > 0) x += 1.0f - size / 2;  // every further icon overlaps the one before
        dl->AddText(font, size, ImVec2(x, pos.y), color_u32(d.color), icon.c_str());
        x += font->CalcTextSizeA(size, FLT_MAX, 0, icon.c_str()).x;
        if (k > 0) names += " / ";
        names += d.name;
    }
    // One item spans all the icons, so hovering any of them shows the names of all the searches.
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
    // An absent set and an empty one both hide nothing.
    return !hidden || hidden->empty() || !hidden->contains(column);
}

float log_row_pitch() {
    // `show` uses this both to count the rows that fit and as the height of each table row; the
    // two must agree, or the rows would not fill the body as counted.
    return LOG_ROW_HEIGHT * ui_scale() + ImGui::GetStyle().ItemSpacing.y;
}

ImU32 context_color(std::string_view context) {
    // The name's own hue, at a lightness that reads on the rows of the current theme.
    return ImGui::ColorConvertFloat4ToU32(ui::source_color(context, ui::current_visuals()));
}

// Stands where the search icons would be when no search matches, and makes an item of its own so
// that it can be hovered and reported.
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

void LogDataTable::show(std::string_view id, const RowSource& rows,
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
    // The horizontal bar takes room only while a shown line is wider than Content (last frame).
    const ImGuiID x_max_key = ImGui::GetID("x_max");
    const bool x_on = scroll_x && !wrap;
    const float x_max = x_on ? ImGui::GetStateStorage()->GetFloat(x_max_key, 0.0f) : 0.0f;
    const float x_bar_h = x_max > 0 ? style.ScrollbarSize : 0.0f;
    const float body_h = std::max(pitch, avail.y - header_h - x_bar_h);
    const auto full_rows = static_cast<uint64_t>(std::max(1.0f, std::floor(body_h / pitch)));
    const bool partial_row = body_h - static_cast<float>(full_rows) * pitch > 0.5f;
    const uint64_t count = rows.size();
    ImGuiStorage* storage = ImGui::GetStateStorage();
    if (selection) selection->resolve(rows);

    // Wrapped rows: their heights come from their text at the Content column's width of the last
    // frame; only the rows drawn and the last screen of rows are measured.
    const ImGuiID wrap_w_key = ImGui::GetID("wrap_width");
    const float wrap_w = storage->GetFloat(wrap_w_key, avail.x * 0.6f);
    const float line_h = ImGui::GetTextLineHeight();
    const bool want_fields = look && (!look->field_columns.empty() || look->message_only);
    // `dim_from`, when given: where the dimmed part of the text starts (none: npos).
    auto wrap_row = [&](const LineRef& record, const FieldTree* tree, std::string& keep,
                        size_t* dim_from = nullptr) {
        keep.clear();
        if (dim_from) *dim_from = std::string_view::npos;
        std::string_view text = record.data();
        if (record.from_program()) {
            keep = fmt::format("{} {}", PROGRAM_ROW_MARKER, record.data());
            text = keep;
        } else if (const auto parts =
                       look && look->message_only && tree ? message_parts(*tree) : std::nullopt) {
            keep = parts->rest.empty() ? parts->message : parts->message + " " + parts->rest;
            if (dim_from && !parts->rest.empty()) *dim_from = parts->message.size() + 1;
            text = keep;
        }
        return wrap_text(ImGui::GetFont(), ImGui::GetFontSize(), text, wrap_w);
    };
    auto wrapped_height = [&](const WrappedText& w) {
        return pitch + line_h * static_cast<float>(w.lines.size() - 1);
    };
    auto tree_of = [&](const LineRef& record) {
        return want_fields && !record.from_program() ? fields.fields_of(record) : nullptr;
    };
    uint64_t max_first = ui::max_first_row(count, full_rows);
    if (wrap && count > 0) {
        // The first row from which the last rows fill the body.
        float used = 0;
        uint64_t m = count;
        std::string keep;
        while (m > 0) {
            const LineRef record = rows.at(m - 1);
            const float h = wrapped_height(wrap_row(record, tree_of(record), keep));
            if (used + h > body_h + 0.5f) break;
            used += h;
            --m;
        }
        max_first = std::min(m, count - 1);
    }
    // The Line column is as wide as the last line's number (in the whole log, when filtered).
    const uint64_t last_number = count ? rows.line_number(count - 1) : 0;

    const ImGuiID first_key = ImGui::GetID("first_row");
    const ImGuiID bottom_key = ImGui::GetID("at_bottom");
    const ImGuiID top_id_key = ImGui::GetID("first_id");
    uint64_t first = std::min(ui::load_u64(first_key, 0), max_first);
    const bool was_at_bottom = storage->GetBool(bottom_key, true);
    // Wrapped, the view keeps its top line while late lines are sorted in above it.
    if (wrap)
        if (const auto top = rows.row_of(ui::load_u64(top_id_key, UINT64_MAX)))
            first = std::min(*top, max_first);

    // Follow the end while it was in view.
    if (stick_to_bottom && was_at_bottom) first = max_first;

    // The user's own scrolling: wheel over the table, the scroll bar.
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && io.MouseWheel != 0) {
        const auto notches = static_cast<int64_t>(std::lround(io.MouseWheel));
        first = ui::scroll_by(first, -(notches == 0 ? (io.MouseWheel > 0 ? 1 : -1) : notches) * WHEEL_ROWS,
                              max_first);
    }
    const ImRect bar(ImVec2(origin.x + avail.x - bar_w, origin.y + header_h),
                     ImVec2(origin.x + avail.x, origin.y + avail.y - x_bar_h));
    // Horizontal: the shift of the Content column's text, over the widest line shown last frame.
    // The position the user chose is kept while the lines shown are shorter (following brings
    // in short lines): the text is shifted only as far as the widest shown line allows.
    const ImGuiID x_key = ImGui::GetID("x_offset");
    float x_wanted = x_on ? storage->GetFloat(x_key, 0.0f) : 0.0f;
    if (x_on && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && io.MouseWheelH != 0)
        x_wanted = std::clamp(x_wanted - io.MouseWheelH * 3 * ImGui::GetFontSize(), 0.0f, x_max);
    const float x_offset = std::min(x_wanted, x_max);
    float widest = 0;
    // Wrapped, a page is as many rows as the last ones that fill the body.
    ui::big_scroll_bar(ImGui::GetID("##scrollbar"), bar, first, count,
                       wrap && count > 0 ? count - max_first : full_rows);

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
    ui::store_u64(top_id_key, wrap && first < count ? rows.id_at(first) : UINT64_MAX);
    menu_row.reset();

    first_visible.reset();
    last_visible = 0;

    // Every column is declared on every frame, the hidden ones disabled: each keeps its index, and
    // with it its own width, when others appear or disappear.
    const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersInnerV |
                                  ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX;
    ImGui::SetCursorScreenPos(origin);
    const float table_w = avail.x - bar_w;
    if (ImGui::BeginTable("##columns", COLUMN_COUNT, flags, ImVec2(table_w, 0))) {
        for (int n = 0; n < COLUMN_COUNT; ++n) {
            const ColumnDef& c = column_def(n);
            const ImGuiTableColumnFlags shown =
                column_shown(n, hidden, look) ? 0 : ImGuiTableColumnFlags_Disabled;
            if (c.width > 0)
                ImGui::TableSetupColumn(
                    c.field ? "##field" : c.header,
                    // A field's or the source's text may be longer than its column: cut at its edge.
                    ImGuiTableColumnFlags_WidthFixed | shown |
                        (c.field || c.optional == LogColumn::Source ? 0 : ImGuiTableColumnFlags_NoClip),
                    column_init_width(n, last_number, scale));
            else
                ImGui::TableSetupColumn(c.header,
                                        ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_NoClip);
        }
        fit_column_widths(table_w, last_number, scale);
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers, header_h);
        for (int n = 0; n < COLUMN_COUNT; ++n) {
            if (!column_shown(n, hidden, look)) continue;
            ImGui::TableSetColumnIndex(n);
            const std::string* path = field_path(n, look);
            ui::label(path ? std::string_view(*path) : std::string_view(column_def(n).header));
        }
        const float icon_size = ui::get_body_font_size() + 1.0f;
        const ImU32 faint = ImGui::GetColorU32(ImGuiCol_TableRowBgAlt);
        const uint64_t drawn =
            std::min<uint64_t>(count - std::min(first, count), full_rows + (partial_row ? 1 : 0));
        // The theme's selection colour, strong enough to stand out from the stripes.
        ImVec4 selected = ui::current_visuals().selection_bg;
        selected.w = std::max(selected.w, 0.45f);
        const ImU32 selected_bg = ImGui::ColorConvertFloat4ToU32(selected);
        const ImU32 bookmark_bg = ImGui::GetColorU32(ImGuiCol_CheckMark, 0.35f);
        const float content_w = [&] {
            const ImGuiTableColumn& c = ImGui::GetCurrentTable()->Columns[CONTENT_COLUMN];
            return std::max(1.0f, c.MaxX - c.MinX - 2 * style.CellPadding.x);
        }();
        storage->SetFloat(wrap_w_key, content_w);
        // A click anywhere on a row selects it (Shift and Ctrl extend the selection); a right
        // click selects a row outside the selection and asks for the row menu. A menu left open
        // (the theme menu and the view's menu stay open after a choice) does not swallow a left
        // click on a row: the toolkit closes the menu at the end of the frame, and the row is
        // selected as well. A right click there only closes the menu. A click on the menu itself
        // never counts (the menu's window is the hovered one, not the table's).
        auto row_input = [&](uint64_t i, float y1, float h) {
            const ImVec2 m = io.MousePos;
            if (m.y < y1 || m.y >= y1 + h || m.x < origin.x || m.x >= origin.x + table_w) return;
            const bool hovered = ImGui::IsWindowHovered();
            if (!hovered && !ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup)) return;
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
                selection->click(rows, i, io.KeyShift, io.KeyCtrl);
                selection->resolve(rows);
            } else if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
                const uint64_t line = rows.id_at(i);
                if (!selection->selected(i, line)) selection->select_only(line);
                selection->resolve(rows);
                menu_row = i;
            }
        };
        float used = 0;
        for (uint64_t i = first; wrap ? i < count && used < body_h : i < first + drawn; ++i) {
            const LineRef record = rows.at(i);
            if (!first_visible) first_visible = i;
            last_visible = std::max(last_visible, i);
            const FieldTree* tree = tree_of(record);
            WrappedText wrapped;
            std::string wrap_keep;
            size_t dim_from = std::string_view::npos;
            float row_h = pitch;
            if (wrap) {
                wrapped = wrap_row(record, tree, wrap_keep, &dim_from);
                row_h = wrapped_height(wrapped);
                used += row_h;
            }
            ImGui::TableNextRow(ImGuiTableRowFlags_None, row_h);
            if (i % 2 == 0) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, faint);
            if (selection) {
                if (selection->selected(i, record.id()))
                    ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg1, selected_bg);
                row_input(i, ImGui::GetCurrentTable()->RowPosY1, row_h);
            }
            ImGui::PushID(static_cast<int>(i & 0x7fffffff));
            for (int n = 0; n < COLUMN_COUNT; ++n) {
                const ColumnDef& c = column_def(n);
                if (!column_shown(n, hidden, look)) continue;
                ImGui::TableSetColumnIndex(n);
                if (c.field) {
                    if (tree) ui::label(field_text(*tree, *field_path(n, look)));
                } else if (!c.optional && c.width > 0) {  // Line
                    if (selection && selection->bookmarked(record.id())) {
                        ImGui::TableSetBgColor(ImGuiTableBgTarget_CellBg, bookmark_bg);
                        const ImVec2 at = ImGui::GetCursorScreenPos();
                        ui::report_item(fmt::format("bookmark {}", i + 1),
                                        ImRect(at, ImVec2(at.x + line_h, at.y + line_h)));
                    }
                    if (look && look->source_colors) source_marker(record);
                    if (level_marks) level_marker(record);
                    ui::label(std::to_string(rows.line_number(i)));
                } else if (!c.optional) {  // Content
                    if (flash && now - flash->since >= FLASH_SECONDS) flash.reset();
                    const bool flashed = flash && flash->row == i;
                    // A row of the program's own (a refusal, an end, a pod's or container's event)
                    // is coloured and marked, so it never passes for a line of the log.
                    const bool own = record.from_program();
                    const std::string marked =
                        own ? fmt::format("{} {}", PROGRAM_ROW_MARKER, record.data()) : std::string();
                    const std::string_view shown = own ? std::string_view(marked) : record.data();
                    if (folds) fold_marker(folds->folded_under(i));
                    if (flashed) {
                        const ImVec4 fg = ui::current_visuals().flash_fg;
                        ImGui::TableSetBgColor(
                            ImGuiTableBgTarget_RowBg1,
                            ImGui::ColorConvertFloat4ToU32(ImVec4(fg.x, fg.y, fg.z, 0.18f)));
                        if (wrap)
                            wrapped_cell(wrapped, shown, ImGui::ColorConvertFloat4ToU32(fg));
                        else
                            content_cell(shown, ImGui::ColorConvertFloat4ToU32(fg), x_offset);
                    } else if (wrap) {
                        wrapped_cell(
                            wrapped, wrap_keep.empty() ? shown : std::string_view(wrap_keep),
                            own ? program_row_color(record.program_row()) : ImGui::GetColorU32(ImGuiCol_Text),
                            dim_from);
                    } else if (const auto parts =
                                   look && look->message_only && tree ? message_parts(*tree) : std::nullopt) {
                        message_only_cell(*parts, x_offset);
                    } else {
                        content_cell(
                            shown,
                            own ? program_row_color(record.program_row()) : ImGui::GetColorU32(ImGuiCol_Text),
                            x_offset);
                    }
                    if (x_on)
                        widest =
                            std::max(widest, ui::text_width_capped(ImGui::GetFont(), ImGui::GetFontSize(),
                                                                   shown, MEASURED_BYTES));
                    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                    // Shift and Ctrl clicks only change the selection. As on the row, a menu left
                    // open does not swallow the click.
                    const bool extends = selection && (io.KeyShift || io.KeyCtrl);
                    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !extends &&
                        ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup)) {
                        details_row = i;
                        show_in_log = ShowInLog{true, record.id()};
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
                            if (const auto t = record.date_time())
                                ui::label(row_time_text(look, rows, i, *t, selection));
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
                        case LogColumn::Source:
                            ImGui::PushStyleColor(ImGuiCol_Text,
                                                  source_color_u32(record.pod(), record.container()));
                            ui::label(source_label(record.pod(), record.container()));
                            ImGui::PopStyleColor();
                            break;
                    }
                }
            }
            ImGui::PopID();
        }
        if (x_on) {
            const ImGuiTableColumn& content = ImGui::GetCurrentTable()->Columns[CONTENT_COLUMN];
            const float shown_w = std::max(1.0f, content.MaxX - content.MinX - 2 * style.CellPadding.x);
            const ImS64 before =
                static_cast<ImS64>(std::clamp(x_offset, 0.0f, std::max(0.0f, widest - shown_w)));
            ImS64 v = before;
            const ImRect x_bar(ImVec2(content.MinX, origin.y + avail.y - x_bar_h),
                               ImVec2(origin.x + avail.x - bar_w, origin.y + avail.y));
            ImGui::EndTable();
            if (widest > shown_w)
                ImGui::ScrollbarEx(x_bar, ImGui::GetID("##x_scrollbar"), ImGuiAxis_X, &v,
                                   static_cast<ImS64>(shown_w), static_cast<ImS64>(widest),
                                   ImDrawFlags_RoundCornersAll);
            if (v != before) x_wanted = static_cast<float>(v);  // the bar was moved
            storage->SetFloat(x_key, x_wanted);
            storage->SetFloat(x_max_key, std::max(0.0f, widest - shown_w));
        } else {
            ImGui::EndTable();
        }
    }
    if (flash) ui::request_repaint_after(std::max(0.0, flash->since + FLASH_SECONDS - now));
    fields.end_frame();
    ImGui::EndChild();
}

std::string row_time_text(const LogLook* look, const RowSource& rows, uint64_t i, DateTime t,
                          const TableSelection* marks) {
    if (!look) return format_log_date_time(t);
    if (look->bookmark_time) {
        // The bookmarked line itself, and the lines above the first bookmark, show their time.
        const auto mark = marks ? marks->bookmark_at_or_above(i) : std::nullopt;
        if (mark && *mark != i && *mark < rows.size())
            if (const auto from = rows.at(*mark).date_time()) return format_relative(t, *from);
        return time_text(*look, t, std::nullopt);
    }
    return time_text(*look, t, look->relative_time && i > 0 ? rows.at(i - 1).date_time() : std::nullopt);
}

std::string rows_text(const RowSource& rows, const std::vector<uint64_t>& which,
                      const std::optional<HiddenColumns>& hidden, const LogLook* look,
                      const TableSelection* marks) {
    std::string out;
    for (const uint64_t i : which) {
        if (i >= rows.size()) continue;
        const LineRef record = rows.at(i);
        std::optional<FieldTree> tree;
        if (look && !look->field_columns.empty() && !record.from_program())
            if (auto parsed = parse_fields(record.data())) tree = std::move(*parsed);
        for (int n = 0; n < CONTENT_COLUMN; ++n) {
            const ColumnDef& c = column_def(n);
            if (n == LINE_COLUMN || !column_shown(n, hidden, look)) continue;
            if (c.field) {
                if (tree) out += field_text(*tree, *field_path(n, look));
            } else {
                switch (*c.optional) {
                    case LogColumn::Actions:
                    case LogColumn::Matches:
                        continue;  // buttons and icons: nothing to copy
                    case LogColumn::Timestamp:
                        if (const auto t = record.date_time()) out += row_time_text(look, rows, i, *t, marks);
                        break;
                    case LogColumn::Context:
                        out += record.context();
                        break;
                    case LogColumn::Pod:
                        out += record.pod();
                        break;
                    case LogColumn::Container:
                        out += record.container();
                        break;
                    case LogColumn::Source:
                        out += source_label(record.pod(), record.container());
                        break;
                }
            }
            out += '\t';
        }
        out += record.data();
        out += '\n';
    }
    return out;
}

}  // namespace varneth

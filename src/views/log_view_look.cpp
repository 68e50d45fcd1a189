// The log view's look: the menu entries for field columns, the message-only mode, the source's
// colour and column, how time stamps read, and "Go to time".

#include "views/log_view.h"
#include "views/log_view_keys.h"

#include <imgui_stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "logs/time_text.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace varneth {

namespace {

// Strips spaces and tabs from both ends only, so " \t5m " becomes "5m" and a blank entry becomes
// an empty string.
std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// Without a config the look still applies to this view but is kept nowhere else.
void LogView::store_look(AppCtx& ctx) {
    if (ctx.config) ctx.config->log_look = look;
}

// Both the menu's text field and the requests handled in take_look_requests end here. An empty
// path or one that already has a column is ignored silently; a path beyond the limit is refused
// with a toast, and neither case touches the stored look.
void LogView::add_field_column(const std::string& path, AppCtx& ctx) {
    if (path.empty() || std::ranges::find(look.field_columns, path) != look.field_columns.end()) return;
    if (look.field_columns.size() >= static_cast<size_t>(MAX_FIELD_COLUMNS)) {
        ctx.toasts.add(Toast{Toast::Kind::Error,
                             fmt::format("At most {} field columns: remove one first", MAX_FIELD_COLUMNS),
                             3.5, false});
        return;
    }
    look.field_columns.push_back(path);
    store_look(ctx);
}

// Edits made in one frame are gathered in `changed` and stored once at the end; adding a column
// stores the look by itself in add_field_column.
void LogView::look_menu(const LogModel::ReadView& data, AppCtx& ctx) {
    bool changed = false;
    ImGui::Separator();
    if (ImGui::Checkbox("Show source", &look.source_column)) changed = true;
    if (ImGui::Checkbox("Colour by source", &look.source_colors)) changed = true;
    if (ImGui::Checkbox("Message only", &look.message_only)) changed = true;
    if (ImGui::Checkbox("Wrap long lines", &look.wrap)) changed = true;
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_ForTooltip))
        ImGui::SetTooltip("%s", key_hover(ViewKey::Wrap).c_str());

    ImGui::Separator();
    ui::label("Time");
    // Three flags fold into one radio value, and the first that is set wins: with both
    // relative_time and local_time on, mode is 2.
    const int mode = look.bookmark_time ? 3 : look.relative_time ? 2 : look.local_time ? 1 : 0;
    int chosen = mode;
    ImGui::RadioButton("UTC", &chosen, 0);
    ImGui::RadioButton("Local time", &chosen, 1);
    ImGui::RadioButton("Relative to the line above", &chosen, 2);
    ImGui::RadioButton("Relative to the bookmark above", &chosen, 3);
    if (chosen != mode) {
        look.relative_time = chosen == 2;
        look.bookmark_time = chosen == 3;
        // The relative modes leave local_time as it was, because go_to_time still takes its zone
        // from it. Going from 1 to 2 keeps local_time true, so typed times are still read as
        // local.
        if (chosen < 2) look.local_time = chosen == 1;
        // Choosing how time reads shows it.
        show_timestamp = true;
        show_column(hidden_columns, LogColumn::Timestamp, true);
        changed = true;
    }
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("0000-00-00T00:00:00.000+00:00").x);
    // The focus request is used up here, and it must come before the field because ImGui gives the
    // focus to the next item.
    if (std::exchange(focus_go_to_, false)) ImGui::SetKeyboardFocusHere();
    ui::begin_refusable_field(go_to_error_);
    const bool go = ImGui::InputTextWithHint("Go to time", "2024-05-01T10:00:00Z, 5m, 2h", &go_to_text,
                                             ImGuiInputTextFlags_EnterReturnsTrue);
    ui::end_refusable_field(go_to_error_);
    // Typing drops the old message. This comes before go_to_time, so an error set by Enter in this
    // same frame is not wiped.
    if (ImGui::IsItemEdited()) go_to_error_.clear();
    if (go) go_to_time(data);
    if (!go_to_error_.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ui::current_visuals().error_fg);
        ui::label(go_to_error_);
        ImGui::PopStyleColor();
    }

    ImGui::Separator();
    ui::label("Field columns");
    // The removal waits until the loop is over, since erasing inside it would shift the indices
    // still to be drawn.
    std::optional<size_t> remove;
    for (size_t i = 0; i < look.field_columns.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::SmallButton(fmt::format("\u2716##remove {}", look.field_columns[i]).c_str())) remove = i;
        ImGui::SameLine();
        ui::label(look.field_columns[i]);
        ImGui::PopID();
    }
    if (remove) {
        look.field_columns.erase(look.field_columns.begin() + static_cast<std::ptrdiff_t>(*remove));
        changed = true;
    }
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("0000-00-00T00:00:00.000+00:00").x);
    if (ImGui::InputTextWithHint("Add column", "Field path: msg, http.status", &new_column_text_,
                                 ImGuiInputTextFlags_EnterReturnsTrue)) {
        // The text is cleared whether or not the path was accepted.
        add_field_column(trimmed(new_column_text_), ctx);
        new_column_text_.clear();
    }
    if (changed) store_look(ctx);
}

// Only finds the row and leaves it in go_to_row_; take_look_requests does the scrolling. The
// present time is passed to the parser for entries relative to it, such as 5m.
void LogView::go_to_time(const LogModel::ReadView& data) {
    const auto zone = look.local_time ? TimeZoneChoice::Local : TimeZoneChoice::Utc;
    auto when = parse_time_entry(
        trimmed(go_to_text),
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), zone);
    if (!when) {
        go_to_error_ = when.error().to_string();
        return;
    }
    const uint64_t row = data.first_row_from(unix_nanos(*when));
    // A row equal to the size means that no line is late enough: with 100 lines, 99 is the last
    // valid row and 100 is refused.
    if (row >= data.size()) {
        go_to_error_ = fmt::format("No line at or after {}", format_time(*when, zone));
        return;
    }
    go_to_error_.clear();
    go_to_row_ = row;
}

// Each request is taken out as it is read, so it acts once. Following is switched off first so
// that new lines do not pull the view away from the row just found.
void LogView::take_look_requests(AppCtx& ctx, ScrollRequest& scroll) {
    if (auto path = std::exchange(detail.add_column, std::nullopt)) add_field_column(*path, ctx);
    if (auto row = std::exchange(go_to_row_, std::nullopt)) {
        follow = false;
        scroll.go_to(shown_row_at_or_after(*row), LogDataTable::SCROLL_AND_FLASH);
    }
}

}  // namespace varneth

// The log view's filter of its main table and its level keys: the menu entries for the filter
// (searches, hiding searches, minimum level, context lines, folded stack traces, level marks),
// the time range and source criteria with their indicators, and e/E, w/W.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/time_util.h"
#include "ui/widgets.h"
#include "views/components/level_marks.h"
#include "views/log_view.h"
#include "views/log_view_filter.h"

#include "views/log_view_keys.h"

namespace varneth {

namespace {

// Narrows the main table to the rows that fit the view's filter settings, and finds the error and
// warning rows the level keys jump to. filter_spec gathers the settings; prepare_rows applies them
// to the frame's snapshot and sets shown_ and filtering_, which the row translations and jump_row
// read, so it has to run before them. Two numberings meet here: store rows count the whole log,
// shown rows what the table lists. The menu changes settings, which the next prepare_rows call
// picks up.
constexpr int MAX_CONTEXT_LINES = 100;

std::string clock_text(int64_t nanos) {
    const CivilTime c = to_civil(DateTime(std::chrono::nanoseconds(nanos)));
    return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

}  // namespace

// Each series borrows a histogram through a raw pointer in its callback, so the result must not be
// used after the histograms that `data` gave out are gone.
std::vector<timeline_view::TimelineSeries> level_series(const LogModel::ReadView& data) {
    std::vector<timeline_view::TimelineSeries> series;
    for (int l = static_cast<int>(LogLevel::Fatal); l > static_cast<int>(LogLevel::None); --l) {
        const auto level = static_cast<LogLevel>(l);
        const MinuteCounts* counts = data.level_histogram(level);
        if (!counts || counts->begin() == counts->end()) continue;
        const ImU32 c = level_color(level);
        const Color32 color{static_cast<uint8_t>(c >> IM_COL32_R_SHIFT),
                            static_cast<uint8_t>(c >> IM_COL32_G_SHIFT),
                            static_cast<uint8_t>(c >> IM_COL32_B_SHIFT), 255};
        std::string name(level_name(level));
        series.push_back({name, color, [counts](int64_t m) { return counts->count_at(m); }});
    }
    return series;
}

RowFilterSpec LogView::filter_spec(const LogModel::ReadView& data) const {
    RowFilterSpec spec;
    for (const SearchPtr& s : data.searches())
        if (filter_searches && !hidden_searches.contains(s->id)) spec.show.push_back(s->id);
    // Hiding works with or without filter_searches. The set yields its ids in sorted order, so
    // hiding the same searches in another order gives the same list, and prepare_rows sees no
    // change.
    for (const Uuid& id : hidden_searches)
        spec.exclude.push_back(id);
    spec.min_level = min_level;
    spec.time = time_range;
    spec.source = source_filter;
    spec.fold = look.fold_traces;
    // Context goes with the criteria: without one every line is shown anyway.
    if (!spec.show.empty() || !spec.exclude.empty() || spec.min_level != LogLevel::None || spec.time ||
        spec.source)
        spec.context = static_cast<uint32_t>(std::clamp(context_lines, 0, MAX_CONTEXT_LINES));
    return spec;
}

void LogView::filter_to_source(const LineRef& line) {
    if (!line) return;
    source_filter = SourceCriterion{line.pod(), line.container(), line.context()};
}

// Without a filter both numberings agree. With store rows 2, 5 and 9 shown, store row 6 gives
// shown row 2, and one after 9 is clamped to that row too. An empty table gives 0, since n - 1
// would wrap.
uint64_t LogView::shown_row_at_or_after(uint64_t store_row) const {
    if (!filtering_) return store_row;
    const uint64_t n = row_filter_.size();
    const uint64_t row = row_filter_.row_at_or_after(store_row);
    return n == 0 ? 0 : std::min(row, n - 1);
}

// The way back: with store rows 2, 5 and 9 shown, shown row 1 is store row 5. A row past the
// filter's end comes back unchanged.
uint64_t LogView::store_row_of_shown(uint64_t shown_row) const {
    return filtering_ && shown_row < row_filter_.size() ? row_filter_.store_row_at(shown_row) : shown_row;
}

// The anchor is read while filtering_, row_filter_ and first_visible_row still describe the last
// frame; once the filter is updated, the same row number may mean another line. While following,
// no anchor is taken.
const RowSource& LogView::prepare_rows(const LogModel::ReadView& data, ScrollRequest& scroll) {
    // Searches that went away leave the filter.
    std::erase_if(hidden_searches, [&](const Uuid& id) { return !data.find_search(id); });
    const RowFilterSpec spec = filter_spec(data);
    const bool on = spec.active();

    // The line to keep in view: the one in the details, else the one at the top, as the rows of
    // the last frame had it.
    if (anchor_id_ && !anchor_top_) anchor_top_ = first_visible_row;  // where the last change put it
    std::optional<uint64_t> anchor;
    if (spec != last_spec_ && !follow) {
        if (detail_open && detail.row && *detail.row < data.size())
            anchor = data.lines().id_at(*detail.row);
        else if (anchor_id_ && anchor_top_ == first_visible_row)
            anchor = anchor_id_;
        else if (filtering_ && first_visible_row < row_filter_.size())
            anchor = row_filter_.id_at(first_visible_row);
        else if (!filtering_ && first_visible_row < data.size())
            anchor = data.lines().id_at(first_visible_row);
    }
    last_spec_ = spec;
    filtering_ = on;
    if (on) {
        row_filter_.update(*data.snapshot(), spec);
        // Built over this frame's snapshot, so it is replaced in each filtered frame; shown_
        // points into it and must not be kept across frames.
        filtered_.emplace(&data.snapshot()->store, data.snapshot()->searches, &row_filter_);
        shown_ = &*filtered_;
    } else {
        filtered_.reset();
        shown_ = &data.lines();
    }
    if (anchor) {
        anchor_id_ = anchor;
        // The new top row is not known until the table has been drawn with the scroll, so the next
        // call reads it from first_visible_row.
        anchor_top_.reset();
    }
    if (anchor && scroll.mode == LogDataTable::NO_SCROLL) {
        if (const auto store_row = data.row_of(*anchor); store_row && shown_->size() > 0)
            scroll.go_to(shown_row_at_or_after(*store_row), LogDataTable::SCROLL_TO_ROW);
    }
    return *shown_;
}

// Goes from table row to store row, searches there and translates back. With store rows 2, 5 and 9
// shown and a hit in 9, a forward jump from row 1 starts at store row 5 and returns row 2.
// prepare_rows must have set shown_.
std::optional<uint64_t> LogView::jump_row(const LogModel::ReadView& data, RowFilter& jump,
                                          const RowFilterSpec& spec, uint64_t from, bool forward) {
    const RowSource& rows = *shown_;
    if (rows.empty() || (forward && from >= rows.size())) return std::nullopt;
    from = std::min(from, rows.size() - 1);
    jump.update(*data.snapshot(), spec);
    const auto found =
        jump.nearest_shown(store_row_of_shown(from), forward, filtering_ ? &row_filter_ : nullptr);
    if (!found) return std::nullopt;
    return filtering_ ? row_filter_.row_of_store_row(*found) : found;
}

void LogView::handle_level_keys(bool pointer_over, const LogModel::ReadView& data, const RowSource& rows,
                                ScrollRequest& scroll) {
    if (!pointer_over || ImGui::GetIO().WantTextInput) return;
    const ImGuiIO& io = ImGui::GetIO();
    // Handled before the check for empty rows, so a time range that leaves no line can still be
    // removed.
    if (time_range && ImGui::IsKeyPressed(ImGuiKey_Escape, false)) time_range.reset();
    if (rows.empty()) return;
    // Lines that start a record (not the program's own, not inside a stack trace) at the level.
    RowFilterSpec spec;
    spec.fold = true;
    spec.log_lines_only = true;
    RowFilter* jump = nullptr;
    if (ImGui::IsKeyPressed(ImGuiKey_E, false) && !io.KeyCtrl && !io.KeyAlt) {
        spec.min_level = LogLevel::Error;
        jump = &error_jump_;
    }
    // ALT + W toggles line wrapping, so it must not jump as well. The upper bound keeps errors out
    // of the warning jumps.
    if (ImGui::IsKeyPressed(ImGuiKey_W, false) && !io.KeyCtrl && !io.KeyAlt) {
        spec.min_level = spec.max_level = LogLevel::Warn;
        jump = &warn_jump_;
    }
    if (!jump) return;
    const bool back = io.KeyShift;
    // From the selected line (a jump selects where it lands), else from the top of the view;
    // backwards from the row above either.
    bool selected = false;
    const uint64_t start = current_row(rows, selected).value_or(0);
    if (back && start == 0) return;
    // From selected row 10, forward starts at 11 and back at 9. With nothing selected and 10 at
    // the top, forward tries 10 itself first.
    const auto found = jump_row(data, *jump, spec, back ? start - 1 : (selected ? start + 1 : start), !back);
    if (found) go_to_line(rows, *found, scroll);
}

// The filter's settings are changed in the view alone; the look's switches are also stored, with
// one call at the end if any of them changed.
void LogView::filter_menu(const LogModel::ReadView& data, AppCtx& ctx) {
    ImGui::Separator();
    ui::label("Filter");
    ImGui::Checkbox("Only lines of the searches", &filter_searches);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Shows only the lines that a search not marked to hide matched");
    for (const SearchPtr& s : data.searches()) {
        const SearchDisplay d = s->display();
        bool hide = hidden_searches.contains(s->id);
        // The address gives each search's checkbox its own id, so two searches of the same name do
        // not clash.
        ImGui::PushID(&*s);
        if (ImGui::Checkbox(fmt::format("Hide lines of \"{}\"", d.name).c_str(), &hide)) {
            if (hide)
                hidden_searches.insert(s->id);
            else
                hidden_searches.erase(s->id);
        }
        ImGui::PopID();
    }
    // The combo's index is cast to LogLevel, so the labels must keep the order of its values.
    const char* levels[] = {"Any level", "Trace", "Debug", "Info", "Warn", "Error", "Fatal"};
    int level = static_cast<int>(min_level);
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("Any level").x + 2 * ImGui::GetFrameHeight());
    const bool picked = ImGui::Combo("Minimum level", &level, levels, IM_ARRAYSIZE(levels));
    ui::report_item("Minimum level", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    if (picked) min_level = static_cast<LogLevel>(level);
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("0000").x + 2 * ImGui::GetFrameHeight());
    if (ImGui::InputInt("Context lines", &context_lines))
        context_lines = std::clamp(context_lines, 0, MAX_CONTEXT_LINES);
    bool changed = false;
    if (ImGui::Checkbox("Fold stack traces", &look.fold_traces)) changed = true;
    if (ImGui::Checkbox("Level marks", &look.level_marks)) changed = true;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("A mark in the level's colour at each row's start; %s: %s; %s: %s",
                          key_help(ViewKey::NextError).keys, key_help(ViewKey::NextError).text,
                          key_help(ViewKey::NextWarning).keys, key_help(ViewKey::NextWarning).text);
    if (ImGui::Checkbox("Timeline by level", &look.timeline_levels)) changed = true;
    if (source_filter) {
        const std::string what = source_filter->container.empty()
                                     ? source_filter->pod
                                     : fmt::format("{}/{}", source_filter->pod, source_filter->container);
        if (ImGui::Button(fmt::format("Only {}  \u2715##source", what).c_str())) source_filter.reset();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Show every pod and container again");
    }
    if (time_range) {
        const std::string what =
            fmt::format("{} \u2013 {} UTC", clock_text(time_range->from), clock_text(time_range->to));
        if (ImGui::Button(fmt::format("Time {}  \u2715##time", what).c_str())) time_range.reset();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Show every time again [Escape]");
    }
    if (changed) store_look(ctx);
}

}  // namespace varneth

/*
 * Runs one log tab: it obtains a model for a pod list or a rule, and on each frame reads that
 * model once and passes the view through windows, keys, toolbar, timeline and table. The steps of
 * show talk to each other through a ScrollRequest that lives for one frame and through members
 * such as `follow`, `show_in_log` and the visible row range. Their order matters: the findings
 * windows leave requests that later steps take, and the table follows the steps that ask for a
 * scroll because it applies the result. The keys work on the visible range the table stored a
 * frame earlier.
 */
#include "views/log_view.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"
#include "core/time_util.h"
#include "ui/text_clip.h"
#include "ui/ui_state.h"
#include "ui/util.h"
#include "ui/widgets.h"
#include "views/log_view_filter.h"
#include "views/log_view_keys.h"
#include "views/save_log_data_view.h"
#include "views/saved_searches_view.h"
#include "views/selection_widgets.h"
#include "views/timeline_view.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::views::log_view";
constexpr double NO_DATA_AFTER_SECONDS = 10.0;
// Where the "Log Details" window opens, from the centre of the view (points).
constexpr float DETAIL_SHIFT_X = 40.0f;
constexpr float DETAIL_SHIFT_Y = 60.0f;

void hover_text(const char* text) {
    if (ImGui::IsItemHovered() && ImGui::BeginTooltip()) {
        ui::label(text);
        ImGui::EndTooltip();
    }
}

// A button drawn pressed while `on`; true when clicked.
bool toggle_button(const char* label, bool on) {
    // Push and pop test the same unchanged `on`, so the style stack stays balanced; callers flip
    // their own flag after the click is returned.
    if (on) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    const bool clicked = ImGui::Button(label);
    if (on) ImGui::PopStyleColor();
    return clicked;
}

// Clears the field in the frame after it was activated: each search starts from an empty field.
int clear_once(ImGuiInputTextCallbackData* data) {
    // The flag belongs to the view: toolbar sets it when the field becomes active, and it is
    // dropped here after one clearing so that later typing stays.
    bool* clear = static_cast<bool*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways && *clear) {
        data->DeleteChars(0, data->BufTextLen);
        *clear = false;
    }
    return 0;
}

void spinner(const ImRect& area) {
    const float r = 10.0f;
    const ImVec2 c = area.GetCenter();
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // An arc of 4.5 radians, about 258 degrees, whose start moves 6 radians a second, so a turn
    // takes a little over a second.
    dl->PathArcTo(c, r, t, t + 4.5f, 24);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    ui::report_item("spinner", ImRect(ImVec2(c.x - r, c.y - r), ImVec2(c.x + r, c.y + r)));
    // Asks for the next frame itself, so the arc keeps turning while no input arrives.
    ui::request_repaint_after(1.0 / 30);
}

// Continues the line when `width` more fits in the window, else starts a new one.
void same_line_if_fits(float width) {
    // Where the next item would end: a last item ending at 300, a spacing of 8 and a width of 200
    // give 508, which must not pass the right edge of the content.
    const float end = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width;
    if (end <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
}

std::string saved_search_label(const SavedSearch& s) {
    char icon[8] = {};
    ImTextCharToUtf8(icon, static_cast<unsigned>(s.icon));
    return fmt::format("{} {}", icon, s.name);
}

}  // namespace

// Drops the last two dash-separated parts of a pod's name and puts the last one in brackets:
// "my-app-7d9f-x2k" becomes "my-app (x2k)". A name without a dash is shown twice, "db (db)", pods
// are joined with " / ", and an empty list gives an empty title.
std::string log_tab_title(const std::vector<PodData>& pods) {
    std::string out;
    for (const PodData& pod : pods) {
        std::vector<std::string_view> parts;
        std::string_view rest = pod.name;
        // The parts are views into the pod's name, which outlives them; the piece after the last
        // dash is added below the loop.
        for (size_t p; (p = rest.find('-')) != std::string_view::npos; rest.remove_prefix(p + 1))
            parts.push_back(rest.substr(0, p));
        parts.push_back(rest);
        std::string short_name;
        if (parts.size() == 1) {
            short_name = pod.name;
        } else {
            // Written as `i + 2 < size` because `size - 2` would wrap around for fewer than two
            // parts.
            for (size_t i = 0; i + 2 < parts.size(); ++i) {
                if (i) short_name += '-';
                short_name += parts[i];
            }
        }
        if (!out.empty()) out += " / ";
        out += fmt::format("{} ({})", short_name, parts.back());
    }
    // One line, whatever the names hold.
    return ui::one_line(out);
}

// Without a cluster service, or when the rule does not compile, the view stays without a model;
// show then draws just a prompt. That is why init comes first: title, subscription and view number
// exist in those cases too.
LogView::LogView(AppCtx& ctx, const LoadPodsData& request) {
    std::vector<SavedSearch> defaults;
    if (ctx.config)
        for (const SavedSearch& s : ctx.config->saved_searches)
            if (s.is_default) defaults.push_back(s);
    init(ctx, request);
    if (request.rule) {
        auto rule = CompiledRule::compile(*request.rule);
        if (!rule) {
            LOG_ERROR("Failed to follow the rule: {}", rule.error().to_string());
            ctx.toasts.add(Toast{Toast::Kind::Error, "Failed to follow the rule: " + rule.error().to_string(),
                                 3.5, false});
            return;
        }
        // Lines from several contexts can only be told apart by that column, so it starts visible;
        // the flag and the column set are changed together.
        if (request.rule->contexts.size() > 1) {
            show_context = true;
            show_column(hidden_columns, LogColumn::Context, true);
        }
        if (ctx.kube_svc) {
            // Model and follower come as a pair and are both kept: the follower feeds the model
            // and also supplies the events marked on the timeline.
            RuleStream stream = get_rule_stream(
                *ctx.kube_svc, [] { ui::request_repaint(); }, std::move(*rule), defaults);
            model = std::move(stream.model);
            follower = std::move(stream.follower);
            findings.model = model;
        }
        return;
    }
    if (ctx.kube_svc) {
        model = get_log_stream(
            *ctx.kube_svc, [] { ui::request_repaint(); }, request.context, request.pods, defaults,
            request.previous, request.since);
        findings.model = model;
    }
}

// Takes a model that is already made: no stream is opened and no default searches are added, and
// the request serves for the title.
LogView::LogView(AppCtx& ctx, const LoadPodsData& request, std::shared_ptr<LogModel> m)
    : model(std::move(m)) {
    init(ctx, request);
    findings.model = model;
}

LogView::~LogView() {
    // The follower first: nothing feeds the model once it is closed.
    if (follower) follower->close();
    if (model) model->close();
}

// The part both constructors share; it does not touch the model.
void LogView::init(AppCtx& ctx, const LoadPodsData& request) {
    ctx_ = &ctx;
    // Goes into the ids of the table, the search field and the toolbar, so that two log views do
    // not share ImGui state.
    view_number = ++ctx.next_subscription_id;
    subscription = ctx.subscribe_updates();
    tab_title = request.rule ? rule_title(*request.rule) : log_tab_title(request.pods);
    if (ctx.config) look = ctx.config->log_look;
    // Start of the waiting time in show_empty. ImGui's clock needs a context, so a view built
    // without one starts at 0.
    created_at = ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0;
}

// Unsubscribes in either case; the result is false when fewer than two log views are counted.
bool LogView::on_close(AppCtx& ctx) {
    ctx.unsubscribe(subscription.id);
    return ctx.log_view_count >= 2;
}

uint64_t LogView::get_row_count() const {
    // While a filter is on, rows are counted as shown, which is what the navigation keys step
    // through.
    if (filtering_) return row_filter_.size();
    return model ? model->size() : 0;
}

// `hidden` lists the columns left out, so making one visible means erasing it.
void LogView::show_column(HiddenColumns& hidden, LogColumn column, bool visible) {
    if (visible)
        hidden.erase(column);
    else
        hidden.insert(column);
}

// Draws one frame. Without a model just the keys and a prompt remain; with an empty store the
// windows and keys still work, but toolbar, timeline and table are left out.
void LogView::show(const ImRect& area, AppCtx& ctx) {
    const bool pointer_over = ui::ui_contains_pointer(area);
    // The wheel over the view stops following.
    if (pointer_over && ImGui::GetIO().MouseWheel != 0) follow = false;
    // The log view reacts to no bus message.
    (void)subscription.poll();

    // Empty at the start of each frame; keys, timeline and "show in log" write to it, and
    // show_table hands the outcome to the table.
    ScrollRequest scroll;
    if (!model) {
        handle_keys(pointer_over, scroll);
        ui::label("Please select a pod");
        return;
    }
    // One view of the model for the whole frame; commands given meanwhile run when it goes.
    const auto data = model->read();
    show_details(data, area);
    take_look_requests(ctx, scroll);
    show_findings(data, area, ctx);
    const RowSource& rows = prepare_rows(data, scroll);
    const bool focus_by_alt_f = handle_keys(pointer_over, scroll);
    // view_keys stands on the left so that it runs in each frame; the other way round, Alt+F would
    // short-circuit it.
    const bool focus_search = view_keys(data, pointer_over, scroll, ctx) || focus_by_alt_f;
    handle_level_keys(pointer_over, data, rows, scroll);
    if (data.size() == 0) {
        show_empty(area);
        return;
    }
    // A jump to a line has to end following, or the table would stick to its end; opening the
    // details moves nothing and leaves following on.
    if (show_in_log && !show_in_log->open_details) follow = false;
    // Kept in a member for toolbar, which uses it up on the next line.
    focus_search_ = focus_search;
    toolbar(data, ctx);
    if (show_timeline)
        draw_timeline(data, scroll);
    else
        ImGui::Separator();
    // Comes after keys and timeline, so a jump from a findings window is the last to write the
    // scroll.
    const auto details_request = show_in_log_target(data, scroll);
    show_table(data, scroll, details_request);
    row_menu(data, ctx);
    key_map_window(area);
}

void LogView::show_details(const LogModel::ReadView& data, const ImRect& area) {
    // Worked out once per view and then kept, so later changes of `area` do not move the default
    // place.
    if (!detail_pos_set) {
        // Centred on the view, moved down and right of where a findings window opens, so that
        // one never hides the other entirely.
        const ImVec2 c = area.GetCenter();
        // Half of a window of 1000 by 400 points. At one pixel per point and a centre of (800,
        // 500) the rectangle runs from (340, 360) to (1340, 760).
        const ImVec2 half(views::pt(500), views::pt(200));
        const ImVec2 shift(views::pt(DETAIL_SHIFT_X), views::pt(DETAIL_SHIFT_Y));
        detail_pos = ImRect(ImVec2(c.x - half.x + shift.x, c.y - half.y + shift.y),
                            ImVec2(c.x + half.x + shift.x, c.y + half.y + shift.y));
        detail_pos_set = true;
    }
    if (detail.text) {
        if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) detail_open = false;
        // A click that opens the details also focuses, at the end of its frame, the window it
        // was pressed in: the details ask for the front until the button is released.
        const bool to_front = detail_to_front_;
        // Cleared after the copy was taken, so the frame in which the button is released still
        // asks for the front.
        if (!ImGui::IsAnyMouseDown()) detail_to_front_ = false;
        show_detail_window(detail, detail_open, detail_pos, data.lines(), to_front);
    }
}

void LogView::show_findings(const LogModel::ReadView& data, const ImRect& area, AppCtx& ctx) {
    findings.show_windows(data, area);
    // Taking the pointer out of the field makes one click add one saved search.
    if (SearchPtr s = std::exchange(findings.add_to_saved, nullptr)) {
        const SearchDisplay d = s->display();
        // A new id keeps the saved entry apart from the running search it was copied from.
        SavedSearch saved{Uuid::new_v4(), d.name, s->regex, d.color, d.icon, false, false};
        if (ctx.config) ctx.config->saved_searches.push_back(std::move(saved));
        ctx.toasts.add(Toast{Toast::Kind::Info, "Added to saved searches", 3.5, true});
    }
    // Overwritten in each frame, so a request lasts for the frame it was made in and is not
    // repeated.
    show_in_log = std::exchange(findings.show_in_log, std::nullopt);
}

// Keys act only while the pointer is over the view. True when the search field should take focus.
bool LogView::handle_keys(bool pointer_over, ScrollRequest& scroll) {
    if (!pointer_over) return false;
    const ImGuiIO& io = ImGui::GetIO();
    bool focus_search = false;
    // The `false` turns off key repeat; a held key would otherwise switch the toggles back and
    // forth.
    if (io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_T, false)) show_timeline = !show_timeline;
    if (io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_X, false)) follow = !follow;
    if (io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_F, false)) focus_search = true;
    // Not while a text field has the keyboard. Opens the look menu through toolbar's flag and asks
    // for its go-to field to be focused.
    if (io.KeyCtrl && !io.WantTextInput && ImGui::IsKeyPressed(ImGuiKey_G, false))
        open_look_menu_ = focus_go_to_ = true;
    const uint64_t rows = get_row_count();
    // Following is switched off with each step, since a table that sticks to its end would undo
    // the scroll.
    auto go = [&](uint64_t row) {
        follow = false;
        scroll.go_to(row, LogDataTable::SCROLL_TO_ROW);
    };
    // Aims at the last visible row, so that line stays as an overlap: with rows 50 to 70 shown the
    // target is 70. Nothing happens once the last row is in view.
    if (ImGui::IsKeyPressed(ImGuiKey_PageDown) && last_visible_row + 1 < rows) go(last_visible_row);
    if (ImGui::IsKeyPressed(ImGuiKey_PageUp) && last_visible_row > first_visible_row) {
        const uint64_t d = last_visible_row - first_visible_row;
        // Goes back by the visible span: from rows 50 to 70 to row 30, from rows 10 to 30 to row
        // 0. The test keeps the unsigned subtraction from wrapping around.
        go(first_visible_row < d ? 0 : first_visible_row - d);
    }
    if (ImGui::IsKeyPressed(ImGuiKey_DownArrow) && last_visible_row + 1 < rows) go(first_visible_row + 1);
    if (ImGui::IsKeyPressed(ImGuiKey_UpArrow) && first_visible_row > 0) go(first_visible_row - 1);
    return focus_search;
}

// No line yet: a spinner for the first seconds, then "No data.".
void LogView::show_empty(const ImRect& area) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImRect rest(p, area.Max);
    // The seconds are rounded down before the comparison, so the spinner runs through the whole
    // tenth second and the text appears at 11.
    if (std::floor(ImGui::GetTime() - created_at) <= NO_DATA_AFTER_SECONDS)
        spinner(rest);
    else
        ui::centered_label("No data.", rest);
}

// The timeline strip; a click on it scrolls the table to the first line of that minute.
void LogView::draw_timeline(const LogModel::ReadView& data, ScrollRequest& scroll) {
    // Draws either the levels or the searches, not both; searches without a histogram are left
    // out.
    std::vector<timeline_view::TimelineSeries> series;
    if (look.timeline_levels) series = level_series(data);
    for (const SearchPtr& s : data.searches()) {
        // With levels switched on this is null for each search, so the loop adds none.
        const MinuteCounts* counts = look.timeline_levels ? nullptr : data.histogram(s->id);
        if (!counts) continue;
        const SearchDisplay d = s->display();
        // The function keeps a pointer into the model's view, which is fine while `data` lives;
        // the series must not be kept beyond this frame.
        series.push_back({d.name, d.color, [counts](int64_t m) { return counts->count_at(m); }});
    }
    const std::vector<int64_t> minutes(data.minutes().begin(), data.minutes().end());
    // Before drawing, so that events which arrived since the last frame have their markers in this
    // one.
    take_events();
    // Shift-drag selects a time range, which filters the table.
    std::optional<timeline_view::TimeSpan> span;
    // The span goes in as the current range and may come back changed.
    if (time_range) span = timeline_view::TimeSpan{time_range->from, time_range->to};
    const auto clicked = timeline_view::show(minutes, series, markers_, &span);
    // Written only when the ends differ. A span that comes back empty leaves the time range as it
    // is.
    if (span && (!time_range || span->from != time_range->from || span->to != time_range->to))
        time_range = TimeRange{span->from, span->to};
    if (!clicked) return;
    const DateTime minute = timestamp_without_seconds(*clicked);
    const int64_t start = unix_nanos(minute);
    // The store is ordered by timestamp: start at the first line of that minute.
    for (uint64_t row = data.first_row_from(start); row < data.size(); ++row) {
        const LineRef r = data[row];
        // Sixty seconds in nanoseconds. For a click on 12:34 the scan stops at the first line from
        // 12:35:00 on, or at one without a time stamp, instead of running through the rest of the
        // store.
        if (!r.timestamp() || *r.timestamp() >= start + 60'000'000'000LL) break;
        const auto t = r.date_time();
        if (t && timestamp_without_seconds(*t) == minute) {
            // The scan finds a row of the store while the table scrolls by shown rows, hence the
            // translation. If no line of that minute is found, neither scroll nor following
            // changes.
            scroll.go_to(shown_row_at_or_after(row), LogDataTable::SCROLL_TO_ROW);
            follow = false;
            return;
        }
    }
}

// Where a findings table's "show in log" points: the row to scroll to (and flash), or the row
// whose details to open (returned).
std::optional<uint64_t> LogView::show_in_log_target(const LogModel::ReadView& data, ScrollRequest& scroll) {
    if (!show_in_log) return std::nullopt;
    const auto found = data.row_of(show_in_log->id);
    if (!found) {
        // The line is no longer in the model. A scroll that keys or timeline asked for in this
        // frame is dropped as well, so the table stays put.
        if (!show_in_log->open_details) scroll = ScrollRequest{};
        return std::nullopt;
    }
    const uint64_t row = *found;
    // This is a row of the store, not of the filtered table; show_table therefore passes it to
    // open_store_details.
    if (show_in_log->open_details) return row;
    scroll.go_to(shown_row_at_or_after(row), LogDataTable::SCROLL_AND_FLASH);
    return std::nullopt;
}

void LogView::show_table(const LogModel::ReadView& data, const ScrollRequest& scroll,
                         std::optional<uint64_t> details_request) {
    // Set by the toolbar's button. A table already sticking to its end needs no jump.
    if (follow_switched_on) {
        follow_switched_on.reset();
        if (!table.stick_to_bottom) table.jump_to_end = true;
        table.stick_to_bottom = true;
    } else {
        // Catches following being switched on in other ways, such as by Alt+X: it is on now and
        // was off in the frame before. `last_follow_` is therefore updated only after this test.
        if (follow && !last_follow_) table.jump_to_end = true;
        table.stick_to_bottom = follow;
    }
    last_follow_ = follow;
    // The table borrows pointers to members of this view, set anew before each drawing.
    table.look = &look;
    table.selection = &selection;
    table.wrap = look.wrap;
    table.scroll_x = true;
    table.level_marks = look.level_marks;
    // Folding works on the filter's rows, so it is off while no filter is active.
    table.folds = filtering_ && look.fold_traces ? &row_filter_ : nullptr;
    table.scroll_to_row = scroll.row.value_or(0);
    table.scroll_mode = scroll.mode;
    table.show(fmt::format("log_table_{}", view_number), table_rows(data), hidden_columns);
    // Read by handle_keys in the next frame; with no visible row both paging and arrows start from
    // 0.
    first_visible_row = table.first_visible.value_or(0);
    last_visible_row = table.last_visible;
    // Taken out of the table so that one click opens the details once. A click in the table wins
    // over a request from a findings window.
    const auto clicked_row = std::exchange(table.details_row, std::nullopt);
    table.show_in_log.reset();  // the main table's own request is its details row
    if (clicked_row)
        open_details(*clicked_row, data);
    else if (details_request)
        open_store_details(*details_request, data);
}

void LogView::take_events() {
    if (!follower) return;
    // `events_taken_` counts the events already turned into markers and is the point to continue
    // from, so each one gets a single marker. The list is fetched before the loop starts, so
    // counting up inside does not disturb it.
    for (LifecycleEvent& e : follower->events_since(events_taken_)) {
        ++events_taken_;
        // The same colour as the event's row in the table.
        ProgramRow row = ProgramRow::ContainerStarted;
        switch (e.kind) {
            case LifecycleKind::PodAdded:
                row = ProgramRow::PodAdded;
                break;
            case LifecycleKind::PodDeleted:
                row = ProgramRow::PodDeleted;
                break;
            case LifecycleKind::ContainerStarted:
                row = ProgramRow::ContainerStarted;
                break;
            case LifecycleKind::ContainerTerminated:
                row = ProgramRow::ContainerTerminated;
                break;
        }
        const ImU32 color = program_row_color(row);
        // For example "web-1/nginx", or just "web-1" for an event of the pod itself.
        const std::string source = e.container.empty() ? e.pod : e.pod + "/" + e.container;
        const DateTime t{std::chrono::nanoseconds(e.timestamp)};
        const CivilTime c = to_civil(t);
        // The timeline counts in seconds: 1'700'000'000'500'000'000 nanoseconds become
        // 1700000000.5.
        markers_.push_back(
            {static_cast<double>(e.timestamp) / 1e9, color,
             fmt::format("{:02}:{:02}:{:02} UTC {}: {}", c.hour, c.minute, c.second, source, e.text)});
    }
}

// Needs a model; toolbar, its caller here, is reached only with one. A new id is given each time,
// so the saved search and the running one do not share it. A refusal is just logged.
void LogView::add_saved_search(const SavedSearch& saved) {
    auto s = std::make_shared<Search>(Uuid::new_v4(), saved.query,
                                      SearchDisplay{saved.name, saved.color, saved.icon});
    if (auto r = model->add_search(std::move(s)); !r)
        LOG_ERROR("Failed to add search: {}", r.error().to_string());
}

void LogView::submit_search(const std::string& text) {
    // Both modes treat the text as a pattern; this one merely puts a flag in front, so "error"
    // becomes "(?i)error" and a dot still matches other characters.
    const std::string query = search_mode == SearchMode::CaseInsensitive ? "(?i)" + text : text;
    if (auto r = model->search(std::nullopt, text, query, std::nullopt); !r) {
        search_error_ = r.error().to_string();
        LOG_ERROR("Failed to search: {}", search_error_);
    } else {
        search_error_.clear();
        // toolbar passes `search_text` itself, so clearing it empties `text` too; this has to stay
        // the last use. After a refusal the text is kept for correction.
        if (search_text == text) search_text.clear();
    }
}

// Draws the buttons with their menus, the search field with its modes, and the chips. Changes to
// `follow` and the columns take effect in the same frame, because the table is drawn afterwards.
void LogView::toolbar(const LogModel::ReadView& data, AppCtx& ctx) {
    ImGui::PushID(static_cast<int>(view_number));
    if (ImGui::Button("\u2699##columns")) ImGui::OpenPopup("columns");
    // Opened by its key, the menu still hangs from its button, not from the pointer.
    if (std::exchange(open_look_menu_, false)) {
        ImGui::OpenPopup("columns");
        ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y));
    }
    if (ImGui::BeginPopup("columns")) {
        if (ImGui::Checkbox("Show pod", &show_pod)) show_column(hidden_columns, LogColumn::Pod, show_pod);
        if (ImGui::Checkbox("Show container", &show_container))
            show_column(hidden_columns, LogColumn::Container, show_container);
        if (ImGui::Checkbox("Show timestamp", &show_timestamp))
            show_column(hidden_columns, LogColumn::Timestamp, show_timestamp);
        // Offered only for a view that follows a rule.
        if (follower && ImGui::Checkbox("Show context", &show_context))
            show_column(hidden_columns, LogColumn::Context, show_context);
        look_menu(data, ctx);
        filter_menu(data, ctx);
        ImGui::EndPopup();
    }
    ImGui::SameLine();
    if (toggle_button("\U0001F4CA", show_timeline)) show_timeline = !show_timeline;
    hover_text(key_hover(ViewKey::Timeline).c_str());
    ImGui::SameLine();
    // The export carries the same columns that are switched on for the table.
    if (ImGui::Button("\U0001F4BE"))
        SaveLogDataView::save(model, ExportFields{show_timestamp, show_pod, show_container, show_context},
                              ctx.toasts);
    hover_text("Save log to disk");
    ImGui::SameLine();
    if (toggle_button("\u2B07", follow)) {
        follow = !follow;
        // Tells show_table to jump to the end, which it does later in this frame.
        if (follow) follow_switched_on = true;
    }
    hover_text(key_hover(ViewKey::Follow).c_str());
    ImGui::SameLine();
    if (ImGui::Button("\U0001F50E")) ImGui::OpenPopup("saved_searches");
    hover_text("Saved searches");
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(150, FLT_MAX));
    if (ImGui::BeginPopup("saved_searches")) {
        if (ctx.config) {
            for (const SavedSearch& s : ctx.config->saved_searches) {
                // The buttons share the id "##saved", so the entry's address tells them apart.
                ImGui::PushID(&s);
                // The icon in the search's colour, as the saved searches view shows it.
                const auto runs =
                    text_for_saved_search(s, ImGui::GetColorU32(ImGuiCol_Text), ImGui::GetFontSize());
                const ImVec2 text = views::text_runs_size(runs);
                const ImVec2 pad = ImGui::GetStyle().FramePadding;
                // Read before the button is placed, which moves the cursor; the text is then
                // painted over the empty button at this spot, inset by the padding.
                const ImVec2 at = ImGui::GetCursorScreenPos();
                const bool pressed = ImGui::Button("##saved", ImVec2(text.x + 2 * pad.x, text.y + 2 * pad.y));
                views::draw_text_runs(ImGui::GetWindowDrawList(), ImVec2(at.x + pad.x, at.y + pad.y), runs);
                ui::report_item(saved_search_label(s),
                                ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
                if (pressed) {
                    add_saved_search(s);
                    ImGui::CloseCurrentPopup();
                }
                ImGui::PopID();
            }
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();

    // The field and its two modes go onto the next line when they do not fit beside the buttons.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float field_w = views::pt(200.0f);
    same_line_if_fits(field_w + ImGui::CalcTextSize("Cc").x + ImGui::CalcTextSize(".*").x +
                      2 * style.ItemSpacing.x);
    const std::string field_id = fmt::format("##search_box_{}", view_number);
    ImGui::SetNextItemWidth(field_w);
    if (std::exchange(focus_search_, false)) {
        // The keyboard focus may sit in another window of the view (the table's, after a click
        // there); ImGui lands a focus request only within the focused window's focus scope.
        ImGui::SetWindowFocus();
        ImGui::SetKeyboardFocusHere();
    }
    ui::begin_refusable_field(search_error_);
    const bool entered =
        ImGui::InputTextWithHint(field_id.c_str(), "Search", &search_text,
                                 ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_EnterReturnsTrue,
                                 clear_once, &clear_search_field_);
    ui::end_refusable_field(search_error_);
    // Activation is known only after the field was drawn, so clear_once does its work in the next
    // frame.
    if (ImGui::IsItemActivated()) clear_search_field_ = true;
    // Before the submission, so that a refusal set by submit_search in this frame is not wiped.
    if (ImGui::IsItemEdited()) search_error_.clear();
    if (entered && !search_text.empty()) submit_search(search_text);

    // The first id scope ended above the search field, which carries the view's number in its own
    // id; modes and chips need a new one.
    ImGui::PushID(static_cast<int>(view_number));
    ImGui::SameLine();
    // The two entries act as a pair of radio buttons: both read `search_mode`, and a click sets
    // it.
    if (ImGui::Selectable("Cc", search_mode == SearchMode::CaseInsensitive, 0, ImGui::CalcTextSize("Cc")))
        search_mode = SearchMode::CaseInsensitive;
    hover_text("Search case insensitive");
    ImGui::SameLine();
    if (ImGui::Selectable(".*", search_mode == SearchMode::Regex, 0, ImGui::CalcTextSize(".*")))
        search_mode = SearchMode::Regex;
    hover_text("Regex search");
    same_line_if_fits(views::pt(120.0f));
    // One frame height plus the scrollbar, so the bar does not cover the chips when they overflow.
    const float chips_h = ImGui::GetFrameHeight() + style.ScrollbarSize;
    if (ImGui::BeginChild("chips", ImVec2(ImGui::GetContentRegionAvail().x, chips_h), ImGuiChildFlags_None,
                          ImGuiWindowFlags_HorizontalScrollbar)) {
        // On the text line of the fields beside them.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + style.FramePadding.y);
        // Set before show_chips, which offers the hiding menu only when it has this set.
        findings.hidden_searches = &hidden_searches;
        findings.show_chips(data);
    }
    // Due whether or not BeginChild returned true, unlike EndPopup above.
    ImGui::EndChild();
    ImGui::PopID();
}

}  // namespace varneth

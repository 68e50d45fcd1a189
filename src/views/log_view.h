#pragma once
// The tab that shows the merged, live log of one request: toolbar, timeline, the main table,
// the findings windows and the "Log Details" window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/kube_data.h"
#include "logs/log_model.h"
#include "logs/row_filter.h"
#include "logs/rule_follower.h"
#include "ui/bar_plot.h"
#include "views/app_view.h"
#include "views/components/log_data_table.h"
#include "views/components/table_selection.h"
#include "views/detail_log_view.h"
#include "views/findings_view.h"

namespace varneth {

enum class SearchMode : uint8_t { CaseInsensitive = 0, Regex = 1 };

// "shop (x2kqp) / api (9f8d7)": per pod its name without the last two "-" parts and, in
// brackets, the last part.
std::string log_tab_title(const std::vector<PodData>& pods);

class LogView final : public AppView {
  public:
    // Starts the stream of the request through the Kubernetes service, with the default saved
    // searches of the configuration: of its pods, or of its rule when it has one.
    LogView(AppCtx& ctx, const LoadPodsData& request);
    // Over a model that already exists, or none (tests, benchmarks).
    LogView(AppCtx& ctx, const LoadPodsData& request, std::shared_ptr<LogModel> model);
    // Closes the model: its readers and worker stop.
    ~LogView() override;

    ViewType view_type() const override { return ViewType::Log; }
    std::string title() const override { return tab_title; }
    void show(const ImRect& area, AppCtx& ctx) override;
    bool on_close(AppCtx& ctx) override;

    uint64_t get_row_count() const;
    static void show_column(HiddenColumns& hidden, LogColumn column, bool visible);

    std::shared_ptr<LogModel> model;
    // Feeds `model` when the view follows a rule.
    std::shared_ptr<RuleFollower> follower;
    HiddenColumns hidden_columns{LogColumn::Pod, LogColumn::Container, LogColumn::Timestamp,
                                 LogColumn::Actions, LogColumn::Context};
    Subscription subscription;
    double created_at = 0;  // ImGui time at creation
    DetailLogView detail;
    bool detail_open = false;
    bool detail_pos_set = false;
    ImRect detail_pos;
    uint64_t first_visible_row = 0;
    uint64_t last_visible_row = 0;
    uint64_t view_number = 0;
    std::string tab_title;
    std::string search_text;
    FindingsView findings;
    LogDataTable table;
    std::optional<ShowInLog> show_in_log;
    std::optional<bool> follow_switched_on;
    bool show_pod = false;
    bool show_container = false;
    bool show_timestamp = false;
    bool show_context = false;
    bool follow = true;
    bool show_timeline = false;
    SearchMode search_mode = SearchMode::CaseInsensitive;
    // Field columns, message only, the time's form, the source's colour: the configuration's
    // when the view opens; the view's menu changes it here and in the configuration.
    LogLook look;
    std::string go_to_text;  // the "Go to time" field
    // The main table's selected and bookmarked lines, by line id; kept while the view lives.
    TableSelection selection;
    bool show_key_map = false;  // the "Keys" window

    // The filter of the main table (log_view_filter.cpp): only the lines of the searches not
    // marked to hide (while `filter_searches`), less those of the hiding ones, at or above a
    // level, in a time range, of one source, with context lines; stack traces folded with the
    // look's `fold_traces`.
    bool filter_searches = false;
    std::set<Uuid> hidden_searches;  // searches whose lines the filter hides
    LogLevel min_level = LogLevel::None;
    std::optional<TimeRange> time_range;
    std::optional<SourceCriterion> source_filter;
    int context_lines = 0;
    // The row menu's "Filter by this pod/container": only the lines of that line's container.
    void filter_to_source(const LineRef& line);
    // The filter as it stands, over the searches of `data`.
    RowFilterSpec filter_spec(const LogModel::ReadView& data) const;

  private:
    // Scrolling the table asked for by a key, the timeline or a findings table.
    struct ScrollRequest {
        std::optional<uint64_t> row;
        uint8_t mode = LogDataTable::NO_SCROLL;
        void go_to(uint64_t r, uint8_t m) {
            row = r;
            mode = m;
        }
    };

    void init(AppCtx& ctx, const LoadPodsData& request);
    // The steps of one frame, in their order.
    void show_details(const LogModel::ReadView& data, const ImRect& area);
    void show_findings(const LogModel::ReadView& data, const ImRect& area, AppCtx& ctx);
    bool handle_keys(bool pointer_over, ScrollRequest& scroll);
    void show_empty(const ImRect& area);
    void draw_timeline(const LogModel::ReadView& data, ScrollRequest& scroll);
    std::optional<uint64_t> show_in_log_target(const LogModel::ReadView& data, ScrollRequest& scroll);
    void show_table(const LogModel::ReadView& data, const ScrollRequest& scroll,
                    std::optional<uint64_t> details_request);
    void toolbar(const LogModel::ReadView& data, AppCtx& ctx);
    void add_saved_search(const SavedSearch& saved);
    // The follower's new lifecycle events, as timeline markers.
    void take_events();
    void submit_search(const std::string& text);
    // The look's part of the view's menu and its requests (log_view_look.cpp).
    void look_menu(const LogModel::ReadView& data, AppCtx& ctx);
    void store_look(AppCtx& ctx);
    void add_field_column(const std::string& path, AppCtx& ctx);
    void go_to_time(const LogModel::ReadView& data);
    // Takes a column asked for in the details; scrolls to the line "Go to time" found.
    void take_look_requests(AppCtx& ctx, ScrollRequest& scroll);
    // The rows the table shows this frame, filtered or all; keeps the anchor line in view when
    // the filter changes (log_view_filter.cpp).
    const RowSource& prepare_rows(const LogModel::ReadView& data, ScrollRequest& scroll);
    // The shown row of a store row, or the next shown one after it.
    uint64_t shown_row_at_or_after(uint64_t store_row) const;
    uint64_t store_row_of_shown(uint64_t shown_row) const;
    // e/E, w/W: the next or previous error or warning.
    void handle_level_keys(bool pointer_over, const LogModel::ReadView& data, const RowSource& rows,
                           ScrollRequest& scroll);
    // The table row of the nearest line at or after table row `from` (forward), or at or before
    // it, that `jump` (brought to `spec` and this frame's snapshot) shows and the table shows.
    std::optional<uint64_t> jump_row(const LogModel::ReadView& data, RowFilter& jump,
                                     const RowFilterSpec& spec, uint64_t from, bool forward);
    void filter_menu(const LogModel::ReadView& data, AppCtx& ctx);

    RowFilter row_filter_;
    // The rows a jump lands on: the selected search's lines, errors, warnings. Kept from jump to
    // jump, so after the first only the leaves that changed are computed again.
    RowFilter match_jump_, error_jump_, warn_jump_;
    std::optional<FilteredRows> filtered_;  // this frame's, while the filter is on
    const RowSource* shown_ = nullptr;      // this frame's rows
    bool filtering_ = false;                // the table showed filtered rows last frame
    RowFilterSpec last_spec_;
    // The line the last change of the filter kept in view, and the top row it got: while the
    // view stays there, the next change keeps the same line in view.
    std::optional<uint64_t> anchor_id_;
    std::optional<uint64_t> anchor_top_;

    // Keys, selection, bookmarks, the row menu and the key map (log_view_keys.cpp). True when
    // the search field should take focus.
    bool view_keys(const LogModel::ReadView& data, bool pointer_over, ScrollRequest& scroll, AppCtx& ctx);
    // The rows of the main table: every stored line, or those the filter shows (set for the frame
    // by prepare_rows). Selection, bookmarks, n/N and copying count rows in this list.
    const RowSource& table_rows(const LogModel::ReadView& data) const {
        return shown_ ? *shown_ : data.lines();
    }
    std::optional<uint64_t> current_row(const RowSource& rows, bool& selected) const;
    void go_to_line(const RowSource& rows, uint64_t row, ScrollRequest& scroll);
    void jump_to_match(const LogModel::ReadView& data, bool forward, ScrollRequest& scroll);
    void jump_to_bookmark(const RowSource& rows, bool forward, ScrollRequest& scroll);
    void copy_selection(const RowSource& rows, AppCtx& ctx);
    // Opens the details at a row of the main table, or at a row of the whole log.
    void open_details(uint64_t shown_row, const LogModel::ReadView& data);
    void open_store_details(uint64_t store_row, const LogModel::ReadView& data);
    void row_menu(const LogModel::ReadView& data, AppCtx& ctx);
    void key_map_window(const ImRect& area);

    AppCtx* ctx_ = nullptr;              // for notices; outlives the view
    std::optional<uint64_t> menu_line_;  // the line the row menu is open for
    bool detail_to_front_ = false;       // a click asked for the details: the window comes forward
    // The follower's events as timeline markers, taken over as they come.
    std::vector<ui::PlotMarker> markers_;
    size_t events_taken_ = 0;
    bool clear_search_field_ = false;
    bool focus_search_ = false;
    std::string search_error_;  // why the last search was refused; shown on the field
    bool last_follow_ = true;
    bool open_look_menu_ = false;  // Ctrl+G: the menu opens with the "Go to time" field focused
    bool focus_go_to_ = false;
    std::string go_to_error_;            // why the last "Go to time" found nothing
    std::optional<uint64_t> go_to_row_;  // the row it found, to scroll to
    std::string new_column_text_;        // the menu's field for another field column
};

}  // namespace varneth

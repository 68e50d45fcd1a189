// The log view's keys, its selection and bookmarks, the row menu, copying rows and the key map.

#include "views/log_view_keys.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "logs/log_fields.h"
#include "ui/widgets.h"
#include "views/log_view.h"

namespace varneth {

namespace {

// Turns keys and menu clicks on the main table into scrolling, selection, bookmarks and copied
// text, and opens the details at a row. Row numbers refer to the list prepare_rows set for the
// frame, while the selection and the row menu hold on to line ids, which are looked up again as
// the rows change. Match and bookmark jumps end in go_to_line, so the next one starts where the
// last one landed. The KEYS table holds help texts and binds nothing: a changed binding must be
// changed both there and where the key is tested.
constexpr std::array<KeyHelp, 18> KEYS{{
    {ViewKey::Search, "CTRL + F, /, ALT + F", "Focus the search field"},
    {ViewKey::NextMatch, "n / N",
     "Next / previous match of the selected search (of any, with none selected)"},
    {ViewKey::FirstLast, "g, HOME / G, END", "First / last line"},
    {ViewKey::Pages, "PAGE UP / PAGE DOWN", "Scroll by a page"},
    {ViewKey::Lines, "UP / DOWN", "Scroll by a line"},
    {ViewKey::Select, "Click, SHIFT + click, CTRL + click", "Select a line, a range, one more line"},
    {ViewKey::Copy, "CTRL + C", "Copy the selected lines"},
    {ViewKey::RowMenu, "Right click", "The line's menu"},
    {ViewKey::Bookmark, "m", "Bookmark the selected line, or remove its bookmark"},
    {ViewKey::NextBookmark, "u / U", "Next / previous bookmark"},
    {ViewKey::NextError, "e / SHIFT + E", "Next / previous error (ERROR or FATAL)"},
    {ViewKey::NextWarning, "w / SHIFT + W", "Next / previous warning"},
    {ViewKey::Wrap, "ALT + W", "Wrap long lines"},
    {ViewKey::Timeline, "ALT + T", "Toggle timeline view"},
    {ViewKey::Follow, "ALT + X", "Follow logs"},
    {ViewKey::GoToTime, "CTRL + G", "Go to time"},
    {ViewKey::CloseDetails, "ESCAPE", "Close the details window and this list; show every time again"},
    {ViewKey::KeyMap, "?, F1", "Show the keys"},
}};

// Copying more lines than this at once would hold the window up; the notice says so.
constexpr uint64_t COPY_LIMIT = 100'000;

// Typed characters of this frame (layout-independent: "?" and "G" whatever keys make them).
bool typed(char c) {
    for (const ImWchar w : ImGui::GetIO().InputQueueCharacters)
        if (w == static_cast<ImWchar>(c)) return true;
    return false;
}

bool plain_key(ImGuiKey key) {
    const ImGuiIO& io = ImGui::GetIO();
    return !io.KeyCtrl && !io.KeyAlt && !io.KeyShift && ImGui::IsKeyPressed(key, false);
}

}  // namespace

std::span<const KeyHelp> view_keys() {
    return KEYS;
}

// The search result is used without a check, so each ViewKey passed here must have its entry in
// KEYS.
const KeyHelp& key_help(ViewKey key) {
    return *std::ranges::find(KEYS, key, &KeyHelp::key);
}

std::string key_hover(ViewKey key) {
    const KeyHelp& k = key_help(key);
    return fmt::format("{} [{}]", k.text, k.keys);
}

std::optional<uint64_t> find_match_row(const RowSource& rows, const RowSource& matches,
                                       const std::function<bool(uint64_t)>& is_match, uint64_t start,
                                       bool forward) {
    const uint64_t n = rows.size();
    if (n == 0 || matches.empty() || (forward && start >= n)) return std::nullopt;
    if (!forward) start = std::min(start, n - 1);
    // Many matches: one is likely near, so a bounded stretch of rows is tried first.
    if (matches.size() > MATCH_WALK_ROWS) {
        for (uint64_t k = 0; k < MATCH_WALK_ROWS; ++k) {
            // Running off the list means each row on that side was tested. With 10 rows and start
            // 8, forward tests 8 and 9 and stops at k = 2; backward from 1 it stops before start -
            // k wraps.
            if (forward ? start + k >= n : k > start) return std::nullopt;
            const uint64_t r = forward ? start + k : start - k;
            if (is_match(rows.id_at(r))) return r;
        }
    }
    // Each match's row: the nearest on the asked side.
    std::optional<uint64_t> best;
    for (uint64_t k = 0, m = matches.size(); k < m; ++k) {
        const auto r = rows.row_of(matches.id_at(k));
        if (!r) continue;
        // Matches need no order: with start 20 and matches in rows 5, 30 and 24, forward takes 30,
        // then the nearer 24; backward takes 5.
        if (forward ? *r >= start && (!best || *r < *best) : *r <= start && (!best || *r > *best)) best = r;
    }
    return best;
}

// The selected line's row, else the top row shown; `selected` tells which.
std::optional<uint64_t> LogView::current_row(const RowSource& rows, bool& selected) const {
    selected = false;
    // A selected line that the filter hides has no row here, so the top row serves instead.
    if (const auto id = selection.current())
        if (const auto r = rows.row_of(*id)) {
            selected = true;
            return r;
        }
    if (rows.empty()) return std::nullopt;
    // first_visible_row may come from a longer list: 95 with 40 rows left gives 39.
    return std::min(first_visible_row, rows.size() - 1);
}

// Selecting the line makes it the start of the next jump. Follow goes off so that new lines do not
// pull the view away. `row` must be a valid row of `rows`.
void LogView::go_to_line(const RowSource& rows, uint64_t row, ScrollRequest& scroll) {
    selection.select_only(rows.id_at(row));
    follow = false;
    scroll.go_to(row, LogDataTable::SCROLL_AND_FLASH);
}

bool LogView::view_keys(const LogModel::ReadView& data, bool pointer_over, ScrollRequest& scroll,
                        AppCtx& ctx) {
    const ImGuiIO& io = ImGui::GetIO();
    if (!pointer_over || io.WantTextInput) return false;
    const RowSource& rows = table_rows(data);
    bool focus_search = false;
    if ((io.KeyCtrl && ImGui::IsKeyPressed(ImGuiKey_F, false)) || typed('/')) focus_search = true;
    if (ImGui::IsKeyPressed(ImGuiKey_F1, false) || typed('?')) show_key_map = !show_key_map;
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false)) show_key_map = false;
    if (io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_W, false)) {
        look.wrap = !look.wrap;
        store_look(ctx);
    }
    // The keys above work on an empty table too; those below need a row, and rows.size() - 1 would
    // wrap.
    if (rows.empty()) return focus_search;
    if (typed('g') || plain_key(ImGuiKey_Home)) {
        follow = false;
        scroll.go_to(0, LogDataTable::SCROLL_TO_ROW);
    }
    if (typed('G') || plain_key(ImGuiKey_End)) {
        follow = false;
        scroll.go_to(rows.size() - 1, LogDataTable::SCROLL_TO_ROW);
    }
    if (typed('n') || typed('N')) jump_to_match(data, typed('n'), scroll);
    if (typed('u') || typed('U')) jump_to_bookmark(rows, typed('u'), scroll);
    // With nothing selected, this toggles the bookmark of the top row shown.
    if (typed('m')) {
        bool selected = false;
        if (const auto r = current_row(rows, selected)) selection.toggle_bookmark(rows.id_at(*r));
    }
    if (io.KeyCtrl && !io.KeyAlt && ImGui::IsKeyPressed(ImGuiKey_C, false)) copy_selection(rows, ctx);
    return focus_search;
}

void LogView::jump_to_match(const LogModel::ReadView& data, bool forward, ScrollRequest& scroll) {
    // The selected chip's search; with none selected, any search whose lines the table does not hide.
    RowFilterSpec spec;
    spec.log_lines_only = true;
    const SearchView& searches = *data.snapshot()->searches;
    const SearchItem* item =
        findings.selected_search.is_nil() ? nullptr : searches.find(findings.selected_search);
    if (item && item->entry) {
        spec.show = {findings.selected_search};
    } else {
        for (const SearchItem& s : searches.items)
            if (s.entry && s.search && !hidden_searches.contains(s.search->id))
                spec.show.push_back(s.search->id);
    }
    // An empty show list would not limit the jump to matches, so it ends here.
    if (spec.show.empty()) return;
    const RowSource& rows = table_rows(data);
    bool selected = false;
    const auto cur = current_row(rows, selected);
    if (!cur || (selected && !forward && *cur == 0)) return;
    // From selected row 7, forward starts at 8 and back at 6. With nothing selected and 7 at the
    // top, both try 7 itself first.
    const uint64_t start = selected ? (forward ? *cur + 1 : *cur - 1) : *cur;
    if (const auto found = jump_row(data, match_jump_, spec, start, forward))
        go_to_line(rows, *found, scroll);
}

void LogView::jump_to_bookmark(const RowSource& rows, bool forward, ScrollRequest& scroll) {
    // Has to come first: bookmarks are kept by line id, and the lookups below count in rows of
    // this list.
    selection.resolve(rows);
    bool selected = false;
    const auto cur = current_row(rows, selected);
    if (!cur) return;
    // While nothing is selected, a bookmark on the top row is the target in either direction, as
    // the jump would otherwise pass over it. Once it is selected, the next press moves on.
    std::optional<uint64_t> to;
    if (forward)
        to = !selected && selection.bookmark_at_or_above(*cur) == cur ? cur : selection.next_bookmark(*cur);
    else
        to = !selected && selection.bookmark_at_or_above(*cur) == cur ? cur
                                                                      : selection.previous_bookmark(*cur);
    if (to) go_to_line(rows, *to, scroll);
}

void LogView::copy_selection(const RowSource& rows, AppCtx& ctx) {
    selection.resolve(rows);
    const uint64_t count = selection.selected_count();
    if (count == 0) return;
    const std::string text =
        rows_text(rows, selection.selected_rows(rows, COPY_LIMIT), hidden_columns, &look, &selection);
    ImGui::SetClipboardText(text.c_str());
    // With 250000 lines selected, the first 100000 are copied and the notice appears; exactly
    // 100000 give no notice.
    if (count > COPY_LIMIT)
        ctx.toasts.add(Toast{Toast::Kind::Info,
                             fmt::format("Copied the first {} of {} selected lines", COPY_LIMIT, count), 3.5,
                             false});
}

// The details count rows of the whole log: with store rows 2, 5 and 9 shown, table row 1 opens
// store row 5.
void LogView::open_details(uint64_t shown_row, const LogModel::ReadView& data) {
    open_store_details(store_row_of_shown(shown_row), data);
}

// The details show the lines that follow in the whole log, whatever the filter shows.
void LogView::open_store_details(uint64_t store_row, const LogModel::ReadView& data) {
    detail_open = true;
    detail_to_front_ = true;
    detail.row = store_row;
    set_detail_log_data(detail, data.lines());
}

void LogView::row_menu(const LogModel::ReadView& data, AppCtx& ctx) {
    const RowSource& rows = table_rows(data);
    // Taking the request out of the table opens the popup once, not again in each frame.
    if (const auto r = std::exchange(table.menu_row, std::nullopt)) {
        // The id is kept instead of the row, whose number can shift while the menu is open.
        menu_line_ = rows.id_at(*r);
        ImGui::OpenPopup("row_menu");
    }
    if (!ImGui::BeginPopup("row_menu")) return;
    const auto row = menu_line_ ? rows.row_of(*menu_line_) : std::nullopt;
    // The line has left the table, for example because the filter now hides it, so the menu
    // closes. EndPopup is still due, as BeginPopup returned true.
    if (!row) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    const LineRef line = rows.at(*row);
    if (ImGui::MenuItem("Copy line")) ImGui::SetClipboardText(std::string(line.data()).c_str());
    // The program's own lines are not parsed; like a line that fails to parse, they leave "Copy as
    // JSON" greyed out.
    auto fields = line.from_program() ? Result<FieldTree>(make_error("not a line of the log"))
                                      : parse_fields(line.data());
    if (ImGui::MenuItem("Copy as JSON", nullptr, false, fields.has_value()))
        ImGui::SetClipboardText(node_json(*fields, fields->root()).c_str());
    if (selection.selected_count() > 1 &&
        ImGui::MenuItem("Copy selected lines", key_help(ViewKey::Copy).keys))
        copy_selection(rows, ctx);
    if (ImGui::MenuItem("Open details")) open_details(*row, data);
    const bool marked = selection.bookmarked(line.id());
    if (ImGui::MenuItem(marked ? "Remove bookmark" : "Bookmark", "m")) selection.toggle_bookmark(line.id());
    if (ImGui::MenuItem("Filter by this pod/container")) filter_to_source(line);
    ImGui::EndPopup();
}

void LogView::key_map_window(const ImRect& area) {
    if (!show_key_map) return;
    ImGui::SetNextWindowPos(area.GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // The part after ## is not drawn; the view's number in it keeps the key windows of several
    // tabs apart.
    const std::string title = fmt::format("Keys##keys_{}", view_number);
    if (ImGui::Begin(title.c_str(), &show_key_map,
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoSavedSettings)) {
        if (ImGui::BeginTable("keys", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
            // The qualifier is needed: inside the class, the member view_keys hides the free
            // function.
            for (const KeyHelp& k : varneth::view_keys()) {
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ui::label(k.keys);
                ImGui::TableSetColumnIndex(1);
                ui::label(k.text);
            }
            ImGui::EndTable();
        }
    }
    // End is due whatever Begin returned, unlike EndTable, which goes with a BeginTable that
    // returned true.
    ImGui::End();
}

}  // namespace varneth

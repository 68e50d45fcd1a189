#pragma once
// A list of log records as a table: a header row and fixed-height body rows, of which only the
// visible ones are read and laid out, however many the list holds. The first shown row is kept
// as a 64-bit index in ImGui's storage under the table's id (the toolkit's scroll memory), so
// row ten million is drawn at its exact place. What the user does comes back as outputs the
// owner reads after the call.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include <imgui.h>

#include "core/uuid.h"
#include "logs/log_data.h"
#include "logs/row_filter.h"
#include "views/components/row_look.h"
#include "views/components/table_selection.h"

namespace varneth {

enum class LogColumn : uint8_t {
    Pod = 0,
    Container = 1,
    Matches = 2,
    Timestamp = 3,
    Actions = 4,
    Context = 5,
    Source = 6  // shown while the table's look asks for it, whatever the hidden set holds
};

using HiddenColumns = std::set<LogColumn>;

// True when the set is absent or empty or does not contain the column.
bool is_column_visible(const std::optional<HiddenColumns>& hidden, LogColumn column);

// A request from a table about one record: open it in the details window, or scroll the main log
// to it.
struct ShowInLog {
    bool open_details = false;
    uint64_t id = 0;  // the line's id in its view
    bool operator==(const ShowInLog&) const = default;
};

struct RowFlash {
    uint64_t row = 0;
    double since = 0;  // ImGui::GetTime() when it started
};

// In front of the program's own rows (LogData::from_program), which are also drawn in a colour
// of their own (program_row_color).
inline constexpr std::string_view PROGRAM_ROW_MARKER = "\u2699";

// The text colour of a row of the program's own: an event in the life of a pod or container has
// its kind's colour, which the timeline's marks of it share; the rest (refusals, failures, ends)
// are dimmed.
ImU32 program_row_color(ProgramRow kind);

inline constexpr float LOG_ROW_HEIGHT = 18.0f;  // points
inline constexpr float LOG_HEADER_HEIGHT = 20.0f;

struct LogDataTable {
    enum : uint8_t { SCROLL_TO_ROW = 0, SCROLL_AND_FLASH = 1, NO_SCROLL = 2 };

    uint64_t scroll_to_row = 0;
    uint8_t scroll_mode = NO_SCROLL;
    std::optional<uint64_t> details_row;    // output: the row whose content was clicked
    std::optional<uint64_t> first_visible;  // output: first row drawn
    uint64_t last_visible = 0;              // output: largest row drawn
    std::optional<RowFlash> flash;
    std::optional<ShowInLog> show_in_log;  // output of a click
    bool stick_to_bottom = false;
    bool jump_to_end = false;
    // A horizontal scroll bar over the widest shown line (findings tables); without it Content
    // is cut at the table's edge. The shift is kept in ImGui's storage under the table's id.
    bool scroll_x = false;
    // Field columns, message only, the time's form, the source's colour; none: the plain look.
    const LogLook* look = nullptr;
    FieldCache fields;  // of the rows drawn, for `look`
    // The main table's selected and bookmarked lines: drawn marked, changed by clicks (Shift and
    // Ctrl extend it); none: rows are not selectable.
    TableSelection* selection = nullptr;
    // Long lines wrap into taller rows (at most WRAP_MAX_LINES visual lines each), the top row
    // kept by its line id; without it Content is one line per row.
    bool wrap = false;
    std::optional<uint64_t> menu_row;  // output: the row right-clicked, for its menu
    // A mark in the colour of each line's level at the row's start (see level_marks.h).
    bool level_marks = false;
    // Folded stack traces: the count under a row shows in front of its text; none: no fold.
    const RowFilter* folds = nullptr;

    // Draws the table into the rest of the current window. `id` keeps the column widths and the
    // scroll position apart from other tables. Only the rows on screen are read.
    void show(std::string_view id, const RowSource& rows, const std::optional<HiddenColumns>& hidden);
};

// The Timestamp cell's text of row `i`: the time in the look's form, relative to the row above
// or to the nearest bookmark above when the look asks for that.
std::string row_time_text(const LogLook* look, const RowSource& rows, uint64_t i, DateTime t,
                          const TableSelection* marks);

// The rows as text, one line each in the given order: the shown columns' texts (time, context,
// pod, container, source, field columns) and the line's text, separated by tabs.
std::string rows_text(const RowSource& rows, const std::vector<uint64_t>& which,
                      const std::optional<HiddenColumns>& hidden, const LogLook* look,
                      const TableSelection* marks);

// Distance between the tops of two body rows: 18 points plus the vertical item spacing.
float log_row_pitch();

// The colour a context's name is drawn in: its own hue, the same in every view, readable on the
// rows of the current theme.
ImU32 context_color(std::string_view context);

// The no-match marker "⏺" in a faint grey, with the hover text "No match".
void no_highlighter_icon(float size);

}  // namespace varneth

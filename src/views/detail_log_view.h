#pragma once
// The "Log Details" window's state: a block of consecutive lines from a chosen one, as plain
// selectable text, optionally prefixed with pod, container and time stamp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "logs/log_data.h"

namespace varneth {

struct DetailLogView {
    DetailLogView();

    std::optional<uint64_t> row;  // first line shown
    std::string window_id;        // random per log view, so the windows of two views stay apart
    std::optional<std::string> text;
    float line_count = 100.0f;
    bool show_pod = false;
    bool show_container = false;
    bool show_timestamp = false;
    // A text longer than a page is shown a page at a time: the text field lays out all it holds
    // on every frame.
    size_t page = 0;
    std::string page_text;
    size_t page_text_of = SIZE_MAX;  // the page `page_text` holds; SIZE_MAX: none
};

inline constexpr size_t DETAIL_PAGE_BYTES = 64 * 1024;

// Rebuilds `text` from the lines starting at `row`; nothing while `row` is absent.
void set_detail_log_data(DetailLogView& detail, const RowSource& rows);

// Draws the window while `open` (the caller holds the store's read lock) and rebuilds the text
// when a checkbox changed. `to_front`: the window was just asked for by a click; it comes to the
// front and takes the keyboard focus.
void show_detail_window(DetailLogView& detail, bool& open, const ImRect& default_rect, const RowSource& rows,
                        bool to_front = false);

}  // namespace varneth

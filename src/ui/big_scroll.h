#pragma once
// Vertical scrolling over any number of fixed-height rows. ImGui keeps scroll offsets in 32-bit
// floats, which stop being exact near 16.7 million pixels (under a million rows), so a long list
// keeps its first shown row as a 64-bit index and draws its own scroll bar: the page always starts
// at a whole row, and row r sits exactly at r x pitch in the list.

#include <cstdint>

#include <imgui.h>
#include <imgui_internal.h>

namespace varneth::ui {

// The largest first row that still fills the page: rows - page_rows, or 0.
uint64_t max_first_row(uint64_t rows, uint64_t page_rows);

// Thumb position (0..1) of a first row, and back; exact at both ends.
double fraction_of_row(uint64_t first_row, uint64_t max_first);
uint64_t row_at_fraction(double fraction, uint64_t max_first);

// Moves `first_row` by `rows` (negative: up), kept within 0..max_first.
uint64_t scroll_by(uint64_t first_row, int64_t rows, uint64_t max_first);

// Draws a scroll bar in `bar` for `rows` rows of which `page_rows` fit. Dragging the thumb places
// the page; a click on the track moves it by a page. Returns true when the user moved it.
bool big_scroll_bar(ImGuiID id, const ImRect& bar, uint64_t& first_row, uint64_t rows, uint64_t page_rows);

// 64-bit values in ImGui's storage (which holds ints), under `key` of the current window.
uint64_t load_u64(ImGuiID key, uint64_t fallback = 0);
void store_u64(ImGuiID key, uint64_t value);

}  // namespace varneth::ui

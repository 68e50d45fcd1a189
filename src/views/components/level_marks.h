#pragma once
// The level of a line as the main table shows it: a narrow mark in the level's colour at the
// row's start, and the count of stack-trace lines folded under a line.

#include <cstdint>

#include <imgui.h>

#include "logs/log_data.h"

namespace varneth {

// The colour of a level's mark, readable on the rows of every theme; none: transparent.
ImU32 level_color(LogLevel level);

// The mark at the cursor, then the cursor moved past it. A line without a level keeps the place
// empty, so the numbers stay aligned; a continuation line's mark is fainter.
void level_marker(const LineRef& line);

// "+12" dimmed at the cursor, when lines are folded under this one; nothing for 0.
void fold_marker(uint32_t folded);

}  // namespace varneth

#pragma once
// A colour of its own for each name (a pod and container of a log), the same on every run and
// machine, and readable on every background a table row can have in the current look.

#include <array>
#include <cstdint>
#include <string_view>

#include <imgui.h>

#include "ui/visuals.h"

namespace varneth::ui {

// What a row's colour must reach against the row's background (WCAG contrast ratio): plain and
// striped rows as for text, hovered and selected rows as for a graphic mark.
inline constexpr float ROW_TEXT_CONTRAST = 4.5f;
inline constexpr float ROW_MARK_CONTRAST = 3.0f;

// The hue (0 to 360) a name gets: from a fixed hash of its bytes, so "web-1" and "web-2" land far
// apart and every run agrees.
float name_hue(std::string_view name);

// The colour of a name in the look `v`: its hue, at the lightness nearest to a vivid middle that
// keeps the contrasts above on every row background of the look. Opaque, and exact in 8 bits a
// channel: the contrasts hold for the colour as drawn.
ImVec4 source_color(std::string_view name, const Visuals& v);

// The row backgrounds of a look, blended onto the panel as drawn: plain, striped, hovered,
// selected.
struct RowBackgrounds {
    ImVec4 plain, striped, hovered, selected;
};
RowBackgrounds row_backgrounds(const Visuals& v);

// WCAG 2 contrast ratio of two opaque colours, from 1 to 21.
float contrast_ratio(ImVec4 a, ImVec4 b);

}  // namespace varneth::ui

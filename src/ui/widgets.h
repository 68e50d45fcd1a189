#pragma once
// Small widgets of our own on top of ImGui.

#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

namespace varneth::ui {

// Reports the last drawn item to the test hooks under `label` (ImGui reports plain text without
// one), so tests can find labels too; `status` as ImGui reports it (e.g. checked).
void report_item(std::string_view label, const ImRect& rect, ImGuiItemStatusFlags status = 0);

// Plain text, reported to the test hooks.
void label(std::string_view text);
// Text centred horizontally and vertically in `area`.
void centered_label(std::string_view text, const ImRect& area);

// A text field whose input was refused (a query that does not compile): while `error` is not
// empty, the field drawn between the two calls has a red frame and shows the reason when hovered.
void begin_refusable_field(std::string_view error);
void end_refusable_field(std::string_view error);

}  // namespace varneth::ui

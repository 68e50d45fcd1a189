#pragma once
// Small drawing helpers shared by the context, pod and saved searches views.

#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace varneth::views {

// Points of the current UI scale in pixels.
float pt(float points);

// The two columns of a pod table, "Pod" (220 points, adjustable) and "Namespace" (65 points, not
// adjustable), for a table `table_width` pixels wide; between BeginTable and its first row. In a
// table too narrow for both (a large UI scale) the pod's column gives way, so that the namespace
// is not squeezed out at the right: it starts narrower, and is narrowed again when a zoom grew it.
void setup_pod_columns(float table_width);

// A hover text for the last item.
void hover_text(const char* text);

// One code point as UTF-8.
std::string utf8_of(char32_t c);

// Lower case for list filters: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters;
// everything else is kept as it is.
std::string lower_text(std::string_view text);
// Whether `name` contains `filter`, both in lower case.
bool filter_matches(std::string_view name, std::string_view filter);

// A single-line text field bound to `text`, `width` pixels wide (0: the style's default,
// negative: up to that far from the right edge). True when the text changed.
bool text_field(const char* label, const char* hint, std::string& text, float width = 0.0f,
                ImGuiInputTextFlags flags = 0);

// A checkbox or radio button followed by a name from outside (a context, namespace or pod),
// shown literally and on one line: "##" in it is no label syntax, a line break shows as \n. A
// click on the name toggles too. True when clicked.
bool literal_checkbox(std::string_view name, bool* checked);
bool literal_radio(std::string_view name, bool active);

// A turning arc centred in `area`; asks for the next frame, so a pending request is polled too.
void spinner(const ImRect& area);

// One run of a line of rich text, drawn at its own size and colour.
struct TextRun {
    std::string text;
    ImU32 color = 0;
    float font_size = 0.0f;     // pixels
    float space_before = 0.0f;  // pixels between the previous run and this one
};
ImVec2 text_runs_size(const std::vector<TextRun>& runs);
// Draws the runs at `pos` with the current font (no layout, no item).
void draw_text_runs(ImDrawList* draw_list, ImVec2 pos, const std::vector<TextRun>& runs);
// The runs as one hoverable item on the current line, reported to the test hooks under
// `report_as`. True when hovered.
bool text_runs_item(const char* id, const std::vector<TextRun>& runs, std::string_view report_as);

}  // namespace varneth::views

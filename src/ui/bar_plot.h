#pragma once
// A stacked bar plot drawn with ImGui's own primitives: series of bars in their colours, stacked
// in the order given, axes with formatted tick labels, a legend in the top-right corner and a
// hover text per bar. The wheel zooms around the pointer, dragging pans, a double click returns
// to the bounds that fit the data. The zoomed bounds live in ImGui's storage under the plot's id,
// as doubles, so x values such as Unix seconds keep their precision.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace varneth::ui {

struct BarSeries {
    std::string name;  // legend entry and the name of every bar
    ImU32 color = IM_COL32_WHITE;
    std::vector<double> xs;       // centre of each bar
    std::vector<double> heights;  // same length as xs
    double width = 1.0;           // bar width in x units
};

// A vertical line at one x value (an event), with a hover text.
struct PlotMarker {
    double x = 0;
    ImU32 color = IM_COL32_WHITE;
    std::string text;
};

struct BarPlotOptions {
    ImVec2 size{0, 160};  // width 0: the available width
    float min_width = 64.0f;
    float legend_bg_opacity = 0.75f;
    // Tick label of an x value; the default prints the number.
    std::function<std::string(double)> x_label;
    // Whether the x axis counts seconds: ticks then fall on whole minutes and hours.
    bool x_is_time = false;
    // Hover text of one bar: series, bar index. The default is "name: height".
    std::function<std::string(const BarSeries&, size_t)> hover_text;
    // Drawn over the bars; the plot's bounds take them in.
    std::span<const PlotMarker> markers;
    // A drag with Shift held selects a range of x values (reported when the button is let go)
    // instead of panning.
    bool select_x = false;
    // A range of x values shown shaded over the bars.
    std::optional<std::pair<double, double>> shaded;
};

struct BarPlotResponse {
    bool hovered = false;
    // A primary click (press and release without dragging) over the plot.
    bool clicked = false;
    // Data coordinates of the pointer while it is over the plot.
    std::optional<double> pointer_x;
    std::optional<double> pointer_y;
    // The bar under the pointer: series and bar index.
    std::optional<std::pair<size_t, size_t>> hovered_bar;
    // The marker under the pointer (when no bar is).
    std::optional<size_t> hovered_marker;
    // With `select_x`: the x range of a Shift-drag that ended in this frame, ascending.
    std::optional<std::pair<double, double>> selected;
};

// The bottom of every bar after stacking: each bar starts at the top of the highest bar with the
// same x among the series before it (0 when there is none).
std::vector<std::vector<double>> stack_bases(std::span<const BarSeries> series);

// Shortest decimal form of a number ("3", "2.5").
std::string format_number(double value);

BarPlotResponse bar_plot(std::string_view id, std::span<const BarSeries> series,
                         const BarPlotOptions& options);

}  // namespace varneth::ui

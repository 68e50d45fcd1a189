/*
 * Turns minute slots and per-search counts into stacked bars, and turns clicks and drags on the
 * plot back into times. The x axis is in Unix seconds held as doubles, and only the selected range
 * is in nanoseconds, so the conversions sit at the edges of the longer show, to which the shorter
 * one forwards. The bars are rebuilt on each call; a selection lasts only in the caller's range.
 */
#include "views/timeline_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/bar_plot.h"
#include "ui/widgets.h"
#include "views/components/log_colors.h"

namespace varneth::timeline_view {

namespace {

constexpr double BAR_WIDTH = 40.0;  // seconds: bars of neighbouring minutes leave a gap
constexpr float PLOT_HEIGHT = 160.0f;

// Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast. Rounding is toward zero: -1.5 gives -1.
int64_t to_seconds(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double LIMIT = 9223372036854775808.0;
    if (x >= LIMIT) return std::numeric_limits<int64_t>::max();
    if (x < -LIMIT) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(x));
}

}  // namespace

std::optional<DateTime> time_at(double x) {
    return datetime_from_timestamp(to_seconds(x));
}

// For example, 50700 seconds is 14 * 3600 + 5 * 60 and gives "14:05:00 UTC".
std::string axis_label(double x) {
    const auto t = time_at(x);
    if (!t) return {};
    const CivilTime c = to_civil(*t);
    return fmt::format("{:02}:{:02}:{:02} UTC", c.hour, c.minute, c.second);
}

std::string hover_label(const std::string& name, double height, double x) {
    std::string when;
    if (const auto t = time_at(x)) {
        const CivilTime c = to_civil(*t);
        when = fmt::format("{:02}:{:02}", c.hour, c.minute);
    }
    return fmt::format("{}: {} ({} UTC)", name, ui::format_number(height), when);
}

std::optional<DateTime> show(std::span<const int64_t> minutes, std::span<const TimelineSeries> series,
                             std::span<const ui::PlotMarker> markers) {
    return show(minutes, series, markers, nullptr);
}

std::optional<DateTime> show(std::span<const int64_t> minutes, std::span<const TimelineSeries> series,
                             std::span<const ui::PlotMarker> markers, std::optional<TimeSpan>* range) {
    // Markers alone are enough to draw the plot. On this path the caller's range stays as it was.
    if (series.empty() && markers.empty()) {
        ImGui::Separator();
        // A centred top-down layout: heading, then the hint.
        const float avail = ImGui::GetContentRegionAvail().x;
        for (const char* text : {"No data to display.", "Search results will be displayed here."}) {
            const float w = ImGui::CalcTextSize(text).x;
            // Text wider than the window starts at the left edge instead of being pushed out past
            // it.
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) / 2));
            ui::label(text);
        }
        return std::nullopt;
    }

    ImGui::Dummy(ImVec2(0, 2));
    // The caller's slots are read-only and may come in any order, so a copy is sorted.
    std::vector<int64_t> slots(minutes.begin(), minutes.end());
    std::stable_sort(slots.begin(), slots.end());

    std::vector<ui::BarSeries> bars;
    bars.reserve(series.size());
    for (const TimelineSeries& s : series) {
        ui::BarSeries b;
        b.name = s.name;
        b.color = color_u32(s.color);
        b.width = BAR_WIDTH;
        b.xs.reserve(slots.size());
        b.heights.reserve(slots.size());
        // Each series gets an entry for every slot, zeros included, so an index means the same
        // minute in all of them.
        for (int64_t slot : slots) {
            b.xs.push_back(static_cast<double>(slot));
            b.heights.push_back(s.count ? static_cast<double>(s.count(slot)) : 0.0);
        }
        bars.push_back(std::move(b));
    }

    ui::BarPlotOptions options;
    options.size = ImVec2(0, PLOT_HEIGHT);
    options.min_width = 64.0f;
    options.legend_bg_opacity = 0.75f;
    options.x_is_time = true;
    options.markers = markers;
    options.x_label = axis_label;
    options.hover_text = [](const ui::BarSeries& s, size_t i) {
        return hover_label(s.name, s.heights[i], s.xs[i]);
    };
    // A null pointer turns selecting off; a pointer to an empty optional allows it with nothing
    // shaded yet.
    if (range) {
        options.select_x = true;
        if (*range)
            options.shaded =
                std::pair(static_cast<double>((*range)->from) / 1e9, static_cast<double>((*range)->to) / 1e9);
    }
    const ui::BarPlotResponse r = ui::bar_plot("Timeline", bars, options);
    if (range && r.selected && std::isfinite(r.selected->first) && std::isfinite(r.selected->second)) {
        // Whole seconds, within what nanoseconds hold.
        constexpr double LIMIT = 9.2e9;
        // Rounding outward keeps the whole drag inside: 100.4 to 160.2 becomes 100 to 161.
        const double a = std::clamp(std::floor(r.selected->first), -LIMIT, LIMIT);
        const double z = std::clamp(std::ceil(r.selected->second), -LIMIT, LIMIT);
        // An empty span, as when both ends are clamped to the same limit, leaves the earlier range
        // in place.
        if (z > a)
            *range = TimeSpan{static_cast<int64_t>(a) * 1'000'000'000LL,
                              static_cast<int64_t>(z) * 1'000'000'000LL};
        // A finished selection never counts as a click too.
        return std::nullopt;
    }
    if (r.clicked && r.pointer_x) return time_at(*r.pointer_x);
    return std::nullopt;
}

}  // namespace varneth::timeline_view

#pragma once
// The timeline strip of a log view: per minute, how many lines each search matched, as stacked
// bars in the searches' colours. A primary click reports the time under the pointer.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "config/app_config.h"
#include "core/time_util.h"
#include "ui/bar_plot.h"

namespace varneth::timeline_view {

// One search as the timeline sees it.
struct TimelineSeries {
    std::string name;
    Color32 color;
    // The search's count in a minute slot (Unix seconds of the minute's start); 0 when none.
    std::function<uint32_t(int64_t)> count;
};

// The x value under the pointer as a UTC time: whole seconds, rounded toward zero; NaN gives 0
// and values beyond the 64-bit range saturate. Nothing when the date does not fit.
std::optional<DateTime> time_at(double x);

// Tick label: "14:05:00 UTC"; empty when the value is no date.
std::string axis_label(double x);
// Hover text of one bar: "Errors: 3 (14:05 UTC)"; the time part empty when the value is no date.
std::string hover_label(const std::string& name, double height, double x);

// Draws the timeline over the given minute slots (any order) and series (stacked in the order
// given), with `markers` (x in Unix seconds) for events. With neither series nor markers it shows
// "No data to display.". Returns the clicked time, if any.
std::optional<DateTime> show(std::span<const int64_t> minutes, std::span<const TimelineSeries> series,
                             std::span<const ui::PlotMarker> markers = {});

// A range of time, in nanoseconds since the epoch, [from, to).
struct TimeSpan {
    int64_t from = 0;
    int64_t to = 0;
};
// As above; with `range`, a drag with Shift held across the plot selects a range of time
// (written to it) and the range it holds is shown shaded.
std::optional<DateTime> show(std::span<const int64_t> minutes, std::span<const TimelineSeries> series,
                             std::span<const ui::PlotMarker> markers, std::optional<TimeSpan>* range);

}  // namespace varneth::timeline_view

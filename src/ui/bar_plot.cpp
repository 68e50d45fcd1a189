/*
 * Draws a stacked bar plot with ImGui and returns what the pointer did to it in this frame. Each
 * call works out where every bar starts, lays out the frame and the visible data range, applies
 * wheel, drag and click to that range, and only then draws, so a zoom shows in the frame that
 * caused it. The range outlives the call only after the user has changed it: it then sits in the
 * window's ImGui storage, and otherwise it is fitted to the data anew each time. The bar under the
 * pointer must be found before bars and markers are drawn, because both depend on it.
 */
#include "ui/bar_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "ui/widgets.h"

namespace varneth::ui {

namespace {

// The visible data range. The conversions in PlotArea divide by max minus min, so both spans must
// be finite and greater than zero whenever something is drawn.
struct Bounds {
    double x_min = 0, x_max = 1, y_min = 0, y_max = 1;
};

// ImGui's storage holds ints and floats; a float would round Unix seconds to minutes, so each
// bound is kept as the two halves of its bit pattern.
struct BoundsStore {
    // Borrowed from ImGui for the duration of a call, not owned.
    ImGuiStorage* storage;
    ImGuiID id;

    // Hashes the name with the plot's id as seed, so several plots can share one storage without
    // overwriting each other's values.
    ImGuiID key(const char* name) const { return ImHashStr(name, 0, id); }
    // Missing keys read as 0, so a range that was never saved comes back as all zeros. Callers
    // check custom() before they use load().
    double get(const char* lo, const char* hi) const {
        // The step through uint32_t matters: a half stored as int -1 must become 0xFFFFFFFF.
        // Widened directly to 64 bits it would be sign-extended and overwrite the high half.
        const auto low = static_cast<uint32_t>(storage->GetInt(key(lo)));
        const auto high = static_cast<uint32_t>(storage->GetInt(key(hi)));
        const uint64_t bits = (static_cast<uint64_t>(high) << 32) | low;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    void set(const char* lo, const char* hi, double v) const {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof v);
        storage->SetInt(key(lo), static_cast<int>(static_cast<uint32_t>(bits)));
        storage->SetInt(key(hi), static_cast<int>(static_cast<uint32_t>(bits >> 32)));
    }
    // True while the user's own zoom or pan applies. Clearing it leaves the saved numbers in
    // storage, where they are ignored until the next save.
    bool custom() const { return storage->GetBool(key("custom"), false); }
    void set_custom(bool on) const { storage->SetBool(key("custom"), on); }
    Bounds load() const {
        return {get("x0l", "x0h"), get("x1l", "x1h"), get("y0l", "y0h"), get("y1l", "y1h")};
    }
    void save(const Bounds& b) const {
        set("x0l", "x0h", b.x_min);
        set("x1l", "x1h", b.x_max);
        set("y0l", "y0h", b.y_min);
        set("y1l", "y1h", b.y_max);
    }
};

// Finds the range that shows all bars and markers. A bar at x 10 with width 2 and height 4 covers
// 9 to 11 and 0 to 4, which the margins widen to 8.9 to 11.1 and 0 to 4.2. `bases` must have the
// shape of `series`, as stack_bases() returns it.
Bounds fit_bounds(std::span<const BarSeries> series, const std::vector<std::vector<double>>& bases,
                  std::span<const PlotMarker> markers) {
    bool any = false;
    Bounds b{0, 0, 0, 0};
    // Markers widen only the x range. They start y at 0 to 0, so the bars that follow still
    // include the zero line.
    for (const PlotMarker& m : markers) {
        if (!any) {
            b = {m.x, m.x, 0, 0};
            any = true;
        }
        b.x_min = std::min(b.x_min, m.x);
        b.x_max = std::max(b.x_max, m.x);
    }
    for (size_t s = 0; s < series.size(); ++s) {
        const BarSeries& ser = series[s];
        for (size_t i = 0; i < ser.xs.size(); ++i) {
            const double left = ser.xs[i] - ser.width / 2;
            const double right = ser.xs[i] + ser.width / 2;
            const double lo = std::min(bases[s][i], bases[s][i] + ser.heights[i]);
            const double hi = std::max(bases[s][i], bases[s][i] + ser.heights[i]);
            if (!any) {
                // The first bar brings zero into the y range, so bars are shown from their base
                // line even when all heights are large or all are negative.
                b = {left, right, std::min(0.0, lo), std::max(0.0, hi)};
                any = true;
            } else {
                b.x_min = std::min(b.x_min, left);
                b.x_max = std::max(b.x_max, right);
                b.y_min = std::min(b.y_min, lo);
                b.y_max = std::max(b.y_max, hi);
            }
        }
    }
    // With nothing to show, a unit range keeps the conversions defined.
    if (!any) return {0, 1, 0, 1};
    double span_x = b.x_max - b.x_min;
    // A lone marker has no width of its own. A span of 1 gives it a margin of 0.05 on both sides
    // instead of an empty range.
    if (!(span_x > 0)) span_x = 1;
    b.x_min -= span_x * 0.05;
    b.x_max += span_x * 0.05;
    // Without bars, or with only zero heights, y would be empty, so it gets a height of 1. The
    // margin below is added at the top only, which keeps the zero line of positive bars on the
    // bottom edge.
    if (!(b.y_max > b.y_min)) b.y_max = b.y_min + 1;
    b.y_max += (b.y_max - b.y_min) * 0.05;
    return b;
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double nice_step(double raw) {
    // Written as a negated comparison so that NaN is caught too. Zero, negative and infinite input
    // would otherwise reach log10() or give a useless step.
    if (!(raw > 0) || !std::isfinite(raw)) return 1;
    // The power of ten at or below `raw`: 30 gives 10 and then the step 50, while 70 passes 1, 2
    // and 5 and ends at 100.
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    // Reached only if rounding in log10() or pow() leaves even ten times `p` below `raw`.
    return 10 * p;
}

// Steps of a clock: seconds, minutes, hours, then whole days.
double time_step(double raw) {
    static constexpr double STEPS[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                       600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    for (double s : STEPS)
        if (s >= raw) return s;
    // Beyond a day the step is a round number of days: 200000 seconds are about 2.3 days, which
    // becomes 5 days. Since the table covers everything up to one day, the quotient here is above
    // 1 and the result stays a whole number of days.
    return 86400 * nice_step(raw / 86400);
}

// Returns the multiples of `step` within lo to hi: 0.3 to 2.1 with step 0.5 gives 0.5, 1, 1.5 and
// 2. A step that is not positive or a bound that is not finite gives no ticks.
std::vector<double> ticks(double lo, double hi, double step) {
    std::vector<double> out;
    if (!(step > 0) || !std::isfinite(lo) || !std::isfinite(hi)) return out;
    const double first = std::ceil(lo / step) * step;
    // The cap ends the loop even when the step is too small to change a large `first`. Multiplying
    // by `i` instead of adding up keeps rounding errors from accumulating.
    for (int i = 0; i < 200; ++i) {
        const double v = first + i * step;
        if (v > hi) break;
        out.push_back(v);
    }
    return out;
}

// Reports a drawn shape to the test hooks, which take the rectangle of the last item.
void report_shape(const std::string& label, const ImRect& rect) {
    ImGuiContext& g = *GImGui;
    if (!g.TestEngineHookItems) return;
    // The last item is replaced only during the report. Restoring it keeps later ImGui queries
    // about the last item on the real one.
    const ImGuiLastItemData saved = g.LastItemData;
    g.LastItemData.Rect = rect;
    report_item(label, rect);
    g.LastItemData = saved;
}

// Scales the alpha the color already has instead of replacing it: a half transparent color with
// 0.6 ends at about 0.3.
ImU32 with_alpha(ImU32 color, float alpha) {
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(color);
    c.w *= alpha;
    return ImGui::ColorConvertFloat4ToU32(c);
}

}  // namespace

std::string format_number(double value) {
    if (value == 0) return "0";  // no "-0"
    // Gives the shortest decimal text that reads back as the same double.
    return fmt::format("{}", value);
}

// Returns the y value each bar starts from, indexed like the series. With heights 3 and then 2 at
// the same x, the bases are 0 and 3, so the second bar spans 3 to 5. Bars stack only when their x
// values are exactly equal. Each series needs a height for every x.
std::vector<std::vector<double>> stack_bases(std::span<const BarSeries> series) {
    std::vector<std::vector<double>> bases(series.size());
    // Top of the highest bar so far at each x.
    std::map<double, double> top;
    for (size_t s = 0; s < series.size(); ++s) {
        const BarSeries& ser = series[s];
        bases[s].resize(ser.xs.size(), 0.0);
        // All bases of a series are read before the next loop raises the tops, so two bars of one
        // series at the same x overlap instead of stacking on each other.
        for (size_t i = 0; i < ser.xs.size(); ++i) {
            const auto it = top.find(ser.xs[i]);
            bases[s][i] = it == top.end() ? 0.0 : it->second;
        }
        for (size_t i = 0; i < ser.xs.size(); ++i) {
            const double t = bases[s][i] + ser.heights[i];
            auto [it, inserted] = top.try_emplace(ser.xs[i], t);
            // The top never drops: after a height of 3, a bar of -1 reaches down to 2, but the
            // next series still starts at 3.
            if (!inserted) it->second = std::max(it->second, t);
        }
    }
    return bases;
}

namespace {

// Where the plot lies on the screen and which data range it shows, with the conversions.
struct PlotArea {
    ImRect frame;  // the whole item: the plot, its tick labels and margins
    ImRect plot;   // the bars' area
    Bounds b;
    // The plot's size in pixels, held at 1 or more by set_plot() because the conversions divide by
    // it.
    float pw = 1, ph = 1;

    void set_plot(const ImRect& r) {
        plot = r;
        pw = std::max(1.0f, plot.GetWidth());
        ph = std::max(1.0f, plot.GetHeight());
    }
    double to_data_x(float px) const {
        return b.x_min + (static_cast<double>(px) - plot.Min.x) / pw * (b.x_max - b.x_min);
    }
    double to_data_y(float py) const {
        // Screen y grows downward and data y upward, so the distance is measured from the bottom
        // edge.
        return b.y_min + (static_cast<double>(plot.Max.y) - py) / ph * (b.y_max - b.y_min);
    }
    // The inverse of to_data_x(): with bounds 0 to 10 and 200 pixels starting at 100, the value 5
    // lands on 200. The minimum is subtracted in double before the cast, so large values such as
    // Unix seconds keep their precision.
    float sx(double x) const {
        return static_cast<float>(plot.Min.x + (x - b.x_min) / (b.x_max - b.x_min) * pw);
    }
    float sy(double y) const {
        return static_cast<float>(plot.Max.y - (y - b.y_min) / (b.y_max - b.y_min) * ph);
    }
};

// The y tick values for a plot of `plot_h` pixels.
std::vector<double> y_ticks_for(const Bounds& b, float plot_h, float text_h) {
    // Allows one tick per two and a half lines of text. 200 pixels with 16 pixel text give 5
    // intervals, so a range of 0 to 10 is labelled in steps of 2.
    const double n = std::max(1.0, static_cast<double>(plot_h) / (text_h * 2.5));
    return ticks(b.y_min, b.y_max, nice_step((b.y_max - b.y_min) / n));
}

// The frame, the plot rectangle (the y labels decide the left margin) and the bounds: the user's
// own zoom and pan when stored, else fitted to the data.
PlotArea lay_out(const BarPlotOptions& options, const BoundsStore& store, std::span<const BarSeries> series,
                 const std::vector<std::vector<double>>& bases) {
    PlotArea area;
    const float width =
        std::max(options.min_width, options.size.x > 0 ? options.size.x : ImGui::GetContentRegionAvail().x);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    area.frame = ImRect(origin, ImVec2(origin.x + width, origin.y + options.size.y));
    // Without a stored view the range is fitted again on every call, so it follows the data as it
    // changes.
    area.b = store.custom() ? store.load() : fit_bounds(series, bases, options.markers);
    const float text_h = ImGui::GetTextLineHeight();
    const float bottom_margin = text_h + 6;
    // The labels that set the left margin depend on the plot's height, so the height is worked out
    // before the rectangle exists. draw_grid() repeats this formula, and the two must stay equal
    // for the measured labels to be the drawn ones.
    const float plot_h = std::max(1.0f, options.size.y - bottom_margin - 4);
    float left_margin = 0;
    for (double v : y_ticks_for(area.b, plot_h, text_h))
        left_margin = std::max(left_margin, ImGui::CalcTextSize(format_number(v).c_str()).x);
    left_margin += 8;
    area.set_plot(ImRect(ImVec2(area.frame.Min.x + left_margin, area.frame.Min.y + 4),
                         ImVec2(area.frame.Max.x - 4, area.frame.Max.y - bottom_margin)));
    return area;
}

// The wheel zooms around the pointer, a drag pans, a double click fits the data again; the
// pointer's data position and a click (a press without a drag) go into `response`.
void handle_input(PlotArea& area, const BoundsStore& store, std::span<const BarSeries> series,
                  const std::vector<std::vector<double>>& bases, std::span<const PlotMarker> markers,
                  const std::string& id_str, bool select_x, BarPlotResponse& response,
                  std::optional<ImRect>& band) {
    const ImGuiIO& io = ImGui::GetIO();
    Bounds& b = area.b;
    // The interactive item covers the whole frame.
    ImGui::SetCursorScreenPos(area.frame.Min);
    // True in the frame the button is released over the item, not when it goes down.
    const bool pressed =
        ImGui::InvisibleButton(id_str.c_str(), area.frame.GetSize(), ImGuiButtonFlags_MouseButtonLeft);
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    response.hovered = hovered;

    if (hovered) {
        // Claims the wheel for this item, so that zooming does not also scroll the window around
        // it.
        ImGui::SetItemKeyOwner(ImGuiKey_MouseWheelY);
        if (io.MouseWheel != 0) {
            // One notch up multiplies both spans by 1/1.2. With a range of 0 to 12 and the pointer
            // at 6, the new range is 1 to 11, and the value under the pointer stays where it is.
            const double f = std::pow(1.2, -static_cast<double>(io.MouseWheel));
            const double cx = area.to_data_x(io.MousePos.x);
            const double cy = area.to_data_y(io.MousePos.y);
            b = {cx - (cx - b.x_min) * f, cx + (b.x_max - cx) * f, cy - (cy - b.y_min) * f,
                 cy + (b.y_max - cy) * f};
            store.set_custom(true);
        }
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            store.set_custom(false);
            b = fit_bounds(series, bases, markers);
        }
    }
    // Shift-drag: a range from where the button went down to the pointer, no panning.
    const bool selecting = select_x && io.KeyShift;
    // Runs in the frame the button is released. IsMouseDragging() is already false then, as it
    // needs the button down, so the drag threshold is asked for directly. The ends are sorted for
    // drags to the left and not limited to the plot, unlike the band below.
    if (selecting && ImGui::IsItemDeactivated() && ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left)) {
        const double a = area.to_data_x(io.MouseClickedPos[0].x);
        const double z = area.to_data_x(io.MousePos.x);
        response.selected = std::pair(std::min(a, z), std::max(a, z));
    }
    if (selecting && active && ImGui::IsMouseDragPastThreshold(ImGuiMouseButton_Left)) {
        const float a = std::clamp(io.MouseClickedPos[0].x, area.plot.Min.x, area.plot.Max.x);
        const float z = std::clamp(io.MousePos.x, area.plot.Min.x, area.plot.Max.x);
        band = ImRect(ImVec2(std::min(a, z), area.plot.Min.y), ImVec2(std::max(a, z), area.plot.Max.y));
    } else if (active && ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
               (io.MouseDelta.x != 0 || io.MouseDelta.y != 0)) {
        // Moves the range against the pointer so that the data follows it: 20 pixels to the right
        // on a 200 pixel plot showing 10 units shift the range by -1. MouseDelta covers one frame,
        // so the shifts add up over the drag.
        const double dx = -static_cast<double>(io.MouseDelta.x) / area.pw * (b.x_max - b.x_min);
        const double dy = static_cast<double>(io.MouseDelta.y) / area.ph * (b.y_max - b.y_min);
        b = {b.x_min + dx, b.x_max + dx, b.y_min + dy, b.y_max + dy};
        store.set_custom(true);
    }
    // Zooming far in can make both ends the same double, and zooming far out can reach infinity.
    // The negated comparisons also catch NaN. Such a range would break the conversions, so the
    // view returns to the fitted one.
    if (!(b.x_max > b.x_min) || !std::isfinite(b.x_max - b.x_min) || !(b.y_max > b.y_min) ||
        !std::isfinite(b.y_max - b.y_min)) {
        store.set_custom(false);
        b = fit_bounds(series, bases, markers);
    }
    // Must come after every change to the bounds, the fallback above included, so that only a
    // usable range is stored.
    if (store.custom()) store.save(b);

    if (hovered && area.plot.Contains(io.MousePos)) {
        response.pointer_x = area.to_data_x(io.MousePos.x);
        response.pointer_y = area.to_data_y(io.MousePos.y);
    }
    const float threshold = io.MouseDragThreshold;
    // Compares squares, since ImGui keeps the greatest distance since the press squared. Because
    // it is the greatest, a drag that returns to its starting point is not a click.
    if (pressed && io.MouseDragMaxDistanceSqr[0] < threshold * threshold && area.plot.Contains(io.MousePos)) {
        response.clicked = true;
        // Ensures that a reported click carries an x position even when the item did not count as
        // hovered.
        if (!response.pointer_x) response.pointer_x = area.to_data_x(io.MousePos.x);
    }
}

// The background, the grid lines and the tick labels of both axes.
void draw_grid(ImDrawList* dl, const PlotArea& area, const BarPlotOptions& options, ImU32 text_col,
               ImU32 grid_col) {
    const float text_h = ImGui::GetTextLineHeight();
    auto x_text = [&](double v) { return options.x_label ? options.x_label(v) : format_number(v); };
    dl->AddRectFilled(area.plot.Min, area.plot.Max, ImGui::GetColorU32(ImGuiCol_FrameBg, 0.5f));
    const Bounds& b = area.b;
    // The label of the left bound stands in for the width of all x labels, with 24 pixels as a
    // gap. On 600 pixels, a 76 pixel label allows 6 intervals, so 3000 seconds ask for 500 and get
    // ticks every 600.
    const float x_label_w = ImGui::CalcTextSize(x_text(b.x_min).c_str()).x + 24;
    const double x_count = std::max(1.0, static_cast<double>(area.pw) / std::max(40.0f, x_label_w));
    const double x_raw = (b.x_max - b.x_min) / x_count;
    for (double v : ticks(b.x_min, b.x_max, options.x_is_time ? time_step(x_raw) : nice_step(x_raw))) {
        const float x = area.sx(v);
        dl->AddLine(ImVec2(x, area.plot.Min.y), ImVec2(x, area.plot.Max.y), grid_col);
        const std::string t = x_text(v);
        const float tw = ImGui::CalcTextSize(t.c_str()).x;
        // A label near an edge is pushed back inside the frame, while its grid line stays at the
        // exact value.
        const float tx = std::clamp(x - tw / 2, area.frame.Min.x, area.frame.Max.x - tw);
        dl->AddText(ImVec2(tx, area.plot.Max.y + 3), text_col, t.c_str());
    }
    const float plot_h = std::max(1.0f, area.frame.GetHeight() - (text_h + 6) - 4);
    for (double v : y_ticks_for(b, plot_h, text_h)) {
        const float y = area.sy(v);
        dl->AddLine(ImVec2(area.plot.Min.x, y), ImVec2(area.plot.Max.x, y), grid_col);
        const std::string t = format_number(v);
        const float tw = ImGui::CalcTextSize(t.c_str()).x;
        dl->AddText(ImVec2(area.plot.Min.x - 4 - tw, std::max(area.frame.Min.y, y - text_h / 2)), text_col,
                    t.c_str());
    }
}

// The bar under the pointer, searched from the top of the stack down.
std::optional<std::pair<size_t, size_t>> bar_at(std::span<const BarSeries> series,
                                                const std::vector<std::vector<double>>& bases, double px,
                                                double py) {
    // Later series are drawn over earlier ones, so the search starts with the last. `px` and `py`
    // are data coordinates here, not pixels. Bars without height cannot be hit, and the edges
    // count as inside.
    for (size_t s = series.size(); s-- > 0;) {
        const BarSeries& ser = series[s];
        for (size_t i = 0; i < ser.xs.size(); ++i) {
            const double lo = std::min(bases[s][i], bases[s][i] + ser.heights[i]);
            const double hi = std::max(bases[s][i], bases[s][i] + ser.heights[i]);
            if (hi > lo && std::abs(px - ser.xs[i]) <= ser.width / 2 && py >= lo && py <= hi)
                return std::pair{s, i};
        }
    }
    return std::nullopt;
}

void draw_bars(ImDrawList* dl, const PlotArea& area, std::span<const BarSeries> series,
               const std::vector<std::vector<double>>& bases,
               const std::optional<std::pair<size_t, size_t>>& hovered_bar) {
    dl->PushClipRect(area.plot.Min, area.plot.Max, true);
    for (size_t s = 0; s < series.size(); ++s) {
        const BarSeries& ser = series[s];
        const ImU32 fill = with_alpha(ser.color, 0.6f);
        for (size_t i = 0; i < ser.xs.size(); ++i) {
            // A bar without height would still draw its outline as a line. bar_at() leaves it out
            // as well, so what is drawn and what can be hovered agree.
            if (ser.heights[i] == 0) continue;
            const ImVec2 a(area.sx(ser.xs[i] - ser.width / 2), area.sy(bases[s][i] + ser.heights[i]));
            const ImVec2 c(area.sx(ser.xs[i] + ser.width / 2), area.sy(bases[s][i]));
            // Negative heights put the end of the bar below its base on the screen, so the corners
            // are sorted before drawing.
            const ImVec2 lo(std::min(a.x, c.x), std::min(a.y, c.y)),
                hi(std::max(a.x, c.x), std::max(a.y, c.y));
            if (hi.x < area.plot.Min.x || lo.x > area.plot.Max.x) continue;
            const bool is_hovered = hovered_bar && hovered_bar->first == s && hovered_bar->second == i;
            dl->AddRectFilled(lo, hi, is_hovered ? ser.color : fill);
            dl->AddRect(lo, hi, ser.color, 0, 0, is_hovered ? 2.0f : 1.0f);
            // Tests find each drawn bar as "bar <series> <index>".
            if (GImGui->TestEngineHookItems) report_shape(fmt::format("bar {} {}", s, i), ImRect(lo, hi));
        }
    }
    dl->PopClipRect();
    dl->AddRect(area.plot.Min, area.plot.Max, ImGui::GetColorU32(ImGuiCol_Border));
}

// Markers over the bars; the one nearest the pointer within a few pixels is hovered when no bar is.
void draw_markers(ImDrawList* dl, const PlotArea& area, std::span<const PlotMarker> markers,
                  BarPlotResponse& response) {
    const ImGuiIO& io = ImGui::GetIO();
    dl->PushClipRect(area.plot.Min, area.plot.Max, true);
    // Starts as the reach in pixels and shrinks to the best distance so far: with distances 3, 1
    // and 2 the second marker wins. On a tie the later marker wins, which is also the one drawn on
    // top.
    float nearest = 4.0f;
    for (size_t m = 0; m < markers.size(); ++m) {
        const PlotMarker& mk = markers[m];
        const float x = area.sx(mk.x);
        if (x < area.plot.Min.x - 1 || x > area.plot.Max.x + 1) continue;
        dl->AddLine(ImVec2(x, area.plot.Min.y), ImVec2(x, area.plot.Max.y), mk.color, 1.5f);
        dl->AddTriangleFilled(ImVec2(x - 4, area.plot.Min.y), ImVec2(x + 4, area.plot.Min.y),
                              ImVec2(x, area.plot.Min.y + 6), mk.color);
        if (GImGui->TestEngineHookItems)
            report_shape(fmt::format("marker {}", m),
                         ImRect(ImVec2(x - 2, area.plot.Min.y), ImVec2(x + 2, area.plot.Max.y)));
        if (!response.hovered_bar && response.hovered && area.plot.Contains(io.MousePos) &&
            std::abs(io.MousePos.x - x) <= nearest) {
            nearest = std::abs(io.MousePos.x - x);
            response.hovered_marker = m;
        }
    }
    dl->PopClipRect();
}

// The legend, top right, over the bars.
void draw_legend(ImDrawList* dl, const PlotArea& area, std::span<const BarSeries> series,
                 const BarPlotOptions& options, ImU32 text_col, ImU32 grid_col) {
    if (series.empty()) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float text_h = ImGui::GetTextLineHeight();
    const float swatch = text_h * 0.7f;
    float legend_w = 0;
    // The widest name sets the width of the box, and each series takes one text line of its
    // height.
    for (const BarSeries& ser : series)
        legend_w = std::max(legend_w, ImGui::CalcTextSize(ser.name.c_str()).x);
    legend_w += swatch + style.ItemInnerSpacing.x + 2 * style.FramePadding.x;
    const float legend_h = static_cast<float>(series.size()) * text_h + 2 * style.FramePadding.y;
    const ImVec2 lmin(area.plot.Max.x - 6 - legend_w, area.plot.Min.y + 6);
    const ImRect legend(lmin, ImVec2(lmin.x + legend_w, lmin.y + legend_h));
    dl->PushClipRect(area.plot.Min, area.plot.Max, true);
    dl->AddRectFilled(legend.Min, legend.Max,
                      ImGui::GetColorU32(ImGuiCol_WindowBg, options.legend_bg_opacity), style.FrameRounding);
    dl->AddRect(legend.Min, legend.Max, grid_col, style.FrameRounding);
    float y = legend.Min.y + style.FramePadding.y;
    for (const BarSeries& ser : series) {
        const float sy0 = y + (text_h - swatch) / 2;
        const ImVec2 s0(legend.Min.x + style.FramePadding.x, sy0);
        dl->AddRectFilled(s0, ImVec2(s0.x + swatch, sy0 + swatch), ser.color);
        const ImVec2 tp(s0.x + swatch + style.ItemInnerSpacing.x, y);
        dl->AddText(tp, text_col, ser.name.c_str());
        report_shape(ser.name + "##legend",
                     ImRect(tp, ImVec2(tp.x + ImGui::CalcTextSize(ser.name.c_str()).x, tp.y + text_h)));
        y += text_h;
    }
    dl->PopClipRect();
}

}  // namespace

BarPlotResponse bar_plot(std::string_view id_text, std::span<const BarSeries> series,
                         const BarPlotOptions& options) {
    BarPlotResponse response;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // ImGui sets this when nothing submitted to the window would show, for example while it is
    // collapsed. The caller then gets an empty response.
    if (window->SkipItems) return response;

    const std::string id_str(id_text);
    // GetID() mixes in the current ID stack, so the same id text in two windows keeps two separate
    // views.
    const BoundsStore store{ImGui::GetStateStorage(), ImGui::GetID(id_str.c_str())};
    const auto bases = stack_bases(series);
    PlotArea area = lay_out(options, store, series, bases);
    ImDrawList* dl = window->DrawList;
    const ImU32 text_col = ImGui::GetColorU32(ImGuiCol_Text);
    const ImU32 grid_col = with_alpha(text_col, 0.12f);
    std::optional<ImRect> band;  // of a selection being dragged
    handle_input(area, store, series, bases, options.markers, id_str, options.select_x, response, band);
    draw_grid(dl, area, options, text_col, grid_col);
    if (options.shaded) {
        // Both ends are limited to the plot. A range wholly outside it collapses to one edge and
        // is not drawn.
        const float a = std::clamp(area.sx(options.shaded->first), area.plot.Min.x, area.plot.Max.x);
        const float z = std::clamp(area.sx(options.shaded->second), area.plot.Min.x, area.plot.Max.x);
        if (z > a)
            dl->AddRectFilled(ImVec2(a, area.plot.Min.y), ImVec2(z, area.plot.Max.y),
                              ImGui::GetColorU32(ImGuiCol_TextSelectedBg, 0.6f));
    }
    // A click can set pointer_x alone, so both values are checked.
    if (response.pointer_x && response.pointer_y)
        response.hovered_bar = bar_at(series, bases, *response.pointer_x, *response.pointer_y);
    draw_bars(dl, area, series, bases, response.hovered_bar);
    draw_markers(dl, area, options.markers, response);
    // Drawn after the bars and markers but before the legend, which therefore stays on top.
    if (band) dl->AddRectFilled(band->Min, band->Max, ImGui::GetColorU32(ImGuiCol_TextSelectedBg));
    draw_legend(dl, area, series, options, text_col, grid_col);

    // At most one of the two tooltips opens, since a marker is hovered only when no bar is.
    // EndTooltip() may be called only after BeginTooltip() returned true.
    if (response.hovered_marker && ImGui::BeginTooltip()) {
        label(options.markers[*response.hovered_marker].text);
        ImGui::EndTooltip();
    }

    if (response.hovered_bar) {
        const auto [s, i] = *response.hovered_bar;
        const std::string text = options.hover_text
                                     ? options.hover_text(series[s], i)
                                     : series[s].name + ": " + format_number(series[s].heights[i]);
        if (ImGui::BeginTooltip()) {
            label(text);
            ImGui::EndTooltip();
        }
    }
    return response;
}

}  // namespace varneth::ui

// The timeline strip and the stacked bar plot under it, on hand-made per-minute counts.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "core/time_util.h"
#include "harness.h"
#include "ui/bar_plot.h"
#include "views/timeline_view.h"

namespace varneth::ui_test {
namespace {

using timeline_view::TimelineSeries;

// 2024-03-07 14:00:00 UTC
constexpr int64_t T0 = 1709820000;
// In seconds, like T0, so T0 + 2 * MIN is 14:02. The time spans further down are in nanoseconds
// instead.
constexpr int64_t MIN = 60;

// The counts sit behind a shared pointer that the lambda holds, so they outlive this call and
// copies of the series read one map. A minute without an entry counts as 0, which lets tests list
// only the minutes that have matches.
TimelineSeries series(std::string name, Color32 color, std::map<int64_t, uint32_t> counts) {
    auto shared = std::make_shared<std::map<int64_t, uint32_t>>(std::move(counts));
    return {std::move(name), color, [shared](int64_t m) {
                const auto it = shared->find(m);
                return it == shared->end() ? 0u : it->second;
            }};
}

// The body set up here reads the fixture's fields afresh on each frame, so a test fills minutes
// and all, steps the harness, and then looks up the drawn items or reads clicked.
class Timeline : public ::testing::Test {
  protected:
    void SetUp() override {
        h.set_body([this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("log", nullptr, ImGuiWindowFlags_NoDecoration);
            const auto r =
                range ? timeline_view::show(minutes, all, {}, range) : timeline_view::show(minutes, all);
            // Only a frame that returns a time writes here. Storing empty results too would let a
            // later frame wipe the click before the test reads it, so tests reset the field
            // themselves.
            if (r) clicked = r;
            ImGui::End();
        });
    }
    // Takes the series index, then the slot index in time order. A bar that was not drawn gives an
    // empty rectangle, so a height above 0 also proves that the bar exists.
    ImRect bar(size_t s, size_t i) {
        const Item* item = h.find(fmt::format("bar {} {}", s, i));
        return item ? item->rect : ImRect();
    }
    // Clearing first keeps an earlier click from passing as the result of this one.
    std::optional<DateTime> click(ImVec2 at) {
        clicked.reset();
        h.click_at(at);
        return clicked;
    }

    Harness h;
    std::vector<int64_t> minutes;
    std::vector<TimelineSeries> all;
    std::optional<DateTime> clicked;
    // Null shows the strip without range selection; a test that wants it points this at its own
    // variable before stepping.
    std::optional<timeline_view::TimeSpan>* range = nullptr;
};

TEST_F(Timeline, WithoutCountsShowsTheEmptyNoticeAndAClickGivesNothing) {
    minutes = {T0, T0 + MIN};
    h.step(2);
    ASSERT_TRUE(h.find("No data to display."));
    ASSERT_TRUE(h.find("Search results will be displayed here."));
    EXPECT_FALSE(h.find("Timeline"));
    EXPECT_FALSE(click(h.find("No data to display.")->rect.GetCenter()));
}

TEST_F(Timeline, StacksSeriesPerMinuteAndLabelsHoveredBars) {
    // Minute 14:01 has only a match of the second search.
    minutes = {T0 + 2 * MIN, T0, T0 + MIN};
    // Errors are 3, 0, 1 and warnings 2, 4, 0 over the three minutes. The minutes are passed out
    // of order, so the slot indexes below also check the sorting.
    all = {series("Errors", {255, 0, 0, 255}, {{T0, 3}, {T0 + 2 * MIN, 1}}),
           series("Warnings", {0, 0, 255, 255}, {{T0, 2}, {T0 + MIN, 4}})};
    h.step(2);
    ASSERT_TRUE(h.find("Timeline"));
    EXPECT_TRUE(h.find("Errors##legend"));
    EXPECT_TRUE(h.find("Warnings##legend"));

    // Slots sorted: 14:00, 14:01, 14:02. Zero-height bars are not drawn.
    const ImRect e0 = bar(0, 0), w0 = bar(1, 0), w1 = bar(1, 1), e2 = bar(0, 2);
    EXPECT_FALSE(h.find("bar 0 1"));
    EXPECT_FALSE(h.find("bar 1 2"));
    ASSERT_GT(e0.GetHeight(), 0);
    // Warnings stand on the errors at 14:00, on the axis at 14:01.
    EXPECT_NEAR(w0.Max.y, e0.Min.y, 0.5f);
    // Screen y grows downwards, so Max.y is a bar's foot. The errors at 14:00 stand on the axis,
    // which makes their foot the reference for it.
    EXPECT_NEAR(w1.Max.y, e0.Max.y, 0.5f);
    // Both series share one scale: 4 warnings against 2 here, 3 errors against 1 on the next line.
    EXPECT_NEAR(w1.GetHeight(), 2 * w0.GetHeight(), 1.0f);
    EXPECT_NEAR(e0.GetHeight(), 3 * e2.GetHeight(), 1.0f);
    // Bars are 40 s wide in 60 s slots.
    EXPECT_NEAR(e0.GetWidth() / (w1.GetCenter().x - e0.GetCenter().x), 40.0 / 60.0, 0.01);

    h.move_mouse(w1.GetCenter());
    h.step();
    EXPECT_TRUE(h.find("Warnings: 4 (14:01 UTC)"));
    h.move_mouse(e0.GetCenter());
    h.step();
    EXPECT_TRUE(h.find("Errors: 3 (14:00 UTC)"));
    EXPECT_FALSE(h.find("Warnings: 4 (14:01 UTC)"));
}

TEST_F(Timeline, AClickReturnsTheTimeUnderThePointer) {
    minutes = {T0, T0 + MIN};
    all = {series("Errors", {255, 0, 0, 255}, {{T0, 1}, {T0 + MIN, 1}})};
    h.step(2);
    const ImRect b0 = bar(0, 0), b1 = bar(0, 1);

    // Right of a bar's centre: a few seconds into that minute.
    auto t = click(ImVec2(b1.GetCenter().x + b1.GetWidth() / 4, b1.GetCenter().y));
    // A quarter of a 40 s bar is 10 s, so the click lands near 14:01:10 and cutting the seconds
    // gives 14:01.
    ASSERT_TRUE(t);
    EXPECT_EQ(timestamp_without_seconds(*t), *datetime_from_timestamp(T0 + MIN));
    EXPECT_EQ(*t, timestamp_without_seconds(*t) + std::chrono::seconds(to_civil(*t).second))
        << "whole seconds";

    // In the gap between the bars: the time between them.
    t = click(ImVec2((b0.Max.x + b1.Min.x) / 2, b0.GetCenter().y));
    ASSERT_TRUE(t);
    // Bars reach 20 s to either side of their minute, so the gap runs from T0 + 20 to T0 + 40 and
    // its middle is near T0 + 30.
    EXPECT_GT(*t, *datetime_from_timestamp(T0 + 20));
    EXPECT_LT(*t, *datetime_from_timestamp(T0 + 40));
}

TEST_F(Timeline, WheelZoomsDragPansDoubleClickResets) {
    minutes = {T0, T0 + MIN, T0 + 2 * MIN};
    all = {series("Errors", {255, 0, 0, 255}, {{T0, 1}, {T0 + MIN, 2}, {T0 + 2 * MIN, 1}})};
    h.step(2);
    // The layout before any zoom or pan, which the double click at the end has to restore.
    const ImRect fit = bar(0, 1);

    h.move_mouse(fit.GetCenter());
    ImGui::GetIO().AddMouseWheelEvent(0, 2);
    h.step(2);
    const ImRect zoomed = bar(0, 1);
    EXPECT_GT(zoomed.GetWidth(), fit.GetWidth() * 1.3f);
    // Zoom keeps the point under the pointer in place (up to the y labels' margin changing).
    EXPECT_NEAR(zoomed.GetCenter().x, fit.GetCenter().x, 8.0f);

    clicked.reset();
    h.drag(zoomed.GetCenter(), ImVec2(zoomed.GetCenter().x + 100, zoomed.GetCenter().y));
    EXPECT_FALSE(clicked) << "a drag is no click";
    EXPECT_NEAR(bar(0, 1).GetCenter().x, zoomed.GetCenter().x + 100, 2.0f);

    // The drag has moved the bar, so its position is read again before clicking on it.
    const ImVec2 p = bar(0, 1).GetCenter();
    h.move_mouse(p);
    h.step();
    for (int i = 0; i < 2; ++i) {
        h.mouse_button(true);
        h.mouse_button(false);
    }
    h.step();
    // Both edges are compared because a matching centre alone would not show that the zoom was
    // undone.
    EXPECT_NEAR(bar(0, 1).Min.x, fit.Min.x, 0.5f);
    EXPECT_NEAR(bar(0, 1).Max.x, fit.Max.x, 0.5f);
}

// With a range to select into, a drag with Shift held selects the time between where it began
// and ended (whole seconds, either direction) and pans nothing; without Shift it pans as before.
TEST_F(Timeline, AShiftDragSelectsATimeRangeInsteadOfPanning) {
    minutes = {T0, T0 + MIN, T0 + 2 * MIN};
    all = {series("Errors", {255, 0, 0, 255}, {{T0, 1}, {T0 + MIN, 2}, {T0 + 2 * MIN, 1}})};
    std::optional<timeline_view::TimeSpan> span;
    range = &span;
    h.step(2);
    const ImRect b0 = bar(0, 0), b2 = bar(0, 2);
    // Dear ImGui takes modifiers as key events of their own, and this one is what sets its Shift
    // state.
    const auto shift = static_cast<ImGuiKey>(ImGuiMod_Shift);
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "right to left" : "left to right");
        // Without this, the second direction could pass on the span left by the first.
        span.reset();
        h.key(shift, true);
        if (backwards)
            h.drag(b2.GetCenter(), b0.GetCenter());
        else
            h.drag(b0.GetCenter(), b2.GetCenter());
        // Shift is let go only after the drag has ended, so it is held for the whole gesture.
        h.key(shift, false);
        h.step();
        ASSERT_TRUE(span);
        // The span is in nanoseconds and T0 in seconds. Dragging right to left must still give the
        // earlier time as from.
        EXPECT_NEAR(static_cast<double>(span->from) / 1e9, static_cast<double>(T0), 2.0);
        EXPECT_NEAR(static_cast<double>(span->to) / 1e9, static_cast<double>(T0 + 2 * MIN), 2.0);
        EXPECT_EQ(span->from % 1'000'000'000, 0);
        EXPECT_FALSE(clicked) << "a drag is no click";
        EXPECT_NEAR(bar(0, 0).GetCenter().x, b0.GetCenter().x, 0.5f) << "no pan";
    }
    // The range is still set here, so Shift alone decides between selecting and panning.
    span.reset();
    h.drag(b0.GetCenter(), ImVec2(b0.GetCenter().x + 50, b0.GetCenter().y));
    EXPECT_FALSE(span);
    EXPECT_NEAR(bar(0, 0).GetCenter().x, b0.GetCenter().x + 50, 2.0f);
}

TEST(TimelineLabels, AxisAndHoverTextForms) {
    EXPECT_EQ(timeline_view::axis_label(T0 + 5 * MIN), "14:05:00 UTC");
    // The fraction is dropped, not rounded: 59.9 s stays at 14:05:59.
    EXPECT_EQ(timeline_view::axis_label(T0 + 5 * MIN + 59.9), "14:05:59 UTC");
    EXPECT_EQ(timeline_view::hover_label("Errors", 3, T0 + 5 * MIN), "Errors: 3 (14:05 UTC)");
    EXPECT_EQ(timeline_view::hover_label("x", 2.5, T0), "x: 2.5 (14:00 UTC)");
    // Not a number counts as 0; beyond the date range there is no time.
    EXPECT_EQ(timeline_view::time_at(std::nan("")), datetime_from_timestamp(0));
    // Fractions are cut towards zero, so -1.5 gives -1 and not -2.
    EXPECT_EQ(timeline_view::time_at(-1.5), datetime_from_timestamp(-1));
    EXPECT_FALSE(timeline_view::time_at(1e300));
    EXPECT_EQ(timeline_view::axis_label(1e300), "");
    // With no valid time the name and value still show, and only the time is left blank.
    EXPECT_EQ(timeline_view::hover_label("x", 1, -1e300), "x: 1 ( UTC)");
}

TEST(BarPlotStacking, EachBarStartsOnTheHighestEarlierBarAtItsX) {
    std::vector<ui::BarSeries> s(3);
    s[0].xs = {0, 60};
    s[0].heights = {3, 0};
    s[1].xs = {0, 60, 120};
    s[1].heights = {2, 4, 1};
    s[2].xs = {60, 180};
    s[2].heights = {1, 5};
    const auto b = ui::stack_bases(s);
    EXPECT_EQ(b[0], (std::vector<double>{0, 0}));
    // At 0 the bar stands on the first series' 3; at 60 that series has height 0, and at 120 it
    // has no bar, so both bases are 0.
    EXPECT_EQ(b[1], (std::vector<double>{3, 0, 0}));
    // Bars are matched by x, not by index: this series' first bar is at 60, where the second
    // series reaches 0 + 4 = 4. Nothing earlier stands at 180.
    EXPECT_EQ(b[2], (std::vector<double>{4, 0}));
}

}  // namespace
}  // namespace varneth::ui_test

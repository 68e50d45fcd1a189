#include <gtest/gtest.h>

#include "core/frame_stats.h"

using namespace varneth;
using namespace std::chrono_literals;

namespace {

TEST(FrameStats, SumsUpEachIntervalFromItsFirstFrame) {
    FrameStats stats(5s);
    const FrameStats::Clock::time_point t0{};
    // Three frames inside the first five seconds: no summary yet.
    EXPECT_FALSE(stats.record(t0 + 1s, t0 + 1s + 10ms));
    EXPECT_FALSE(stats.record(t0 + 2s, t0 + 2s + 250ms));
    EXPECT_FALSE(stats.record(t0 + 5s, t0 + 5s + 20ms)) << "4.02 s after the first frame began";
    // The frame that ends the interval is counted in it.
    auto first = stats.record(t0 + 6s, t0 + 6s + 5ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frames, 4u);
    EXPECT_EQ(first->slowest, 250ms);
    EXPECT_EQ(first->span, 5s + 5ms);

    // After a long idle spell the next interval begins with its own first frame, not at the end
    // of the previous one, so idleness is not mistaken for a slow window.
    EXPECT_FALSE(stats.record(t0 + 100s, t0 + 100s + 1ms));
    auto second = stats.record(t0 + 105s, t0 + 105s + 3ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frames, 2u);
    EXPECT_EQ(second->slowest, 3ms);
    EXPECT_EQ(second->span, 5s + 3ms);
}

TEST(FrameStats, OneFrameLongerThanTheIntervalIsReportedAlone) {
    FrameStats stats(5s);
    const FrameStats::Clock::time_point t0{};
    auto s = stats.record(t0, t0 + 7s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frames, 1u);
    EXPECT_EQ(s->slowest, 7s);
}

}  // namespace

#pragma once
// Frame times of the window, summed up per interval for the diagnostic log: how many frames were
// drawn and how long the slowest took, so a run under load shows whether the window kept up.

#include <chrono>
#include <cstdint>
#include <optional>

namespace varneth {

struct FrameSummary {
    uint64_t frames = 0;
    std::chrono::steady_clock::duration
        span{};  // from the interval's first frame start to its last frame end
    std::chrono::steady_clock::duration slowest{};  // the longest frame of the interval
};

class FrameStats {
  public:
    using Clock = std::chrono::steady_clock;
    explicit FrameStats(Clock::duration interval) : interval_(interval) {}

    // Records a frame that started at `start` and ended at `end`. When the interval that began
    // with the first frame recorded since the last summary has passed, returns its summary and
    // starts a new one. Nothing is reported while no frame is drawn, so an idle window stays idle.
    std::optional<FrameSummary> record(Clock::time_point start, Clock::time_point end);

  private:
    Clock::duration interval_;
    std::optional<Clock::time_point> began_;
    FrameSummary current_;
};

}  // namespace varneth

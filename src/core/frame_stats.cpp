/*
 * Gathers frames into a running summary and hands it out with the frame that completes the
 * interval.
 */
#include "core/frame_stats.h"

#include <algorithm>

namespace varneth {

std::optional<FrameSummary> FrameStats::record(Clock::time_point start, Clock::time_point end) {
    if (!began_) began_ = start;
    ++current_.frames;
    current_.slowest = std::max(current_.slowest, end - start);
    current_.span = end - *began_;
    if (current_.span < interval_) return std::nullopt;
    FrameSummary done = current_;
    current_ = {};
    // The next interval opens at the next frame's start, so idle time in between is not counted.
    began_.reset();
    return done;
}

}  // namespace varneth

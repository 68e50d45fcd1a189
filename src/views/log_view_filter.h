#pragma once
// What the log view's filter adds to its timeline.

#include <vector>

#include "logs/log_model.h"
#include "views/timeline_view.h"

namespace varneth {

// One series per level that has lines, most severe first, in the levels' colours.
std::vector<timeline_view::TimelineSeries> level_series(const LogModel::ReadView& data);

}  // namespace varneth

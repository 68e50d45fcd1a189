#pragma once
// The one place where the views of each kind are chosen.

#include "views/log_main_view.h"

namespace varneth {

ViewFactories make_view_factories();

}  // namespace varneth

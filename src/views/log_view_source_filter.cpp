// PLACEHOLDER: "Filter by this pod/container" from the row menu. The filter of the log view is
// being built separately; until it is here, the menu entry only says that it is not available.
// This file is replaced by the filter's own implementation of LogView::filter_to_source.

#include "views/log_view.h"

namespace varneth {

void LogView::filter_to_source(const LineRef& /*line*/) {
    if (ctx_)
        ctx_->toasts.add(
            Toast{Toast::Kind::Info, "Filter by pod/container is not available yet", 3.5, false});
}

}  // namespace varneth

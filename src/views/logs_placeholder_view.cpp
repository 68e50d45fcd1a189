/*
 * Fills the given area with a centred notice and keeps no state.
 */
#include "views/logs_placeholder_view.h"

#include "ui/widgets.h"

namespace varneth {

void LogsPlaceholderView::show(const ImRect& area, AppCtx&) {
    ui::centered_label("No logs loaded.", area);
}

}  // namespace varneth

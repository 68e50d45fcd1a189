#pragma once
// The content area: the dock of views, the side views opened on demand, and the log-area step
// that turns bus messages into new or removed log tabs.

#include <functional>
#include <optional>
#include <utility>

#include "cluster/kube_data.h"
#include "ui/dock_tree.h"
#include "views/app_view.h"

namespace varneth {

using ViewDock = ui::DockTree<AppViewBox>;

// How the views of each kind are made. The context, pod and log views subscribe to the bus in
// their constructors; the saved searches view has no subscription.
struct ViewFactories {
    std::function<AppViewBox(AppCtx&)> namespace_list;
    std::function<AppViewBox(AppCtx&)> pod_list;
    std::function<AppViewBox()> saved_searches;
    std::function<AppViewBox(AppCtx&, const LoadPodsData&)> log;
};

// The first leaf in node order, and the first tab in it, whose view is of `type`.
std::optional<std::pair<size_t, size_t>> find_node_by_type(const std::vector<ViewDock::Node>& nodes,
                                                           ViewType type);

class LogMainView {
  public:
    // The initial layout: context view top left (20 % of the width, 30 % of its height), pod list
    // below it, the logs placeholder on the right. Subscribes after the views, so the context and
    // pod views get the ids before this one.
    LogMainView(AppCtx& ctx, ViewFactories factories);

    void show_context_view(AppCtx& ctx);
    void show_pods_view(AppCtx& ctx);
    void show_saved_searches_view();

    // Once per frame before the dock is drawn: opens a log tab on `LoadLogs`, and puts the
    // placeholder back when the last log tab was closed.
    void handle_log_area(AppCtx& ctx);

    // Draws the dock over `area`.
    void show_dock(const ImRect& area, AppCtx& ctx);

    Subscription subscription;
    ViewDock tree;

  private:
    ViewFactories factories_;
};

}  // namespace varneth

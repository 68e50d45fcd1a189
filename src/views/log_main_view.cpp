/*
 * Arranges the application's views in a dock and keeps the log area filled. Side views are added
 * on request if they are not already open, next to a related view when there is one.
 * `handle_log_area` takes bus messages and adds log tabs, or puts the placeholder back, keeping
 * `ctx.log_view_count` in step. It works together with the close handler of a log view, which
 * refuses to close the last one so that its leaf is still there to receive the placeholder.
 */
#include "views/log_main_view.h"

#include "core/log.h"
#include "ui/dock_style.h"
#include "views/logs_placeholder_view.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::views::log_main_view";
constexpr float SIDE_SPLIT_FRACTION = 0.35f;
}  // namespace

std::optional<std::pair<size_t, size_t>> find_node_by_type(const std::vector<ViewDock::Node>& nodes,
                                                           ViewType type) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i].is_leaf()) continue;
        for (size_t t = 0; t < nodes[i].tabs.size(); ++t) {
            if (nodes[i].tabs[t].tab->view_type() == type) return std::pair{i, t};
        }
    }
    return std::nullopt;
}

LogMainView::LogMainView(AppCtx& ctx, ViewFactories factories)
    : tree(std::make_unique<LogsPlaceholderView>()), factories_(std::move(factories)) {
    auto namespaces = factories_.namespace_list(ctx);
    auto pods = factories_.pod_list(ctx);
    // Leaf 0 is the placeholder the tree was built with. The split returns the index of the new
    // leaf as well, and the pod list has to go below that one.
    const auto [logs_leaf, namespace_leaf] = tree.split_left(0, 0.2f, std::move(namespaces));
    (void)logs_leaf;
    tree.split_below(namespace_leaf, 0.3f, std::move(pods));
    subscription = ctx.subscribe_updates();
}

void LogMainView::show_context_view(AppCtx& ctx) {
    // A view already open is left where it is; a second copy would subscribe to the bus too.
    if (find_node_by_type(tree.nodes(), ViewType::NamespaceList)) return;
    auto view = factories_.namespace_list(ctx);
    // The two side views look for each other, so they share a column again in whichever order they
    // are reopened.
    if (auto pods = find_node_by_type(tree.nodes(), ViewType::PodList)) {
        tree.split_above(pods->first, SIDE_SPLIT_FRACTION, std::move(view));
    } else {
        tree.push_to_focused_leaf(std::move(view));
    }
}

void LogMainView::show_pods_view(AppCtx& ctx) {
    if (find_node_by_type(tree.nodes(), ViewType::PodList)) return;
    auto view = factories_.pod_list(ctx);
    if (auto namespaces = find_node_by_type(tree.nodes(), ViewType::NamespaceList)) {
        tree.split_below(namespaces->first, SIDE_SPLIT_FRACTION, std::move(view));
    } else {
        tree.push_to_focused_leaf(std::move(view));
    }
}

void LogMainView::show_saved_searches_view() {
    if (find_node_by_type(tree.nodes(), ViewType::SavedSearches)) return;
    auto view = factories_.saved_searches();
    if (auto pods = find_node_by_type(tree.nodes(), ViewType::PodList)) {
        tree.split_above(pods->first, SIDE_SPLIT_FRACTION, std::move(view));
    } else {
        tree.push_to_focused_leaf(std::move(view));
    }
}

void LogMainView::handle_log_area(AppCtx& ctx) {
    // At most one message is handled per call, so two requests to load logs take two frames.
    auto msg = subscription.poll();
    if (!msg) return;
    if (auto* load = std::get_if<LoadLogs>(&*msg)) {
        auto view = factories_.log(ctx, load->request);
        // New tabs join the first leaf that holds a log, else the one with the placeholder, else
        // the first leaf of all.
        if (auto log = find_node_by_type(tree.nodes(), ViewType::Log)) {
            tree.set_focused_node(log->first);
            tree.push_to_focused_leaf(std::move(view));
        } else if (auto placeholder = find_node_by_type(tree.nodes(), ViewType::LogsPlaceholder)) {
            tree.set_focused_node(placeholder->first);
            // Added before the placeholder is removed, so the leaf is not empty in between.
            tree.push_to_focused_leaf(std::move(view));
            tree.remove_tab(placeholder->first, placeholder->second);
        } else {
            tree.push_to_first_leaf(std::move(view));
        }
        ++ctx.log_view_count;
        LOG_DEBUG("Opened log tab, {} open", ctx.log_view_count);
    } else if (auto* closed = std::get_if<ViewClosed>(&*msg); closed && closed->view_type == ViewType::Log) {
        // The count before the decrement: closing one of two logs reads 2 and leaves 1, with
        // nothing more to do. Closing the last reads 1 and leaves 0, and its tab is still docked.
        const int32_t count = ctx.log_view_count--;
        if (count >= 2) return;  // the dock already removed the tab
        // The last log view refused to close: the placeholder takes its place.
        if (auto log = find_node_by_type(tree.nodes(), ViewType::Log)) {
            tree.set_focused_node(log->first);
            tree.push_to_focused_leaf(std::make_unique<LogsPlaceholderView>());
            tree.remove_tab(log->first, log->second);
        }
    }
}

void LogMainView::show_dock(const ImRect& area, AppCtx& ctx) {
    TabViewer viewer(ctx);
    tree.show(area, viewer, ui::DockStyle::from_current_style());
}

}  // namespace varneth

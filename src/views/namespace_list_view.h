#pragma once
// The "Context" view: the kubeconfig context picker and the namespaces of the chosen context,
// each with a checkbox. Publishes the chosen context and namespaces on the bus.

#include <optional>
#include <string>
#include <vector>

#include "cluster/kube_data.h"
#include "core/promise.h"
#include "views/app_view.h"
#include "views/cluster_selector.h"

namespace varneth {

class NamespaceListView final : public AppView {
  public:
    explicit NamespaceListView(AppCtx& ctx) : subscription(ctx.subscribe_updates()) {}

    ViewType view_type() const override { return ViewType::NamespaceList; }
    void show(const ImRect& area, AppCtx& ctx) override;
    std::string title() const override { return "Context"; }
    bool on_close(AppCtx& ctx) override;

    Subscription subscription;
    std::string filter;
    Promise<std::vector<NamespaceData>> namespace_list;
    ContextList contexts;
    std::optional<std::string> selected_context;
    // Why the last namespace request failed, shown in the list area until the next request.
    std::optional<std::string> load_error;

  private:
    void request_namespaces(AppCtx& ctx, const std::string& context);
    void show_namespaces(const ImRect& space, AppCtx& ctx);
};

}  // namespace varneth

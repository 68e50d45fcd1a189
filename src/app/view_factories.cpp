/*
 * Binds each kind of view to its concrete class: every factory builds a new object on the heap and
 * hands its ownership over as an AppViewBox, and only the saved searches need no context.
 */
#include "app/view_factories.h"

#include "views/log_view.h"
#include "views/namespace_list_view.h"
#include "views/pod_list_view.h"
#include "views/saved_searches_view.h"

namespace varneth {

ViewFactories make_view_factories() {
    ViewFactories f;
    f.namespace_list = [](AppCtx& ctx) -> AppViewBox { return std::make_unique<NamespaceListView>(ctx); };
    f.pod_list = [](AppCtx& ctx) -> AppViewBox { return std::make_unique<PodListView>(ctx); };
    f.saved_searches = []() -> AppViewBox { return std::make_unique<SavedSearchesView>(); };
    f.log = [](AppCtx& ctx, const LoadPodsData& request) -> AppViewBox {
        return std::make_unique<LogView>(ctx, request);
    };
    return f;
}

}  // namespace varneth

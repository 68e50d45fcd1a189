#include "app/view_factories.h"

#include "views/log_view.h"
#include "views/stand_in_view.h"

namespace varneth {

ViewFactories make_view_factories() {
    // Stand-ins until the context, pod, saved searches and log views are built: swap each line
    // for the real view's constructor.
    ViewFactories f;
    f.namespace_list = [](AppCtx& ctx) -> AppViewBox {
        return std::make_unique<StandInView>(ViewType::NamespaceList, "Context", &ctx);
    };
    f.pod_list = [](AppCtx& ctx) -> AppViewBox {
        return std::make_unique<StandInView>(ViewType::PodList, "Pods", &ctx);
    };
    f.saved_searches = []() -> AppViewBox {
        return std::make_unique<StandInView>(ViewType::SavedSearches, "Saved searches", nullptr);
    };
    f.log = [](AppCtx& ctx, const LoadPodsData& request) -> AppViewBox { return std::make_unique<LogView>(ctx, request); };
    return f;
}

}  // namespace varneth

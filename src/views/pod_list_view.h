#pragma once
// The "Pods" view: the pods of the chosen namespaces with their state, a filter, select-all, the
// look-back duration and the buttons that ask for the chosen pods' logs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/kube_data.h"
#include "cluster/since_text.h"
#include "core/promise.h"
#include "views/app_view.h"
#include "views/pod_rule_panel.h"

namespace varneth {

// How a pod's phase is drawn in the list: icon, its colour, hover text.
struct PodPhaseLook {
    const char* icon;
    ImU32 color;
    const char* hover_text;
};
PodPhaseLook pod_phase_look(PodPhase phase);

class PodListView final : public AppView {
  public:
    explicit PodListView(AppCtx& ctx) : subscription(ctx.subscribe_updates()) {}

    ViewType view_type() const override { return ViewType::PodList; }
    void show(const ImRect& area, AppCtx& ctx) override;
    std::string title() const override { return "Pods"; }
    bool on_close(AppCtx& ctx) override;

    // Asks for the pods of the chosen namespaces when a context and namespaces are chosen.
    void load_pods(AppCtx& ctx);
    // The loaded pods, or nullptr while nothing is loaded, loading, or failed.
    std::vector<PodData>* pods_mut();

    // What the look-back value field shows (or holds while the user types).
    const std::string& since_field_text() const { return since_edit_; }

    Subscription subscription;
    std::optional<std::vector<PodData>> selected_pods;
    int64_t since = SINCE_DEFAULT;
    std::string filter;
    Promise<std::vector<PodData>> pod_list;
    bool select_all = false;
    bool manual_selection = false;
    bool previous = false;
    bool reload = true;
    // "Follow a rule": while open, the list shows the pods the rule matches.
    PodRulePanel rule_panel;

  private:
    // The choice before the list was asked again: re-applied to the pods the new list still has.
    std::optional<std::vector<PodData>> carried_;
    void show_since_control();
    // Draws the table; true when a pod's checkbox changed.
    bool show_table(const ImRect& space);

    std::string since_edit_;       // the value field's text while the user types
    bool failure_logged_ = false;  // the failure of the current request is in the log
};

}  // namespace varneth

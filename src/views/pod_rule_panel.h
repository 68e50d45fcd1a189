#pragma once
// The part of the pod list where the user writes a rule to follow instead of ticking pods: a pod
// name expression, a label selector, a container expression and an exclusion, the container
// states, more contexts. While it is open the list shows the pods the rule matches now, kept
// current by a watch of the chosen namespaces, and "Follow rule" opens the rule's view.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/follow_rule.h"
#include "cluster/live_pods.h"
#include "views/app_view.h"

namespace varneth {

class PodRulePanel {
  public:
    // The fields; true once the user opened the panel.
    bool open = false;
    std::string pod_regex;
    std::string label_selector;
    std::string container_regex;
    std::string exclude_regex;
    std::string more_contexts;  // comma-separated
    bool running = true;
    bool waiting = false;
    bool terminated = false;

    // Draws the header and, while open, the fields. Returns the rule to follow when "Follow rule"
    // was clicked (with a valid rule and a chosen context).
    std::optional<FollowRule> show_fields(AppCtx& ctx, int64_t since);
    // Draws the pods the rule matches now into `space`.
    void show_pods(AppCtx& ctx, const ImRect& space);

    // The rule as the fields and the chosen context and namespaces give it.
    std::optional<FollowRule> rule(const AppCtx& ctx, int64_t since) const;
    // The pods matched now, and the error of the fields (empty when valid).
    const std::vector<PodInfo>& matched() const { return matched_; }
    const std::string& error() const { return error_; }
    // Stops the watch (the panel closed, or the view goes).
    void stop();

  private:
    void refresh(AppCtx& ctx, int64_t since);

    std::shared_ptr<LivePods> live_;
    std::string live_key_;
    uint64_t seen_version_ = 0;
    std::optional<CompiledRule> compiled_;
    std::optional<FollowRule> compiled_for_;
    std::string error_;
    std::string live_error_;
    bool synced_ = false;
    std::vector<PodInfo> matched_;
    bool dirty_ = true;
};

}  // namespace varneth

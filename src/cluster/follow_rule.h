#pragma once
// A rule that says which containers a log view follows, instead of a fixed list of pods: the
// pods of some namespaces in some contexts whose name matches an expression and whose labels
// match a selector, and of those the containers whose name matches (and not the exclusion) and
// whose state is one of the chosen ones. Pods and containers that come later are followed as
// they appear.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/label_selector.h"
#include "cluster/pod_info.h"
#include "core/regex.h"
#include "core/result.h"

namespace varneth {

// A rule whose expressions and selector are compiled.
class CompiledRule {
  public:
    // The first bad part fails with its name: "Pod name expression: ...", "Label selector: ...",
    // "Container expression: ...", "Exclusion: ...", "No context", "No container state".
    static Result<CompiledRule> compile(FollowRule rule);

    const FollowRule& rule() const { return rule_; }
    // Name and labels; the namespace is the watch's business.
    bool matches_pod(const PodInfo& pod) const;
    // Name and exclusion, whatever the state.
    bool matches_container_name(std::string_view name) const;
    bool follows_state(ContainerState state) const;

  private:
    FollowRule rule_;
    Regex pod_;
    Regex container_;
    Regex exclude_;
    LabelSelector selector_;
};

// What a tab shows for the rule: "Follow checkout-.* [app=checkout] in shop" (the pod expression,
// the selector in brackets, the namespaces or "all namespaces", the contexts after "on" when
// there are several).
std::string rule_title(const FollowRule& rule);

// "running", "waiting,terminated", "all".
std::string states_text(uint8_t states);
// The reverse; fails on an unknown word.
Result<uint8_t> parse_states(std::string_view text);

}  // namespace varneth

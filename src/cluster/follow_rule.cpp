/*
 * Turns a follow rule into a checked form that decides which pods and containers a log view
 * follows, and converts rules and state sets to text and back. CompiledRule::compile does all the
 * parsing that can fail, so the matching calls need no error path. Pod, container name and state
 * are tested by separate calls, and each answers for its own part alone.
 */
#include "cluster/follow_rule.h"

#include <fmt/format.h>

namespace varneth {

namespace {

// The matchers test valid() before they use an expression, so an empty pattern, which becomes a
// default Regex here, restricts nothing.
Result<Regex> compile_part(const std::string& pattern, std::string_view what) {
    if (pattern.empty()) return Regex();
    auto r = Regex::compile(pattern);
    if (!r) return wrap_error(r.error(), std::string(what));
    return r;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

Result<CompiledRule> CompiledRule::compile(FollowRule rule) {
    CompiledRule c;
    if (rule.contexts.empty()) return make_error("No context");
    // At least one bit of STATE_ALL must be set; other bits do not count. Empty namespaces, unlike
    // empty contexts, are accepted and stand for all of them.
    if ((rule.states & STATE_ALL) == 0) return make_error("No container state");
    auto pod = compile_part(rule.pod_regex, "Pod name expression");
    if (!pod) return std::unexpected(pod.error());
    auto selector = LabelSelector::parse(rule.label_selector);
    if (!selector) return wrap_error(selector.error(), "Label selector");
    auto container = compile_part(rule.container_regex, "Container expression");
    if (!container) return std::unexpected(container.error());
    auto exclude = compile_part(rule.exclude_regex, "Exclusion");
    if (!exclude) return std::unexpected(exclude.error());
    c.pod_ = std::move(*pod);
    c.selector_ = std::move(*selector);
    c.container_ = std::move(*container);
    c.exclude_ = std::move(*exclude);
    // Moved last, because the parts above are compiled from the rule's own strings.
    c.rule_ = std::move(rule);
    return c;
}

bool CompiledRule::matches_pod(const PodInfo& pod) const {
    if (pod_.valid() && !pod_.is_match(pod.name)) return false;
    return selector_.matches(pod.labels);
}

// The exclusion wins: a name that matches both expressions is refused.
bool CompiledRule::matches_container_name(std::string_view name) const {
    if (container_.valid() && !container_.is_match(name)) return false;
    return !(exclude_.valid() && exclude_.is_match(name));
}

bool CompiledRule::follows_state(ContainerState state) const {
    switch (state) {
        case ContainerState::Running:
            return rule_.states & STATE_RUNNING;
        case ContainerState::Waiting:
            return rule_.states & STATE_WAITING;
        case ContainerState::Terminated:
            return rule_.states & STATE_TERMINATED;
    }
    return false;
}

// With only the container expression "app" and the namespace "shop" this gives "Follow every pod /
// app in shop". The exclusion and the states do not show in the title.
std::string rule_title(const FollowRule& rule) {
    std::string out = "Follow";
    if (!rule.pod_regex.empty()) out += " " + rule.pod_regex;
    if (!rule.label_selector.empty()) out += " [" + rule.label_selector + "]";
    if (rule.pod_regex.empty() && rule.label_selector.empty()) out += " every pod";
    if (!rule.container_regex.empty()) out += " / " + rule.container_regex;
    out += rule.namespaces.empty() ? " in all namespaces" : " in " + joined(rule.namespaces, ", ");
    if (rule.contexts.size() > 1) out += " on " + joined(rule.contexts, ", ");
    if (rule.previous) out += " (previous)";
    return out;
}

// A value without a known bit gives an empty text, which parse_states refuses, so it does not
// survive a round trip.
std::string states_text(uint8_t states) {
    if ((states & STATE_ALL) == STATE_ALL) return "all";
    std::vector<std::string> parts;
    if (states & STATE_RUNNING) parts.emplace_back("running");
    if (states & STATE_WAITING) parts.emplace_back("waiting");
    if (states & STATE_TERMINATED) parts.emplace_back("terminated");
    return joined(parts, ",");
}

// Words are compared exactly, without trimming, and their bits are combined, so a repeated word
// changes nothing. An empty word fails, which covers an empty text and "running,,waiting".
Result<uint8_t> parse_states(std::string_view text) {
    uint8_t out = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string_view word =
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        if (word == "running")
            out |= STATE_RUNNING;
        else if (word == "waiting")
            out |= STATE_WAITING;
        else if (word == "terminated")
            out |= STATE_TERMINATED;
        else if (word == "all")
            out |= STATE_ALL;
        else
            return make_error("unknown container state '{}' (running, waiting, terminated or all)", word);
        if (comma == std::string_view::npos) return out;
        // After a trailing comma start equals the text's size, which substr still accepts; the
        // next round then fails on the empty word.
        start = comma + 1;
    }
}

}  // namespace varneth

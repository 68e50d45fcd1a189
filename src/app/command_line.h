#pragma once
// The command line: kubectl's and the multi-pod tailers' options, naming a rule whose view the
// window opens with.
//
//   varneth [--context C]... [-n NS]... [-A] [-l SELECTOR] [-c CONTAINER_RE] [-E EXCLUDE_RE]
//           [--container-state STATES] [--since 1h | --since-time RFC3339] [--previous] [POD_RE]
//
// Without arguments the window opens as always. Values may follow their option as the next
// argument, after "=" or, for one-letter options, right after the letter ("-nshop"); "--" ends
// the options.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cluster/kube_data.h"
#include "cluster/kubeconfig.h"
#include "core/result.h"

namespace varneth {

struct CommandLine {
    enum class Action : uint8_t { Run, Help, Version };
    Action action = Action::Run;
    // The view to open; none: the window as usual. Its contexts and namespaces may still be
    // empty here: resolve_rule fills them from the kubeconfig.
    std::optional<FollowRule> rule;
    bool all_namespaces = false;
    bool operator==(const CommandLine&) const = default;
};

// `args` without the program's name. Errors are one line for the user.
Result<CommandLine> parse_command_line(std::span<const std::string_view> args);

// The rule as the view runs it: without --context the kubeconfig's current context, without -n
// and -A that context's namespace (else "default"); every context must exist.
Result<FollowRule> resolve_rule(const CommandLine& command_line, const Kubeconfig& kubeconfig);

// The request that opens the rule's view.
LoadPodsData rule_request(const FollowRule& rule);

// "1h", "90m", "1h30m", "45s", "2d": whole seconds, more than zero.
Result<int64_t> parse_since_seconds(std::string_view text);

// The text of --help, and of --version ("varneth 1.2.3").
std::string usage_text();
std::string version_text();

}  // namespace varneth

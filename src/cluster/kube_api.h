#pragma once
// The JSON answers the program reads from the Kubernetes API: namespace and pod lists, and the
// Status object of a failed request. Only the fields used are read; the rest is skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/kube_data.h"
#include "core/result.h"

namespace varneth {

// A Kubernetes Status; every member optional (`code` 0 when absent).
struct KubeStatus {
    std::string status;
    std::string message;
    std::string reason;
    int64_t code = 0;
};

// Any JSON object parses (members of the wrong type are ignored); anything else does not.
std::optional<KubeStatus> parse_status(std::string_view json);

// The error of a failed list request: the Status message when the body carries one.
Error status_error(long http_status, std::string_view body);

// The state of the last entry of status.containerStatuses, as far as the phase needs it.
struct ContainerStateSummary {
    bool has_state = false;
    bool waiting = false;
    bool running = false;
    bool terminated = false;
    int64_t exit_code = 0;
};
// None: the pod has no container status.
PodPhase pod_phase(const std::optional<ContainerStateSummary>& last_container_state);

// What a pod says of one of its containers, as far as following that container's log needs it.
struct ContainerLife {
    bool in_spec = false;  // the pod has a container (init, ephemeral) of that name
    bool has_status = false;
    bool waiting = false;
    bool running = false;
    bool terminated = false;
    std::string reason;  // of the waiting or terminated state
    int64_t exit_code = 0;
    // Its log has ended for good: terminated and not going to start again (the pod's restart
    // policy, the pod's phase, a pod being deleted), or no such container.
    bool ended = false;
};
// From a single Pod object.
Result<ContainerLife> parse_container_life(std::string_view pod_json, std::string_view container);

// Item names in the server's order (metadata.name, else metadata.generateName, else empty).
Result<std::vector<std::string>> parse_namespace_names(std::string_view json);
// Pods in the server's order.
Result<std::vector<PodData>> parse_pod_list(std::string_view json);

}  // namespace varneth

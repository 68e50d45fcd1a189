#pragma once
// A pod as a rule follows it: identity, labels, and every container (init, regular, ephemeral)
// with the state of its current and last terminated instance. Read from pod lists and from the
// lines of a watch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/kube_data.h"
#include "cluster/label_selector.h"
#include "core/result.h"

namespace varneth {

enum class ContainerKind : uint8_t { Init, Regular, Ephemeral };
enum class ContainerState : uint8_t { Waiting, Running, Terminated };

struct TerminatedInfo {
    int64_t exit_code = 0;
    std::string reason;
    std::optional<int64_t> started_at;  // nanoseconds since the epoch
    std::optional<int64_t> finished_at;
    std::string container_id;
    bool operator==(const TerminatedInfo&) const = default;
};

struct ContainerInfo {
    std::string name;
    ContainerKind kind = ContainerKind::Regular;
    // Without a status (not yet scheduled, just created) a container counts as waiting.
    ContainerState state = ContainerState::Waiting;
    std::string reason;                             // waiting or terminated reason
    std::optional<int64_t> started_at;              // running or terminated: when the instance started
    std::optional<TerminatedInfo> terminated;       // state terminated
    std::optional<TerminatedInfo> last_terminated;  // lastState.terminated
    int64_t restart_count = 0;
    std::string container_id;  // the instance the status describes
    bool operator==(const ContainerInfo&) const = default;

    // What tells the current instance apart from earlier and later ones: its container ID, or
    // the restart count where the server gives none.
    std::string instance_id() const;
};

struct PodInfo {
    std::string name;
    std::string namespace_;
    std::string uid;
    std::string resource_version;
    Labels labels;
    std::optional<int64_t> created_at;
    std::optional<int64_t> deleting_since;  // deletionTimestamp
    // Init, regular, ephemeral, each in the order the pod declares them.
    std::vector<ContainerInfo> containers;
    PodPhase phase = PodPhase::Undefined;
    bool operator==(const PodInfo&) const = default;

    // The record the pod list shows.
    PodData pod_data() const;
};

struct PodListInfo {
    std::string resource_version;
    std::vector<PodInfo> pods;
};

enum class WatchEventType : uint8_t { Added, Modified, Deleted, Bookmark, Error };

struct WatchEvent {
    WatchEventType type = WatchEventType::Added;
    PodInfo pod;       // Added, Modified, Deleted; Bookmark: only resource_version
    int64_t code = 0;  // Error: the Status code (410: the resourceVersion is too old)
    std::string message;
};

Result<PodListInfo> parse_pod_list_info(std::string_view json);
// One line of a watch answer.
Result<WatchEvent> parse_watch_event(std::string_view line);

// "2024-03-07T12:00:00Z" or with a fraction or an offset, to nanoseconds since the epoch.
std::optional<int64_t> parse_kube_time(std::string_view text);
// Whole seconds, as the API server reads sinceTime: "2024-03-07T12:00:00Z".
std::string format_kube_time(int64_t nanos);

}  // namespace varneth

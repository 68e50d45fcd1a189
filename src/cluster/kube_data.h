#pragma once
// The plain records the selection views show and the request for the logs of chosen pods.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varneth {

struct NamespaceData {
    std::string label;  // what the list shows
    std::string name;   // used in requests; empty for the all-namespaces entry
    bool selected = false;
    bool all_namespaces = false;
    bool operator==(const NamespaceData&) const = default;
};

enum class PodPhase : uint8_t { Undefined = 0, Pending = 1, Running = 2, Terminating = 3, Succeeded = 4 };

inline std::string_view pod_phase_text(PodPhase phase) {
    static constexpr std::array<std::string_view, 5> TEXTS = {"Undefined", "Pending", "Running",
                                                              "Terminating", "Succeeded"};
    const auto i = static_cast<size_t>(phase);
    return i < TEXTS.size() ? TEXTS[i] : TEXTS[0];
}

struct PodData {
    std::string name;
    std::string namespace_;  // `namespace` is a keyword
    std::vector<std::string> containers;
    PodPhase phase = PodPhase::Undefined;
    bool selected = false;
    bool operator==(const PodData&) const = default;
};

// Container states a rule follows; a set of bits.
enum StateBits : uint8_t {
    STATE_RUNNING = 1,
    STATE_WAITING = 2,
    STATE_TERMINATED = 4,
    STATE_ALL = STATE_RUNNING | STATE_WAITING | STATE_TERMINATED,
};

struct FollowRule {
    std::vector<std::string> contexts;    // at least one
    std::vector<std::string> namespaces;  // none: every namespace
    std::string pod_regex;                // empty: every pod
    std::string label_selector;           // empty: every pod
    std::string container_regex;          // empty: every container
    std::string exclude_regex;            // containers whose name matches are left out; empty: none
    uint8_t states = STATE_RUNNING;
    int64_t since = 1800;               // look-back in seconds for what is already there
    std::optional<int64_t> since_time;  // instead of `since`: nanoseconds since the epoch
    bool previous = false;              // the previous instances' logs, once, instead of following
    bool operator==(const FollowRule&) const = default;
};

// What "Load logs" asks for.
struct LoadPodsData {
    int64_t since = 1800;  // look-back in seconds
    std::vector<PodData> pods;
    std::string context;
    bool previous = false;
    // Set when the logs follow a rule rather than `pods`.
    std::optional<FollowRule> rule;
    bool operator==(const LoadPodsData&) const = default;
};

}  // namespace varneth

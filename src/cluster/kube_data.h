#pragma once
// The plain records the selection views show and the request for the logs of chosen pods.

#include <array>
#include <cstdint>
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

// What "Load logs" asks for.
struct LoadPodsData {
    int64_t since = 1800;  // look-back in seconds
    std::vector<PodData> pods;
    std::string context;
    bool previous = false;
    bool operator==(const LoadPodsData&) const = default;
};

}  // namespace varneth

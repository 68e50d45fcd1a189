/*
 * Gives the bus its single message type, a variant of plain values that a receiver tells apart by
 * alternative. The defaulted comparisons cover the payload, so whole messages can be compared.
 */
#pragma once
// Messages of the application bus, and the kinds of dockable view.

#include <cstdint>
#include <string>
#include <variant>

#include "cluster/kube_data.h"

namespace varneth {

enum class ViewType : uint8_t {
    SavedSearches = 1,
    PodList = 2,
    NamespaceList = 3,
    LogsPlaceholder = 4,
    Log = 5,
};

struct ContextChanged {
    std::string context;
    bool operator==(const ContextChanged&) const = default;
};
struct NamespacesChanged {
    bool operator==(const NamespacesChanged&) const = default;
};
struct LoadLogs {
    LoadPodsData request;
    bool operator==(const LoadLogs&) const = default;
};
// TabViewer publishes this before it asks the view, which may still refuse to close.
struct ViewClosed {
    ViewType view_type = ViewType::Log;
    bool operator==(const ViewClosed&) const = default;
};
struct Exit {
    bool operator==(const Exit&) const = default;
};

using AppMsg = std::variant<ContextChanged, NamespacesChanged, LoadLogs, ViewClosed, Exit>;

}  // namespace varneth

#pragma once
// The application context every view receives while it draws, and the publish-subscribe bus
// over which views tell each other what the user chose. GUI thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/kube_data.h"
#include "config/app_config.h"
#include "core/channel.h"
#include "core/toasts.h"
#include "views/app_msg.h"

namespace varneth {

class KubeSvc;

struct Subscription {
    uint64_t id = 0;
    UnboundedReceiver<AppMsg> receiver;

    // The oldest pending message, without waiting.
    std::optional<AppMsg> poll() { return receiver.try_recv(); }
};

// Subscription ids hashed with a per-process random seed.
struct SeededIdHash {
    size_t operator()(uint64_t id) const noexcept;
};

class AppCtx {
  public:
    AppCtx(std::shared_ptr<AppConfig> config, std::shared_ptr<KubeSvc> kube_svc);
    ~AppCtx();
    AppCtx(const AppCtx&) = delete;
    AppCtx& operator=(const AppCtx&) = delete;

    Subscription subscribe_updates();
    void unsubscribe(uint64_t id);
    // Sends a copy to every subscriber, the publisher's own subscription included.
    void publish(AppMsg message);
    void set_kube_ctx(std::string name) { kube_ctx = std::move(name); }

    std::unordered_map<uint64_t, UnboundedSender<AppMsg>, SeededIdHash> subscribers;
    std::shared_ptr<AppConfig> config;
    std::shared_ptr<KubeSvc> kube_svc;  // owned here; shared only to keep this header light
    ToastQueue toasts;
    std::optional<std::string> kube_ctx;
    std::optional<std::vector<NamespaceData>> namespaces;
    uint64_t next_subscription_id = 0;
    int32_t log_view_count = 0;
};

}  // namespace varneth

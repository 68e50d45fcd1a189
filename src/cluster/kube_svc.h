#pragma once
// The one place where cluster work is started. Owns the worker runtime; its operations return at
// once: the list operations hand back a promise that the calling view polls each frame.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/kube_data.h"
#include "cluster/log_stream.h"
#include "core/promise.h"
#include "core/result.h"
#include "core/runtime.h"

namespace varneth {

class KubeSvc {
  public:
    // Fails with "Could not create runtime" (and the cause) when the runtime cannot start.
    static Result<std::shared_ptr<KubeSvc>> create(RuntimeOptions options = {});
    // Shuts the runtime down: every transfer is cancelled and every thread joined.
    ~KubeSvc();
    KubeSvc(const KubeSvc&) = delete;
    KubeSvc& operator=(const KubeSvc&) = delete;

    // "All" first, then the namespaces in the server's order.
    Promise<std::vector<NamespaceData>> get_namespaces(const std::string& context);
    // The pods of each namespace in turn, each in the server's order; the first failing
    // request fails the whole list.
    Promise<std::vector<PodData>> get_pods(const std::string& context, std::vector<NamespaceData> namespaces);

    // Starts the live log of a log view on this service's runtime; dropping the returned data
    // stops it.
    LogStreamData get_log_stream(std::function<void()> on_batch, const std::string& context,
                                 const std::vector<PodData>& pods,
                                 const std::vector<SavedSearch>& saved_searches, bool previous, int64_t since,
                                 LogStreamOptions options = {}) {
        return varneth::get_log_stream(runtime_, std::move(on_batch), context, pods, saved_searches, previous,
                                       since, std::move(options));
    }

    const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

    // The connect time-out of list requests (tests shorten it).
    std::chrono::milliseconds list_connect_timeout = std::chrono::seconds(10);
    // The limit of silence on a list request once connected (tests shorten it).
    std::chrono::milliseconds list_idle_timeout = DEFAULT_IDLE_TIMEOUT;

  private:
    explicit KubeSvc(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace varneth

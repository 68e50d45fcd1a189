#pragma once
// The one place where cluster work is started. Owns the worker runtime and the HTTP engine; its
// operations return at once: the list operations hand back a promise that the calling view polls
// each frame.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/kube_client.h"
#include "cluster/kube_data.h"
#include "core/promise.h"
#include "core/result.h"
#include "core/runtime.h"
#include "net/http_engine.h"

namespace varneth {

class KubeSvc {
  public:
    // Fails with "Could not create runtime" (and the cause) when the runtime cannot start.
    static Result<std::shared_ptr<KubeSvc>> create(RuntimeOptions options = {});
    // shutdown()
    ~KubeSvc();
    KubeSvc(const KubeSvc&) = delete;
    KubeSvc& operator=(const KubeSvc&) = delete;

    // "All" first, then the namespaces in the server's order.
    Promise<std::vector<NamespaceData>> get_namespaces(const std::string& context);
    // The pods of each namespace in turn, each in the server's order; the first failing
    // request fails the whole list.
    Promise<std::vector<PodData>> get_pods(const std::string& context, std::vector<NamespaceData> namespaces);

    // Every transfer is cancelled and every thread joined; owned threads that do not stop within
    // `deadline` are reported (and still joined).
    void shutdown(std::chrono::milliseconds deadline = THREAD_STOP_DEADLINE);

    // Handles for work started elsewhere (log views): they own no thread.
    ClusterIo io() const { return ClusterIo{runtime_->handle(), http_->handle()}; }
    Runtime& runtime() const { return *runtime_; }
    HttpEngine& http() const { return *http_; }

    // The connect time-out of list requests (tests shorten it).
    std::chrono::milliseconds list_connect_timeout = std::chrono::seconds(10);
    // The limit of silence on a list request once connected (tests shorten it).
    std::chrono::milliseconds list_idle_timeout = DEFAULT_IDLE_TIMEOUT;
    // The largest list answer kept in memory; a longer one (an endless answer) fails the list
    // with "The answer of GET ... is larger than 256 MB".
    size_t list_body_limit = DEFAULT_LIST_BODY_LIMIT;

  private:
    KubeSvc(std::shared_ptr<Runtime> runtime, std::unique_ptr<HttpEngine> http)
        : runtime_(std::move(runtime)), http_(std::move(http)) {}
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<HttpEngine> http_;
};

}  // namespace varneth

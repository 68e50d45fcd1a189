#pragma once
// A Kubernetes API client for one kubeconfig context: the API server, TLS settings, impersonation
// and proxy are resolved when the client is built; credentials are asked for anew by every
// request (a token file is re-read, an exec credential renewed before it expires); every request
// goes through the runtime's HTTP engine.
//
// Clients are cheap to copy (shared state) and are built anew by every task, so a change to the
// kubeconfig takes effect with the next task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "net/http_engine.h"

namespace varneth {

namespace detail {
struct KubeClientState;
}
struct RequestCredentials;

// What cluster work runs on: the task runtime and the HTTP engine, as handles that own no thread.
struct ClusterIo {
    RuntimeHandle runtime;
    HttpHandle http;
};

inline constexpr std::chrono::milliseconds LIST_CONNECT_TIMEOUT = std::chrono::seconds(10);
// The largest whole answer (a list) kept in memory; a longer one fails the request.
inline constexpr size_t DEFAULT_LIST_BODY_LIMIT = size_t{256} * 1024 * 1024;

class KubeClient {
  public:
    KubeClient() = default;
    explicit KubeClient(std::shared_ptr<detail::KubeClientState> state) : state_(std::move(state)) {}

    // GET `path` (relative to the API server) and read the whole answer. `done` runs once, on a
    // worker thread of the runtime (or an exec plugin's thread when the plugin fails), with the
    // body of a 2xx answer, or with an error: a credential failure, a transport failure, an
    // answer larger than the body limit, or a non-success status whose Kubernetes Status message
    // the error carries. After a 401 the credentials are refreshed (exec plugin, token file) and
    // the request sent once more. If the runtime shuts down first, `done` may be dropped.
    void get(std::string path, std::function<void(Result<std::string>)> done) const;

    // GET `path_and_query` and receive the body as a stream (see http_engine.h for the callbacks,
    // which run on the transfer thread). Any status is delivered through on_head and the body.
    // The handle works at once; the request goes out when the credentials are ready (an exec
    // plugin may have to run first). A credential failure ends it through on_done, without
    // on_head. A 401 marks the credentials it carried stale, so the next stream gets fresh ones.
    StreamHandle stream(const std::string& path_and_query, StreamCallbacks callbacks) const;

    // The server URL without a trailing slash.
    const std::string& server() const;
    // The proxy every request uses, empty when none; never log it (it may hold credentials).
    const std::string& proxy_url() const;
    // Shortens the "nothing received" limit of every later request (tests of idle streams).
    void set_idle_timeout(std::chrono::milliseconds timeout);
    // The largest answer get() keeps (0: no limit).
    void set_body_limit(size_t bytes);
    // Whether a 401 can lead to other credentials (a token file, an exec plugin).
    bool refreshable() const;

    explicit operator bool() const { return state_ != nullptr; }

  private:
    void get_attempt(std::string path, std::function<void(Result<std::string>)> done, bool retried) const;
    void fetch(std::string path, RequestCredentials creds, std::function<void(Result<std::string>)> done,
               bool retried) const;
    HttpRequest build_request(std::string_view path_and_query, const RequestCredentials& creds) const;
    std::shared_ptr<detail::KubeClientState> state_;
};

// Builds the client of `context` from the kubeconfig (KUBECONFIG, else ~/.kube/config). Reads
// files (call it on a worker thread) but runs no exec plugin. The proxy: the cluster's
// proxy-url, else the one kubectl takes from the environment (proxy_env.h).
// `connect_timeout`: none for streams, LIST_CONNECT_TIMEOUT for lists.
Result<KubeClient> get_kube_client(const ClusterIo& io, std::string_view context,
                                   std::optional<std::chrono::milliseconds> connect_timeout);

// The request paths. Names are escaped; an empty namespace gives the all-namespaces pod list
// (/api/v1/pods).
std::string namespaces_path();
std::string pods_path(std::string_view namespace_name);
// The follow request of one container's log: query order container, follow, previous,
// sinceSeconds or, when `since_time` is given ("2023-05-04T10:11:12Z"), sinceTime (only without
// previous), tailLines=50000 (only with previous), timestamps.
std::string log_path(std::string_view namespace_name, std::string_view pod, std::string_view container,
                     bool previous, int64_t since_seconds, std::string_view since_time = {});

// Percent-encoding of everything but the unreserved characters (RFC 3986).
std::string escape_component(std::string_view text);

}  // namespace varneth

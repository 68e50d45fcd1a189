#pragma once
// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1), run the way kubectl
// runs them: the command itself (no shell) with its args and env plus KUBERNETES_EXEC_INFO, its
// ExecCredential read from standard output. A credential is kept in memory, keyed by the
// plugin's command, args, env and cluster, until shortly before its expirationTimestamp (or,
// without one, until a 401 invalidates it), so a slow plugin does not run for every request.
//
// A plugin never runs on the runtime's worker pool: each run has an owned thread of its own, so
// a plugin that waits for a login in the browser stalls no other request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/kubeconfig.h"
#include "core/result.h"
#include "core/runtime.h"

namespace varneth {

struct ExecCredentialData {
    std::string token;
    std::string client_certificate_pem;
    std::string client_key_pem;
    std::optional<std::chrono::system_clock::time_point> expiration;
    // When the plugin printed it, and which credential of the process it is (for invalidation).
    std::chrono::system_clock::time_point obtained{};
    uint64_t generation = 0;
};

// How long a plugin may run before it is killed and the request fails: long enough for a plugin
// that waits for a login in the browser, short enough that a hung one does not hold a list or a
// log stream for good.
inline constexpr std::chrono::milliseconds EXEC_PLUGIN_TIMEOUT = std::chrono::minutes(3);
// The limit for the runs that start from now on (tests shorten it).
void set_exec_plugin_timeout(std::chrono::milliseconds timeout);

// A credential is renewed this long before it expires, but never earlier than halfway through its
// lifetime: a credential that lives only seconds still serves the requests of its first half.
inline constexpr std::chrono::seconds EXEC_REFRESH_MARGIN{10};
std::chrono::system_clock::duration exec_refresh_margin(const ExecCredentialData& credential);
// Whether `credential` may still be sent at `now`.
bool exec_credential_fresh(const ExecCredentialData& credential, std::chrono::system_clock::time_point now);

// Parses the plugin's output; `api_version` is the one the kubeconfig asked for.
Result<ExecCredentialData> parse_exec_credential(std::string_view json, std::string_view api_version);

// The KUBERNETES_EXEC_INFO text the plugin gets. With provideClusterInfo it carries the cluster:
// server, tls-server-name, insecure-skip-tls-verify, certificate-authority-data (`ca_pem`, also
// when the kubeconfig names a file), proxy-url and the exec extension's `config`.
std::string exec_info_json(const KubeExecConfig& exec, const KubeCluster& cluster, std::string_view ca_pem);

using ExecCredentialCallback = std::function<void(Result<ExecCredentialData>)>;

// The cached credential when it is still fresh: `done` runs at once, on this thread. Otherwise
// the plugin runs on an owned thread of `runtime`, and every caller that asks for the same
// credential meanwhile waits for that one run: `done` runs on the plugin's thread once it has
// finished. `ca_pem`: the cluster's certificate authority for KUBERNETES_EXEC_INFO.
void get_exec_credential(const RuntimeHandle& runtime, const KubeExecConfig& exec, const KubeCluster& cluster,
                         const std::string& ca_pem, ExecCredentialCallback done);
// After a 401: forgets the credential `generation`, unless a newer one has replaced it already.
void invalidate_exec_credential(const KubeExecConfig& exec, const KubeCluster& cluster, uint64_t generation);
// How many times plugins were started in this process (tests).
uint64_t exec_plugin_runs();

// RFC 3339 date-time ("2024-03-07T10:15:00Z", fractions and offsets allowed).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace varneth

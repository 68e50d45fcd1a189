#pragma once
// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1), run the way kubectl
// runs them: the command itself (no shell) with its args and env plus KUBERNETES_EXEC_INFO, its
// ExecCredential read from standard output. A credential is kept in memory until its
// expirationTimestamp (or, without one, until a 401 invalidates it), keyed by the plugin's
// command, args, env and cluster, so a slow plugin does not run for every request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/kubeconfig.h"
#include "core/result.h"

namespace varneth {

struct ExecCredentialData {
    std::string token;
    std::string client_certificate_pem;
    std::string client_key_pem;
    std::optional<std::chrono::system_clock::time_point> expiration;
};

// How long a plugin may run before it is killed and the request fails: long enough for a plugin
// that waits for a login in the browser, short enough that a hung one does not hold a list or a
// log stream for good.
inline constexpr std::chrono::milliseconds EXEC_PLUGIN_TIMEOUT = std::chrono::minutes(3);
// The limit for the runs that start from now on (tests shorten it).
void set_exec_plugin_timeout(std::chrono::milliseconds timeout);

// Parses the plugin's output; `api_version` is the one the kubeconfig asked for.
Result<ExecCredentialData> parse_exec_credential(std::string_view json, std::string_view api_version);

// The cached credential, or the plugin's fresh one. Blocks while the plugin runs; concurrent
// callers for the same plugin wait for one run.
Result<ExecCredentialData> get_exec_credential(const KubeExecConfig& exec, const KubeCluster& cluster);
// Forgets the cached credential (after a 401).
void invalidate_exec_credential(const KubeExecConfig& exec, const KubeCluster& cluster);
// How many times plugins were started in this process (tests).
uint64_t exec_plugin_runs();

// RFC 3339 date-time ("2024-03-07T10:15:00Z", fractions and offsets allowed).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace varneth

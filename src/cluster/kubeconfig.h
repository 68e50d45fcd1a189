#pragma once
// The kubeconfig, read the way kubectl reads it: the files listed in KUBECONFIG (colon-separated,
// missing ones skipped, the first file to define a name wins), else ~/.kube/config. File paths
// inside a file are relative to that file's directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace varneth {

struct KubeExecConfig {
    std::string api_version;  // client.authentication.k8s.io/v1 or v1beta1
    std::string command;      // resolved against the file's directory when it names a path
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string install_hint;
    bool provide_cluster_info = false;
    std::string interactive_mode;
};

struct KubeCluster {
    std::string server;
    std::string certificate_authority;       // absolute path, or empty
    std::string certificate_authority_data;  // decoded PEM, or empty
    bool insecure_skip_tls_verify = false;
    std::string tls_server_name;
    std::string proxy_url;
    // The `extension` of the cluster's `extensions` entry named client.authentication.k8s.io/exec,
    // as JSON text; empty when there is none. Exec plugins get it with provideClusterInfo.
    std::string exec_config_json;
};

inline constexpr std::string_view EXEC_EXTENSION_NAME = "client.authentication.k8s.io/exec";

struct KubeUser {
    std::string token;
    std::string token_file;  // absolute path, or empty
    std::string username;
    std::string password;
    std::string client_certificate;                                                   // absolute path
    std::string client_certificate_data;                                              // decoded PEM
    std::string client_key;                                                           // absolute path
    std::string client_key_data;                                                      // decoded PEM
    std::string impersonate;                                                          // `as`
    std::string impersonate_uid;                                                      // `as-uid`
    std::vector<std::string> impersonate_groups;                                      // `as-groups`
    std::vector<std::pair<std::string, std::vector<std::string>>> impersonate_extra;  // `as-user-extra`
    std::optional<KubeExecConfig> exec;
    std::string auth_provider;           // its name, when set
    std::string auth_provider_id_token;  // its `id-token`
};

struct KubeContextEntry {
    std::string cluster;
    std::string user;
    std::string namespace_;
};

struct Kubeconfig {
    std::vector<std::pair<std::string, KubeCluster>> clusters;
    std::vector<std::pair<std::string, KubeUser>> users;
    std::vector<std::pair<std::string, KubeContextEntry>> contexts;  // in file order
    std::string current_context;

    std::vector<std::string> context_names() const;
    const KubeCluster* cluster(std::string_view name) const;
    const KubeUser* user(std::string_view name) const;
    const KubeContextEntry* context(std::string_view name) const;
};

// The files kubectl would read, in order (KUBECONFIG, else ~/.kube/config).
std::vector<std::filesystem::path> kubeconfig_paths();

// Reads and merges the files; missing files are skipped, an unreadable or invalid one is an
// error "Failed to load kubeconfig <path>: ...".
Result<Kubeconfig> load_kubeconfig(const std::vector<std::filesystem::path>& paths);
inline Result<Kubeconfig> load_kubeconfig() {
    return load_kubeconfig(kubeconfig_paths());
}

// Adds the entries of a later file: a name already present keeps its first definition, and the
// current context is the first file's that names one.
void merge_kubeconfig(Kubeconfig& into, Kubeconfig&& from);

// One file's text; `dir` resolves its relative paths.
Result<Kubeconfig> parse_kubeconfig(std::string_view text, const std::filesystem::path& dir);

// The context names for the picker, in file order.
Result<std::vector<std::string>> read_context_names();

// A YAML node as JSON text, typed as Kubernetes reads YAML: plain scalars that read as null,
// true/false or a number become those, everything else a string.
Result<std::string> yaml_to_json(const std::string& yaml_text);

// Standard Base64 (padding optional when decoding; whitespace ignored).
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace varneth

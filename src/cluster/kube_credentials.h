#pragma once
// The credentials of a kubeconfig user, as every request asks for them anew: static ones (token,
// basic, client certificate, impersonation) are fixed when the client is built; a token file is
// re-read as client-go re-reads it (when the token read is older than 50 seconds, and after a
// 401); an exec plugin's credential is renewed shortly before it expires and after a 401.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/kubeconfig.h"
#include "core/result.h"
#include "core/runtime.h"

namespace varneth {

// A token read from a token file is used for at most this long (client-go: a minute, less its
// 10 seconds of leeway).
inline constexpr std::chrono::seconds TOKEN_FILE_REREAD_AFTER{50};

// What one request carries.
struct RequestCredentials {
    std::vector<std::string> headers;  // "Authorization: ...", "Impersonate-...: ..."; never log them
    std::string cert_pem;
    std::string key_pem;
    // Which refreshable credential this is, so that a 401 forgets it and no newer one.
    uint64_t exec_generation = 0;
    std::optional<std::chrono::steady_clock::time_point> token_file_read_at;
};

class CredentialSource : public std::enable_shared_from_this<CredentialSource> {
  public:
    // Checks what can be checked up front (client certificate files, removed auth providers);
    // reads no token file and runs no plugin. `ca_pem`: the cluster's certificate authority, for
    // an exec plugin that asks for the cluster's details.
    static Result<std::shared_ptr<const CredentialSource>> create(const KubeCluster& cluster,
                                                                  const KubeUser& user, std::string ca_pem);

    // The credentials to send now. `done` runs at once on this thread, or, while an exec plugin
    // runs, on the plugin's thread when it has finished.
    void get(const RuntimeHandle& runtime, std::function<void(Result<RequestCredentials>)> done) const;
    // A request sent with `used` got 401: the next get() reads the token file again or runs the
    // plugin again (unless that already happened for a newer request).
    void refused(const RequestCredentials& used) const;
    // Whether refused() can lead to other credentials (a token file or an exec plugin).
    bool refreshable() const;

  private:
    CredentialSource() = default;
    Result<RequestCredentials> complete(RequestCredentials c) const;

    KubeCluster cluster_;
    KubeUser user_;
    std::string ca_pem_;
    std::string static_bearer_;
    std::vector<std::string> impersonation_;
    std::string cert_pem_;
    std::string key_pem_;
};

// A file's whole content; the error names `what` and the path.
Result<std::string> read_text_file(const std::string& path, std::string_view what);
// Checks PEM data up front, so a bad file gives a clear error instead of a failed handshake.
Result<void> check_certificates(const std::string& pem, std::string_view what);

// client-go's escaping of an impersonation extra key in its header name: every byte that is not
// an HTTP token character, and '%', as %XX.
std::string impersonate_extra_header_key(std::string_view key);

// The messages kubectl gives for the auth providers it no longer has; none for others.
std::optional<std::string> removed_auth_provider_message(std::string_view name);

}  // namespace varneth

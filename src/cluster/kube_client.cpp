#include "cluster/kube_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "cluster/exec_credential.h"
#include "cluster/kube_api.h"
#include "cluster/kubeconfig.h"
#include "core/log.h"
#include "core/runtime.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::kube_client";
using Clock = std::chrono::steady_clock;
constexpr auto TOKEN_FILE_MAX_AGE = std::chrono::minutes(1);
}  // namespace

namespace detail {
struct KubeClientState {
    ClusterIo io;
    std::string server;
    KubeCluster cluster;
    KubeUser user;
    std::string proxy_url;
    std::optional<std::chrono::milliseconds> connect_timeout;

    std::mutex mutex;
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    std::vector<std::string> auth_headers;  // Authorization and impersonation
    TlsOptions tls;
};
}  // namespace detail

namespace {

Result<std::string> read_text_file(const std::string& path, std::string_view what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error("Failed to read {} {}: {}", what, path, std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no PEM data";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Checks PEM data up front, so a bad file gives a clear error instead of a failed handshake.
Result<void> check_certificates(const std::string& pem, std::string_view what) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    int certs = 0;
    if (infos) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
            if (sk_X509_INFO_value(infos, i)->x509) ++certs;
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    if (certs == 0) return make_error("unusable {}: {}", what, openssl_error());
    ERR_clear_error();
    return {};
}

Result<void> check_key(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!key) return make_error("unusable client key: {}", openssl_error());
    EVP_PKEY_free(key);
    return {};
}

// Token files are re-read at most once a minute, and at once after a 401.
struct TokenFileCache {
    std::mutex mutex;
    struct Entry {
        std::string token;
        Clock::time_point read_at;
    };
    std::map<std::string, Entry> entries;
};
TokenFileCache token_files;

Result<std::string> token_from_file(const std::string& path, bool force) {
    std::lock_guard lock(token_files.mutex);
    auto it = token_files.entries.find(path);
    if (!force && it != token_files.entries.end() && Clock::now() - it->second.read_at < TOKEN_FILE_MAX_AGE)
        return it->second.token;
    auto text = read_text_file(path, "tokenFile");
    if (!text) return text;
    std::string token = *text;
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front())))
        token.erase(token.begin());
    token_files.entries[path] = {token, Clock::now()};
    return token;
}

struct Credentials {
    std::vector<std::string> headers;
    std::string cert_pem;
    std::string key_pem;
};

Result<Credentials> resolve_credentials(const KubeCluster& cluster, const KubeUser& user, bool refresh) {
    Credentials c;
    if (!user.client_certificate_data.empty()) {
        c.cert_pem = user.client_certificate_data;
    } else if (!user.client_certificate.empty()) {
        auto pem = read_text_file(user.client_certificate, "client-certificate");
        if (!pem) return std::unexpected(pem.error());
        c.cert_pem = std::move(*pem);
    }
    if (!user.client_key_data.empty()) {
        c.key_pem = user.client_key_data;
    } else if (!user.client_key.empty()) {
        auto pem = read_text_file(user.client_key, "client-key");
        if (!pem) return std::unexpected(pem.error());
        c.key_pem = std::move(*pem);
    }

    std::string bearer;
    if (!user.token.empty()) {
        bearer = user.token;
    } else if (!user.token_file.empty()) {
        auto token = token_from_file(user.token_file, refresh);
        if (!token) return std::unexpected(token.error());
        bearer = std::move(*token);
    }
    if (bearer.empty() && !user.username.empty()) {
        c.headers.push_back("Authorization: Basic " + base64_encode(user.username + ":" + user.password));
    } else {
        if (bearer.empty() && !user.auth_provider_id_token.empty()) bearer = user.auth_provider_id_token;
        if (bearer.empty() && user.exec) {
            if (refresh) invalidate_exec_credential(*user.exec, cluster);
            auto cred = get_exec_credential(*user.exec, cluster);
            if (!cred) return std::unexpected(cred.error());
            bearer = cred->token;
            if (!cred->client_certificate_pem.empty()) {
                c.cert_pem = cred->client_certificate_pem;
                c.key_pem = cred->client_key_pem;
            }
        }
        if (!bearer.empty()) c.headers.push_back("Authorization: Bearer " + bearer);
    }
    if (!user.impersonate.empty()) c.headers.push_back("Impersonate-User: " + user.impersonate);
    if (!user.impersonate_uid.empty()) c.headers.push_back("Impersonate-Uid: " + user.impersonate_uid);
    for (const auto& g : user.impersonate_groups)
        c.headers.push_back("Impersonate-Group: " + g);
    for (const auto& h : c.headers)
        if (h.find_first_of("\r\n") != std::string::npos)
            return make_error("credentials or impersonation settings contain a line break");

    if (c.cert_pem.empty() != c.key_pem.empty())
        return make_error("the user has a client certificate without a key, or a key without a certificate");
    if (!c.cert_pem.empty()) {
        auto ok = check_certificates(c.cert_pem, "client certificate");
        if (!ok) return std::unexpected(ok.error());
        ok = check_key(c.key_pem);
        if (!ok) return std::unexpected(ok.error());
    }
    return c;
}

Result<void> apply_credentials(detail::KubeClientState& s, bool refresh) {
    auto creds = resolve_credentials(s.cluster, s.user, refresh);
    if (!creds) return std::unexpected(creds.error());
    std::lock_guard lock(s.mutex);
    s.auth_headers = std::move(creds->headers);
    s.tls.client_cert_pem = std::move(creds->cert_pem);
    s.tls.client_key_pem = std::move(creds->key_pem);
    return {};
}

bool refreshable(const KubeUser& user) {
    return user.token.empty() && (!user.token_file.empty() || (user.exec && user.username.empty()));
}

// Checks the URL's form; the error never repeats the URL, which may hold credentials.
Result<void> check_url(const std::string& url, std::initializer_list<std::string_view> schemes,
                       std::string_view what) {
    CURLU* u = curl_url();
    if (!u) return make_error("out of memory");
    const CURLUcode rc =
        curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    char* scheme = nullptr;
    char* host = nullptr;
    if (rc == CURLUE_OK) {
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
    }
    const std::string s = scheme ? scheme : "";
    const bool has_host = host && *host;
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return make_error("invalid {}: {}", what, curl_url_strerror(rc));
    if (!has_host) return make_error("invalid {}: no host", what);
    for (auto allowed : schemes)
        if (s == allowed) return {};
    return make_error("invalid {}: unsupported scheme '{}'", what, s);
}

std::string env_proxy() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return {};
}

}  // namespace

// ---- paths ----

std::string escape_component(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += HEX[ch >> 4];
            out += HEX[ch & 15];
        }
    }
    return out;
}

std::string namespaces_path() {
    return "/api/v1/namespaces";
}

std::string pods_path(std::string_view namespace_name) {
    return "/api/v1/namespaces/" + escape_component(namespace_name) + "/pods";
}

std::string log_path(std::string_view namespace_name, std::string_view pod, std::string_view container,
                     bool previous, int64_t since_seconds) {
    std::string p = "/api/v1/namespaces/" + escape_component(namespace_name) + "/pods/" +
                    escape_component(pod) + "/log?container=" + escape_component(container) + "&follow=true";
    if (previous)
        p += "&previous=true&tailLines=50000";
    else
        p += "&sinceSeconds=" + std::to_string(since_seconds);
    p += "&timestamps=true";
    return p;
}

// ---- client ----

Result<KubeClient> get_kube_client(const ClusterIo& io, std::string_view context,
                                   std::optional<std::chrono::milliseconds> connect_timeout) {
    auto cfg = load_kubeconfig();
    if (!cfg) return std::unexpected(cfg.error());
    const KubeContextEntry* ctx = cfg->context(context);
    if (!ctx) return make_error("context '{}' not found", context);
    const KubeCluster* cluster = cfg->cluster(ctx->cluster);
    if (!cluster) return make_error("cluster '{}' of context '{}' not found", ctx->cluster, context);
    const KubeUser* user = cfg->user(ctx->user);
    if (!user && !ctx->user.empty())
        return make_error("user '{}' of context '{}' not found", ctx->user, context);

    auto s = std::make_shared<detail::KubeClientState>();
    s->io = io;
    s->cluster = *cluster;
    if (user) s->user = *user;
    s->connect_timeout = connect_timeout;
    s->server = cluster->server;
    while (!s->server.empty() && s->server.back() == '/')
        s->server.pop_back();
    if (s->server.empty()) return make_error("cluster '{}' has no server", ctx->cluster);
    if (auto ok = check_url(s->server, {"https", "http"}, "server URL"); !ok)
        return wrap_error(ok.error(), fmt::format("cluster '{}'", ctx->cluster));

    s->proxy_url = !cluster->proxy_url.empty() ? cluster->proxy_url : env_proxy();
    if (!s->proxy_url.empty()) {
        if (auto ok = check_url(s->proxy_url, {"http", "https", "socks5", "socks5h", "socks4", "socks4a"},
                                "proxy URL");
            !ok)
            return std::unexpected(ok.error());
    }

    s->tls.insecure_skip_verify = cluster->insecure_skip_tls_verify;
    s->tls.server_name = cluster->tls_server_name;
    if (!cluster->certificate_authority_data.empty()) {
        s->tls.ca_pem = cluster->certificate_authority_data;
    } else if (!cluster->certificate_authority.empty()) {
        auto pem = read_text_file(cluster->certificate_authority, "certificate-authority");
        if (!pem) return std::unexpected(pem.error());
        s->tls.ca_pem = std::move(*pem);
    }
    if (!s->tls.ca_pem.empty()) {
        if (auto ok = check_certificates(s->tls.ca_pem, "certificate-authority data"); !ok)
            return std::unexpected(ok.error());
    }
    if (auto ok = apply_credentials(*s, false); !ok) return std::unexpected(ok.error());
    return KubeClient(std::move(s));
}

const std::string& KubeClient::server() const {
    return state_->server;
}
const std::string& KubeClient::proxy_url() const {
    return state_->proxy_url;
}

void KubeClient::set_idle_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(state_->mutex);
    state_->idle_timeout = timeout;
}

HttpRequest KubeClient::make_request(std::string_view path_and_query) const {
    HttpRequest r;
    r.url = state_->server + std::string(path_and_query);
    r.connect_timeout = state_->connect_timeout;
    r.proxy_url = state_->proxy_url;
    std::lock_guard lock(state_->mutex);
    r.idle_timeout = state_->idle_timeout;
    r.tls = state_->tls;
    r.headers = state_->auth_headers;
    r.headers.push_back("User-Agent: varneth/" VARNETH_VERSION);
    return r;
}

void KubeClient::get(std::string path, std::function<void(Result<std::string>)> done) const {
    get_attempt(std::move(path), std::move(done), false);
}

void KubeClient::get_attempt(std::string path, std::function<void(Result<std::string>)> done,
                             bool retried) const {
    if (state_->io.runtime.is_shut_down()) return;
    HttpRequest req = make_request(path);
    req.headers.push_back("Accept: application/json");
    req.compressed = true;
    auto self = *this;
    state_->io.http.fetch(std::move(req), [self, path = std::move(path), done = std::move(done),
                                           retried](Result<HttpResponse> response) mutable {
        // Parsing and credential refreshes never run on the transfer thread.
        self.state_->io.runtime.spawn([self, path = std::move(path), done = std::move(done), retried,
                                       response = std::move(response)]() mutable {
            const std::string what = fmt::format("GET {}", path);
            if (!response) {
                done(wrap_error(response.error(), what));
                return;
            }
            const long status = response->status;
            if (status >= 200 && status < 300) {
                done(std::move(response->body));
                return;
            }
            if (status == 401 && !retried && refreshable(self.state_->user)) {
                LOG_INFO("Unauthorized; refreshing the credentials of the request");
                if (auto ok = apply_credentials(*self.state_, true); !ok) {
                    done(wrap_error(ok.error(), what));
                    return;
                }
                self.get_attempt(std::move(path), std::move(done), true);
                return;
            }
            done(std::unexpected(status_error(status, response->body)
                                     .context(fmt::format("{} failed with status {}", what, status))));
        });
    });
}

StreamHandle KubeClient::stream(const std::string& path_and_query, StreamCallbacks callbacks) const {
    if (state_->io.runtime.is_shut_down()) {
        if (callbacks.on_done) callbacks.on_done(make_error("The runtime is shut down"));
        return {};
    }
    HttpRequest req = make_request(path_and_query);
    if (refreshable(state_->user)) {
        // A 401 on a stream marks the credentials stale: the next request runs the plugin or
        // reads the token file again.
        auto inner = std::move(callbacks.on_head);
        std::weak_ptr<detail::KubeClientState> weak = state_;
        callbacks.on_head = [inner = std::move(inner), weak](long status) {
            if (status == 401) {
                if (auto s = weak.lock()) {
                    if (s->user.exec) invalidate_exec_credential(*s->user.exec, s->cluster);
                    if (!s->user.token_file.empty()) {
                        std::lock_guard lock(token_files.mutex);
                        token_files.entries.erase(s->user.token_file);
                    }
                }
            }
            if (inner) inner(status);
        };
    }
    return state_->io.http.stream(std::move(req), std::move(callbacks));
}

}  // namespace varneth

/*
 * Builds a client for one kubeconfig context and sends its requests to the API server.
 * get_kube_client resolves and checks server, proxy, certificates and credentials up front, so a
 * bad setting fails before any request. Copies of a client share one state, and each asynchronous
 * step holds such a copy to keep it alive. A get fetches credentials, collects the body in
 * transfer callbacks and finishes on the runtime, repeating itself once after a 401. A stream
 * returns its handle first, starts once credentials arrive, and leaves reconnecting to its caller.
 */
#include "cluster/kube_client.h"

#include <curl/curl.h>

#include <mutex>

#include "cluster/kube_api.h"
#include "cluster/kube_credentials.h"
#include "cluster/kubeconfig.h"
#include "cluster/proxy_env.h"
#include "core/log.h"
#include "core/runtime.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::kube_client";
}  // namespace

namespace detail {
// Shared by all copies of a client. Everything above the mutex is filled in by get_kube_client and
// only read afterwards, so it needs no lock.
struct KubeClientState {
    ClusterIo io;
    std::string server;
    std::shared_ptr<const CredentialSource> credentials;
    std::string proxy_url;
    std::optional<std::chrono::milliseconds> connect_timeout;
    TlsOptions tls;  // without the client certificate, which comes with the credentials

    // Guards the two limits below, which the setters may change while requests are being built on
    // other threads.
    std::mutex mutex;
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    size_t body_limit = DEFAULT_LIST_BODY_LIMIT;
};
}  // namespace detail

namespace {

// Checks the URL's form; the error never repeats the URL, which may hold credentials.
Result<void> check_url(const std::string& url, std::initializer_list<std::string_view> schemes,
                       std::string_view what) {
    // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it cannot transfer, so the list of allowed
    // schemes decides and the error can name the scheme. CURLU_GUESS_SCHEME accepts a URL without
    // one, such as a proxy given as host and port.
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
    // Scheme and host are evaluated before curl_free releases them. Both stay null when parsing
    // failed, which the checks here allow for.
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

// The server as kubectl reads it: without a scheme it is https when the kubeconfig gives TLS
// settings (a certificate authority, a client certificate, insecure-skip-tls-verify), else http.
std::string server_with_scheme(const KubeCluster& cluster, const KubeUser* user) {
    std::string server = cluster.server;
    while (!server.empty() && server.back() == '/')
        server.pop_back();
    if (server.empty() || server.find("://") != std::string::npos) return server;
    const bool tls = !cluster.certificate_authority.empty() || !cluster.certificate_authority_data.empty() ||
                     cluster.insecure_skip_tls_verify ||
                     (user && (!user->client_certificate.empty() || !user->client_certificate_data.empty()));
    return (tls ? "https://" : "http://") + server;
}

// Uses the largest unit that divides the size exactly, so nothing is rounded: 1572864 gives "1536
// KB" and 1536 gives "1536 bytes".
std::string size_text(size_t bytes) {
    constexpr size_t MB = 1024 * 1024;
    constexpr size_t KB = 1024;
    if (bytes % MB == 0) return fmt::format("{} MB", bytes / MB);
    if (bytes % KB == 0) return fmt::format("{} KB", bytes / KB);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

// ---- paths ----

std::string escape_component(std::string_view text) {
    // Percent-encodes each byte outside the unreserved set of RFC 3986. A slash, 0x2F, becomes
    // "%2F" and so cannot split a path segment or begin a new one.
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because isalnum is undefined for negative values and the shift below needs an
    // index from 0 to 15.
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
    // All namespaces as kubectl asks for them: an empty path segment is answered with a redirect
    // by kubectl proxy and other front ends that clean paths.
    if (namespace_name.empty()) return "/api/v1/pods";
    return "/api/v1/namespaces/" + escape_component(namespace_name) + "/pods";
}

// For pod "web-1", container "app" in "shop" and 60 seconds this ends in
// "/shop/pods/web-1/log?container=app&follow=true&sinceSeconds=60&timestamps=true". Exactly one
// range applies: previous wins over since_time, which wins over since_seconds.
std::string log_path(std::string_view namespace_name, std::string_view pod, std::string_view container,
                     bool previous, int64_t since_seconds, std::string_view since_time) {
    std::string p = "/api/v1/namespaces/" + escape_component(namespace_name) + "/pods/" +
                    escape_component(pod) + "/log?container=" + escape_component(container) + "&follow=true";
    if (previous)
        p += "&previous=true&tailLines=50000";
    else if (!since_time.empty())
        p += "&sinceTime=" + escape_component(since_time);
    else
        p += "&sinceSeconds=" + std::to_string(since_seconds);
    p += "&timestamps=true";
    return p;
}

// ---- client ----

Result<KubeClient> get_kube_client(const ClusterIo& io, std::string_view context,
                                   std::optional<std::chrono::milliseconds> connect_timeout) {
    // The kubeconfig is read anew for each client and dropped on return, so the state gets copies
    // of what it needs.
    auto cfg = load_kubeconfig();
    if (!cfg) return std::unexpected(cfg.error());
    const KubeContextEntry* ctx = cfg->context(context);
    if (!ctx) return make_error("context '{}' not found", context);
    const KubeCluster* cluster = cfg->cluster(ctx->cluster);
    if (!cluster) return make_error("cluster '{}' of context '{}' not found", ctx->cluster, context);
    const KubeUser* user = cfg->user(ctx->user);
    // A context may name no user and then goes without user credentials; a name that is not in the
    // kubeconfig is an error.
    if (!user && !ctx->user.empty())
        return make_error("user '{}' of context '{}' not found", ctx->user, context);

    auto s = std::make_shared<detail::KubeClientState>();
    s->io = io;
    s->connect_timeout = connect_timeout;
    s->server = server_with_scheme(*cluster, user);
    if (s->server.empty()) return make_error("cluster '{}' has no server", ctx->cluster);
    if (auto ok = check_url(s->server, {"https", "http"}, "server URL"); !ok)
        return wrap_error(ok.error(), fmt::format("cluster '{}'", ctx->cluster));

    // The cluster's own proxy-url takes precedence; the environment is consulted only without one.
    // Either way the result passes the same check below.
    if (!cluster->proxy_url.empty()) {
        s->proxy_url = cluster->proxy_url;
    } else {
        auto proxy = proxy_for_server(s->server, proxy_env_from_environment());
        if (!proxy) return std::unexpected(proxy.error());
        s->proxy_url = std::move(*proxy);
    }
    if (!s->proxy_url.empty()) {
        if (auto ok = check_url(s->proxy_url, {"http", "https", "socks5", "socks5h", "socks4", "socks4a"},
                                "proxy URL");
            !ok)
            return std::unexpected(ok.error());
    }

    s->tls.insecure_skip_verify = cluster->insecure_skip_tls_verify;
    s->tls.server_name = cluster->tls_server_name;
    // Inline data wins over the file. The file is read once here, so a change to it takes a new
    // client to be noticed.
    if (!cluster->certificate_authority_data.empty()) {
        s->tls.ca_pem = cluster->certificate_authority_data;
    } else if (!cluster->certificate_authority.empty()) {
        auto pem = read_text_file(cluster->certificate_authority, "certificate-authority");
        if (!pem) return std::unexpected(pem.error());
        s->tls.ca_pem = std::move(*pem);
    }
    // Checked even when verification is skipped, so that damaged certificate data is reported here
    // and not by a later connection.
    if (!s->tls.ca_pem.empty()) {
        if (auto ok = check_certificates(s->tls.ca_pem, "certificate-authority data"); !ok)
            return std::unexpected(ok.error());
    }
    // The credential source gets the server with its scheme completed, the same text the requests
    // use, and not the kubeconfig's raw value.
    KubeCluster cluster_seen = *cluster;
    cluster_seen.server = s->server;
    auto creds = CredentialSource::create(cluster_seen, user ? *user : KubeUser{}, s->tls.ca_pem);
    if (!creds) return std::unexpected(creds.error());
    s->credentials = std::move(*creds);
    return KubeClient(std::move(s));
}

const std::string& KubeClient::server() const {
    return state_->server;
}
const std::string& KubeClient::proxy_url() const {
    return state_->proxy_url;
}

// Applies to all copies of this client, but only to requests built after the call.
void KubeClient::set_idle_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(state_->mutex);
    state_->idle_timeout = timeout;
}

void KubeClient::set_body_limit(size_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->body_limit = bytes;
}

bool KubeClient::refreshable() const {
    return state_->credentials->refreshable();
}

// Adds the credentials to a copy of the shared TLS options, so the state never holds a client
// certificate and each request can carry a renewed one.
HttpRequest KubeClient::build_request(std::string_view path_and_query,
                                      const RequestCredentials& creds) const {
    HttpRequest r;
    r.url = state_->server + std::string(path_and_query);
    r.connect_timeout = state_->connect_timeout;
    r.proxy_url = state_->proxy_url;
    r.tls = state_->tls;
    r.tls.client_cert_pem = creds.cert_pem;
    r.tls.client_key_pem = creds.key_pem;
    r.headers = creds.headers;
    r.headers.push_back("User-Agent: varneth/" VARNETH_VERSION);
    // Held only until the return. Callers must not hold the mutex already, as it is not recursive.
    std::lock_guard lock(state_->mutex);
    r.idle_timeout = state_->idle_timeout;
    return r;
}

void KubeClient::get(std::string path, std::function<void(Result<std::string>)> done) const {
    get_attempt(std::move(path), std::move(done), false);
}

// The retried flag limits a request to two attempts. After a shutdown the function returns without
// calling done.
void KubeClient::get_attempt(std::string path, std::function<void(Result<std::string>)> done,
                             bool retried) const {
    if (state_->io.runtime.is_shut_down()) return;
    auto self = *this;
    // Credentials first: at once, or once an exec plugin has run on its own thread.
    state_->credentials->get(state_->io.runtime, [self, path = std::move(path), done = std::move(done),
                                                  retried](Result<RequestCredentials> creds) mutable {
        if (!creds) {
            // The credential's error says what failed (a plugin, a token file) by itself.
            done(std::unexpected(std::move(creds.error())));
            return;
        }
        self.fetch(std::move(path), std::move(*creds), std::move(done), retried);
    });
}

// Sends one attempt. The path and credentials travel on into on_done, because a 401 needs both
// again: the credentials to report them as refused, the path to repeat the request.
void KubeClient::fetch(std::string path, RequestCredentials creds,
                       std::function<void(Result<std::string>)> done, bool retried) const {
    // Has to come before the moves into on_done below, which empty path and creds.
    HttpRequest req = build_request(path, creds);
    req.headers.push_back("Accept: application/json");
    req.compressed = true;
    size_t limit = 0;
    {
        std::lock_guard lock(state_->mutex);
        limit = state_->body_limit;
    }
    struct Answer {
        long status = 0;
        std::string body;
        bool too_large = false;
    };
    // The three callbacks share this object: the first two fill it, and the finishing task reads
    // it.
    auto answer = std::make_shared<Answer>();
    StreamCallbacks cb;
    cb.on_head = [answer](long status) { answer->status = status; };
    cb.on_chunk = [answer, limit](std::string_view chunk) {
        // An endless or huge answer is cut off before it takes the memory.
        if (limit > 0 && answer->body.size() + chunk.size() > limit) {
            answer->too_large = true;
            // Assigning a new string frees the memory, which clear() would keep. With a limit of
            // 10 and 8 bytes stored, a chunk of 2 still fits and one of 3 aborts. A limit of 0
            // turns the check off.
            answer->body = std::string();
            return ChunkAction::Abort;
        }
        answer->body.append(chunk);
        return ChunkAction::Continue;
    };
    auto self = *this;
    cb.on_done = [self, answer, limit, path = std::move(path), creds = std::move(creds),
                  done = std::move(done), retried](Result<void> result) mutable {
        // Parsing and credential refreshes never run on the transfer thread.
        self.state_->io.runtime.spawn([self, answer, limit, path = std::move(path), creds = std::move(creds),
                                       done = std::move(done), retried,
                                       result = std::move(result)]() mutable {
            const std::string what = fmt::format("GET {}", path);
            // Looked at before the transfer's result, so the caller learns of the size limit
            // whatever result the abort produced.
            if (answer->too_large) {
                done(make_error("The answer of {} is larger than {}", what, size_text(limit)));
                return;
            }
            if (!result) {
                done(wrap_error(result.error(), what));
                return;
            }
            const long status = answer->status;
            if (status >= 200 && status < 300) {
                done(std::move(answer->body));
                return;
            }
            // Only a first 401 with credentials that can be renewed is repeated. A second 401, or
            // one with fixed credentials, falls through to the error below.
            if (status == 401 && !retried && self.state_->credentials->refreshable()) {
                LOG_INFO("Unauthorized; refreshing the credentials of the request");
                // Must precede the new attempt, which could otherwise be given the same
                // credentials again.
                self.state_->credentials->refused(creds);
                self.get_attempt(std::move(path), std::move(done), true);
                return;
            }
            done(std::unexpected(status_error(status, answer->body)
                                     .context(fmt::format("{} failed with status {}", what, status))));
        });
    };
    state_->io.http.stream(std::move(req), std::move(cb));
}

// Unlike get, this reports a shutdown through on_done. A failure to obtain credentials also
// reaches on_done alone, without on_head having run.
StreamHandle KubeClient::stream(const std::string& path_and_query, StreamCallbacks callbacks) const {
    if (state_->io.runtime.is_shut_down()) {
        if (callbacks.on_done) callbacks.on_done(make_error("The runtime is shut down"));
        return {};
    }
    // The handle works at once; the request goes out once the credentials are there.
    StreamHandle handle = state_->io.http.reserve_stream();
    auto self = *this;
    state_->credentials->get(
        state_->io.runtime, [self, handle, path = path_and_query,
                             callbacks = std::move(callbacks)](Result<RequestCredentials> creds) mutable {
            if (!creds) {
                if (callbacks.on_done) callbacks.on_done(std::unexpected(std::move(creds.error())));
                return;
            }
            // Built before the credentials are moved into the on_head wrapper below.
            HttpRequest req = self.build_request(path, *creds);
            if (self.state_->credentials->refreshable()) {
                // A 401 marks these credentials stale: the next connection reads the token file or
                // runs the plugin again.
                auto inner = std::move(callbacks.on_head);
                // Weak, so that the callbacks of a long-lived stream do not keep the credential
                // source alive; once it is gone there is nothing to mark as refused.
                std::weak_ptr<const CredentialSource> weak = self.state_->credentials;
                callbacks.on_head = [inner = std::move(inner), weak, used = std::move(*creds)](long status) {
                    if (status == 401)
                        if (auto source = weak.lock()) source->refused(used);
                    // The caller's on_head sees the 401 as well, since the stream does not repeat
                    // the request by itself.
                    if (inner) inner(status);
                };
            }
            self.state_->io.http.start_reserved(handle, std::move(req), std::move(callbacks));
        });
    return handle;
}

}  // namespace varneth

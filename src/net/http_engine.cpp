#include "net/http_engine.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::net::http_engine";
using Clock = std::chrono::steady_clock;
// Upper bound of one wait; idle deadlines are checked at least this often.
constexpr auto MAX_WAIT = std::chrono::milliseconds(1000);
}  // namespace

namespace detail {

struct TransferShared {
    uint64_t id = 0;
    // Bumped by every resume(); lets a resume that races with on_chunk cancel its Pause.
    std::atomic<uint64_t> resume_gen{0};
    // Set by cancel(), so that a reserved transfer cancelled before its start never starts.
    std::atomic<bool> cancelled{false};
};

struct Command {
    enum class Kind : uint8_t { Add, Cancel, Resume } kind;
    uint64_t id = 0;
    std::shared_ptr<TransferShared> shared;
    HttpRequest request;
    StreamCallbacks callbacks;
};

struct EngineShared {
    std::mutex mutex;
    std::vector<Command> commands;
    CURLM* multi = nullptr;  // valid while !closed; wakeups happen under the mutex
    bool closed = false;
    bool stopping = false;
    std::atomic<uint64_t> next_id{1};
    std::atomic<size_t> active{0};

    // False when the engine no longer takes commands.
    bool post(Command command) {
        std::lock_guard lock(mutex);
        if (closed || stopping) return false;
        commands.push_back(std::move(command));
        curl_multi_wakeup(multi);
        return true;
    }
};

}  // namespace detail

namespace {

struct Transfer {
    std::shared_ptr<detail::TransferShared> shared;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    StreamCallbacks callbacks;
    std::chrono::milliseconds idle_timeout{0};
    Clock::time_point last_activity;
    bool head_sent = false;
    bool paused = false;
    bool failed_in_callback = false;
    bool aborted = false;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
        if (connect_to) curl_slist_free_all(connect_to);
    }
};

bool is_tls_error(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// What a failed verification of the server means to a user, in words; empty when it is something
// else (libcurl's own text then stands alone).
std::string tls_reason(CURL* easy, std::string_view detail) {
    long verify = X509_V_OK;
    if (easy) curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    switch (verify) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "the server's certificate has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "the server's certificate is not valid yet";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return "the server's certificate is not signed by a trusted certificate authority "
                   "(certificate-authority of the kubeconfig)";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "the server's certificate is not valid for the server's name";
        default:
            break;
    }
    // libcurl checks the name itself, after OpenSSL has accepted the chain.
    if (detail.find("subject name") != std::string_view::npos ||
        detail.find("does not match target host name") != std::string_view::npos)
        return "the server's certificate is not valid for the server's name";
    return {};
}

Error transfer_error(CURLcode code, const char* errbuf, CURL* easy) {
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (!is_tls_error(code)) return Error(std::move(detail));
    std::string reason = tls_reason(easy, detail);
    Error err(std::move(detail));
    if (!reason.empty()) err = std::move(err).context(std::move(reason));
    return std::move(err).context("TLS");
}

// The URL as the diagnostic log may show it: without the user and password a kubeconfig may
// put into it. Headers, which carry the credentials, are never logged.
std::string loggable_url(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t host = scheme + 3;
    const size_t end = url.find_first_of("/?#", host);
    const std::string_view authority = url.substr(host, end == std::string_view::npos ? end : end - host);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

void report_head(Transfer& t) {
    if (t.head_sent) return;
    t.head_sent = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    LOG_TRACE("Transfer {}: status {}", t.shared->id, status);
    if (t.callbacks.on_head) t.callbacks.on_head(status);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    // The empty line closes a head; informational (1xx) heads are followed by the real one.
    if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) report_head(t);
    }
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    report_head(t);
    if (n == 0 || !t.callbacks.on_chunk) return n;
    const uint64_t gen = t.shared->resume_gen.load(std::memory_order_acquire);
    ChunkAction action = ChunkAction::Continue;
    try {
        action = t.callbacks.on_chunk(std::string_view(data, n));
    } catch (...) {
        t.failed_in_callback = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (action == ChunkAction::Abort) {
        t.aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (action == ChunkAction::Pause && t.shared->resume_gen.load(std::memory_order_acquire) == gen) {
        t.paused = true;
        curl_easy_pause(t.easy, CURLPAUSE_RECV);
    }
    return n;
}

// The URL's host replaced by `server_name`, with the connection still going to the real host:
// the name is sent as SNI and checked in the certificate, while the Host header stays unchanged.
Result<void> apply_server_name(CURL* easy, const HttpRequest& request, curl_slist*& headers,
                               curl_slist*& connect_to, std::string& url_out) {
    CURLU* u = curl_url();
    if (!u) return make_error("out of memory");
    struct Free {
        CURLU* u;
        ~Free() { curl_url_cleanup(u); }
    } free_u{u};
    if (curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return make_error("invalid URL {}", request.url);
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string h = host ? host : "";
    std::string p = port ? port : "443";
    curl_free(host);
    curl_free(port);
    std::string explicit_port;
    char* ep = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &ep, 0) == CURLUE_OK && ep) explicit_port = ep;
    curl_free(ep);
    if (curl_url_set(u, CURLUPART_HOST, request.tls.server_name.c_str(), 0) != CURLUE_OK)
        return make_error("invalid tls-server-name {}", request.tls.server_name);
    char* full = nullptr;
    curl_url_get(u, CURLUPART_URL, &full, 0);
    url_out = full ? full : request.url;
    curl_free(full);
    connect_to =
        curl_slist_append(connect_to, (request.tls.server_name + ":" + p + ":" + h + ":" + p).c_str());
    headers = curl_slist_append(headers,
                                ("Host: " + h + (explicit_port.empty() ? "" : ":" + explicit_port)).c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    return {};
}

}  // namespace

// ---- StreamHandle ----

StreamHandle::StreamHandle(std::shared_ptr<detail::EngineShared> engine,
                           std::shared_ptr<detail::TransferShared> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

void StreamHandle::cancel() const {
    if (!engine_ || !transfer_) return;
    transfer_->cancelled.store(true, std::memory_order_release);
    detail::Command c{detail::Command::Kind::Cancel};
    c.id = transfer_->id;
    engine_->post(std::move(c));
}

void StreamHandle::resume() const {
    if (!engine_ || !transfer_) return;
    transfer_->resume_gen.fetch_add(1, std::memory_order_acq_rel);
    detail::Command c{detail::Command::Kind::Resume};
    c.id = transfer_->id;
    engine_->post(std::move(c));
}

uint64_t StreamHandle::id() const {
    return transfer_ ? transfer_->id : 0;
}

// ---- HttpEngine ----

HttpEngine::HttpEngine() : shared_(std::make_shared<detail::EngineShared>()) {}

Result<std::unique_ptr<HttpEngine>> HttpEngine::create() {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return make_error("libcurl: {}", curl_easy_strerror(global));
    std::unique_ptr<HttpEngine> engine(new HttpEngine());
    engine->shared_->multi = curl_multi_init();
    if (!engine->shared_->multi) return make_error("libcurl: could not create a multi handle");
    try {
        engine->thread_ = std::thread([e = engine.get()] { e->run(); });
    } catch (const std::system_error& ex) {
        curl_multi_cleanup(engine->shared_->multi);
        engine->shared_->multi = nullptr;
        engine->shared_->closed = true;
        return make_error("could not start the transfer thread: {}", ex.what());
    }
    return engine;
}

HttpEngine::~HttpEngine() {
    shutdown();
}

void HttpEngine::shutdown() {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->closed && !shared_->stopping) {
            shared_->stopping = true;
            curl_multi_wakeup(shared_->multi);
        }
    }
    if (thread_.joinable()) thread_.join();
}

size_t HttpHandle::active_transfers() const {
    return shared_ ? shared_->active.load(std::memory_order_relaxed) : 0;
}

void HttpHandle::fetch(HttpRequest request, std::function<void(Result<HttpResponse>)> on_done) const {
    struct Body {
        long status = 0;
        std::string data;
    };
    auto body = std::make_shared<Body>();
    StreamCallbacks cb;
    cb.on_head = [body](long status) { body->status = status; };
    cb.on_chunk = [body](std::string_view chunk) {
        body->data.append(chunk);
        return ChunkAction::Continue;
    };
    cb.on_done = [body, on_done = std::move(on_done)](Result<void> result) {
        if (!result) {
            on_done(std::unexpected(std::move(result.error())));
            return;
        }
        on_done(HttpResponse{body->status, std::move(body->data)});
    };
    stream(std::move(request), std::move(cb));
}

StreamHandle HttpHandle::stream(HttpRequest request, StreamCallbacks callbacks) const {
    StreamHandle handle = reserve_stream();
    start_reserved(handle, std::move(request), std::move(callbacks));
    return handle;
}

StreamHandle HttpHandle::reserve_stream() const {
    if (!shared_) return {};
    auto ts = std::make_shared<detail::TransferShared>();
    ts->id = shared_->next_id.fetch_add(1, std::memory_order_relaxed);
    return StreamHandle(shared_, std::move(ts));
}

void HttpHandle::start_reserved(const StreamHandle& handle, HttpRequest request,
                                StreamCallbacks callbacks) const {
    if (!shared_ || !handle.valid()) {
        if (callbacks.on_done) callbacks.on_done(make_error("The HTTP engine is shut down"));
        return;
    }
    detail::Command c{detail::Command::Kind::Add};
    c.id = handle.transfer_->id;
    c.shared = handle.transfer_;
    c.request = std::move(request);
    auto on_done = callbacks.on_done;
    c.callbacks = std::move(callbacks);
    if (!shared_->post(std::move(c))) {
        if (on_done) on_done(make_error("The HTTP engine is shut down"));
    }
}

void HttpEngine::run() {
    CURLM* multi = shared_->multi;
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
    std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers;
    Clock::time_point next_idle_check = Clock::now() + MAX_WAIT;

    auto finish = [&](uint64_t id, Result<void> result) {
        auto it = transfers.find(id);
        if (it == transfers.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        transfers.erase(it);
        curl_multi_remove_handle(multi, t->easy);
        shared_->active.fetch_sub(1, std::memory_order_relaxed);
        if (result && !t->head_sent) report_head(*t);
        if (result)
            LOG_TRACE("Transfer {}: done", id);
        else
            LOG_TRACE("Transfer {}: {}", id, result.error());
        auto on_done = std::move(t->callbacks.on_done);
        t.reset();
        if (on_done) on_done(std::move(result));
    };

    auto add = [&](detail::Command& c) {
        auto t = std::make_unique<Transfer>();
        t->shared = c.shared;
        t->callbacks = std::move(c.callbacks);
        t->idle_timeout = c.request.idle_timeout;
        t->last_activity = Clock::now();
        t->easy = curl_easy_init();
        if (!t->easy) {
            if (t->callbacks.on_done) t->callbacks.on_done(make_error("libcurl: out of memory"));
            return;
        }
        CURL* e = t->easy;
        std::string url = c.request.url;
        LOG_TRACE("Transfer {}: GET {}{}", t->shared->id, loggable_url(url),
                  c.request.proxy_url.empty() ? "" : " through a proxy");
        for (const auto& h : c.request.headers)
            t->headers = curl_slist_append(t->headers, h.c_str());
        if (!c.request.tls.server_name.empty()) {
            auto r = apply_server_name(e, c.request, t->headers, t->connect_to, url);
            if (!r) {
                if (t->callbacks.on_done) t->callbacks.on_done(std::unexpected(r.error()));
                return;
            }
        }
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        // One connection per stream: a paused stream must never hold back another one.
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
        if (c.request.compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        if (c.request.connect_timeout)
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(std::max<int64_t>(1, c.request.connect_timeout->count())));
        // An empty proxy switches off libcurl's own reading of the proxy variables; an empty
        // no-proxy list makes the proxy apply to every host, as configured.
        curl_easy_setopt(e, CURLOPT_PROXY, c.request.proxy_url.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        const TlsOptions& tls = c.request.tls;
        if (!tls.ca_pem.empty()) {
            curl_blob blob{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
            // Only the configured authority is trusted, not the system's roots as well.
            curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
        if (tls.insecure_skip_verify) {
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (!tls.client_cert_pem.empty()) {
            curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(),
                           CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
            curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
        }
        if (!tls.client_key_pem.empty()) {
            curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(),
                          CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
            curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
            OPENSSL_cleanse(c.request.tls.client_key_pem.data(), c.request.tls.client_key_pem.size());
        }
        const CURLMcode mc = curl_multi_add_handle(multi, e);
        if (mc != CURLM_OK) {
            if (t->callbacks.on_done)
                t->callbacks.on_done(
                    make_error("libcurl: could not start the request: {}", curl_multi_strerror(mc)));
            return;
        }
        const uint64_t id = c.id;
        if (t->idle_timeout.count() > 0)
            next_idle_check = std::min(next_idle_check, t->last_activity + t->idle_timeout);
        transfers.emplace(id, std::move(t));
        shared_->active.fetch_add(1, std::memory_order_relaxed);
    };

    bool stopping = false;
    while (true) {
        std::vector<detail::Command> commands;
        {
            std::lock_guard lock(shared_->mutex);
            commands.swap(shared_->commands);
            stopping = shared_->stopping;
        }
        for (auto& c : commands) {
            switch (c.kind) {
                case detail::Command::Kind::Add:
                    if (stopping) {
                        if (c.callbacks.on_done)
                            c.callbacks.on_done(make_error("The HTTP engine is shut down"));
                    } else if (c.shared->cancelled.load(std::memory_order_acquire)) {
                        if (c.callbacks.on_done) c.callbacks.on_done(make_error("Request cancelled"));
                    } else {
                        add(c);
                    }
                    break;
                case detail::Command::Kind::Cancel:
                    finish(c.id, make_error("Request cancelled"));
                    break;
                case detail::Command::Kind::Resume: {
                    auto it = transfers.find(c.id);
                    if (it != transfers.end() && it->second->paused) {
                        Transfer& t = *it->second;
                        t.paused = false;
                        t.last_activity = Clock::now();
                        // May deliver held-back data through on_write right here.
                        curl_easy_pause(t.easy, CURLPAUSE_CONT);
                    }
                    break;
                }
            }
        }
        if (stopping) break;

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            if (!t) continue;
            const CURLcode code = msg->data.result;
            const uint64_t id = t->shared->id;
            if (code == CURLE_OK) {
                finish(id, {});
            } else if (t->aborted) {
                finish(id, make_error("The stream consumer stopped the transfer"));
            } else if (t->failed_in_callback) {
                finish(id, make_error("The stream consumer failed"));
            } else {
                finish(id, std::unexpected(transfer_error(code, t->errbuf, t->easy)));
            }
        }

        const auto now = Clock::now();
        if (now >= next_idle_check) {
            next_idle_check = now + MAX_WAIT;
            std::vector<uint64_t> expired;
            for (auto& [id, t] : transfers) {
                if (t->paused || t->idle_timeout.count() <= 0) continue;
                const auto deadline = t->last_activity + t->idle_timeout;
                if (deadline <= now)
                    expired.push_back(id);
                else
                    next_idle_check = std::min(next_idle_check, deadline);
            }
            for (uint64_t id : expired) {
                const auto secs = std::chrono::duration<double>(transfers[id]->idle_timeout).count();
                finish(id, make_error("No data received for {} seconds", secs));
            }
        }

        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_idle_check - Clock::now());
        long curl_timeout = -1;
        curl_multi_timeout(multi, &curl_timeout);
        long wait_ms =
            std::clamp<long>(static_cast<long>(wait.count()), 0, static_cast<long>(MAX_WAIT.count()));
        if (curl_timeout >= 0) wait_ms = std::min(wait_ms, curl_timeout);
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }

    // Shutting down: every transfer ends with an error, then the multi handle goes.
    std::vector<uint64_t> ids;
    ids.reserve(transfers.size());
    for (auto& [id, t] : transfers)
        ids.push_back(id);
    for (uint64_t id : ids)
        finish(id, make_error("The runtime is shutting down"));
    std::vector<detail::Command> rest;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        rest.swap(shared_->commands);
        curl_multi_cleanup(multi);
        shared_->multi = nullptr;
    }
    for (auto& c : rest)
        if (c.kind == detail::Command::Kind::Add && c.callbacks.on_done)
            c.callbacks.on_done(make_error("The HTTP engine is shut down"));
    LOG_DEBUG("Transfer thread stopped");
}

}  // namespace varneth

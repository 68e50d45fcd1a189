/*
 * Drives the HTTP transfers on one thread: run() takes commands from the shared queue, waits in
 * epoll, and lets libcurl work on the sockets and timers that are ready. libcurl answers through
 * on_socket and on_timer, which say what to watch and when to call again, and through on_header
 * and on_write, which feed the requester's callbacks. A started transfer stays in transfers_ until
 * finish() takes it out of the multi handle and calls its on_done. The map and the deadlines
 * belong to the transfer thread and need no lock; the command list and the closed and stopping
 * flags are guarded by the shared mutex.
 */
#include "net/transfer_loop.h"

#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace varneth::detail {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::net::http_engine";
using Clock = std::chrono::steady_clock;
// Ready sockets taken from epoll per wake-up.
constexpr int MAX_EVENTS = 128;
}  // namespace

// One transfer and what libcurl needs for as long as it runs. libcurl holds this object's address
// (callback data, private pointer, error buffer), so it lives behind a unique_ptr and must not
// move. The easy handle must have left the multi handle before the destructor runs, and it is
// freed before the lists it refers to.
struct Transfer {
    std::shared_ptr<TransferShared> shared;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connect_to = nullptr;
    StreamCallbacks callbacks;
    std::chrono::milliseconds idle_timeout{0};
    Clock::time_point last_activity;
    bool head_sent = false;
    // Set when on_write accepts a Pause and cleared by resume(); the idle limit does not apply
    // meanwhile.
    bool paused = false;
    // This flag and the next tell collect_finished() why on_write refused a chunk, since libcurl
    // reports the same write error for both.
    bool failed_in_callback = false;
    bool aborted = false;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
        if (connect_to) curl_slist_free_all(connect_to);
    }
};

namespace {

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
    // Stays X509_V_OK without a handle, which leads to the text search below.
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
    // libcurl's buffer has the details of this failure; when it is empty, the general text for the
    // code is used.
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (!is_tls_error(code)) return Error(std::move(detail));
    // Read before `detail` is moved into the error. An expired certificate gives libcurl's text,
    // then the reason around it, then "TLS" outermost.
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
    // The last '@' ends the user part, so one inside the password is cut as well; an '@' in the
    // path or query lies outside the authority and does not count.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

void report_head(Transfer& t) {
    // on_header, on_write and finish() can each get here first; the flag keeps on_head to one
    // call.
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
    // Any other number would make libcurl end the transfer with a write error.
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.last_activity = Clock::now();
    // The head must reach the consumer before the first chunk, even if no closing header line has
    // reported it.
    report_head(t);
    if (n == 0 || !t.callbacks.on_chunk) return n;
    // Read before the callback and compared after it. If it is 4 here and a resume() during
    // on_chunk makes it 5, the Pause is dropped. A resume() after the comparison is not lost
    // either: its command runs on this thread later and finds `paused` set.
    const uint64_t gen = t.shared->resume_gen.load(std::memory_order_acquire);
    ChunkAction action = ChunkAction::Continue;
    try {
        action = t.callbacks.on_chunk(std::string_view(data, n));
    } catch (...) {
        t.failed_in_callback = true;
        // An exception must not travel through libcurl's C code, so it becomes a write error here
        // and on_done reports it.
        return CURL_WRITEFUNC_ERROR;
    }
    if (action == ChunkAction::Abort) {
        t.aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (action == ChunkAction::Pause && t.shared->resume_gen.load(std::memory_order_acquire) == gen) {
        t.paused = true;
        // Takes the socket out of the epoll set until resume().
        curl_easy_pause(t.easy, CURLPAUSE_RECV);
    }
    // The whole chunk counts as taken even after a Pause; returning libcurl's own pause value
    // instead would have the same bytes delivered again.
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
    // Without CURLU_DEFAULT_PORT this succeeds only if the URL itself names a port, so the Host
    // header carries a port just when the URL does, while the connect-to entry needs one in either
    // case.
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

// Every option of one request on its easy handle.
Result<void> configure(Transfer& t, HttpRequest& request) {
    CURL* e = t.easy;
    std::string url = request.url;
    LOG_TRACE("Transfer {}: GET {}{}", t.shared->id, loggable_url(url),
              request.proxy_url.empty() ? "" : " through a proxy");
    // libcurl keeps a pointer to this list and does not copy it, so the list lives in the Transfer
    // until the easy handle is gone.
    for (const auto& h : request.headers)
        t.headers = curl_slist_append(t.headers, h.c_str());
    if (!request.tls.server_name.empty()) {
        // Must come before the URL and the header list are handed over below, as it rewrites the
        // one and appends to the other.
        if (auto r = apply_server_name(e, request, t.headers, t.connect_to, url); !r) return r;
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The way back from an easy handle to its Transfer, for collect_finished() and watch().
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    // One connection per stream: a paused stream must never hold back another one.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    if (request.compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // libcurl takes 0 as a request for its default limit, so a duration of zero or less becomes 1
    // ms.
    if (request.connect_timeout)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<int64_t>(1, request.connect_timeout->count())));
    // An empty proxy switches off libcurl's own reading of the proxy variables; an empty
    // no-proxy list makes the proxy apply to every host, as configured.
    curl_easy_setopt(e, CURLOPT_PROXY, request.proxy_url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // Keeps the headers of a proxy's CONNECT reply out of on_header, which is meant for the
    // server's own head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    TlsOptions& tls = request.tls;
    if (!tls.ca_pem.empty()) {
        curl_blob blob{tls.ca_pem.data(), tls.ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        // Only the configured authority is trusted, not the system's roots as well.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (tls.insecure_skip_verify) {
        // Two separate checks are turned off: the certificate chain here, the server's name in the
        // next line.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!tls.client_cert_pem.empty()) {
        curl_blob cert{tls.client_cert_pem.data(), tls.client_cert_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!tls.client_key_pem.empty()) {
        curl_blob key{tls.client_key_pem.data(), tls.client_key_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
        // Wipes this request's copy of the key. That requires CURL_BLOB_COPY above: without it
        // libcurl would read the wiped buffer when it connects.
        OPENSSL_cleanse(tls.client_key_pem.data(), tls.client_key_pem.size());
    }
    return {};
}

}  // namespace

// ---- creation and the loop ----

TransferLoop::TransferLoop(std::shared_ptr<EngineShared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<TransferLoop>> TransferLoop::create(std::shared_ptr<EngineShared> shared) {
    // From here on an early return destroys the loop, whose destructor closes whatever was opened
    // so far and marks the engine closed.
    std::unique_ptr<TransferLoop> loop(new TransferLoop(std::move(shared)));
    loop->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll_fd_ < 0) return make_error("could not create an epoll set: {}", std::strerror(errno));
    // Writes add up in the eventfd's counter, so several wake-ups before one read count as one;
    // non-blocking, so that the read cannot hold up the loop.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return make_error("could not create an eventfd: {}", std::strerror(errno));
    loop->shared_->wake_fd = wake;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (epoll_ctl(loop->epoll_fd_, EPOLL_CTL_ADD, wake, &ev) != 0)
        return make_error("could not watch the eventfd: {}", std::strerror(errno));
    loop->multi_ = curl_multi_init();
    if (!loop->multi_) return make_error("libcurl: could not create a multi handle");
    // Limits the finished connections kept for reuse, not the number of running transfers.
    curl_multi_setopt(loop->multi_, CURLMOPT_MAXCONNECTS, 64L);
    curl_multi_setopt(loop->multi_, CURLMOPT_SOCKETFUNCTION, &TransferLoop::on_socket);
    curl_multi_setopt(loop->multi_, CURLMOPT_SOCKETDATA, loop.get());
    curl_multi_setopt(loop->multi_, CURLMOPT_TIMERFUNCTION, &TransferLoop::on_timer);
    curl_multi_setopt(loop->multi_, CURLMOPT_TIMERDATA, loop.get());
    return loop;
}

TransferLoop::~TransferLoop() {
    // Normally run() has closed everything; this covers a loop that never ran.
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex together with closing the descriptor, so that no post() can write to a
    // closed wake_fd.
    shared_->closed = true;
    if (multi_) curl_multi_cleanup(multi_);
    if (shared_->wake_fd >= 0) close(shared_->wake_fd);
    shared_->wake_fd = -1;
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

void TransferLoop::run() {
    pthread_setname_np(pthread_self(), "http_transfer");
    // The first round looks at the queue without waiting, for commands posted before the thread
    // started.
    bool commands_waiting = true;
    while (true) {
        if (commands_waiting && !run_commands()) break;
        commands_waiting = wait_and_dispatch();
        // The order matters: socket and timer work can finish transfers, so the results are
        // collected after both. The idle check comes last, so that data received in this round
        // counts and a finished transfer is not reported as idle.
        run_due_timer();
        collect_finished();
        fail_unwatched();
        expire_idle();
    }
    // Runs without the mutex, because an on_done may make a request or cancel one, and post()
    // takes the same mutex.
    finish_all();
    std::vector<Command> rest;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        rest.swap(shared_->commands);
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        close(shared_->wake_fd);
        shared_->wake_fd = -1;
    }
    close(epoll_fd_);
    epoll_fd_ = -1;
    for (auto& c : rest)
        if (c.kind == Command::Kind::Add && c.callbacks.on_done)
            c.callbacks.on_done(make_error("The HTTP engine is shut down"));
    LOG_DEBUG("Transfer thread stopped");
}

bool TransferLoop::run_commands() {
    std::vector<Command> commands;
    bool stopping = false;
    {
        std::lock_guard lock(shared_->mutex);
        // Taking the whole list at once lets the commands run unlocked. The wake-up was cleared
        // before this swap, so a command posted afterwards finds the list empty and wakes the loop
        // again.
        commands.swap(shared_->commands);
        stopping = shared_->stopping;
    }
    for (auto& c : commands) {
        switch (c.kind) {
            case Command::Kind::Add:
                if (stopping) {
                    if (c.callbacks.on_done) c.callbacks.on_done(make_error("The HTTP engine is shut down"));
                } else if (c.shared->cancelled.load(std::memory_order_acquire)) {
                    if (c.callbacks.on_done) c.callbacks.on_done(make_error("Request cancelled"));
                } else {
                    add(c);
                }
                break;
            case Command::Kind::Cancel:
                cancel(c.id);
                break;
            case Command::Kind::Resume:
                resume(c.id);
                break;
        }
    }
    return !stopping;
}

void TransferLoop::add(Command& c) {
    auto t = std::make_unique<Transfer>();
    t->shared = c.shared;
    t->callbacks = std::move(c.callbacks);
    t->idle_timeout = c.request.idle_timeout;
    // The idle clock starts here, so the limit also covers connecting and waiting for the head.
    t->last_activity = Clock::now();
    t->easy = curl_easy_init();
    if (!t->easy) {
        if (t->callbacks.on_done) t->callbacks.on_done(make_error("libcurl: out of memory"));
        return;
    }
    // The handle has not joined the multi handle yet, so the Transfer can simply be destroyed
    // after on_done.
    if (auto r = configure(*t, c.request); !r) {
        if (t->callbacks.on_done) t->callbacks.on_done(std::unexpected(r.error()));
        return;
    }
    // Starts the transfer through the timer callback (due at once).
    const CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    if (mc != CURLM_OK) {
        if (t->callbacks.on_done)
            t->callbacks.on_done(
                make_error("libcurl: could not start the request: {}", curl_multi_strerror(mc)));
        return;
    }
    // Only ever moves the next check forward in time to an earlier moment; expire_idle() works out
    // the later ones.
    if (t->idle_timeout.count() > 0)
        next_idle_check_ = std::min(next_idle_check_, t->last_activity + t->idle_timeout);
    transfers_.emplace(c.id, std::move(t));
    shared_->active.fetch_add(1, std::memory_order_relaxed);
}

void TransferLoop::cancel(uint64_t id) {
    // finish() ignores an unknown id, so a cancel that arrives after the end has no effect.
    finish(id, make_error("Request cancelled"));
}

void TransferLoop::resume(uint64_t id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second->paused) return;
    Transfer& t = *it->second;
    // Cleared before libcurl is called, because on_write may run inside that call and set it
    // again, and that new Pause must stand.
    t.paused = false;
    // Time spent paused does not count as idle: after a pause of 400 seconds, a limit of 295
    // starts again from zero.
    t.last_activity = Clock::now();
    if (t.idle_timeout.count() > 0)
        next_idle_check_ = std::min(next_idle_check_, t.last_activity + t.idle_timeout);
    // May deliver held-back data through on_write right here; the rest follows through the timer
    // libcurl sets for the transfer and through its socket, which is watched again.
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

bool TransferLoop::wait_and_dispatch() {
    const auto now = Clock::now();
    auto until = std::min(next_idle_check_, curl_deadline_.value_or(Clock::time_point::max()));
    int timeout_ms = -1;
    if (until != Clock::time_point::max()) {
        // Rounded up, so a deadline a fraction of a millisecond away is not polled in a spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        // An overdue deadline gives 0, which only polls. The cap of one day (86,400,000 ms) fits
        // an int, and waking early does no harm because the deadlines are compared again
        // afterwards.
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
    }
    epoll_event events[MAX_EVENTS];
    // A failure, such as an interrupting signal, returns -1: the loop below is skipped and the
    // next round waits again.
    const int n = epoll_wait(epoll_fd_, events, MAX_EVENTS, timeout_ms);
    bool commands = false;
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == shared_->wake_fd) {
            uint64_t count = 0;
            // Resets the counter to zero; otherwise epoll would report the descriptor again at
            // once, every time.
            [[maybe_unused]] const ssize_t r = ::read(fd, &count, sizeof count);
            commands = true;
            continue;
        }
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        int running = 0;
        // on_write, on_socket and on_timer can run inside this call; finished transfers are only
        // queued by libcurl and picked up in collect_finished().
        curl_multi_socket_action(multi_, fd, mask, &running);
    }
    return commands;
}

void TransferLoop::run_due_timer() {
    if (!curl_deadline_ || Clock::now() < *curl_deadline_) return;
    int running = 0;
    // Tells libcurl that its timer has run out; this is also what sets a newly added transfer
    // going.
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    // libcurl calls on_timer only when its next deadline changes: read it from the multi handle,
    // so that a deadline which was not quite due yet is not lost.
    long ms = -1;
    curl_multi_timeout(multi_, &ms);
    if (ms < 0)
        curl_deadline_.reset();
    else
        curl_deadline_ = Clock::now() + std::chrono::milliseconds(ms);
}

void TransferLoop::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        if (!t) continue;
        // The result and the id are copied out because finish() removes the handle, after which
        // `msg` and `t` are no longer valid. An HTTP error status still counts as CURLE_OK.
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
}

void TransferLoop::expire_idle() {
    const auto now = Clock::now();
    // This is the earliest moment a transfer could expire, and new data does not move it. With a
    // limit of 295 seconds and data at second 200, the check at 295 finds nothing expired and sets
    // the next one to 495.
    if (now < next_idle_check_) return;
    next_idle_check_ = Clock::time_point::max();
    std::vector<uint64_t> expired;
    for (auto& [id, t] : transfers_) {
        // A paused transfer sets no deadline; resume() brings its new one in.
        if (t->paused || t->idle_timeout.count() <= 0) continue;
        const auto deadline = t->last_activity + t->idle_timeout;
        if (deadline <= now)
            expired.push_back(id);
        else
            next_idle_check_ = std::min(next_idle_check_, deadline);
    }
    // Finished in a second pass, because finish() erases from the map being walked above.
    for (uint64_t id : expired) {
        const auto secs = std::chrono::duration<double>(transfers_[id]->idle_timeout).count();
        finish(id, make_error("No data received for {} seconds", secs));
    }
}

void TransferLoop::finish(uint64_t id, Result<void> result) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    // Erased before on_done runs, so whichever of completion, cancel, timeout or shutdown comes
    // first decides the result, and the later ones find nothing.
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    shared_->active.fetch_sub(1, std::memory_order_relaxed);
    // A successful transfer without a body may not have reported its head yet, and on_head must
    // come before on_done.
    if (result && !t->head_sent) report_head(*t);
    if (result)
        LOG_TRACE("Transfer {}: done", id);
    else
        LOG_TRACE("Transfer {}: {}", id, result.error());
    // on_done is taken out first, so that the handle, the lists and the other callbacks are
    // already released when it runs.
    auto on_done = std::move(t->callbacks.on_done);
    t.reset();
    if (on_done) on_done(std::move(result));
}

void TransferLoop::finish_all() {
    std::vector<uint64_t> ids;
    ids.reserve(transfers_.size());
    for (auto& [id, t] : transfers_)
        ids.push_back(id);
    for (uint64_t id : ids)
        finish(id, make_error("The runtime is shutting down"));
}

// ---- libcurl's callbacks ----

int TransferLoop::on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* /*socket_data*/) {
    static_cast<TransferLoop*>(self)->watch(easy, fd, what);
    return 0;
}

void TransferLoop::watch(CURL* easy, curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
        // The descriptor may be closed already, which took it out of the set.
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    // Tried as a change first; ENOENT means that the descriptor is not in the set, either new or
    // dropped when it was closed, and it is added then.
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return;
    if (errno == ENOENT && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return;
    // A connection that is not watched would never move again: its transfer fails instead (after
    // libcurl's call, which must not remove the handle).
    const int err = errno;
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t) unwatched_.push_back({t->shared->id, err});
}

void TransferLoop::fail_unwatched() {
    std::vector<Unwatched> failed;
    // Swapped out first, because removing a handle can make libcurl call watch() again, which may
    // append to unwatched_.
    failed.swap(unwatched_);
    for (const auto& [id, err] : failed)
        finish(id, make_error("could not watch the connection: {}", std::strerror(err)));
}

int TransferLoop::on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
    auto& loop = *static_cast<TransferLoop*>(self);
    // Only notes the deadline, since libcurl must not be called from its own callback;
    // run_due_timer() acts on it. A negative value removes the timer, and 0 makes the next epoll
    // wait return at once.
    if (timeout_ms < 0)
        loop.curl_deadline_.reset();
    else
        loop.curl_deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
}

}  // namespace varneth::detail

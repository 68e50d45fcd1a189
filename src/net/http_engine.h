#pragma once
// The HTTP engine: one thread drives every transfer of the program through one libcurl multi
// handle and epoll (transfer_loop.h), so a log view of 1,000 containers costs no thread of its
// own, and a wake-up costs what the ready sockets need, not what the open transfers number.
//
// Two kinds of request:
//   - fetch: the whole body, delivered once with the status (namespace and pod lists);
//   - stream: the body as chunks (log streams), with back-pressure.
//
// Every callback runs on the transfer thread, so it must be short and must never wait for the
// engine (no blocking send into a full queue: return ChunkAction::Pause instead, and call
// StreamHandle::resume() once there is room again).
//
// Stream callbacks, always in this order:
//   on_head(status)   once, when the response head is complete (any status: a failed log request
//                     delivers its Status object as body text);
//   on_chunk(bytes)   zero or more times, in order. The chunk is consumed whatever the return
//                     value; Pause stops receiving for this transfer until resume(); Abort ends
//                     the transfer at once (on_done follows with an error);
//   on_done(result)   exactly once: success at the end of the body, else the error; also after
//                     cancel() and at shutdown.
// A resume() that arrives while on_chunk is still running cancels the Pause it returns, so a
// consumer that arranges its "room available" notification before returning Pause never stalls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace varneth {

// A request that receives nothing for this long fails.
inline constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT = std::chrono::seconds(295);

struct TlsOptions {
    std::string ca_pem;           // trusted roots (PEM); empty: the system's roots
    std::string client_cert_pem;  // client certificate chain (PEM), kept in memory only
    std::string client_key_pem;   // its private key (PEM), kept in memory only
    bool insecure_skip_verify = false;
    std::string server_name;  // name sent as SNI and checked in the certificate; empty: the URL's host
};

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;                               // "Name: value"
    std::optional<std::chrono::milliseconds> connect_timeout;       // none: the system's own limit
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;  // zero: no limit
    TlsOptions tls;
    // Every request goes through this proxy when set (http://, https://, socks5://...). The
    // engine never reads proxy variables from the environment itself.
    std::string proxy_url;
    bool compressed = false;  // ask for gzip/deflate (whole-body requests)
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

enum class ChunkAction : uint8_t { Continue, Pause, Abort };

struct StreamCallbacks {
    std::function<void(long status)> on_head;
    std::function<ChunkAction(std::string_view chunk)> on_chunk;
    std::function<void(Result<void>)> on_done;
};

namespace detail {
struct EngineShared;
struct TransferShared;
class TransferLoop;
}  // namespace detail

// Controls one streamed transfer from any thread. Copyable; harmless once the transfer ended.
class StreamHandle {
  public:
    StreamHandle() = default;
    StreamHandle(std::shared_ptr<detail::EngineShared> engine,
                 std::shared_ptr<detail::TransferShared> transfer);

    // Stops the transfer at once; on_done follows with an error "Request cancelled" unless the
    // transfer had already ended.
    void cancel() const;
    // Receiving goes on after a Pause.
    void resume() const;
    bool valid() const { return transfer_ != nullptr; }
    uint64_t id() const;

  private:
    friend class HttpHandle;
    std::shared_ptr<detail::EngineShared> engine_;
    std::shared_ptr<detail::TransferShared> transfer_;
};

// What requesters (clients, readers) keep of the engine: starts requests while the engine runs
// and fails them at once after; owns no thread. Copyable.
class HttpHandle {
  public:
    HttpHandle() = default;
    explicit HttpHandle(std::shared_ptr<detail::EngineShared> shared) : shared_(std::move(shared)) {}

    // Any thread. on_done runs on the transfer thread with the status and the whole body, or an
    // error for a transport failure (a non-success status is not an error here).
    void fetch(HttpRequest request, std::function<void(Result<HttpResponse>)> on_done) const;
    // Any thread. See the top of this file.
    StreamHandle stream(HttpRequest request, StreamCallbacks callbacks) const;
    // A stream whose request is not ready yet (its credentials are still being fetched): the
    // handle works at once, and start_reserved() sends the request later. A cancel() that comes
    // first makes start_reserved() end the transfer at once with "Request cancelled".
    StreamHandle reserve_stream() const;
    void start_reserved(const StreamHandle& handle, HttpRequest request, StreamCallbacks callbacks) const;
    // Transfers started and not yet done.
    size_t active_transfers() const;
    explicit operator bool() const { return shared_ != nullptr; }

  private:
    std::shared_ptr<detail::EngineShared> shared_;
};

// The owner of the transfer thread. Held only by its owner, never by a callback, so the
// thread is never asked to join itself.
class HttpEngine {
  public:
    // Starts the transfer thread.
    static Result<std::unique_ptr<HttpEngine>> create();
    ~HttpEngine();  // shutdown()
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    HttpHandle handle() const { return HttpHandle(shared_); }
    void fetch(HttpRequest request, std::function<void(Result<HttpResponse>)> on_done) {
        handle().fetch(std::move(request), std::move(on_done));
    }
    StreamHandle stream(HttpRequest request, StreamCallbacks callbacks) {
        return handle().stream(std::move(request), std::move(callbacks));
    }

    // Cancels every transfer (each on_done runs with an error) and joins the transfer thread.
    // Requests made afterwards fail at once.
    void shutdown();

    size_t active_transfers() const { return handle().active_transfers(); }
    std::thread::id thread_id() const { return thread_.get_id(); }

  private:
    HttpEngine();

    std::shared_ptr<detail::EngineShared> shared_;
    std::unique_ptr<detail::TransferLoop> loop_;  // run by thread_
    std::thread thread_;
};

}  // namespace varneth

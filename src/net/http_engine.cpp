/*
 * Turns calls made on any thread into Add, Cancel and Resume commands on the shared queue, which
 * the transfer thread carries out in order. The handles touch no libcurl state themselves: they
 * share the queue and two atomics per transfer with that thread. A fetch is a stream whose chunks
 * are gathered into one string, and a stream is a reservation started at once. The engine creates
 * the loop, then the thread that runs it, and takes them down in the reverse order; a request made
 * after that gets its error on the calling thread.
 */
#include "net/http_engine.h"

#include <curl/curl.h>

#include "net/engine_shared.h"
#include "net/transfer_loop.h"

namespace varneth {

// ---- StreamHandle ----

StreamHandle::StreamHandle(std::shared_ptr<detail::EngineShared> engine,
                           std::shared_ptr<detail::TransferShared> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

void StreamHandle::cancel() const {
    if (!engine_ || !transfer_) return;
    // Set before the command is posted: a Cancel for a reserved transfer finds nothing to end, and
    // the Add that comes later sees this flag instead.
    transfer_->cancelled.store(true, std::memory_order_release);
    detail::Command c{detail::Command::Kind::Cancel};
    c.id = transfer_->id;
    engine_->post(std::move(c));
}

void StreamHandle::resume() const {
    if (!engine_ || !transfer_) return;
    // Counted before the command is posted, so that a Pause being returned at this moment is
    // dropped by on_write; the Resume command then finds nothing paused.
    transfer_->resume_gen.fetch_add(1, std::memory_order_acq_rel);
    detail::Command c{detail::Command::Kind::Resume};
    c.id = transfer_->id;
    engine_->post(std::move(c));
}

uint64_t StreamHandle::id() const {
    // Ids start at 1, so 0 stands for an empty handle.
    return transfer_ ? transfer_->id : 0;
}

// ---- HttpEngine ----

HttpEngine::HttpEngine() : shared_(std::make_shared<detail::EngineShared>()) {}

Result<std::unique_ptr<HttpEngine>> HttpEngine::create() {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return make_error("libcurl: {}", curl_easy_strerror(global));
    std::unique_ptr<HttpEngine> engine(new HttpEngine());
    auto loop = detail::TransferLoop::create(engine->shared_);
    if (!loop) {
        std::lock_guard lock(engine->shared_->mutex);
        engine->shared_->closed = true;
        return std::unexpected(std::move(loop.error()));
    }
    engine->loop_ = std::move(*loop);
    try {
        // The thread holds a bare pointer to the loop, so loop_ may be released only after the
        // join, as shutdown() does.
        engine->thread_ = std::thread([loop = engine->loop_.get()] { loop->run(); });
    } catch (const std::system_error& ex) {
        engine->loop_.reset();  // closes the engine: later requests fail at once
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
            shared_->wake();
        }
    }
    if (thread_.joinable()) thread_.join();
    loop_.reset();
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
    // Copied, because post() takes the command by value and drops it when it refuses, and the
    // caller must still get its on_done.
    auto on_done = callbacks.on_done;
    c.callbacks = std::move(callbacks);
    if (!shared_->post(std::move(c))) {
        if (on_done) on_done(make_error("The HTTP engine is shut down"));
    }
}

}  // namespace varneth

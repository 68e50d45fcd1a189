#pragma once
// The HTTP engine's transfer thread: one libcurl multi handle driven through its socket interface
// (curl_multi_socket_action) and epoll, so each wake-up touches only the sockets that are ready
// and the transfers whose timers are due. A paused transfer's socket leaves the epoll set, so
// paused and quiet streams cost nothing however many there are. Internal to the engine.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "net/engine_shared.h"

namespace varneth::detail {

struct Transfer;

class TransferLoop {
  public:
    // The multi handle, the epoll set and the engine's wake-up descriptor (stored in `shared`).
    static Result<std::unique_ptr<TransferLoop>> create(std::shared_ptr<EngineShared> shared);
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // Runs on the transfer thread until the engine stops; then ends every transfer with an
    // error and closes the multi handle and the descriptors.
    void run();

  private:
    using Clock = std::chrono::steady_clock;
    explicit TransferLoop(std::shared_ptr<EngineShared> shared);

    // ---- the steps of one turn ----
    // Carries out the queued commands; false once the engine is stopping.
    bool run_commands();
    void add(Command& command);
    void cancel(uint64_t id);
    void resume(uint64_t id);
    // Sleeps until a socket is ready, a timer is due or a command is queued, then hands each
    // ready socket to libcurl. True when a command may be waiting.
    bool wait_and_dispatch();
    // libcurl's own timers (connect limits, resumed transfers, retries) when due.
    void run_due_timer();
    // Ends the transfers libcurl reports done.
    void collect_finished();
    // Ends the transfers that received nothing for their idle limit.
    void expire_idle();
    // Removes a transfer and calls its on_done.
    void finish(uint64_t id, Result<void> result);
    // At shutdown: every transfer ends with an error.
    void finish_all();

    // ---- libcurl's callbacks ----
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    void watch(CURL* easy, curl_socket_t fd, int what);
    // Ends the transfers whose sockets could not join the epoll set.
    void fail_unwatched();

    std::shared_ptr<EngineShared> shared_;
    CURLM* multi_ = nullptr;
    int epoll_fd_ = -1;
    std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers_;
    std::optional<Clock::time_point> curl_deadline_;
    // No transfer's idle limit runs out before this; activity only moves limits later.
    Clock::time_point next_idle_check_ = Clock::time_point::max();
    struct Unwatched {
        uint64_t id;
        int error;  // errno of epoll_ctl
    };
    std::vector<Unwatched> unwatched_;
};

}  // namespace varneth::detail

#pragma once
// The reading task of one container: follows the container's log endpoint, cuts the answer into
// lines and hands each line to its sink, reconnecting while the container's log goes on.
//
// It holds no thread: it runs as callbacks on the HTTP transfer thread plus runtime timers. When
// the sink is full it keeps the lines it could not hand over, pauses its transfer and resumes it
// when the sink reports room.
//
// Each task decides its own end from its own stream:
//   - a reconnection resumes at the last line's own time stamp (sinceTime, in whole seconds, so
//     a server clock that differs from ours loses nothing) and drops the lines of that second it
//     has already handed on;
//   - an answer other than 2xx is a refusal (log_refusal.h; a first 401 reconnects at once with
//     fresh credentials): an ERROR line, a notice in the view,
//     and an end or a retry after a back-off, never lines of the log;
//   - a clean end that brought no new line asks the pod whether the container has ended (then
//     the task ends) or runs on (then it reconnects after a back-off);
//   - answers that the server keeps ending inside the lines already seen (a proxy that cuts
//     every answer after a few lines) make the task skip to the next second, with a notice that
//     lines may be missing;
//   - a read time-out and a lost connection reconnect after a back-off; a previous-instance
//     request never reconnects.
// A server never gets more than one request per first back-off from one task, and a line is
// never held longer than LogReaderOptions::max_line_bytes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cluster/kube_client.h"
#include "cluster/line_cutter.h"
#include "cluster/line_sink.h"
#include "cluster/log_text.h"
#include "core/runtime.h"
#include "core/watch.h"

namespace varneth {

// Set once the view's stream is dropped: from then on no reading task reconnects.
struct StoppedFlag {
    mutable std::shared_mutex mutex;
    bool value = false;
    bool get() const {
        std::shared_lock lock(mutex);
        return value;
    }
    void set() {
        std::unique_lock lock(mutex);
        value = true;
    }
};
using StoppedPtr = std::shared_ptr<StoppedFlag>;

inline constexpr int64_t PREVIOUS_TAIL_LINES = 50000;
// How long a task asked to finish (LogReaderParams::finish) waits for its answer to end, unless
// its options say otherwise.
inline constexpr std::chrono::milliseconds FINISH_LIMIT{10000};

struct LogReaderOptions {
    // The wait before reconnecting after a failure, doubling up to the maximum; reset by a
    // delivered line. Also the least time between the starts of two requests of one task.
    std::chrono::milliseconds first_backoff{1000};
    std::chrono::milliseconds max_backoff{30000};
    // The longest line kept; the rest of a longer one is dropped (see line_cutter.h).
    size_t max_line_bytes = DEFAULT_MAX_LINE_BYTES;
    // How long a task asked to finish (LogReaderParams::finish) waits for its answer to end.
    std::chrono::milliseconds finish_limit = FINISH_LIMIT;
};

struct LogReaderParams {
    RuntimeHandle runtime;
    KubeClient client;
    std::string namespace_name;
    std::string pod;
    std::string container;
    WatchReceiver<bool> stop_signal;
    LineSinkPtr sink;
    StoppedPtr stopped;
    bool previous = false;
    int64_t since = 0;  // seconds of look-back when not `previous`
    LogReaderOptions options;
    // Set before the stop signal when the container has ended: the answer being read then runs
    // to its end (the server ends it after the container's last line), however long it takes up
    // to options.finish_limit, and the task ends there without asking again. Cancelling at once
    // would lose the lines still on their way, which a deleted pod no longer gives. To stop such a
    // task at once after all (its view closes), clear the flag and send the stop signal again, or
    // drop its sender: a task waiting for an answer that sends nothing more hears of it no other way.
    std::shared_ptr<std::atomic<bool>> finish;
    // Called once when the task has ended for good (tests).
    std::function<void()> on_end;
    // Called on the runtime when the wait before a reconnection is over, just before the task
    // reconnects (tests: a stop that lands at that moment).
    std::function<void()> on_reconnect_due;
};

// Starts the reading task; it lives until it ends by itself or the stop signal fires.
void start_log_reader(LogReaderParams params);

}  // namespace varneth

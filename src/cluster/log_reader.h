#pragma once
// The reading task of one container: follows the container's log endpoint, cuts the answer into
// lines and hands each line to its sink, reconnecting while the container's log goes on.
//
// It holds no thread: it runs as callbacks on the HTTP transfer thread plus runtime timers. When
// the sink is full it keeps the lines it could not hand over, pauses its transfer and resumes it
// when the sink reports room.
//
// Each task decides its own end from its own stream: a previous-instance request, a stream whose
// last line is a Kubernetes Status other than 200, and a clean end that delivered no line end it;
// a clean end after lines, a read time-out and a lost connection reconnect (the latter two with
// a back-off). Lines delivered again after a reconnection are dropped. A 401 reconnects at once
// with fresh credentials; a second 401 in a row ends the container with an ERROR line and a
// notice in its view.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cluster/kube_client.h"
#include "cluster/line_sink.h"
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

inline constexpr size_t QUEUE_SLOW_DOWN_ABOVE = 20000;
inline constexpr std::chrono::milliseconds QUEUE_SLOW_DOWN_PAUSE{200};
inline constexpr int64_t PREVIOUS_TAIL_LINES = 50000;
inline constexpr int64_t RECONNECT_SINCE_SECONDS = 5;

struct LogReaderOptions {
    // The wait before reconnecting after a failure, doubling up to the maximum; reset by a
    // delivered line.
    std::chrono::milliseconds first_backoff{1000};
    std::chrono::milliseconds max_backoff{30000};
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
    // Called once when the task has ended for good (tests).
    std::function<void()> on_end;
};

// Starts the reading task; it lives until it ends by itself or the stop signal fires.
void start_log_reader(LogReaderParams params);

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace varneth

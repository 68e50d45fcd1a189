#pragma once
// Follows the pods of one namespace (or of all) in one cluster: a list, then a watch from the
// list's resourceVersion with bookmarks, a new watch from the last resourceVersion seen when one
// ends, and a fresh list when the server has forgotten that resourceVersion (410 Gone). A fresh
// list is compared with the pods known before it, so the owner sees the same added, modified and
// deleted events as if the watch had never broken.
//
// It holds no thread: lists are completed on the runtime's workers, watch lines are read on the
// HTTP transfer thread, and waits between attempts are runtime timers. Events are delivered one
// at a time, in order; they must be handled quickly (no waiting).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cluster/kube_client.h"
#include "cluster/line_cutter.h"
#include "cluster/pod_info.h"
#include "core/runtime.h"

namespace varneth {

enum class PodEventType : uint8_t { Added, Modified, Deleted };

struct PodWatchOptions {
    std::string namespace_name;  // empty: every namespace
    std::string label_selector;  // sent to the server; empty: none
    // The server ends one watch after this long (then the next starts where it ended). Below
    // the client's limit of silence, so a quiet watch is never taken for a dead one.
    std::chrono::seconds watch_timeout{240};
    std::chrono::milliseconds first_backoff{500};
    std::chrono::milliseconds max_backoff{30000};
};

struct PodWatchCallbacks {
    std::function<void(PodEventType, const PodInfo&)> on_event;
    // After each complete list: the events so far describe every pod there is.
    std::function<void()> on_synced;
    // A request failed; the watch tries again after a wait.
    std::function<void(const Error&)> on_error;
};

struct PodWatchStats {
    uint64_t lists = 0;
    uint64_t watches = 0;
    uint64_t gone = 0;  // lists made because the server had forgotten the resourceVersion
    uint64_t bookmarks = 0;
    uint64_t failures = 0;
};

class PodWatch : public std::enable_shared_from_this<PodWatch> {
  public:
    static std::shared_ptr<PodWatch> start(RuntimeHandle runtime, KubeClient client, PodWatchOptions options,
                                           PodWatchCallbacks callbacks);
    // No event is delivered after it returns (unless it is called from inside one, which then
    // finishes). Idempotent.
    void stop();
    ~PodWatch();

    PodWatchStats stats() const;
    // The resourceVersion up to which everything was seen.
    std::string resource_version() const;

    PodWatch(RuntimeHandle runtime, KubeClient client, PodWatchOptions options, PodWatchCallbacks callbacks);

  private:
    void list();
    void on_list(uint64_t gen, Result<std::string> body);
    void watch();
    void on_head(uint64_t gen, long status);
    ChunkAction on_chunk(uint64_t gen, std::string_view chunk);
    void on_done(uint64_t gen, Result<void> result);
    void on_line(const std::string& line);
    void retry_later(bool relist, const Error& error);
    void deliver(PodEventType type, const PodInfo& pod);
    std::string list_path() const;
    std::string watch_path(const std::string& resource_version) const;

    const RuntimeHandle runtime_;
    const KubeClient client_;
    const PodWatchOptions options_;
    const PodWatchCallbacks callbacks_;

    mutable std::mutex mutex_;
    std::atomic<bool> stopped_{false};
    uint64_t generation_ = 0;  // callbacks of an earlier request are ignored
    std::string resource_version_;
    std::map<std::string, PodInfo> known_;  // by uid (by namespace/name when the server gives none)
    LineCutter cutter_;
    long head_status_ = 0;
    std::string error_body_;
    bool relist_wanted_ = false;
    bool delivered_on_watch_ = false;
    std::chrono::steady_clock::time_point watch_started_;
    std::chrono::milliseconds backoff_;
    StreamHandle handle_;
    TimerHandle timer_;
    PodWatchStats stats_;

    // Held while events are delivered, so stop() can wait for one in progress.
    std::mutex deliver_mutex_;
    std::atomic<std::thread::id> delivering_{};
};

// The request paths of a pod list and a pod watch (escaped; an empty namespace: every namespace).
std::string pod_list_path(std::string_view namespace_name, std::string_view label_selector);
std::string pod_watch_path(std::string_view namespace_name, std::string_view label_selector,
                           std::string_view resource_version, std::chrono::seconds timeout);

}  // namespace varneth

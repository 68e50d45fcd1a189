#pragma once
// What keeps a log view that follows a rule supplied: per context it watches the pods of the
// rule's namespaces, and for every matching pod it follows the containers the rule chooses, one
// container instance at a time, as pods and instances come and go.
//
// Per container the steps run one after the other:
//   - an instance that runs is followed (each instance at most once);
//   - when it stops running (a crash, an exit, a restart, the pod's deletion) its follow is ended,
//     and the lines it wrote after the last one received, usually the crash itself, are fetched
//     from that time (`previous` when a newer instance has taken its place) and merged in before
//     anything of the next instance;
//   - then the next instance is followed.
// Instances that ended before the view saw them running (terminated, or waiting after a crash)
// are read once when the rule's states include them. Every line passes through the container's
// own sink (container_sink.h), which drops what a later request repeats.
//
// Each event of a pod or container also becomes a row of the program's own in the view (pod
// added, pod deleted, container started, container terminated with its reason and exit code),
// and an entry of `events()` for the timeline.
//
// It holds no thread: watch events, reader ends and fetches arrive as callbacks on the runtime
// and the HTTP transfer thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cluster/follow_rule.h"
#include "cluster/kube_client.h"
#include "cluster/log_reader.h"
#include "cluster/pod_watch.h"
#include "core/watch.h"
#include "logs/container_sink.h"
#include "logs/log_model.h"

namespace varneth {

class KubeSvc;

enum class LifecycleKind : uint8_t { PodAdded, PodDeleted, ContainerStarted, ContainerTerminated };

struct LifecycleEvent {
    int64_t timestamp = 0;  // nanoseconds since the epoch: where the row sorts among the lines
    LifecycleKind kind = LifecycleKind::PodAdded;
    std::string context;
    std::string pod;
    std::string container;  // empty for the pod's own events
    std::string text;       // the row's text
};

struct RuleFollowerOptions {
    PodWatchOptions watch;  // the namespace and selector come from the rule
    LogReaderOptions reader;
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
};

class RuleFollower : public std::enable_shared_from_this<RuleFollower> {
  public:
    // Starts following: builds each context's client on the runtime, then watches.
    static std::shared_ptr<RuleFollower> start(ClusterIo io, std::shared_ptr<LogModel> model,
                                               CompiledRule rule, RuleFollowerOptions options = {});
    // Ends every watch, follow and fetch; no line is handed on afterwards. Idempotent.
    void close();
    ~RuleFollower();

    // The lifecycle events from number `from` on, in the order they happened.
    std::vector<LifecycleEvent> events_since(size_t from) const;
    size_t event_count() const;
    // Container instances followed or read so far (each once), and follows running now.
    size_t instances_seen() const;
    size_t following_now() const;
    // Pods it keeps state for (those matching now, and deleted ones whose last steps still run).
    size_t tracked_pods() const;
    // Every context's first list has been handled.
    bool synced() const;

    struct Track;
    struct PodTrack;
    RuleFollower(ClusterIo io, std::shared_ptr<LogModel> model, CompiledRule rule,
                 RuleFollowerOptions options);

  private:
    // Work decided under the lock and done after it.
    struct Actions;

    void start_context(size_t ctx);
    void on_pod_event(size_t ctx, PodEventType type, const PodInfo& pod);
    void on_synced(size_t ctx);
    void advance(PodTrack& pod, Track& track, Actions& out);
    void on_reader_end(const std::string& pod_key, const std::string& container_key, const std::string& id);
    void on_fetched(const std::string& pod_key, const std::string& container_key);
    void run(Actions& actions);
    void fetch(size_t ctx, const std::string& pod_key, const std::string& container_key,
               const std::string& path, const std::shared_ptr<ContainerSink>& sink);
    // Keeps the event and queues its row in the view, which names its pod or container.
    void record(Actions& out, LineSinkPtr sink, LifecycleEvent event);
    std::optional<int64_t> last_line_of(const Track& t) const;
    using PodMap = std::map<std::string, std::unique_ptr<PodTrack>>;
    void forget_if_done(PodMap::iterator it);
    // Under the lock: the pod of `pod_key` and its container's track, null when either is gone.
    std::pair<PodMap::iterator, Track*> find_track(const std::string& pod_key, const std::string& ck);
    int64_t window_start() const;
    int64_t since_seconds_now() const;

    const ClusterIo io_;
    const std::shared_ptr<LogModel> model_;
    const CompiledRule rule_;
    const RuleFollowerOptions options_;
    const int64_t started_ns_;

    mutable std::mutex mutex_;
    bool closed_ = false;
    std::vector<KubeClient> clients_;  // per context, once built
    std::vector<std::vector<std::shared_ptr<PodWatch>>> watches_;
    std::vector<bool> synced_;
    std::map<std::string, std::unique_ptr<PodTrack>> pods_;
    std::vector<LifecycleEvent> events_;
    // Every container instance followed or read ("container|instance" by pod): never again, even
    // when its pod leaves the rule and comes back. Pods that went are let go of, oldest first.
    std::map<std::string, std::set<std::string>> seen_;
    std::deque<std::string> gone_;
    size_t instances_seen_ = 0;
    size_t following_ = 0;
};

// The live log of a rule: a model, and the follower that feeds it.
struct RuleStream {
    std::shared_ptr<LogModel> model;
    std::shared_ptr<RuleFollower> follower;
    // The follower first, so that nothing feeds the model once it is closed.
    void close() {
        if (follower) follower->close();
        if (model) model->close();
    }
};

// Starts the view's model with `saved_searches` and the follower of `rule`.
RuleStream get_rule_stream(KubeSvc& kube, std::function<void()> on_batch, CompiledRule rule,
                           const std::vector<SavedSearch>& saved_searches, LogModelOptions model_options = {},
                           RuleFollowerOptions options = {});

// The request of a finished instance's lines (no follow): `previous` or the current instance,
// from `since_time` (whole seconds) or, without it, the last 50000 lines.
std::string log_fetch_path(std::string_view namespace_name, std::string_view pod, std::string_view container,
                           bool previous, std::optional<int64_t> since_time);

}  // namespace varneth

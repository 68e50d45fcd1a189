/*
 * Keeps a map of pods up to date from one watch per namespace and hands out copies of it. start()
 * schedules run() on the runtime, which builds the client and starts the watches; their callbacks
 * then change the map, the error and the count of unsynced namespaces. That state is guarded by
 * one mutex, and each such change raises the version, so a reader can compare versions before
 * asking for a snapshot.
 */
#include "cluster/live_pods.h"

#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::live_pods";
}

// No namespaces becomes one empty name, so a single watch covers them all. unsynced_ counts the
// member, not the moved-from parameter, and relies on namespaces_ being declared before it.
LivePods::LivePods(ClusterIo io, std::string context, std::vector<std::string> namespaces,
                   PodWatchOptions options)
    : io_(std::move(io)),
      context_(std::move(context)),
      namespaces_(namespaces.empty() ? std::vector<std::string>{""} : std::move(namespaces)),
      options_(std::move(options)),
      unsynced_(namespaces_.size()) {}

std::shared_ptr<LivePods> LivePods::start(ClusterIo io, std::string context,
                                          std::vector<std::string> namespaces, PodWatchOptions options) {
    auto p = std::make_shared<LivePods>(std::move(io), std::move(context), std::move(namespaces),
                                        std::move(options));
    // The task holds a weak pointer, so an object dropped before the task runs is not kept alive
    // by it. run() can't be started from the constructor, where weak_from_this() does not work
    // yet.
    std::weak_ptr<LivePods> weak = p;
    p->io_.runtime.spawn([weak] {
        if (auto self = weak.lock()) self->run();
    });
    return p;
}

LivePods::~LivePods() {
    stop();
}

// The watches are swapped out under the lock and stopped after it is released, because their
// callbacks take the same mutex. A second call finds an empty list and does nothing more.
void LivePods::stop() {
    std::vector<std::shared_ptr<PodWatch>> watches;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        watches.swap(watches_);
    }
    for (auto& w : watches)
        w->stop();
}

void LivePods::run() {
    // Building a client reads files and may run a credential plugin: on the runtime, never on
    // the GUI thread.
    auto client = get_kube_client(io_, context_, LIST_CONNECT_TIMEOUT);
    // Without a client no watch is started and nothing here tries again: the error stays in the
    // snapshot and synced stays false.
    if (!client) {
        LOG_ERROR("Failed to watch the pods of '{}': {}", context_, client.error().to_string());
        std::lock_guard lock(mutex_);
        error_ = client.error().to_string();
        ++version_;
        return;
    }
    std::vector<std::shared_ptr<PodWatch>> started;
    for (const auto& ns : namespaces_) {
        PodWatchOptions o = options_;
        o.namespace_name = ns;
        // This object owns the watches and they hold the callbacks, so a shared pointer here would
        // form a cycle and the destructor would never run.
        std::weak_ptr<LivePods> weak = weak_from_this();
        PodWatchCallbacks cbs;
        cbs.on_event = [weak](PodEventType type, const PodInfo& pod) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            const auto key = std::make_pair(pod.namespace_, pod.name);
            if (type == PodEventType::Deleted)
                self->pods_.erase(key);
            else
                self->pods_[key] = pod;
            ++self->version_;
        };
        // One flag per namespace, so a repeated sync lowers unsynced_ only once. With two
        // namespaces it goes from 2 to 1 to 0, however often the first one syncs again.
        auto first = std::make_shared<bool>(true);
        cbs.on_synced = [weak, first] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            self->error_.reset();
            if (std::exchange(*first, false) && self->unsynced_ > 0) --self->unsynced_;
            ++self->version_;
        };
        cbs.on_error = [weak](const Error& e) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            self->error_ = e.to_string();
            ++self->version_;
        };
        started.push_back(PodWatch::start(io_.runtime, *client, o, std::move(cbs)));
    }
    bool stop_now = false;
    {
        // stop() may have run while the client was being built, when watches_ was still empty.
        // Without this test the new watches would be stored after the stop and keep running.
        std::lock_guard lock(mutex_);
        if (stopped_)
            stop_now = true;
        else
            watches_ = started;
    }
    if (stop_now)
        for (auto& w : started)
            w->stop();
}

uint64_t LivePods::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

// Copies everything under one lock, so the version belongs to exactly the pods and error returned
// with it.
LivePods::Snapshot LivePods::snapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot s;
    s.version = version_;
    s.pods.reserve(pods_.size());
    for (const auto& [key, pod] : pods_)
        s.pods.push_back(pod);
    s.error = error_;
    s.synced = unsynced_ == 0;
    return s;
}

}  // namespace varneth

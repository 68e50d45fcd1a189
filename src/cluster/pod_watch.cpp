/*
 * Keeps a map of pods current by chaining requests: a completed list leads to a watch, and the end
 * of a watch leads to the next watch, a fresh list or a timed retry. Each list or watch takes a
 * new generation_, and its callbacks carry that number and a weak pointer, so a late answer can be
 * recognised and a pending request does not keep the object alive. mutex_ guards the shared state
 * and is released before the owner's callbacks run. deliver_mutex_ is held around those callbacks,
 * which is what stop() waits on.
 */
#include "cluster/pod_watch.h"

#include <vector>

#include "cluster/kube_api.h"
#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::pod_watch";
// A watch that ends this soon without an event is not started again at once: a server that
// keeps closing watches must not be asked in a tight loop.
constexpr auto QUICK_END = std::chrono::seconds(1);
// Limits each appended piece and is tested before the append, so error_body_ stays below twice
// this size.
constexpr size_t MAX_ERROR_BODY = 64 * 1024;

std::string pods_base(std::string_view namespace_name) {
    if (namespace_name.empty()) return "/api/v1/pods";
    return "/api/v1/namespaces/" + escape_component(namespace_name) + "/pods";
}

// With uids, a pod deleted and created again under the same name is a different key: the owner
// sees an Added and a Deleted event, not a Modified one.
std::string key_of(const PodInfo& pod) {
    if (!pod.uid.empty()) return pod.uid;
    return pod.namespace_ + "/" + pod.name;
}
}  // namespace

std::string pod_list_path(std::string_view namespace_name, std::string_view label_selector) {
    std::string p = pods_base(namespace_name);
    if (!label_selector.empty()) p += "?labelSelector=" + escape_component(label_selector);
    return p;
}

std::string pod_watch_path(std::string_view namespace_name, std::string_view label_selector,
                           std::string_view resource_version, std::chrono::seconds timeout) {
    // The "?" can be added at once because watch=1 follows in every case. With no namespace, no
    // selector, version "42" and 240 s the result is
    // /api/v1/pods?watch=1&resourceVersion=42&allowWatchBookmarks=true&timeoutSeconds=240.
    std::string p = pods_base(namespace_name) + "?";
    if (!label_selector.empty()) p += "labelSelector=" + escape_component(label_selector) + "&";
    p += "watch=1&resourceVersion=" + escape_component(resource_version) + "&allowWatchBookmarks=true";
    p += "&timeoutSeconds=" + std::to_string(timeout.count());
    return p;
}

PodWatch::PodWatch(RuntimeHandle runtime, KubeClient client, PodWatchOptions options,
                   PodWatchCallbacks callbacks)
    : runtime_(std::move(runtime)),
      client_(std::move(client)),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      backoff_(options_.first_backoff) {}

std::shared_ptr<PodWatch> PodWatch::start(RuntimeHandle runtime, KubeClient client, PodWatchOptions options,
                                          PodWatchCallbacks callbacks) {
    auto w = std::make_shared<PodWatch>(std::move(runtime), std::move(client), std::move(options),
                                        std::move(callbacks));
    // Must come after make_shared: inside the constructor weak_from_this() is still empty, so the
    // callbacks of the first list would find no object.
    w->list();
    return w;
}

PodWatch::~PodWatch() {
    stop();
}

void PodWatch::stop() {
    if (stopped_.exchange(true)) return;
    StreamHandle h;
    TimerHandle t;
    {
        std::lock_guard lock(mutex_);
        // Makes the callbacks of the running request stale. The handles are cancelled after the
        // lock is released, so a callback set off by a cancel could still take mutex_.
        ++generation_;
        h = std::exchange(handle_, {});
        t = timer_;
    }
    t.cancel();
    h.cancel();
    // Wait for a delivery in progress on another thread.
    if (delivering_.load() != std::this_thread::get_id()) std::lock_guard wait(deliver_mutex_);
}

PodWatchStats PodWatch::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

std::string PodWatch::resource_version() const {
    std::lock_guard lock(mutex_);
    return resource_version_;
}

std::string PodWatch::list_path() const {
    return pod_list_path(options_.namespace_name, options_.label_selector);
}

// The version is passed in because watch() calls this while holding mutex_; resource_version()
// would lock the same mutex again.
std::string PodWatch::watch_path(const std::string& resource_version) const {
    return pod_watch_path(options_.namespace_name, options_.label_selector, resource_version,
                          options_.watch_timeout);
}

// ---- list ----

void PodWatch::list() {
    uint64_t gen = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        gen = ++generation_;
        ++stats_.lists;
    }
    LOG_INFO("Listing pods: {}", list_path());
    std::weak_ptr<PodWatch> weak = weak_from_this();
    client_.get(list_path(), [weak, gen](Result<std::string> body) {
        if (auto self = weak.lock()) self->on_list(gen, std::move(body));
    });
}

void PodWatch::on_list(uint64_t gen, Result<std::string> body) {
    if (!body) {
        retry_later(true, body.error());
        return;
    }
    auto parsed = parse_pod_list_info(*body);
    if (!parsed) {
        retry_later(true, parsed.error());
        return;
    }
    std::vector<std::pair<PodEventType, PodInfo>> events;
    {
        // The comparison and the replacement of known_ happen under one lock, so the events match
        // exactly the step from the old map to the new one. For known pods a and b and a list with
        // a changed b and a new c, they are Modified b, Added c, Deleted a.
        std::lock_guard lock(mutex_);
        if (gen != generation_ || stopped_) return;
        std::map<std::string, PodInfo> now;
        for (auto& pod : parsed->pods) {
            const std::string key = key_of(pod);
            const auto old = known_.find(key);
            if (old == known_.end())
                events.emplace_back(PodEventType::Added, pod);
            else if (old->second != pod)
                events.emplace_back(PodEventType::Modified, pod);
            // Moved only after the event has taken its copy. The map also tells the loop below
            // which old pods are gone.
            now.emplace(key, std::move(pod));
        }
        for (auto& [key, pod] : known_)
            if (!now.contains(key)) events.emplace_back(PodEventType::Deleted, std::move(pod));
        known_ = std::move(now);
        resource_version_ = parsed->resource_version;
        backoff_ = options_.first_backoff;
    }
    {
        std::lock_guard d(deliver_mutex_);
        // Tested again under deliver_mutex_: stop() may have run to its end since mutex_ was
        // released, and nothing may be delivered after that.
        if (stopped_) return;
        delivering_ = std::this_thread::get_id();
        // The whole batch and on_synced go out under one hold of deliver_mutex_, so no other
        // delivery can fall between them.
        for (const auto& [type, pod] : events)
            if (callbacks_.on_event) callbacks_.on_event(type, pod);
        if (callbacks_.on_synced) callbacks_.on_synced();
        delivering_ = std::thread::id();
    }
    // Started only after the batch is delivered, so changes later than the list reach the owner
    // after the list's own events.
    watch();
}

// ---- watch ----

void PodWatch::watch() {
    uint64_t gen = 0;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        gen = ++generation_;
        // The state of one watch is reset under the same lock that takes the new generation, so a
        // callback of the previous watch cannot write into it. A half line left in the cutter
        // would otherwise be joined to the first line of the new stream.
        cutter_.clear();
        head_status_ = 0;
        error_body_.clear();
        relist_wanted_ = false;
        delivered_on_watch_ = false;
        watch_started_ = std::chrono::steady_clock::now();
        ++stats_.watches;
        path = watch_path(resource_version_);
    }
    LOG_INFO("Watching pods: {}", path);
    std::weak_ptr<PodWatch> weak = weak_from_this();
    StreamCallbacks cbs;
    cbs.on_head = [weak, gen](long status) {
        if (auto self = weak.lock()) self->on_head(gen, status);
    };
    cbs.on_chunk = [weak, gen](std::string_view chunk) {
        if (auto self = weak.lock()) return self->on_chunk(gen, chunk);
        return ChunkAction::Continue;
    };
    cbs.on_done = [weak, gen](Result<void> r) {
        if (auto self = weak.lock()) self->on_done(gen, std::move(r));
    };
    StreamHandle h = client_.stream(path, std::move(cbs));
    bool cancel = false;
    {
        // The callbacks may run before stream() has returned, so the generation can have moved on
        // by now; storing the handle then would overwrite that of a newer watch.
        std::lock_guard lock(mutex_);
        if (gen == generation_)
            handle_ = h;
        else
            cancel = true;  // stopped meanwhile
    }
    if (cancel) h.cancel();
}

void PodWatch::on_head(uint64_t gen, long status) {
    std::lock_guard lock(mutex_);
    if (gen != generation_) return;
    head_status_ = status;
}

ChunkAction PodWatch::on_chunk(uint64_t gen, std::string_view chunk) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        if (gen != generation_ || stopped_) return ChunkAction::Continue;
        // The body of a refused request is not a stream of events; it is kept for the error that
        // on_done builds. A chunk that arrives before any status (0) is treated the same way.
        if (head_status_ != 200) {
            if (error_body_.size() < MAX_ERROR_BODY) error_body_.append(chunk.substr(0, MAX_ERROR_BODY));
            return ChunkAction::Continue;
        }
        // Lines are only collected here and handled after the lock is released, because on_line
        // takes mutex_ itself and then calls the owner.
        cutter_.feed(chunk, [&](std::string line) { lines.push_back(std::move(line)); });
    }
    for (auto& line : lines)
        on_line(line);
    return ChunkAction::Continue;
}

void PodWatch::on_line(const std::string& line) {
    if (line.empty() || line == "\r") return;
    auto ev = parse_watch_event(line);
    if (!ev) {
        // A line that is no event means the stream cannot be trusted: start again from a list.
        LOG_ERROR("Pod watch: {}", ev.error().to_string());
        std::lock_guard lock(mutex_);
        // Only marks the need: the list is made in on_done, when this stream has ended.
        relist_wanted_ = true;
        return;
    }
    std::optional<PodEventType> type;
    {
        std::lock_guard lock(mutex_);
        switch (ev->type) {
            case WatchEventType::Bookmark:
                ++stats_.bookmarks;
                // A bookmark moves the restart point forward without an event, so a quiet watch
                // can resume from a recent version. It does not count as a delivery and leaves the
                // backoff alone.
                if (!ev->pod.resource_version.empty()) resource_version_ = ev->pod.resource_version;
                return;
            case WatchEventType::Error:
                LOG_INFO("Pod watch ended by the server ({}): {}", ev->code, ev->message);
                // Other codes set no flag, so on_done goes on from the same resourceVersion.
                if (ev->code == 410) {
                    relist_wanted_ = true;
                    ++stats_.gone;
                }
                return;
            case WatchEventType::Added:
            case WatchEventType::Modified: {
                const std::string key = key_of(ev->pod);
                // The map decides between Added and Modified, not the server's word: a pod already
                // reported by a list is never announced as new a second time.
                const bool known = known_.contains(key);
                type = known ? PodEventType::Modified : PodEventType::Added;
                known_[key] = ev->pod;
                break;
            }
            case WatchEventType::Deleted: {
                // A pod the owner was never told about gives no Deleted event.
                if (known_.erase(key_of(ev->pod)) == 0) return;
                type = PodEventType::Deleted;
                break;
            }
        }
        if (!ev->pod.resource_version.empty()) resource_version_ = ev->pod.resource_version;
        delivered_on_watch_ = true;
        backoff_ = options_.first_backoff;
    }
    // Runs without mutex_, so the callback may call stats(), resource_version() or stop().
    deliver(*type, ev->pod);
}

void PodWatch::deliver(PodEventType type, const PodInfo& pod) {
    std::lock_guard d(deliver_mutex_);
    if (stopped_) return;
    delivering_ = std::this_thread::get_id();
    if (callbacks_.on_event) callbacks_.on_event(type, pod);
    delivering_ = std::thread::id();
}

void PodWatch::on_done(uint64_t gen, Result<void> result) {
    bool relist = false;
    std::optional<Error> error;
    bool quick = false;
    {
        std::lock_guard lock(mutex_);
        if (gen != generation_ || stopped_) return;
        handle_ = {};
        cutter_.clear();
        // A needed list goes before any other outcome, since another watch from a forgotten or
        // empty version could not continue. A 410 is counted here only when it was the HTTP
        // status; one inside a 200 stream was counted in on_line.
        if (relist_wanted_ || head_status_ == 410 || resource_version_.empty()) {
            if (head_status_ == 410) ++stats_.gone;
            relist = true;
        } else if (!result) {
            error = result.error();
        } else if (head_status_ != 200) {
            error = status_error(head_status_, error_body_);
        } else {
            // A watch that ends after 300 ms with no pod event waits for the backoff; one that
            // delivered an event in that time is followed by the next at once.
            quick = !delivered_on_watch_ && std::chrono::steady_clock::now() - watch_started_ < QUICK_END;
        }
    }
    if (relist) {
        LOG_INFO("Pod watch: listing again");
        list();
    } else if (error) {
        retry_later(false, error->context("Pod watch failed"));
    } else if (quick) {
        retry_later(false, Error("Pod watch ended at once"));
    } else {
        watch();
    }
}

void PodWatch::retry_later(bool relist, const Error& error) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        ++stats_.failures;
        // The current delay is used first and then doubled. With the default options the waits are
        // 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms, until a completed list or a pod
        // event sets the delay back.
        delay = backoff_;
        backoff_ = std::min(backoff_ * 2, options_.max_backoff);
        // Without a version there is nothing to watch from, so a retry asked for as a watch
        // becomes a list.
        if (resource_version_.empty()) relist = true;
    }
    LOG_ERROR("{}; trying again in {} ms", error.to_string(), delay.count());
    {
        std::lock_guard d(deliver_mutex_);
        // deliver_mutex_ is released again before the timer is set, and on_error may call stop()
        // itself.
        if (!stopped_ && callbacks_.on_error) {
            delivering_ = std::this_thread::get_id();
            callbacks_.on_error(error);
            delivering_ = std::thread::id();
        }
    }
    std::weak_ptr<PodWatch> weak = weak_from_this();
    TimerHandle t = runtime_.schedule_after(delay, [weak, relist] {
        auto self = weak.lock();
        if (!self) return;
        if (relist)
            self->list();
        else
            self->watch();
    });
    std::lock_guard lock(mutex_);
    timer_ = t;
    // stop() may have run before timer_ was stored and so have cancelled only the previous timer;
    // this one is then cancelled here.
    if (stopped_) t.cancel();
}

}  // namespace varneth

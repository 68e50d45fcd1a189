/*
 * Follows the container logs of the pods a rule matches, across its cluster contexts, and writes
 * them with rows about pods and containers into the log model. Pod watches report pod changes;
 * these move a small state machine per container that follows a running instance, then fetches
 * what was written after its last received line, then announces its end. The decisions are made
 * under one mutex and collected, then carried out once it is released. Readers and fetches report
 * back through tasks that take the mutex again and advance the same machine, so a status that
 * arrives while a container is busy is stored and acted on later.
 */
#include "logs/rule_follower.h"

#include <algorithm>

#include <fmt/format.h>

#include "cluster/kube_svc.h"
#include "cluster/line_cutter.h"
#include "core/log.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::logs::rule_follower";
// Pods gone from the rule whose followed instances are still remembered.
constexpr size_t REMEMBER_GONE_PODS = 2048;

// The wall clock and not a steady one, since the result is compared with time stamps that come
// from the cluster.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The kind is part of the key, so an init and a regular container of one name would get separate
// tracks: "init/app" and "container/app".
std::string container_key(const ContainerInfo& c) {
    switch (c.kind) {
        case ContainerKind::Init:
            return "init/" + c.name;
        case ContainerKind::Ephemeral:
            return "ephemeral/" + c.name;
        case ContainerKind::Regular:
            break;
    }
    return "container/" + c.name;
}

// The end of instance `id` as the newest status tells it, if it does.
std::optional<TerminatedInfo> end_of(const ContainerInfo& c, const std::string& id) {
    if (c.instance_id() == id && c.terminated) return c.terminated;
    if (c.last_terminated) {
        const auto& last = *c.last_terminated;
        // An end that carries an id must match it. One without an id is taken for `id` only if the
        // container has moved on to another instance. When "a" was followed and the status now
        // shows "b" with a last end of "a", that end is returned; a last end of some "x" between
        // the two gives none.
        if (!last.container_id.empty() ? last.container_id == id : c.instance_id() != id) return last;
    }
    return std::nullopt;
}

// Shared by terminated_text, which puts it in front, and row_of, which cuts it off again to insert
// the container's name. Both must keep using the same words.
constexpr std::string_view TERMINATED = "Container terminated";

// Without a reason the text is "Container terminated (exit code 1)".
std::string terminated_text(const TerminatedInfo& t) {
    if (t.reason.empty()) return fmt::format("{} (exit code {})", TERMINATED, t.exit_code);
    return fmt::format("{}: {} (exit code {})", TERMINATED, t.reason, t.exit_code);
}

// The row of an event in the view. The pod and container columns are often hidden, and the rows
// of many pods mix, so the row itself names what it is about.
std::pair<std::string, ProgramRow> row_of(const LifecycleEvent& e) {
    const std::string source = e.pod + "/" + e.container;
    switch (e.kind) {
        case LifecycleKind::PodAdded:
            return {fmt::format("Pod {} added", e.pod), ProgramRow::PodAdded};
        case LifecycleKind::PodDeleted:
            return {fmt::format("Pod {} deleted", e.pod), ProgramRow::PodDeleted};
        case LifecycleKind::ContainerStarted:
            return {fmt::format("Container {} started", source), ProgramRow::ContainerStarted};
        case LifecycleKind::ContainerTerminated:
            break;
    }
    // terminated_text's "Container terminated: OOMKilled (exit code 137)" becomes
    // "Container p/c terminated: OOMKilled (exit code 137)".
    std::string_view rest = e.text;
    if (rest.starts_with(TERMINATED)) rest.remove_prefix(TERMINATED.size());
    return {fmt::format("Container {} terminated{}", source, rest), ProgramRow::ContainerTerminated};
}

// Hands fetched lines to a sink, waiting for room without holding a thread.
class Feeder : public std::enable_shared_from_this<Feeder> {
  public:
    Feeder(RuntimeHandle runtime, LineSinkPtr sink, std::vector<std::string> lines,
           std::function<bool()> alive, std::function<void()> done)
        : runtime_(std::move(runtime)),
          sink_(std::move(sink)),
          lines_(std::move(lines)),
          alive_(std::move(alive)),
          done_(std::move(done)) {}

    // Goes on from next_, which moves only after a line was accepted, so the line that met a full
    // sink is offered again on the next run. done_ is called after the last line was taken, at
    // once when there are no lines, and not at all when the follower or the sink has closed.
    void run() {
        while (next_ < lines_.size()) {
            if (!alive_()) return;
            const SinkStatus s = sink_->offer(lines_[next_]);
            if (s == SinkStatus::Full) {
                // While waiting, this callback's reference keeps the feeder alive. The work
                // resumes in a task of the runtime, not inside the sink's own call.
                sink_->notify_on_room([self = shared_from_this()] {
                    const RuntimeHandle rt = self->runtime_;
                    rt.spawn([self] { self->run(); });
                });
                return;
            }
            if (s == SinkStatus::Closed) return;
            ++next_;
        }
        lines_.clear();
        // done_ is emptied before it is called, so it runs at most once and what it captured is
        // released afterwards.
        if (done_) std::exchange(done_, nullptr)();
    }

  private:
    RuntimeHandle runtime_;
    LineSinkPtr sink_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
    std::function<bool()> alive_;
    std::function<void()> done_;
};

}  // namespace

// Asks either for what came since a time or for the last PREVIOUS_TAIL_LINES lines, not both. Pod
// "web-1", container "app", with `previous` and no time gives
// ".../pods/web-1/log?container=app&previous=true&tailLines=N&timestamps=true".
std::string log_fetch_path(std::string_view namespace_name, std::string_view pod, std::string_view container,
                           bool previous, std::optional<int64_t> since_time) {
    std::string p = "/api/v1/namespaces/" + escape_component(namespace_name) + "/pods/" +
                    escape_component(pod) + "/log?container=" + escape_component(container);
    if (previous) p += "&previous=true";
    if (since_time)
        p += "&sinceTime=" + escape_component(format_kube_time(*since_time));
    else
        p += "&tailLines=" + std::to_string(PREVIOUS_TAIL_LINES);
    // The server then puts its time stamp in front of the lines.
    p += "&timestamps=true";
    return p;
}

// ---- state ----

struct RuleFollower::Track {
    // The usual round is Idle, Following, Stopping, Idle, Fetching, Idle. A reader that ends by
    // itself goes from Following straight to Idle. New work starts from Idle alone, so a container
    // has at most one reader or fetch at a time.
    enum class Step : uint8_t { Idle, Following, Stopping, Fetching };
    std::string key;
    ContainerInfo info;  // the newest status
    // One sink for all instances of the container, so its newest line may belong to a later
    // instance than the one being finished.
    std::shared_ptr<ContainerSink> sink;
    Step step = Step::Idle;
    std::string current;  // the instance followed or fetched
    // Of the current follow; kept while it reads on to its container's end, so that a close
    // still reaches it.
    std::shared_ptr<WatchSender<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finish;  // of the current follow: read to the answer's end
    std::string unfinished;                     // followed until its reader gave up, not yet over
    std::string first_id;                       // running when the view first saw it: no news
    std::optional<TerminatedInfo> pending_end;  // the row after the fetch
    std::optional<int64_t> last_end;            // where the last ended instance's row sorts
    // Tells the fetch that completes a followed instance, which ends in a row, from the single
    // read of one that had ended before, which does not.
    bool announce_end = false;
};

// Tracks are added as containers appear in a status and stay until the whole pod is forgotten; one
// missing from a later status keeps its last known info.
struct RuleFollower::PodTrack {
    std::string key;
    size_t ctx = 0;
    PodInfo pod;
    // Also set for a pod that still exists but left the rule. Nothing new is started for it from
    // then on.
    bool deleted = false;
    std::map<std::string, Track> tracks;
    LineSinkPtr pod_sink;
};

// What was decided under mutex_, to be done by run() after it is released. Notices, stop signals,
// reader starts and requests made with the mutex held could deadlock if they led back into the
// follower.
struct RuleFollower::Actions {
    std::vector<LogReaderParams> readers;
    std::vector<std::shared_ptr<WatchSender<bool>>> stops;
    struct Fetch {
        size_t ctx;
        // An empty path asks for nothing, but on_fetched is still called.
        std::string pod_key, container_key, path;
        std::shared_ptr<ContainerSink> sink;
    };
    std::vector<Fetch> fetches;
    struct Note {
        LineSinkPtr sink;
        std::string text;
        int64_t timestamp;
        ProgramRow kind;
    };
    std::vector<Note> notes;
    std::vector<std::shared_ptr<PodWatch>> stop_watches;
};

// ---- life ----

RuleFollower::RuleFollower(ClusterIo io, std::shared_ptr<LogModel> model, CompiledRule rule,
                           RuleFollowerOptions options)
    : io_(std::move(io)),
      model_(std::move(model)),
      rule_(std::move(rule)),
      options_(std::move(options)),
      started_ns_(now_ns()) {
    // A context is known by its index in the rule's list, which is also the number that pod keys
    // begin with.
    const size_t n = rule_.rule().contexts.size();
    clients_.resize(n);
    watches_.resize(n);
    synced_.assign(n, false);
}

// The tasks need weak pointers to the follower, which do not exist until the constructor has
// returned; hence a function of its own. A follower dropped before its tasks run is not kept alive
// by them.
std::shared_ptr<RuleFollower> RuleFollower::start(ClusterIo io, std::shared_ptr<LogModel> model,
                                                  CompiledRule rule, RuleFollowerOptions options) {
    auto f =
        std::make_shared<RuleFollower>(std::move(io), std::move(model), std::move(rule), std::move(options));
    for (size_t ctx = 0; ctx < f->rule_.rule().contexts.size(); ++ctx) {
        std::weak_ptr<RuleFollower> weak = f;
        f->io_.runtime.spawn([weak, ctx] {
            if (auto self = weak.lock()) self->start_context(ctx);
        });
    }
    return f;
}

RuleFollower::~RuleFollower() {
    close();
}

// A second call does nothing. Tasks and callbacks that come later find closed_ set and return
// before they touch the emptied containers.
void RuleFollower::close() {
    Actions out;
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(closed_, true)) return;
        for (auto& list : watches_)
            for (auto& w : list)
                out.stop_watches.push_back(std::move(w));
        watches_.clear();
        for (auto& [key, pod] : pods_)
            for (auto& [ckey, t] : pod->tracks) {
                // A follow reading to its container's end stops too.
                if (t.finish) t.finish->store(false);
                // The signal goes out after the mutex is released, by when `finish` is already
                // false; a reader woken by it must not still read on to the end.
                if (t.stop) out.stops.push_back(std::move(t.stop));
            }
        pods_.clear();
    }
    for (auto& w : out.stop_watches)
        w->stop();
    for (auto& s : out.stops)
        (void)s->send(true);
}

void RuleFollower::start_context(size_t ctx) {
    const std::string& name = rule_.rule().contexts[ctx];
    auto client = get_kube_client(io_, name, std::nullopt);
    if (!client) {
        LOG_ERROR("Failed to follow the rule in context '{}': {}", name, client.error().to_string());
        if (model_)
            model_->sink("", "", name)
                ->notice(fmt::format("Could not follow the rule in context '{}': {}", name,
                                     client.error().to_string()),
                         std::nullopt, ProgramRow::Notice);
        return;
    }
    client->set_idle_timeout(options_.idle_timeout);
    std::vector<std::string> namespaces = rule_.rule().namespaces;
    if (namespaces.empty()) namespaces.emplace_back();  // every namespace
    std::vector<std::shared_ptr<PodWatch>> started;
    {
        // The client is stored before any watch starts, because the first pod event may already
        // start a reader that copies it.
        std::lock_guard lock(mutex_);
        if (closed_) return;
        clients_[ctx] = *client;
    }
    // Counts the namespaces whose first listing is still due, and is set before the first watch
    // can report. fetch_sub returns the value before it, so with three namespaces the calls see 3,
    // 2 and 1, and the last one goes on to on_synced. With no namespaces named, the one empty
    // entry keeps the count at 1.
    auto pending_sync = std::make_shared<std::atomic<size_t>>(namespaces.size());
    for (const auto& ns : namespaces) {
        PodWatchOptions wo = options_.watch;
        wo.namespace_name = ns;
        wo.label_selector = rule_.rule().label_selector;
        std::weak_ptr<RuleFollower> weak = weak_from_this();
        PodWatchCallbacks cbs;
        // Weak, as the follower owns the watches and a strong reference here would keep both
        // alive.
        cbs.on_event = [weak, ctx](PodEventType type, const PodInfo& pod) {
            if (auto self = weak.lock()) self->on_pod_event(ctx, type, pod);
        };
        // A watch that reports being synced more than once counts the first time only; else one
        // namespace could use up the count of another.
        auto first = std::make_shared<bool>(true);
        cbs.on_synced = [weak, ctx, pending_sync, first] {
            if (!std::exchange(*first, false)) return;
            if (pending_sync->fetch_sub(1) != 1) return;
            if (auto self = weak.lock()) self->on_synced(ctx);
        };
        auto failing = std::make_shared<bool>(false);
        cbs.on_error = [weak, name, failing](const Error& e) {
            // One row per run of failures, not one per attempt.
            if (std::exchange(*failing, true)) return;
            if (auto self = weak.lock())
                if (self->model_)
                    self->model_->sink("", "", name)
                        ->notice(fmt::format("Watching pods failed: {}; trying again", e.to_string()),
                                 std::nullopt, ProgramRow::Notice);
        };
        started.push_back(PodWatch::start(io_.runtime, *client, wo, std::move(cbs)));
    }
    bool stop = false;
    {
        // close() may have run while the watches were being started. It could not know of them, so
        // they are stopped here, and watches_, which it emptied, must not be indexed.
        std::lock_guard lock(mutex_);
        if (closed_)
            stop = true;
        else
            watches_[ctx] = started;
    }
    if (stop)
        for (auto& w : started)
            w->stop();
}

// ---- reading the events ----

// The time of the last line received of the instance that ends with `t.pending_end`: the newest
// line before its end (the status gives whole seconds), or the newest of all when its end is
// unknown.
std::optional<int64_t> RuleFollower::last_line_of(const Track& t) const {
    // An end of 12:00:05 gives the bound 12:00:06, so a line stamped 12:00:05.7 still counts as
    // this instance's.
    if (t.pending_end && t.pending_end->finished_at)
        return t.sink->newest_before(*t.pending_end->finished_at + 1'000'000'000LL);
    return t.sink->newest();
}

// Fixed for the follower's life: a fixed time from the rule wins, else `since` seconds before the
// start. With 300 seconds and a start at 10:00 it stays 9:55, however late a container appears.
int64_t RuleFollower::window_start() const {
    if (rule_.rule().since_time) return *rule_.rule().since_time;
    return started_ns_ - rule_.rule().since * 1'000'000'000LL;
}

// The window's start as an age in seconds, which grows as time passes. It is rounded up so that it
// reaches back far enough: 320.5 seconds give 321. A window that starts in the future gives 1.
int64_t RuleFollower::since_seconds_now() const {
    const int64_t span = now_ns() - window_start();
    return std::max<int64_t>(1, span / 1'000'000'000LL + 1);
}

// The caller holds mutex_. The event is stored now, while its row waits in `out` until run().
void RuleFollower::record(Actions& out, LineSinkPtr sink, LifecycleEvent event) {
    LOG_INFO("{} {}/{}: {}", event.context, event.pod, event.container, event.text);
    auto [text, kind] = row_of(event);
    out.notes.push_back({std::move(sink), std::move(text), event.timestamp, kind});
    events_.push_back(std::move(event));
}

void RuleFollower::on_pod_event(size_t ctx, PodEventType type, const PodInfo& info) {
    Actions out;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        const std::string& ctx_name = rule_.rule().contexts[ctx];
        // The uid keeps a pod that was recreated under the same name apart from the old one, and
        // the context's index keeps clusters apart.
        const std::string key =
            std::to_string(ctx) + "/" + (info.uid.empty() ? info.namespace_ + "/" + info.name : info.uid);
        auto it = pods_.find(key);
        // A deletion and a change that takes the pod out of the rule are handled alike below, save
        // for the row.
        const bool matches = type != PodEventType::Deleted && rule_.matches_pod(info);
        if (it == pods_.end()) {
            if (!matches) return;
            auto pod = std::make_unique<PodTrack>();
            pod->key = key;
            pod->ctx = ctx;
            pod->pod_sink = model_->sink(info.name, "", ctx_name);
            // Pods of the first listing were there already, so they get no row. A pod created
            // before the window came into the rule just now, and its row takes the current time.
            if (synced_[ctx]) {
                int64_t ts = now_ns();
                if (info.created_at && *info.created_at >= window_start()) ts = *info.created_at;
                record(out, pod->pod_sink,
                       {ts, LifecycleKind::PodAdded, ctx_name, info.name, "", "Pod added"});
            }
            it = pods_.emplace(key, std::move(pod)).first;
        }
        PodTrack& pod = *it->second;
        pod.pod = info;
        // Done once per pod, however many events follow while its containers are being finished.
        if (!matches && !pod.deleted) {
            pod.deleted = true;
            if (type == PodEventType::Deleted) {
                int64_t ts = now_ns();
                // The row sorts after the newest line of the pod's containers, even when the
                // cluster's clock runs ahead of this one.
                for (auto& [ck, t] : pod.tracks)
                    if (auto n = t.sink->newest()) ts = std::max(ts, *n + 1);
                record(out, pod.pod_sink,
                       {ts, LifecycleKind::PodDeleted, ctx_name, info.name, "", "Pod deleted"});
            }
        }
        for (const ContainerInfo& c : info.containers) {
            if (!rule_.matches_container_name(c.name)) continue;
            const std::string ck = container_key(c);
            auto [tit, created] = pod.tracks.try_emplace(ck);
            Track& t = tit->second;
            if (created) {
                t.key = ck;
                t.sink = std::make_shared<ContainerSink>(model_->sink(info.name, c.name, ctx_name));
                // Only what ran before the first listing was complete is marked; a restart has
                // another id and gets its "started" row.
                if (!synced_[ctx] && c.state == ContainerState::Running) t.first_id = c.instance_id();
            }
            t.info = c;
        }
        // Includes containers missing from this status, since a deleted pod ends them too.
        for (auto& [ck, t] : pod.tracks)
            advance(pod, t, out);
        // Comes last, as it may erase the pod and leave `it` and `pod` dangling. What `out` holds
        // does not refer to them.
        forget_if_done(it);
    }
    run(out);
}

void RuleFollower::on_synced(size_t ctx) {
    Actions out;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        synced_[ctx] = true;
        if (rule_.rule().previous) {
            // The previous instances, once; nothing is followed.
            for (auto& [key, pod] : pods_) {
                if (pod->ctx != ctx) continue;
                for (auto& [ck, t] : pod->tracks) {
                    // A container that has not been restarted has no previous instance.
                    // announce_end stays false here, so no end row follows the fetch.
                    if (!t.info.last_terminated || t.step != Track::Step::Idle) continue;
                    t.step = Track::Step::Fetching;
                    ++instances_seen_;
                    out.fetches.push_back(
                        {ctx, pod->key, ck,
                         log_fetch_path(pod->pod.namespace_, pod->pod.name, t.info.name, true, std::nullopt),
                         t.sink});
                }
            }
            // One listing is enough for previous logs.
            for (auto& w : watches_[ctx])
                out.stop_watches.push_back(std::move(w));
            watches_[ctx].clear();
        }
    }
    run(out);
}

// Takes the container as far as its newest status allows; the caller holds mutex_ and calls
// run(out) afterwards. While a reader is stopping or a fetch is under way it changes nothing, and
// on_reader_end or on_fetched calls it again once that is done. From Idle it first settles an
// instance whose reader has ended, then follows a running one, or else reads one that ended
// unseen.
void RuleFollower::advance(PodTrack& pod, Track& t, Actions& out) {
    using Step = Track::Step;
    if (closed_ || rule_.rule().previous) return;
    const ContainerInfo& c = t.info;
    const std::string& ctx_name = rule_.rule().contexts[pod.ctx];
    // A pod that was deleted or left the rule ends its instances here whatever their state says.
    auto over = [&](const std::string& id) {
        return pod.deleted || c.instance_id() != id || c.state != ContainerState::Running;
    };
    auto finish = [&](const std::string& id) {
        // The instance has ended: fetch what it wrote after its last line received.
        t.current = id;
        // May find nothing, as for a container that runs on after its pod left the rule; then no
        // end row is written.
        t.pending_end = end_of(c, id);
        t.announce_end = true;
        t.step = Step::Fetching;
        if (pod.deleted) {
            // Nothing to fetch from a deleted pod; the row still comes.
            out.fetches.push_back({pod.ctx, pod.key, t.key, "", t.sink});
            return;
        }
        // The log is the current one as long as the status shows this very instance as terminated.
        // Once a new instance has replaced it or the container is waiting, it has to be asked for
        // as the previous one.
        const bool previous = !(c.instance_id() == id && c.state == ContainerState::Terminated);
        std::optional<int64_t> since = last_line_of(t);
        // Without a received line the fetch begins at the later of the window's start and the
        // instance's start: a window from 9:55 and a start at 9:58 give 9:58.
        if (!since) {
            since = window_start();
            const auto start = c.instance_id() == id ? c.started_at
                               : t.pending_end       ? t.pending_end->started_at
                                                     : std::nullopt;
            if (start) since = std::max(*since, *start);
        }
        out.fetches.push_back({pod.ctx, pod.key, t.key,
                               log_fetch_path(pod.pod.namespace_, pod.pod.name, c.name, previous, since),
                               t.sink});
    };

    switch (t.step) {
        case Step::Following:
            if (over(t.current)) {
                // An instance that has ended is read on to the end of the answer, which the server
                // ends after its last line: once the pod is deleted, what is cut off here is gone.
                // One that runs on (its pod left the rule) is stopped at once.
                if (t.finish)
                    t.finish->store(c.instance_id() != t.current || c.state != ContainerState::Running);
                t.step = Step::Stopping;
                if (t.stop) out.stops.push_back(t.stop);
                // One reading on keeps its sender: without another word from it after the
                // finish is withdrawn (close), it would wait for an answer that may never end.
                if (!t.finish || !t.finish->load()) t.stop.reset();
            }
            return;
        case Step::Stopping:
        case Step::Fetching:
            return;
        case Step::Idle:
            break;
    }
    // Settled before anything newer, so that the last lines and the end row are handed over before
    // the next instance's "started" row. If the reader gave up while the instance still runs, this
    // waits for a status that says it is over.
    if (!t.unfinished.empty()) {
        if (!over(t.unfinished)) return;
        finish(std::exchange(t.unfinished, {}));
        return;
    }
    if (pod.deleted) return;
    const std::string id = c.instance_id();
    // Marks the instance and tells whether it was marked before. The marks are kept by pod key
    // outside the pod's entry, so a pod that leaves the rule and returns does not have its
    // instances read twice while it is remembered.
    auto seen = [&](const std::string& instance) {
        return !seen_[pod.key].insert(t.key + "|" + instance).second;
    };
    if (c.state == ContainerState::Running) {
        if (!rule_.follows_state(ContainerState::Running) || seen_[pod.key].contains(t.key + "|" + id))
            return;
        seen(id);
        ++instances_seen_;
        ++following_;
        t.current = id;
        t.step = Step::Following;
        if (id != t.first_id) {
            // After the previous instance's last line and its end, even within the same second.
            int64_t ts = c.started_at.value_or(now_ns());
            if (t.last_end) ts = std::max(ts, *t.last_end + 1);
            record(
                out, t.sink,
                {ts, LifecycleKind::ContainerStarted, ctx_name, pod.pod.name, c.name, "Container started"});
        }
        auto [tx, rx] = watch_channel(false);
        // Shared, because the track may keep the sender while Actions carries it to run().
        t.stop = std::make_shared<WatchSender<bool>>(std::move(tx));
        LogReaderParams p;
        p.runtime = io_.runtime;
        p.client = clients_[pod.ctx];
        p.namespace_name = pod.pod.namespace_;
        p.pod = pod.pod.name;
        p.container = c.name;
        p.stop_signal = std::move(rx);
        p.sink = t.sink;
        p.stopped = std::make_shared<StoppedFlag>();
        // A new flag per follow, so setting it cannot affect a reader of an earlier one.
        t.finish = std::make_shared<std::atomic<bool>>(false);
        p.finish = t.finish;
        p.previous = false;
        p.since = since_seconds_now();
        p.options = options_.reader;
        std::weak_ptr<RuleFollower> weak = weak_from_this();
        p.on_end = [weak, rt = io_.runtime, pod_key = pod.key, ck = t.key, id] {
            // Never into the follower from inside the reader.
            rt.spawn([weak, pod_key, ck, id] {
                if (auto self = weak.lock()) self->on_reader_end(pod_key, ck, id);
            });
        };
        out.readers.push_back(std::move(p));
        return;
    }
    // Instances that ended before the view saw them run: read once when the rule wants them.
    std::string read_id;
    bool previous = false;
    if (c.state == ContainerState::Terminated && rule_.follows_state(ContainerState::Terminated)) {
        read_id = id;
    } else if (c.state == ContainerState::Waiting && rule_.follows_state(ContainerState::Waiting) &&
               c.last_terminated) {
        // Without an id the restart count stands in: "last#3" is read once, and after another
        // restart "last#4" counts as a new instance.
        read_id = c.last_terminated->container_id.empty() ? "last#" + std::to_string(c.restart_count)
                                                          : c.last_terminated->container_id;
        previous = true;
    }
    if (read_id.empty() || seen(read_id)) return;
    ++instances_seen_;
    t.current = read_id;
    // Nobody saw it run, so its end is not announced.
    t.announce_end = false;
    t.step = Step::Fetching;
    out.fetches.push_back({pod.ctx, pod.key, t.key,
                           log_fetch_path(pod.pod.namespace_, pod.pod.name, c.name, previous, window_start()),
                           t.sink});
}

// Looks the track up by key, as the pod may have been forgotten before this task ran.
void RuleFollower::on_reader_end(const std::string& pod_key, const std::string& ck, const std::string& id) {
    Actions out;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto [it, track] = find_track(pod_key, ck);
        if (!track) return;
        PodTrack& pod = *it->second;
        Track& t = *track;
        // A late report about an instance that is no longer the current one must not lower
        // following_ or disturb the step.
        if (t.current != id || (t.step != Track::Step::Following && t.step != Track::Step::Stopping)) return;
        --following_;
        t.step = Track::Step::Idle;
        t.stop.reset();
        // Whether it was asked to stop or gave up by itself, the instance's end is fetched once
        // the status says it is over (at once for one that was asked).
        t.unfinished = id;
        advance(pod, t, out);
        forget_if_done(it);
    }
    run(out);
}

void RuleFollower::on_fetched(const std::string& pod_key, const std::string& ck) {
    Actions out;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto [it, track] = find_track(pod_key, ck);
        if (!track) return;
        PodTrack& pod = *it->second;
        Track& t = *track;
        if (t.step != Track::Step::Fetching) return;
        t.step = Track::Step::Idle;
        // The flag is cleared even if no end is known.
        if (std::exchange(t.announce_end, false) && t.pending_end) {
            const TerminatedInfo& end = *t.pending_end;
            // The end is given in whole seconds and may lie before the last line. With an end at
            // 12:00:05 and a last line at 12:00:05.7, the row goes one nanosecond after that line,
            // and last_end makes the next start sort later still.
            int64_t ts = end.finished_at.value_or(now_ns());
            if (auto n = last_line_of(t)) ts = std::max(ts, *n + 1);
            t.last_end = ts;
            record(out, t.sink,
                   {ts, LifecycleKind::ContainerTerminated, rule_.rule().contexts[pod.ctx], pod.pod.name,
                    t.info.name, terminated_text(end)});
        }
        // Not earlier, because last_line_of reads it.
        t.pending_end.reset();
        // The next instance may have started during the fetch; its status is already stored in the
        // track.
        advance(pod, t, out);
        forget_if_done(it);
    }
    run(out);
}

// A null track means that the pod or the container is unknown; the iterator may then be the end.
// The caller holds mutex_, and both results are valid until forget_if_done.
std::pair<RuleFollower::PodMap::iterator, RuleFollower::Track*> RuleFollower::find_track(
    const std::string& pod_key, const std::string& ck) {
    auto it = pods_.find(pod_key);
    if (it == pods_.end()) return {it, nullptr};
    auto tit = it->second->tracks.find(ck);
    if (tit == it->second->tracks.end()) return {it, nullptr};
    return {it, &tit->second};
}

// A pod stays as long as one of its containers has a reader or a fetch, since their reports find
// it by key. The iterator must not be used after this call.
void RuleFollower::forget_if_done(PodMap::iterator it) {
    const PodTrack& pod = *it->second;
    if (!pod.deleted || !std::all_of(pod.tracks.begin(), pod.tracks.end(),
                                     [](const auto& e) { return e.second.step == Track::Step::Idle; }))
        return;
    // Its instances are remembered a while longer, in case the pod only left the rule and comes
    // back; a deleted pod never does, so the memory stays bounded.
    gone_.push_back(it->first);
    // The pod gone longest is dropped first: the 2049th entry pushes out the first.
    if (gone_.size() > REMEMBER_GONE_PODS) {
        seen_.erase(gone_.front());
        gone_.pop_front();
    }
    // Last, because the key and `pod` above belong to this entry.
    pods_.erase(it);
}

// ---- doing the work ----

void RuleFollower::run(Actions& out) {
    for (auto& w : out.stop_watches)
        w->stop();
    for (auto& s : out.stops)
        (void)s->send(true);
    // Before the readers start, so a "started" row is handed over ahead of the lines its reader
    // brings.
    for (auto& n : out.notes)
        n.sink->notice(std::move(n.text), n.timestamp, n.kind);
    for (auto& p : out.readers)
        start_log_reader(std::move(p));
    for (auto& f : out.fetches)
        fetch(f.ctx, f.pod_key, f.container_key, f.path, f.sink);
}

// Called without mutex_, which it takes itself. The result goes through a Feeder into the sink,
// and then on_fetched moves the track on.
void RuleFollower::fetch(size_t ctx, const std::string& pod_key, const std::string& ck,
                         const std::string& path, const std::shared_ptr<ContainerSink>& sink) {
    std::weak_ptr<RuleFollower> weak = weak_from_this();
    auto done = [weak, pod_key, ck] {
        if (auto self = weak.lock()) self->on_fetched(pod_key, ck);
    };
    KubeClient client;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        client = clients_[ctx];
    }
    // Run as a task, so that on_fetched does not nest inside the run() that asked for the fetch.
    if (path.empty() || !client) {
        io_.runtime.spawn(done);
        return;
    }
    client.get(path, [weak, rt = io_.runtime, sink, done](Result<std::string> body) {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::string> lines;
        if (body) {
            LineCutter cutter;
            cutter.feed(*body, [&](std::string line) { lines.push_back(std::move(line)); });
            // The cutter needs a line break to give out a line, so a last line without one gets it
            // here.
            if (!body->empty() && body->back() != '\n')
                cutter.feed("\n", [&](std::string line) { lines.push_back(std::move(line)); });
        } else if (body.error().to_string().find("not found") == std::string::npos) {
            // A deleted pod's logs are gone, which needs no row.
            sink->notice("Could not fetch the container's last lines: " + body.error().to_string(),
                         std::nullopt, ProgramRow::Notice);
        }
        // Takes mutex_, so the feeder must not run with it held.
        auto alive = [weak] {
            auto s = weak.lock();
            if (!s) return false;
            std::lock_guard lock(s->mutex_);
            return !s->closed_;
        };
        // A failed fetch arrives here with no lines; `done` then runs at once, so the track leaves
        // Fetching and a known end still gets its row.
        std::make_shared<Feeder>(rt, sink, std::move(lines), alive, done)->run();
    });
}

// ---- reading ----

std::vector<LifecycleEvent> RuleFollower::events_since(size_t from) const {
    std::lock_guard lock(mutex_);
    // Events are only appended, so a caller can pass the count it has read so far: with five
    // events, 3 gives the last two.
    if (from >= events_.size()) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
}

size_t RuleFollower::event_count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

// Counts instances followed and those read once; the fetch that completes a follow adds nothing.
size_t RuleFollower::instances_seen() const {
    std::lock_guard lock(mutex_);
    return instances_seen_;
}

// Includes readers that were asked to stop but have not reported their end.
size_t RuleFollower::following_now() const {
    std::lock_guard lock(mutex_);
    return following_;
}

// Includes pods that were deleted or left the rule while a container is still being finished.
size_t RuleFollower::tracked_pods() const {
    std::lock_guard lock(mutex_);
    return pods_.size();
}

// True once each context has its first listing, and for a rule without contexts.
bool RuleFollower::synced() const {
    std::lock_guard lock(mutex_);
    return std::all_of(synced_.begin(), synced_.end(), [](bool b) { return b; });
}

RuleStream get_rule_stream(KubeSvc& kube, std::function<void()> on_batch, CompiledRule rule,
                           const std::vector<SavedSearch>& saved_searches, LogModelOptions model_options,
                           RuleFollowerOptions options) {
    LOG_INFO("Starting log stream of the rule: {}", rule_title(rule.rule()));
    const ClusterIo io = kube.io();
    // Both are copied before model_options is moved into the model below, and they replace what
    // the caller set in `options`.
    options.idle_timeout = model_options.idle_timeout;
    options.reader = model_options.reader;
    RuleStream s;
    s.model = LogModel::create(io.runtime, saved_searches, std::move(on_batch), std::move(model_options));
    s.follower = RuleFollower::start(io, s.model, std::move(rule), std::move(options));
    return s;
}

}  // namespace varneth

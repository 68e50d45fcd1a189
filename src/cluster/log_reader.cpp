#include "cluster/log_reader.h"

#include <deque>
#include <functional>
#include <vector>

#include "cluster/kube_api.h"
#include "cluster/line_cutter.h"
#include "cluster/log_refusal.h"
#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::log_reader";

// How many lines with the newest time stamp are remembered for dropping repeats; a container
// writes few lines within one nanosecond.
constexpr size_t MAX_REMEMBERED_AT_LAST_TS = 4096;

// An answer that brought only lines already seen and ended sooner than this after its head may
// have been cut inside them. One that stayed open longer would have brought any line of the rest
// of that second: a server writes a line at the latest when its time stamp comes.
constexpr std::chrono::milliseconds SHORT_ANSWER{1500};
// Answers cut inside the lines already seen, in a row, before the task skips to the next second.
constexpr int CUT_ANSWERS_BEFORE_SKIP = 2;

bool is_success(long status) {
    return status >= 200 && status < 300;
}

// The HTTP status a failed KubeClient::get reports in its outermost message, or 0.
long status_of(const Error& e) {
    static constexpr std::string_view MARK = "failed with status ";
    if (e.chain().empty()) return 0;
    const std::string& outer = e.chain().front();
    const size_t at = outer.rfind(MARK);
    if (at == std::string::npos) return 0;
    long code = 0;
    for (size_t i = at + MARK.size(); i < outer.size() && outer[i] >= '0' && outer[i] <= '9'; ++i)
        code = code * 10 + (outer[i] - '0');
    return code;
}

class LogReader : public std::enable_shared_from_this<LogReader> {
  public:
    explicit LogReader(LogReaderParams p)
        : p_(std::move(p)),
          cutter_(p_.options.max_line_bytes),
          who_(escape_controls(p_.pod) + "/" + escape_controls(p_.container)),
          backoff_(p_.options.first_backoff),
          started_(std::chrono::steady_clock::now()) {}

    void start() {
        std::weak_ptr<LogReader> weak = weak_from_this();
        stop_cb_ = p_.stop_signal.on_change([weak] {
            if (auto self = weak.lock()) self->on_stop_signal();
        });
        // A stop sent before the callback was in place reaches nobody: look once more.
        if (!p_.stop_signal.sender_alive() || p_.stop_signal.borrow()) {
            on_stop_signal();
            return;
        }
        connect();
    }

  private:
    // ---- connection ----

    void connect() {
        std::string path;
        uint64_t gen = 0;
        {
            std::lock_guard lock(mutex_);
            // Until here a stop takes the task for one between connections and ends it.
            waiting_reconnect_ = false;
            if (ended_) return;
            if (stopping_ || (p_.stopped && p_.stopped->get())) {
                // Stopped while this reconnection fell due (nothing else will end the task), or
                // the view was closed before this reader started listening for its stop signal.
                end();
                return;
            }
            gen = ++generation_;
            head_seen_ = false;
            http_status_ = 0;
            refusal_body_.clear();
            new_lines_ = 0;
            seen_lines_ = 0;
            body_bytes_ = 0;
            cutter_.clear();
            done_.reset();
            handle_ = {};
            request_at_ = std::chrono::steady_clock::now();
            int64_t since = p_.since;
            std::string since_time;
            if (connections_ > 0 && !p_.previous) {
                if (!last_ts_.empty()) {
                    // From the last line's own second on the server's clock; the lines of that
                    // second already handed on are dropped below.
                    since_time = skip_to_.empty() ? whole_second(last_ts_) : skip_to_;
                    catchup_ = Catchup::Before;
                } else {
                    // Nothing delivered yet: the original look-back plus the time since the start.
                    since = p_.since +
                            std::chrono::duration_cast<std::chrono::seconds>(request_at_ - started_).count() +
                            1;
                }
            }
            ++connections_;
            path = log_path(p_.namespace_name, p_.pod, p_.container, p_.previous, since, since_time);
        }
        auto self = shared_from_this();
        StreamCallbacks cbs;
        cbs.on_head = [self, gen](long status) { self->on_head(gen, status); };
        cbs.on_chunk = [self, gen](std::string_view chunk) { return self->on_chunk(gen, chunk); };
        cbs.on_done = [self, gen](Result<void> r) { self->on_done(gen, std::move(r)); };
        StreamHandle h = p_.client.stream(path, std::move(cbs));
        bool resume = false, cancel = false;
        {
            std::lock_guard lock(mutex_);
            if (gen != generation_) return;
            handle_ = h;
            resume = std::exchange(resume_wanted_, false);
            cancel = stopping_;
        }
        if (cancel)
            h.cancel();
        else if (resume)
            h.resume();
    }

    void on_head(uint64_t gen, long status) {
        std::lock_guard lock(mutex_);
        if (gen != generation_ || ended_) return;
        head_seen_ = true;
        ever_connected_ = true;
        http_status_ = status;
        head_at_ = std::chrono::steady_clock::now();
        if (is_success(status)) {
            unauthorized_before_ = false;
            LOG_INFO("Starting stream for pod/container: {}/{}", p_.pod, p_.container);
        }
    }

    ChunkAction on_chunk(uint64_t gen, std::string_view chunk) {
        std::lock_guard lock(mutex_);
        if (gen != generation_ || ended_ || stopping_) return ChunkAction::Continue;
        if (finishing_ && !p_.finish->load()) {
            // Asked to finish, then to stop after all (the view is closing).
            stopping_ = true;
            pending_.clear();
            return ChunkAction::Abort;
        }
        body_bytes_ += chunk.size();
        if (!is_success(http_status_)) {
            // A refusal's body is read for its message, never as lines of the log.
            const size_t room = MAX_REFUSAL_BODY - std::min(MAX_REFUSAL_BODY, refusal_body_.size());
            refusal_body_.append(chunk.substr(0, room));
            return ChunkAction::Continue;
        }
        LineChunk lines;
        lines.lines = cutter_.feed_lines(chunk, lines.text);
        if (lines.lines > 0) accept_chunk(std::move(lines));
        if (paused_) return ChunkAction::Pause;
        return flush() ? ChunkAction::Continue : ChunkAction::Pause;
    }

    void on_done(uint64_t gen, Result<void> result) {
        std::unique_lock lock(mutex_);
        if (gen != generation_ || ended_) return;
        cutter_.clear();  // a partial line at the end is dropped
        if (stopping_ || (finishing_ && pending_.empty())) {
            if (head_seen_) LOG_INFO("Closing stream for pod/container: {}/{}", p_.pod, p_.container);
            end();
            return;
        }
        if (!pending_.empty()) {
            // Hand over what is still waiting for room before deciding; resumed from on_room.
            done_ = std::move(result);
            return;
        }
        finish_connection(lock, std::move(result));
    }

    // Decides, for this container alone, whether its log goes on.
    void finish_connection(std::unique_lock<std::mutex>& lock, Result<void> result) {
        if (finishing_) {
            // Its container has ended and the answer with it: nothing more to ask for.
            LOG_INFO("Closing stream for pod/container: {}/{}", p_.pod, p_.container);
            end();
            return;
        }
        if (!head_seen_) {
            LOG_ERROR("Failed to load stream {}", result ? Error("no answer") : result.error());
            if (!ever_connected_ || p_.previous) {
                end();
                return;
            }
            schedule_reconnect(lock, next_backoff());
            return;
        }
        if (!is_success(http_status_)) {
            after_refusal(lock, result);
            return;
        }
        if (!result) {
            LOG_ERROR("Could not get log data: {}", result.error());
            // Headers and then nothing: a stalled server (or a container with nothing to say in
            // the whole look-back). Said once in the view, so the spinner does not stand alone.
            if (body_bytes_ == 0)
                notice(fmt::format("{} (asking again)", escape_controls(result.error().root_cause())));
        }
        LOG_INFO("Closing stream for pod/container: {}/{}", p_.pod, p_.container);
        if (p_.previous || p_.stopped->get()) {
            end();
            return;
        }
        if (new_lines_ > 0) {
            // At most one request per first back-off, however soon the server ends its answers.
            const auto since_request = std::chrono::steady_clock::now() - request_at_;
            const auto rest = p_.options.first_backoff -
                              std::chrono::duration_cast<std::chrono::milliseconds>(since_request);
            schedule_reconnect(lock, std::max(rest, std::chrono::milliseconds(0)));
            return;
        }
        if (!result) {
            schedule_reconnect(lock, next_backoff());
            return;
        }
        // A clean end that brought nothing new: has the container ended?
        quiet_end_ = QuietEnd{seen_lines_ > 0, std::chrono::steady_clock::now() - head_at_ < SHORT_ANSWER};
        ask_the_pod(lock, AfterPod::QuietEnd);
    }

    void after_refusal(std::unique_lock<std::mutex>& lock, const Result<void>& result) {
        Refusal r = read_refusal(http_status_, refusal_body_);
        refusal_body_.clear();
        if (!result) r.text += fmt::format(" ({})", escape_controls(result.error().root_cause()));
        if (p_.previous && r.action != RefusalAction::End) r.action = RefusalAction::End;
        if (r.action != RefusalAction::RetryWithFreshCredentials) unauthorized_before_ = false;
        if (r.action == RefusalAction::RetryWithFreshCredentials && !unauthorized_before_) {
            unauthorized_before_ = true;
            LOG_INFO("Log request for {} refused with status 401; asking again with fresh credentials", who_);
            if (p_.stopped->get())
                end();
            else
                schedule_reconnect(lock, std::chrono::milliseconds(0));
            return;
        }
        LOG_ERROR("Log request for {} refused with status {}: {}", who_, r.http_status, r.text);
        const bool ends =
            r.action == RefusalAction::End || r.action == RefusalAction::RetryWithFreshCredentials;
        notice(fmt::format("{} ({})", r.text, ends ? "no longer followed" : "asking again"));
        if (ends || p_.stopped->get()) {
            end();
            return;
        }
        if (r.action == RefusalAction::AskThePod) {
            ask_the_pod(lock, AfterPod::Refusal);
            return;
        }
        schedule_reconnect(lock, next_backoff());
    }

    // ---- the container's own state, from its pod ----

    enum class AfterPod : uint8_t { QuietEnd, Refusal };
    struct QuietEnd {
        bool only_seen_lines = false;  // it brought lines, every one of them seen before
        bool short_answer = false;
    };

    void ask_the_pod(std::unique_lock<std::mutex>& lock, AfterPod after) {
        ++generation_;  // late callbacks of the old transfer are ignored
        asking_pod_ = true;
        after_pod_ = after;
        const KubeClient client = p_.client;
        const std::string path = pods_path(p_.namespace_name) + "/" + escape_component(p_.pod);
        lock.unlock();
        client.get(path, [self = shared_from_this()](Result<std::string> answer) {
            self->on_pod(std::move(answer));
        });
        lock.lock();
    }

    void on_pod(Result<std::string> answer) {
        std::unique_lock lock(mutex_);
        if (ended_ || stopping_ || !asking_pod_) return;
        asking_pod_ = false;
        if (p_.stopped->get()) {
            end();
            return;
        }
        bool running = true;  // as far as we know
        if (!answer) {
            if (status_of(answer.error()) == 404) {
                LOG_INFO("Pod of {} is gone; its log has ended", who_);
                notice("the pod is gone (no longer followed)");
                end();
                return;
            }
            // Not allowed to read pods, or the server is away: the log decides on its own.
            LOG_INFO("Could not read the pod of {}: {}", who_, answer.error());
        } else if (auto life = parse_container_life(*answer, p_.container)) {
            if (life->ended) {
                const std::string how =
                    !life->in_spec ? std::string("not in its pod any more")
                                   : fmt::format("terminated ({}, exit code {})",
                                                 life->reason.empty() ? "no reason given"
                                                                      : escape_controls(life->reason),
                                                 life->exit_code);
                LOG_INFO("Container {} has {}: its log has ended", who_, how);
                notice(fmt::format("{} (no longer followed)", how));
                end();
                return;
            }
            running = life->running;
        }
        if (after_pod_ == AfterPod::QuietEnd && quiet_end_.only_seen_lines && !last_ts_.empty()) {
            if (!running || !quiet_end_.short_answer) {
                // A container between two instances ends its answers at once; one that stayed
                // open and brought nothing new was merely quiet.
                cut_answers_ = 0;
            } else if (++cut_answers_ >= CUT_ANSWERS_BEFORE_SKIP) {
                // Every answer ends inside the lines already seen: only the next second brings
                // new ones, and the rest of this one cannot be had.
                cut_answers_ = 0;
                skip_to_ = whole_second(last_ts_, 1);
                backoff_ = p_.options.first_backoff;  // the skip is progress
                LOG_ERROR("The server ends every log answer of {} before a new line; skipping from {} to {}",
                          who_, last_ts_, skip_to_);
                notice(fmt::format(
                    "the server ends every answer before a new line; lines after {} and before {} "
                    "may be missing",
                    last_ts_, skip_to_));
            }
        }
        schedule_reconnect(lock, next_backoff());
    }

    std::chrono::milliseconds next_backoff() {
        const auto d = backoff_;
        backoff_ = std::min(backoff_ * 2, p_.options.max_backoff);
        return d;
    }

    void schedule_reconnect(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay) {
        ++generation_;  // late callbacks of the old transfer are ignored
        waiting_reconnect_ = true;
        const RuntimeHandle rt = p_.runtime;
        lock.unlock();
        // The timer holds the reader while it waits; stopping cancels the timer. The task stays
        // "waiting" until connect() looks under the lock, so a stop that lands as the timer fires
        // ends it there or in connect(), never in neither.
        auto fire = [self = shared_from_this()] {
            if (self->p_.on_reconnect_due) self->p_.on_reconnect_due();
            self->connect();
        };
        TimerHandle t;
        if (delay.count() == 0) {
            if (!rt.spawn(fire)) end_locked_from_outside();
        } else {
            t = rt.schedule_after(delay, fire);
        }
        lock.lock();
        if (ended_ || stopping_)
            t.cancel();  // stopped meanwhile: it would only hold the reader until it fires
        else
            timer_ = t;
    }

    void end_locked_from_outside() {
        std::lock_guard lock(mutex_);
        end();
    }

    // A row of the program's own in the view, right after this container's last line. The same
    // text twice in a row, with no new line between, is shown once.
    void notice(std::string what) {
        std::string text = fmt::format("[varneth] container {}: {}", who_, what);
        if (text == last_notice_ || !p_.sink) return;
        last_notice_ = text;
        std::optional<int64_t> at;
        if (auto t = server_timestamp_instant(last_ts_)) at = unix_nanos(*t);
        p_.sink->notice(std::move(text), at, ProgramRow::Notice);
    }

    // ---- lines ----

    bool seen_at_last_ts(uint64_t h) const {
        return std::find(hashes_at_last_ts_.begin(), hashes_at_last_ts_.end(), h) != hashes_at_last_ts_.end();
    }

    // The lines of one chunk, handed on as one. Outside a catch-up a line costs a look for its
    // line feed and its time stamp; only the lines at the newest time stamp (as a rule the last
    // one) are hashed, for the next catch-up.
    void accept_chunk(LineChunk chunk) {
        std::string_view rest(chunk.text);
        std::string kept;
        size_t kept_lines = 0;
        bool dropped = false;
        while (catchup_ != Catchup::Off && !rest.empty()) {
            // After a reconnection: drop what was delivered before it, line by line.
            const std::string_view with_lf = rest.substr(0, rest.find('\n') + 1);
            rest.remove_prefix(with_lf.size());
            const std::string_view line = with_lf.substr(0, with_lf.size() - 1);
            const uint64_t h = std::hash<std::string_view>{}(line);
            if (seen_before(line, h)) {
                ++seen_lines_;
                dropped = true;
                continue;
            }
            track_line(line, h);
            kept.append(with_lf);
            ++kept_lines;
        }
        const size_t rest_lines = track_lines(rest);
        if (dropped) {
            kept.append(rest);
            chunk.text = std::move(kept);
        }
        chunk.lines = kept_lines + rest_lines;
        if (chunk.lines == 0) return;
        new_lines_ += chunk.lines;
        backoff_ = p_.options.first_backoff;
        last_notice_.clear();
        pending_.push_back(std::move(chunk));
    }

    // During a catch-up: whether the line was handed on before the reconnection.
    bool seen_before(std::string_view line, uint64_t h) {
        if (const auto ts = server_timestamp(line)) {
            const int c = ts->compare(last_ts_);
            if (c < 0) {
                catchup_ = Catchup::Before;
                return true;
            }
            if (c == 0) {
                catchup_ = Catchup::Equal;
                return seen_at_last_ts(h);
            }
            catchup_ = Catchup::Off;
            return false;
        }
        return catchup_ == Catchup::Before || seen_at_last_ts(h);
    }

    // Notes a line handed on: the newest time stamp and the lines that carry it.
    void track_line(std::string_view line, uint64_t h) {
        if (const auto ts = server_timestamp(line)) {
            const int c = ts->compare(last_ts_);
            if (c > 0) newer_time_stamp(*ts);
            if (c >= 0 && hashes_at_last_ts_.size() < MAX_REMEMBERED_AT_LAST_TS)
                hashes_at_last_ts_.push_back(h);
        } else if (!last_ts_.empty() && hashes_at_last_ts_.size() < MAX_REMEMBERED_AT_LAST_TS) {
            hashes_at_last_ts_.push_back(h);
        }
    }

    // track_line for whole lines (each ending in a line feed) at once: the lines at the newest
    // time stamp are found first and hashed after. Returns how many lines there are.
    size_t track_lines(std::string_view text) {
        size_t n = 0;
        std::string_view newest = last_ts_;
        bool newer = false;
        at_newest_.clear();
        while (!text.empty()) {
            const size_t lf = text.find('\n');
            const std::string_view line = text.substr(0, lf);
            text.remove_prefix(lf + 1);
            ++n;
            if (const auto ts = server_timestamp(line)) {
                const int c = ts->compare(newest);
                if (c > 0) {
                    newest = *ts;
                    newer = true;
                    at_newest_.clear();
                }
                if (c >= 0) at_newest_.push_back(line);
            } else if (!newest.empty()) {
                at_newest_.push_back(line);
            }
        }
        if (newer) newer_time_stamp(newest);
        for (const std::string_view line : at_newest_) {
            if (hashes_at_last_ts_.size() >= MAX_REMEMBERED_AT_LAST_TS) break;
            hashes_at_last_ts_.push_back(std::hash<std::string_view>{}(line));
        }
        at_newest_.clear();
        return n;
    }

    void newer_time_stamp(std::string_view ts) {
        last_ts_.assign(ts);
        hashes_at_last_ts_.clear();
        skip_to_.clear();
        cut_answers_ = 0;
    }

    // Hands the waiting lines to the sink. False when it had to pause: the queue is full, and
    // the transfer waits for room (there is no other slowing down).
    bool flush() {
        while (!pending_.empty()) {
            const SinkStatus status = p_.sink ? p_.sink->offer_lines(pending_.front()) : SinkStatus::Closed;
            if (status == SinkStatus::Full) {
                pause_until_room();
                return false;
            }
            if (status == SinkStatus::Closed) LOG_ERROR("Could not send data: channel closed");
            pending_.pop_front();
        }
        return true;
    }

    void pause_until_room() {
        LOG_TRACE("Queue is running full, waiting..");
        paused_ = true;
        const RuntimeHandle rt = p_.runtime;
        // Always through the pool: the sink may call this at once, on this thread, under our lock.
        // Strong: the transfer may already have ended with lines still waiting here.
        p_.sink->notify_on_room([self = shared_from_this(), rt] { rt.spawn([self] { self->on_room(); }); });
    }

    void on_room() {
        std::unique_lock lock(mutex_);
        if (ended_ || !paused_) return;
        if (stopping_) return;
        paused_ = false;
        if (!flush()) return;
        if (done_) {
            auto r = std::move(*done_);
            done_.reset();
            finish_connection(lock, std::move(r));
            return;
        }
        StreamHandle h = handle_;
        if (!h.valid()) {
            resume_wanted_ = true;
            return;
        }
        lock.unlock();
        h.resume();
    }

    // ---- stopping ----

    void on_stop_signal() {
        std::unique_lock lock(mutex_);
        if (ended_ || stopping_) return;
        if (p_.stop_signal.sender_alive() && !p_.stop_signal.borrow()) return;
        // Already reading on to the end of the answer: the sender going away once it has asked
        // for that changes nothing.
        if (finishing_ && p_.finish->load()) return;
        const bool live = !waiting_reconnect_ && !asking_pod_ && handle_.valid() && !done_;
        if (live && !finishing_ && p_.finish && p_.finish->load()) {
            // Read on to the end of this answer; cut it only if it does not come.
            finishing_ = true;
            finish_timer_ = p_.runtime.schedule_after(p_.options.finish_limit, [self = shared_from_this()] {
                std::unique_lock l(self->mutex_);
                self->stop_now(l);
            });
            return;
        }
        stop_now(lock);
    }

    // With mutex_ held through `lock`.
    void stop_now(std::unique_lock<std::mutex>& lock) {
        if (ended_ || stopping_) return;
        stopping_ = true;
        pending_.clear();
        timer_.cancel();
        if (waiting_reconnect_ || asking_pod_ || !handle_.valid() || done_) {
            // Between connections, or finished reading: nothing will call back any more.
            end();
            return;
        }
        StreamHandle h = handle_;
        lock.unlock();
        h.cancel();
    }

    // With mutex_ held.
    void end() {
        if (ended_) return;
        ended_ = true;
        pending_.clear();
        timer_.cancel();
        finish_timer_.cancel();
        p_.stop_signal.remove_callback(stop_cb_);
        // Let go of the view's signal and sink, so the view can tell that no reader is left.
        p_.stop_signal = WatchReceiver<bool>();
        p_.sink.reset();
        auto on_end = std::move(p_.on_end);
        if (on_end) on_end();
    }

    enum class Catchup : uint8_t { Off, Before, Equal };

    std::mutex mutex_;
    LogReaderParams p_;
    LineCutter cutter_;
    const std::string who_;  // "pod/container", escaped for the log and the view
    std::deque<LineChunk> pending_;
    std::vector<std::string_view> at_newest_;  // track_lines' own, kept for its room
    std::string last_ts_;                      // newest time stamp delivered
    std::vector<uint64_t> hashes_at_last_ts_;
    std::string skip_to_;  // when set, the next resume starts at this second instead
    int cut_answers_ = 0;  // answers in a row that ended inside the lines already seen
    Catchup catchup_ = Catchup::Off;
    // This connection:
    bool head_seen_ = false;
    long http_status_ = 0;
    std::string refusal_body_;
    size_t new_lines_ = 0;   // lines handed on
    size_t seen_lines_ = 0;  // lines dropped as already handed on
    size_t body_bytes_ = 0;
    std::chrono::steady_clock::time_point request_at_, head_at_;
    // Between connections:
    bool asking_pod_ = false;
    AfterPod after_pod_ = AfterPod::QuietEnd;
    QuietEnd quiet_end_;
    bool unauthorized_before_ = false;  // the last answer was a 401
    std::string last_notice_;
    bool ever_connected_ = false;
    bool paused_ = false;
    bool resume_wanted_ = false;
    bool stopping_ = false;
    bool finishing_ = false;  // asked to finish: ends with the answer being read
    bool ended_ = false;
    bool waiting_reconnect_ = false;
    std::optional<Result<void>> done_;
    StreamHandle handle_;
    TimerHandle timer_;
    TimerHandle finish_timer_;
    uint64_t generation_ = 0;
    uint64_t connections_ = 0;
    uint64_t stop_cb_ = 0;
    std::chrono::milliseconds backoff_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace

void start_log_reader(LogReaderParams params) {
    auto reader = std::make_shared<LogReader>(std::move(params));
    reader->start();
}

}  // namespace varneth

#include "cluster/log_reader.h"

#include <simdjson.h>

#include <deque>
#include <functional>
#include <vector>

#include "cluster/kube_api.h"
#include "cluster/line_cutter.h"
#include "core/log.h"
#include "core/time_util.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::log_reader";

// How many lines with the newest time stamp are remembered for dropping repeats; a container
// writes few lines within one nanosecond.
constexpr size_t MAX_REMEMBERED_AT_LAST_TS = 4096;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The time stamp the server puts in front of each line, "2023-05-04T10:11:12.123456789Z". Texts of
// this fixed shape order like the instants they name.
std::optional<std::string_view> server_timestamp(std::string_view line) {
    static constexpr char SHAPE[] = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
    constexpr size_t N = sizeof(SHAPE) - 1;
    if (line.size() < N) return std::nullopt;
    for (size_t i = 0; i < N; ++i) {
        if (SHAPE[i] == 'd' ? !is_digit(line[i]) : line[i] != SHAPE[i]) return std::nullopt;
    }
    return line.substr(0, N);
}

// The instant of a time stamp of the shape `server_timestamp` checked.
std::optional<std::chrono::system_clock::time_point> timestamp_instant(std::string_view ts) {
    auto num = [&](size_t at, size_t n) {
        uint32_t v = 0;
        for (size_t i = at; i < at + n; ++i)
            v = v * 10 + static_cast<uint32_t>(ts[i] - '0');
        return v;
    };
    CivilTime c;
    c.year = static_cast<int32_t>(num(0, 4));
    c.month = num(5, 2);
    c.day = num(8, 2);
    c.hour = num(11, 2);
    c.minute = num(14, 2);
    c.second = num(17, 2);
    c.nanosecond = num(20, 9);
    const auto t = from_civil(c);
    if (!t) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    if (simdjson::validate_utf8(s.data(), s.size())) return std::string(s);
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() + 8);
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3, lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3, hi = 0x9F;
        } else if (c == 0xF0) {
            len = 4, lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4, hi = 0x8F;
        } else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is replaced as one.
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const unsigned char cc = b[i + k];
            const unsigned char l = k == 1 ? lo : 0x80;
            const unsigned char h = k == 1 ? hi : 0xBF;
            if (cc < l || cc > h) break;
        }
        if (k == len) {
            out.append(s.data() + i, len);
        } else {
            out += REPLACEMENT;
        }
        i += k;
    }
    return out;
}

namespace {

class LogReader : public std::enable_shared_from_this<LogReader> {
  public:
    explicit LogReader(LogReaderParams p)
        : p_(std::move(p)), backoff_(p_.options.first_backoff), started_(std::chrono::steady_clock::now()) {}

    void start() {
        std::weak_ptr<LogReader> weak = weak_from_this();
        stop_cb_ = p_.stop_signal.on_change([weak] {
            if (auto self = weak.lock()) self->on_stop_signal();
        });
        connect();
    }

  private:
    // ---- connection ----

    void connect() {
        std::string path;
        uint64_t gen = 0;
        {
            std::lock_guard lock(mutex_);
            if (ended_ || stopping_) return;
            if (p_.stopped && p_.stopped->get()) {
                // The view was closed before this reader started listening for its stop signal.
                end();
                return;
            }
            gen = ++generation_;
            head_seen_ = false;
            unauthorized_ = false;
            delivered_on_connection_ = false;
            last_line_.clear();
            cutter_.clear();
            done_.reset();
            handle_ = {};
            int64_t since = p_.since;
            if (connections_ > 0 && !p_.previous) {
                // Cover the time since the last delivered line; the repeats are dropped below.
                since = std::max<int64_t>(RECONNECT_SINCE_SECONDS, since_for_reconnect());
                if (!last_ts_.empty()) catchup_ = Catchup::Before;
            }
            ++connections_;
            path = log_path(p_.namespace_name, p_.pod, p_.container, p_.previous, since);
        }
        auto self = shared_from_this();
        StreamCallbacks cbs;
        cbs.on_head = [self, gen](long status) { self->on_head(gen, status); };
        cbs.on_chunk = [self, gen](std::string_view chunk) { return self->on_chunk(gen, chunk); };
        cbs.on_done = [self, gen](Result<void> r) { self->on_done(gen, std::move(r)); };
        StreamHandle h = p_.client.stream(std::move(path), std::move(cbs));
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

    int64_t since_for_reconnect() const {
        using namespace std::chrono;
        if (!last_ts_.empty()) {
            if (auto t = timestamp_instant(last_ts_)) {
                const auto gap = system_clock::now() - *t;
                return duration_cast<seconds>(gap).count() + 2;
            }
        }
        // Nothing delivered yet: the original look-back plus the time since the start.
        return p_.since + duration_cast<seconds>(steady_clock::now() - started_).count() + 1;
    }

    void on_head(uint64_t gen, long status) {
        std::lock_guard lock(mutex_);
        if (gen != generation_ || ended_) return;
        head_seen_ = true;
        ever_connected_ = true;
        // A 401 is about the credentials, not the container: its body is no line of the log.
        unauthorized_ = status == 401;
        if (status >= 200 && status < 300) unauthorized_retried_ = false;
        LOG_INFO("Starting stream for pod/container: {}/{}", p_.pod, p_.container);
    }

    ChunkAction on_chunk(uint64_t gen, std::string_view chunk) {
        std::lock_guard lock(mutex_);
        if (gen != generation_ || ended_ || stopping_) return ChunkAction::Continue;
        if (unauthorized_) {
            if (unauthorized_body_.size() < 4096) unauthorized_body_.append(chunk.substr(0, 4096));
            return ChunkAction::Continue;
        }
        cutter_.feed(chunk, [this](std::string line) { accept_line(std::move(line)); });
        if (paused_) return ChunkAction::Pause;
        return flush() ? ChunkAction::Continue : ChunkAction::Pause;
    }

    void on_done(uint64_t gen, Result<void> result) {
        std::unique_lock lock(mutex_);
        if (gen != generation_ || ended_) return;
        cutter_.clear();  // a partial line at the end is dropped
        if (stopping_) {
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
        if (!head_seen_) {
            LOG_ERROR("Failed to load stream {}", result ? Error("no answer") : result.error());
            if (!ever_connected_ || p_.previous) {
                end();
                return;
            }
            schedule_reconnect(lock, next_backoff());
            return;
        }
        if (unauthorized_) {
            on_unauthorized(lock);
            return;
        }
        bool ended = p_.previous;
        if (!result) LOG_ERROR("Could not get log data: {}", result.error());
        if (!ended) {
            if (last_line_.empty()) {
                // A clean end without any line: nothing more will come. After a failure the
                // container may just have been quiet.
                ended = result.has_value();
            } else if (auto status = parse_status(last_line_); status && status->code != 200) {
                ended = true;
            }
        }
        LOG_INFO("Closing stream for pod/container: {}/{}", p_.pod, p_.container);
        if (ended || p_.stopped->get()) {
            end();
            return;
        }
        std::chrono::milliseconds delay{0};
        if (!result || !delivered_on_connection_) delay = next_backoff();
        schedule_reconnect(lock, delay);
    }

    // The credentials were refused: the client has marked them stale, so the next connection
    // carries fresh ones (a token file read again, an exec plugin run again). Only a second 401
    // in a row, with those, ends this container.
    void on_unauthorized(std::unique_lock<std::mutex>& lock) {
        std::string message = "Unauthorized";
        if (auto status = parse_status(unauthorized_body_); status && !status->message.empty())
            message = status->message;
        unauthorized_body_.clear();
        if (p_.stopped->get()) {
            end();
            return;
        }
        if (!unauthorized_retried_) {
            unauthorized_retried_ = true;
            LOG_INFO("Unauthorized stream for pod/container: {}/{}; connecting again with fresh credentials",
                     p_.pod, p_.container);
            schedule_reconnect(lock, std::chrono::milliseconds(0));
            return;
        }
        LOG_ERROR("Log request for {}/{} refused with status 401: {}", p_.pod, p_.container, message);
        if (p_.sink)
            p_.sink->notice(fmt::format("[varneth] container {}/{}: {} (no longer followed)", p_.pod,
                                        p_.container, message),
                            {});
        end();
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
        // The timer holds the reader while it waits; stopping cancels the timer.
        auto fire = [self = shared_from_this()] {
            {
                std::lock_guard l(self->mutex_);
                self->waiting_reconnect_ = false;
            }
            self->connect();
        };
        TimerHandle t;
        if (delay.count() == 0) {
            if (!rt.spawn(fire)) end_locked_from_outside();
        } else {
            t = rt.schedule_after(delay, fire);
        }
        lock.lock();
        timer_ = t;
    }

    void end_locked_from_outside() {
        std::lock_guard lock(mutex_);
        end();
    }

    // ---- lines ----

    bool seen_at_last_ts(uint64_t h) const {
        return std::find(hashes_at_last_ts_.begin(), hashes_at_last_ts_.end(), h) != hashes_at_last_ts_.end();
    }

    void accept_line(std::string line) {
        last_line_ = line;
        const auto ts = server_timestamp(line);
        const uint64_t h = std::hash<std::string_view>{}(line);
        if (catchup_ != Catchup::Off) {
            // After a reconnection: drop what was delivered before it.
            if (ts) {
                const int c = ts->compare(last_ts_);
                if (c < 0) {
                    catchup_ = Catchup::Before;
                    return;
                }
                if (c == 0) {
                    catchup_ = Catchup::Equal;
                    if (seen_at_last_ts(h)) return;
                } else {
                    catchup_ = Catchup::Off;
                }
            } else if (catchup_ == Catchup::Before || seen_at_last_ts(h)) {
                return;
            }
        }
        if (ts) {
            const int c = ts->compare(last_ts_);
            if (c > 0) {
                last_ts_.assign(*ts);
                hashes_at_last_ts_.clear();
            }
            if (c >= 0 && hashes_at_last_ts_.size() < MAX_REMEMBERED_AT_LAST_TS)
                hashes_at_last_ts_.push_back(h);
        } else if (!last_ts_.empty() && hashes_at_last_ts_.size() < MAX_REMEMBERED_AT_LAST_TS) {
            hashes_at_last_ts_.push_back(h);
        }
        delivered_on_connection_ = true;
        backoff_ = p_.options.first_backoff;
        pending_.push_back(std::move(line));
    }

    // Hands the waiting lines to the sink. False when it had to pause.
    bool flush() {
        while (!pending_.empty()) {
            const SinkStatus status = p_.sink ? p_.sink->offer(pending_.front()) : SinkStatus::Closed;
            if (status == SinkStatus::Full) {
                pause_until_room();
                return false;
            }
            if (status == SinkStatus::Closed) LOG_ERROR("Could not send data: channel closed");
            pending_.pop_front();
            if (status == SinkStatus::Taken && p_.sink->backlog() > QUEUE_SLOW_DOWN_ABOVE) {
                LOG_TRACE("Queue is running full, waiting..");
                paused_ = true;
                // Strong: the transfer may already have ended with lines still waiting here.
                timer_ = p_.runtime.schedule_after(QUEUE_SLOW_DOWN_PAUSE,
                                                   [self = shared_from_this()] { self->on_room(); });
                return false;
            }
        }
        return true;
    }

    void pause_until_room() {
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
        stopping_ = true;
        pending_.clear();
        timer_.cancel();
        if (waiting_reconnect_ || !handle_.valid() || done_) {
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
    std::deque<std::string> pending_;
    std::string last_line_;  // last complete line of the current connection
    std::string last_ts_;    // newest time stamp delivered
    std::vector<uint64_t> hashes_at_last_ts_;
    Catchup catchup_ = Catchup::Off;
    bool head_seen_ = false;
    bool unauthorized_ = false;          // this connection was answered 401
    bool unauthorized_retried_ = false;  // and the one before it too, since the last accepted one
    std::string unauthorized_body_;
    bool ever_connected_ = false;
    bool delivered_on_connection_ = false;
    bool paused_ = false;
    bool resume_wanted_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    bool waiting_reconnect_ = false;
    std::optional<Result<void>> done_;
    StreamHandle handle_;
    TimerHandle timer_;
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

#pragma once
// The diagnostic log: filtered events, formatted on the emitting thread, handed to a bounded
// queue and written by one background thread into one file per UTC day. Emitters never wait:
// while the queue is full their lines are dropped.
//
// Usage: each source file names its target once,
//     namespace { constexpr std::string_view LOG_TARGET = "varneth::cluster::kube_svc"; }
// and logs with LOG_INFO("Loading namespaces in context '{}'", name).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/result.h"

namespace varneth::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

struct Directive {
    std::string target;  // empty: applies to every target
    Level level = Level::Error;
    bool operator==(const Directive&) const = default;
};

// Comma-separated directives "target=level" or "level". The most specific matching target wins;
// a bare level covers the targets no target directive matches. Without any valid directive the
// filter is the single directive "error".
class Filter {
  public:
    Filter();  // the "error" default
    static Filter parse(std::string_view spec, const std::function<void(const std::string&)>& note = {});

    bool enabled(std::string_view target, Level level) const;
    Level max_level() const { return max_level_; }
    const std::vector<Directive>& directives() const { return directives_; }

  private:
    std::vector<Directive> directives_;  // longest target first
    Level max_level_ = Level::Error;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The environment variable that holds the filter directives.
inline constexpr const char* FILTER_ENV = "VARNETH_LOG";
inline constexpr size_t QUEUE_CAPACITY = 128000;

struct LoggerOptions {
    std::filesystem::path dir;  // the logs directory; created when missing
    Filter filter;
    size_t capacity = QUEUE_CAPACITY;
    Clock clock;       // system clock when empty
    bool ansi = true;  // colour codes on time stamp, level and target
};

// "varneth.log.2024-03-07"
std::string log_file_name(std::chrono::system_clock::time_point t);

// The text with every control character (C0, DEL, C1, the Unicode line and paragraph separators
// and the bidirectional overrides) written as an escape such as \n or \u{1b}, and every byte
// that is not UTF-8 as \xNN. Text from outside (server answers, names, plugin output) can then
// neither split a record into several lines nor drive the terminal that shows the log.
std::string escape_controls(std::string_view text);

// One line in the log's layout, without the line feed. Target and message are escaped, so the
// only control characters of a line are its own colour codes.
std::string format_line(std::chrono::system_clock::time_point t, Level level, uint64_t thread_id,
                        std::string_view target, std::string_view message, bool ansi);

// Small number of the calling thread, handed out in the order threads first log.
uint64_t current_thread_number();

class Logger {
  public:
    static Result<std::shared_ptr<Logger>> open(LoggerOptions options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(std::string_view target, Level level) const { return filter_.enabled(target, level); }
    // Formats and queues one event; false when it was dropped.
    bool log(Level level, std::string_view target, std::string_view message);

    // Blocks until every line queued so far is written (tests, shutdown).
    void flush();
    // Writes what is queued, stops the writer; later events are dropped.
    void shutdown();

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    const Filter& filter() const { return filter_; }

  private:
    struct Event {
        std::chrono::system_clock::time_point time;
        std::string line;
    };
    // One slot of the lock-free bounded queue (Vyukov's sequence-numbered ring): emitters claim
    // slots with one compare-and-swap and never wait for each other or for the writer.
    struct Slot {
        std::atomic<uint64_t> sequence{0};
        Event event;
    };
    // The ring is allocated in segments, each on first use: a full-size ring (6 MB) made up
    // front cost start-up tens of milliseconds, and a quiet log never needs most of it.
    static constexpr size_t SEGMENT_SLOTS = 2048;
    struct Segment {
        Slot slots[SEGMENT_SLOTS];
    };
    explicit Logger(LoggerOptions options);
    // The slot of a position; the emitter that first reaches a segment allocates it.
    Slot& slot_for_push(uint64_t pos);
    // Null while its segment does not exist yet (nothing was ever pushed there).
    Slot* slot_for_pop(uint64_t pos, std::memory_order order = std::memory_order_acquire) const;
    bool try_push(Event&& e);
    bool try_pop(Event& e);
    void run();
    void write_event(const Event& e);

    LoggerOptions options_;
    Filter filter_;
    std::unique_ptr<std::atomic<Segment*>[]> segments_;
    size_t segment_count_ = 0;
    size_t capacity_ = 0;
    alignas(64) std::atomic<uint64_t> enqueue_pos_{0};
    alignas(64) std::atomic<uint64_t> dequeue_pos_{0};
    alignas(64) std::atomic<uint32_t> wake_{0};
    std::atomic<bool> writer_sleeping_{false};
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> writer_done_{true};
    std::atomic<uint64_t> dropped_{0};
    std::mutex shutdown_mutex_;
    std::FILE* file_ = nullptr;
    std::string file_name_;
    std::thread writer_;
};

// ---- the process-wide log ----

// Keeps the installed logger writing; its destruction flushes the queue and stops the writer.
class Guard {
  public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();

  private:
    std::shared_ptr<Logger> logger_;
};

// The logs directory from the user data directory; the filter from VARNETH_LOG (notes about
// invalid directives go to standard error).
Result<Guard> init();
// Installs a logger as the process-wide sink (tests use this with their own logger).
Guard install(std::shared_ptr<Logger> logger);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace varneth::log

#define VARNETH_LOG_AT(level, ...)                                               \
    do {                                                                         \
        if (::varneth::log::enabled(level, LOG_TARGET))                          \
            ::varneth::log::emit(level, LOG_TARGET, ::fmt::format(__VA_ARGS__)); \
    } while (0)

#define LOG_ERROR(...) VARNETH_LOG_AT(::varneth::log::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) VARNETH_LOG_AT(::varneth::log::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) VARNETH_LOG_AT(::varneth::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) VARNETH_LOG_AT(::varneth::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) VARNETH_LOG_AT(::varneth::log::Level::Trace, __VA_ARGS__)

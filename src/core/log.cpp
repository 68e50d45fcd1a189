/*
 * Turns log calls into lines of a dated file through a bounded ring that many threads fill and one
 * writer thread empties. `emit` holds the installed logger for the call and asks its filter; `log`
 * then formats the line on the calling thread and pushes it, or counts it as dropped. The writer
 * takes events in ring order, appends them to the file of each event's day and sleeps on a counter
 * when the ring is empty. `install` makes a logger the process-wide one, and its guard must be
 * kept: destroying it uninstalls the logger, waits for running calls and stops the writer.
 */
#include "core/log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "core/data_dir.h"
#include "core/time_util.h"
#include "core/utf8.h"

namespace varneth::log {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes from 0x80 up have where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text and must not outlive it; a text of nothing but
// spaces gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// Terminal colour sequences; `format_line` resets the colour after the level name. Off has none,
// since no line passes the filter at that level.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
        case Level::Off:
            break;
    }
    return "";
}

// Starts at 1 and is only counted up, so a finished thread's number is not given to a later one.
std::atomic<uint64_t> g_next_thread_number{1};

bool plain_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
}

// Besides the ASCII and C1 controls this covers the Unicode line and paragraph separators and the
// bidirectional controls, which could split a log line or change the order in which it is
// displayed.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_escaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const size_t n = decode_utf8(text, i, c);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (!is_control(c)) {
            out.append(text.substr(i, n));
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        }
        i += n;
    }
}

// The text itself when it needs no escape (the common case), else its escaped copy in `buf`.
std::string_view escaped(std::string_view text, std::string& buf) {
    // The result may point into `buf`, so the buffer must outlive its use. It must also be empty
    // on entry, because the escape appends.
    if (plain_ascii(text)) return text;
    append_escaped(buf, text);
    return buf;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

// Ignores case and surrounding spaces, so " Warn " gives Warn. Nothing is returned for an unknown
// word, which lets the filter tell a bad directive from an explicit "off".
std::optional<Level> parse_level(std::string_view text) {
    const std::string l = lower(trim(text));
    if (l == "off") return Level::Off;
    if (l == "error") return Level::Error;
    if (l == "warn") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

// Without a directive only errors pass, whatever their target, as the empty target is a prefix of
// every other.
Filter::Filter() : directives_{Directive{"", Level::Error}}, max_level_(Level::Error) {}

// Reads comma-separated items, each either a bare level for all targets or target=level. A bad
// item is reported through `note`, when there is one, and skipped, so the rest still applies;
// empty items are skipped silently. If no item is usable the default filter is returned.
Filter Filter::parse(std::string_view spec, const std::function<void(const std::string&)>& note) {
    std::vector<Directive> parsed;
    size_t pos = 0;
    while (pos <= spec.size()) {
        size_t comma = spec.find(',', pos);
        if (comma == std::string_view::npos) comma = spec.size();
        const std::string_view item = trim(spec.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        std::optional<Directive> d;
        if (size_t eq = item.find('='); eq != std::string_view::npos) {
            const std::string_view target = trim(item.substr(0, eq));
            const auto level = parse_level(item.substr(eq + 1));
            if (valid_target(target) && level) d = Directive{std::string(target), *level};
        } else if (const auto level = parse_level(item)) {
            d = Directive{"", *level};
        }
        if (d) {
            // A later directive for the same target replaces an earlier one.
            std::erase_if(parsed, [&](const Directive& x) { return x.target == d->target; });
            parsed.push_back(std::move(*d));
        } else if (note) {
            note(fmt::format("ignoring `{}`: invalid filter directive", escape_controls(item)));
        }
    }
    Filter f;
    if (parsed.empty()) return f;
    // `enabled` stops at the first prefix that matches, so longer targets must come first. From
    // "info,net=debug,net::http=warn" the order becomes net::http, net, then the empty target.
    std::stable_sort(parsed.begin(), parsed.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    f.directives_ = std::move(parsed);
    // The highest level of all directives lets `enabled` refuse an event without scanning them. It
    // starts from Off so that a filter with nothing but "off" lets nothing through.
    f.max_level_ = Level::Off;
    for (const auto& d : f.directives_)
        f.max_level_ = std::max(f.max_level_, d.level);
    return f;
}

// The longest matching prefix decides alone, even when a shorter one would allow more: with
// net=debug and net::http=warn, an Info event from net::http::client is refused. The match is on
// plain characters, so "net" also covers "network".
bool Filter::enabled(std::string_view target, Level level) const {
    if (level == Level::Off || level > max_level_) return false;
    for (const auto& d : directives_) {
        if (target.starts_with(d.target)) return d.level != Level::Off && level <= d.level;
    }
    return false;
}

std::string log_file_name(std::chrono::system_clock::time_point t) {
    const CivilTime c =
        to_civil(DateTime(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())));
    return fmt::format("varneth.log.{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// The level is padded to five characters and the thread number to two digits, so INFO on thread 7
// gives " INFO ThreadId(07)".
std::string format_line(std::chrono::system_clock::time_point t, Level level, uint64_t thread_id,
                        std::string_view target, std::string_view message, bool ansi) {
    const DateTime dt(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
    const std::string ts = format_rfc3339(dt, 6);
    const std::string_view name = level_name(level);
    // Two buffers, because both escaped views are in use at once in the format call below.
    std::string target_buf, message_buf;
    target = escaped(target, target_buf);
    message = escaped(message, message_buf);
    if (!ansi) return fmt::format("{} {:>5} ThreadId({:02}) {}: {}", ts, name, thread_id, target, message);
    return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m ThreadId({:02}) \x1b[2m{}:\x1b[0m {}", ts,
                       level_colour(level), name, thread_id, target, message);
}

// Each thread draws its number on its first call and keeps it. Relaxed order is enough, since the
// numbers only have to differ and order nothing else.
uint64_t current_thread_number() {
    thread_local const uint64_t number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
    return number;
}

// ---- Logger ----

Logger::Logger(LoggerOptions options) : options_(std::move(options)), filter_(options_.filter) {
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
    capacity_ = std::max<size_t>(options_.capacity, 1);
    // Rounded up so that a partly used last segment is counted: with 64 slots to a segment, a
    // capacity of 100 gives (100 + 63) / 64 = 2. The segments themselves are allocated when a push
    // first reaches them.
    segment_count_ = (capacity_ + SEGMENT_SLOTS - 1) / SEGMENT_SLOTS;
    segments_ = std::make_unique<std::atomic<Segment*>[]>(segment_count_);
}

// Finds the slot of a ring position and allocates its segment on first use. Emitters may race for
// the same segment.
Logger::Slot& Logger::slot_for_push(uint64_t pos) {
    const size_t index = pos % capacity_;
    std::atomic<Segment*>& entry = segments_[index / SEGMENT_SLOTS];
    Segment* segment = entry.load(std::memory_order_acquire);
    if (!segment) {
        // A segment is first reached in the ring's first lap, where slot i waits for position i.
        auto fresh = std::make_unique<Segment>();
        // The ring index of the segment's first slot: with 64 slots to a segment, index 70 gives
        // 70 / 64 * 64 = 64.
        const uint64_t first = index / SEGMENT_SLOTS * SEGMENT_SLOTS;
        for (size_t i = 0; i < SEGMENT_SLOTS; ++i)
            fresh->slots[i].sequence.store(first + i, std::memory_order_relaxed);
        // Only one emitter can replace the null pointer. For a loser the failed exchange loads the
        // winner's segment into `segment`, and its own unused one is freed by the unique_ptr.
        if (entry.compare_exchange_strong(segment, fresh.get(), std::memory_order_acq_rel))
            segment = fresh.release();
    }
    return segment->slots[index % SEGMENT_SLOTS];
}

// Never allocates: a null result means that no push has reached this segment yet, which the
// callers treat as an empty slot.
Logger::Slot* Logger::slot_for_pop(uint64_t pos, std::memory_order order) const {
    const size_t index = pos % capacity_;
    Segment* segment = segments_[index / SEGMENT_SLOTS].load(order);
    return segment ? &segment->slots[index % SEGMENT_SLOTS] : nullptr;
}

Result<std::shared_ptr<Logger>> Logger::open(LoggerOptions options) {
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (ec) return make_error("Failed to create log directory {}: {}", options.dir.string(), ec.message());
    std::shared_ptr<Logger> logger(new Logger(std::move(options)));
    // Open today's file now so that an unwritable directory is reported at start.
    const auto now = logger->options_.clock();
    const std::string name = log_file_name(now);
    const std::filesystem::path path = logger->options_.dir / name;
    logger->file_ = std::fopen(path.c_str(), "a");
    if (!logger->file_)
        return make_error("Failed to open log file {}: {}", path.string(), std::strerror(errno));
    logger->file_name_ = name;
    // Set before the thread starts, or it could overwrite the true that `run` stores at its end.
    logger->writer_done_ = false;
    logger->writer_ = std::thread([raw = logger.get()] { raw->run(); });
    return logger;
}

// The writer uses the file and the segments, so it has to be joined before either is released.
Logger::~Logger() {
    shutdown();
    if (file_) std::fclose(file_);
    for (size_t i = 0; i < segment_count_; ++i)
        delete segments_[i].load(std::memory_order_acquire);
}

// A slot's sequence tells whose turn it is. In a ring of 4, position 6 uses slot 2: the slot is
// free for it at sequence 6, filled at 7, and set to 10 by the pop, ready for position 10. If
// position 10 still finds 7 there, the ring is full. A sequence above the position means that
// another emitter took it, so the position is read again.
bool Logger::try_push(Event&& e) {
    uint64_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slot_for_push(pos);
        const uint64_t seq = slot.sequence.load(std::memory_order_acquire);
        if (seq == pos) {
            // Winning this exchange makes the slot this emitter's alone. The event is stored next,
            // and the release store of the sequence then publishes it to the writer.
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                slot.event = std::move(e);
                slot.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (seq < pos) {
            return false;  // full
        } else {
            pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
    }
}

// A position that is claimed but not yet published also reads as empty, so a slow emitter holds
// back the events behind it and order is kept.
bool Logger::try_pop(Event& e) {
    // single consumer: the writer thread
    const uint64_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    Slot* found = slot_for_pop(pos);
    if (!found) return false;
    Slot& slot = *found;
    if (slot.sequence.load(std::memory_order_acquire) != pos + 1) return false;
    e = std::move(slot.event);
    slot.event.line = std::string();
    dequeue_pos_.store(pos + 1, std::memory_order_relaxed);
    slot.sequence.store(pos + capacity_, std::memory_order_release);
    return true;
}

// Formatting happens here on the calling thread, so the views need not outlive the call. An
// emitter never waits for room: a full ring or a closing logger drops the event, counts it and
// returns false.
bool Logger::log(Level level, std::string_view target, std::string_view message) {
    if (closing_.load(std::memory_order_acquire)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const auto now = options_.clock();
    Event e{now, format_line(now, level, current_thread_number(), target, message, options_.ansi)};
    if (!try_push(std::move(e))) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    pushed_.fetch_add(1, std::memory_order_release);
    // Only the emitter that finds the writer asleep pays for waking it.
    if (writer_sleeping_.load(std::memory_order_seq_cst) && writer_sleeping_.exchange(false)) {
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
    }
    return true;
}

// The target is fixed at the call, so events logged meanwhile by other threads do not prolong the
// wait. A writer that has ended stops it too.
void Logger::flush() {
    const uint64_t target = pushed_.load(std::memory_order_acquire);
    while (written_.load(std::memory_order_acquire) < target &&
           !writer_done_.load(std::memory_order_acquire)) {
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The mutex is held through the join, so a second caller returns only after the writer has ended.
// The closing flag is set before the counter changes, so a writer woken by the change sees it.
void Logger::shutdown() {
    std::lock_guard lock(shutdown_mutex_);
    if (closing_.exchange(true, std::memory_order_acq_rel)) return;
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
}

// The writer thread's loop: drain the ring, flush the file once per batch, then sleep or end. When
// closing it goes round without sleeping until every claimed position has been taken, since a
// claim raises the enqueue position before the event is in its slot.
void Logger::run() {
    Event e;
    for (;;) {
        bool wrote = false;
        while (try_pop(e)) {
            write_event(e);
            written_.fetch_add(1, std::memory_order_release);
            wrote = true;
        }
        if (wrote && file_) std::fflush(file_);
        if (closing_.load(std::memory_order_acquire)) {
            // emitters that passed the closing check just before it was set may still land
            if (dequeue_pos_.load(std::memory_order_relaxed) == enqueue_pos_.load(std::memory_order_acquire))
                break;
            continue;
        }
        // Read before the last look at the ring: a wake that comes after this changes the counter,
        // so the wait below returns at once instead of sleeping through it.
        const uint32_t seen = wake_.load(std::memory_order_acquire);
        writer_sleeping_.store(true, std::memory_order_seq_cst);
        const uint64_t next = dequeue_pos_.load(std::memory_order_relaxed);
        // An event may have landed after the drain ended but before the sleeping flag was up, when
        // its emitter saw no writer to wake. This second look is there to find it.
        const Slot* slot = slot_for_pop(next, std::memory_order_seq_cst);
        const bool empty = !slot || slot->sequence.load(std::memory_order_seq_cst) != next + 1;
        if (empty && !closing_.load(std::memory_order_acquire)) wake_.wait(seen, std::memory_order_acquire);
        writer_sleeping_.store(false, std::memory_order_relaxed);
    }
    if (file_) std::fflush(file_);
    writer_done_.store(true, std::memory_order_release);
}

// The file follows the event's own time, not the time of writing, so an event queued before
// midnight still goes to the old day's file. Append mode keeps what that file already holds.
void Logger::write_event(const Event& e) {
    const std::string name = log_file_name(e.time);
    // A failed open leaves no file, and the event is lost; the null check makes the next event try
    // again.
    if (name != file_name_ || !file_) {
        if (file_) std::fclose(file_);
        file_ = std::fopen((options_.dir / name).c_str(), "a");
        file_name_ = name;
    }
    if (!file_) return;
    std::fwrite(e.line.data(), 1, e.line.size(), file_);
    std::fputc('\n', file_);
}

// ---- the process-wide log ----

namespace {
std::atomic<Logger*> g_logger{nullptr};
// Emitters between reading g_logger and being done with it. A guard that uninstalls its logger
// waits until none is left before the logger goes.
std::atomic<uint32_t> g_users{0};

// The installed logger for the duration of one call.
class Use {
  public:
    // The count must go up before the pointer is read. The guard does the reverse, clearing the
    // pointer and then reading the count, so either this call finds no logger or the guard sees it
    // and waits.
    Use() {
        g_users.fetch_add(1, std::memory_order_seq_cst);
        logger_ = g_logger.load(std::memory_order_seq_cst);
    }
    ~Use() { g_users.fetch_sub(1, std::memory_order_release); }
    Logger* get() const { return logger_; }

  private:
    Logger* logger_ = nullptr;
};
}  // namespace

Guard::~Guard() {
    if (!logger_) return;
    Logger* expected = logger_.get();
    // Clears the pointer only if it still names this guard's logger; one installed later stays in
    // place.
    g_logger.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
    // An emitter that already holds it finishes first; later ones find no logger.
    while (g_users.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    logger_->shutdown();
}

Guard install(std::shared_ptr<Logger> logger) {
    g_logger.store(logger.get(), std::memory_order_seq_cst);
    return Guard(std::move(logger));
}

// Bad filter directives are reported on standard error, as no log is open yet. An unset variable
// counts as an empty filter text, which leaves only errors enabled.
Result<Guard> init() {
    auto dir = user_data_dir();
    if (!dir) return std::unexpected(dir.error());
    LoggerOptions options;
    options.dir = *dir / "logs";
    const char* spec = std::getenv(FILTER_ENV);
    options.filter =
        Filter::parse(spec ? spec : "", [](const std::string& msg) { std::cerr << msg << '\n'; });
    auto logger = Logger::open(std::move(options));
    if (!logger) return std::unexpected(logger.error());
    return install(std::move(*logger));
}

bool enabled(Level level, std::string_view target) {
    const Use use;
    return use.get() && use.get()->enabled(target, level);
}

// One `Use` spans both the filter check and the push, so the logger cannot go away between them.
void emit(Level level, std::string_view target, std::string_view message) {
    const Use use;
    if (use.get() && use.get()->enabled(target, level)) use.get()->log(level, target, message);
}

}  // namespace varneth::log

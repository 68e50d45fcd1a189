#pragma once
// The records of a log view: one `LogData` per delivered line and one `Search` per active search,
// and how a raw line is split into its time stamp and its text.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/line_sink.h"
#include "core/color.h"
#include "core/regex.h"
#include "core/result.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "logs/record_arena.h"
#include "logs/ref_ptr.h"

namespace re2 {
class RE2;
}

namespace varneth {

struct UuidHash {
    size_t operator()(const Uuid& u) const noexcept {
        uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i)
            a = (a << 8) | u.bytes[i];
        for (int i = 8; i < 16; ++i)
            b = (b << 8) | u.bytes[i];
        return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

// A random version 4 UUID from a per-thread generator seeded from the system: one system call
// per record would cost more than parsing the line.
Uuid new_record_id();

// What may change on a search after it was made: the findings window renames and recolours it.
struct SearchDisplay {
    std::string name;
    Color32 color;
    char32_t icon = U'\u23FA';
};

// One active search. `id` and `regex` never change and are read without a lock; the display
// part is guarded by a lock of its own (the last in the lock order).
class Search {
  public:
    Search(Uuid id, Regex regex, SearchDisplay display)
        : id(id), regex(std::move(regex)), display_(std::move(display)) {}

    const Uuid id;
    const Regex regex;

    // Whether the expression matches anywhere in the text.
    bool matches(std::string_view text) const { return regex.is_match(text); }
    bool matches(MatchText& text) const { return regex.is_match(text); }

    SearchDisplay display() const {
        std::shared_lock lock(display_mutex_);
        return display_;
    }
    void set_display(SearchDisplay d) {
        std::unique_lock lock(display_mutex_);
        display_ = std::move(d);
    }

    bool operator==(const Search& o) const { return id == o.id; }

  private:
    mutable std::shared_mutex display_mutex_;
    SearchDisplay display_;
};

using SearchPtr = std::shared_ptr<Search>;

struct SearchPtrHash {
    size_t operator()(const SearchPtr& s) const noexcept { return s ? UuidHash{}(s->id) : 0; }
};
struct SearchPtrEq {
    bool operator()(const SearchPtr& a, const SearchPtr& b) const noexcept {
        return a == b || (a && b && a->id == b->id);
    }
};

// Pod and container of one stream, shared by every record of that stream, and the context it
// comes from when a view reads several (empty otherwise).
class StreamIdentity {
  public:
    static RefPtr<const StreamIdentity> make(std::string pod, std::string container,
                                             std::string context = {});
    const std::string& pod() const { return pod_; }
    const std::string& container() const { return container_; }
    const std::string& context() const { return context_; }

    void add_ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

  private:
    StreamIdentity(std::string pod, std::string container, std::string context)
        : pod_(std::move(pod)), container_(std::move(container)), context_(std::move(context)) {}
    std::string pod_;
    std::string container_;
    std::string context_;
    mutable std::atomic<uint32_t> refs_{1};
};

using StreamRef = RefPtr<const StreamIdentity>;

class LogData;
using LogDataPtr = RefPtr<const LogData>;

// One delivered line. Immutable after creation except its list of matching searches.
// The raw line is stored once, right behind the record in the same allocation; `data` is a view
// into it.
class LogData {
  public:
    struct Fields {
        Uuid id;
        std::optional<int64_t> timestamp;  // ordering key; nanoseconds since the epoch
        bool has_date_time = false;        // the line's own time stamp parsed
        StreamRef stream;
        std::string_view raw;                         // the line as delivered, without its line feed
        size_t data_offset = 0;                       // where `data` starts in `raw`
        size_t data_size = SIZE_MAX;                  // how long `data` is; by default up to the end of `raw`
        bool from_program = false;                    // a row of the program's own, not a line of the log
        ProgramRow program_row = ProgramRow::Notice;  // what such a row tells
        std::vector<std::weak_ptr<Search>> searches;  // the matching searches, possibly none
    };
    // From the heap, or from `arena` (the store's, used only by the store's writer) when given.
    static LogDataPtr create(Fields fields, RecordArena* arena = nullptr);

    LogData(const LogData&) = delete;
    LogData& operator=(const LogData&) = delete;

    const Uuid& id() const { return id_; }
    std::optional<int64_t> timestamp() const {
        return (flags_ & HAS_TIMESTAMP) ? std::optional<int64_t>(timestamp_) : std::nullopt;
    }
    // The parsed time stamp; absent when the line did not parse.
    std::optional<DateTime> date_time() const {
        return (flags_ & HAS_DATE_TIME)
                   ? std::optional<DateTime>(DateTime(std::chrono::nanoseconds(timestamp_)))
                   : std::nullopt;
    }
    // Its `date_time` with seconds and fraction cut off, as whole seconds since the epoch.
    std::optional<int64_t> minute_key() const;

    // A row of the program's own about its stream (a refusal, a failure), not a line of the log.
    bool from_program() const { return flags_ & FROM_PROGRAM; }
    // What a row of the program's own tells; Notice for every line of the log.
    ProgramRow program_row() const { return program_row_; }

    const std::string& pod() const { return stream_->pod(); }
    const std::string& container() const { return stream_->container(); }
    const std::string& context() const { return stream_->context(); }
    const StreamRef& stream() const { return stream_; }

    // The line as delivered, time stamp included.
    std::string_view raw() const { return {text(), size_}; }
    // The text after the time stamp; the whole line when it did not parse.
    std::string_view data() const { return {text() + data_offset_, data_end() - data_offset_}; }

    // The searches this line matches that are still alive, in the order they were added.
    std::vector<SearchPtr> searches() const;
    // Whether any search list exists (even one whose searches have all gone).
    bool has_search_list() const;
    bool matched_by(const Uuid& search_id) const;
    // Appends a search, creating the list when absent.
    void add_search(std::weak_ptr<Search> search) const;

    void add_ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const;

  private:
    // DATA_ENDS_EARLY: `data` stops before the end of the line (at a line feed or a byte that is
    // not UTF-8, where the pattern's `.*` stops); its end is stored right after the text.
    enum : uint8_t {
        HAS_TIMESTAMP = 1,
        HAS_DATE_TIME = 2,
        IN_ARENA = 4,
        DATA_ENDS_EARLY = 8,
        FROM_PROGRAM = 16
    };
    LogData() = default;
    ~LogData();
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
    uint32_t data_end() const;
    // Bytes of the allocation behind the header.
    size_t tail_bytes() const { return size_ + ((flags_ & DATA_ENDS_EARLY) ? sizeof(uint32_t) : 0); }

    void lock() const;
    void unlock() const { lock_.store(false, std::memory_order_release); }

    mutable std::atomic<uint32_t> refs_{1};
    uint32_t size_ = 0;
    uint32_t data_offset_ = 0;
    mutable std::atomic<bool> lock_{false};  // guards searches_
    uint8_t flags_ = 0;
    ProgramRow program_row_ = ProgramRow::Notice;  // in what was padding: the record is no larger
    mutable std::vector<std::weak_ptr<Search>>* searches_ = nullptr;
    Uuid id_;
    int64_t timestamp_ = 0;
    StreamRef stream_;
};

// Ordering of records: by `timestamp` alone, absent before any present one.
inline bool timestamp_less(std::optional<int64_t> a, std::optional<int64_t> b) {
    if (!a) return b.has_value();
    if (!b) return false;
    return *a < *b;
}

// The pattern a time-stamped line follows; the first place it matches counts.
inline constexpr std::string_view LOG_LINE_PATTERN =
    R"((?P<timestamp>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}.\d{9}Z)\s(?P<data>.*))";

// Compiled once on first use, shared by all streams.
const re2::RE2& log_line_pattern();

struct ParsedLine {
    DateTime date_time;
    std::string_view data;  // a view into the parsed line
};

// Splits a raw line into its time stamp and its text. Errors: "Regex does not match",
// "No timestamp" (not a valid RFC 3339 date-time, or outside the range of 64-bit nanoseconds),
// "No log data".
Result<ParsedLine> parse_log_line(std::string_view raw);

// Validates an RFC 3339 date-time and converts it to UTC nanoseconds; nothing when invalid or out
// of range.
std::optional<DateTime> parse_rfc3339_utc(std::string_view text);

// Turns a delivered line into a record. `last` is the timestamp of the last line of the stream
// that parsed; it is updated when this one parses. `arena`: as for `LogData::create`.
LogDataPtr make_log_data(StreamRef stream, std::string_view raw, std::optional<int64_t>& last,
                         std::vector<std::weak_ptr<Search>> searches, RecordArena* arena = nullptr);

}  // namespace varneth

#pragma once
// The records of a log view: one `Search` per active search, how a raw line is split into its
// time stamp and its text, and `LineRef`, one line as readers see it, whether it lives in a
// store (see log_store.h) or on its own (`LogData`).

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/line_sink.h"
#include "core/color.h"
#include "core/regex.h"
#include "core/result.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "logs/log_level.h"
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

// Pod and container of one stream, shared by every line of that stream, and the context it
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

// Which searches matched a line: the search service's answer for the lines of a store.
class LineMarks {
  public:
    virtual ~LineMarks() = default;
    // The searches that matched the line and are still alive, in the order they were added.
    virtual std::vector<SearchPtr> searches_of(uint64_t line_id) const = 0;
    virtual bool matched_by(uint64_t line_id, const Uuid& search) const = 0;
};
using MarksPtr = std::shared_ptr<const LineMarks>;

// One line as readers see it: a small value that keeps the line's text readable while it lives.
// `operator->` lets it stand where a pointer to a record stood.
class LineRef {
  public:
    struct Parts {
        uint64_t id = 0;
        std::optional<int64_t> timestamp;
        bool has_date_time = false;
        bool from_program = false;
        ProgramRow program_row = ProgramRow::Notice;
        uint8_t level = 0;  // LineLevel::pack() of a line of the log
        std::string_view raw;
        uint32_t data_begin = 0;
        uint32_t data_end = 0;
        const StreamIdentity* stream = nullptr;
    };
    LineRef() = default;
    // `keep` keeps the text readable; `stream` and `marks` (the searches of the view the line
    // came from, as they stood then) are held as well, so a line outlives its store and model.
    LineRef(const Parts& parts, std::shared_ptr<const void> keep, StreamRef stream, MarksPtr marks)
        : p_(parts), keep_(std::move(keep)), stream_(std::move(stream)), marks_(std::move(marks)) {}

    // Unique within its view (the arrival number of a stored line): what show-in-log and the
    // details window go by.
    uint64_t id() const { return p_.id; }
    // The ordering key; absent before the first line of its stream that parsed.
    std::optional<int64_t> timestamp() const { return p_.timestamp; }
    // The parsed time stamp; absent when the line did not parse.
    std::optional<DateTime> date_time() const {
        return p_.has_date_time ? std::optional<DateTime>(DateTime(std::chrono::nanoseconds(*p_.timestamp)))
                                : std::nullopt;
    }
    // Its `date_time` with seconds and fraction cut off, as whole seconds since the epoch.
    std::optional<int64_t> minute_key() const;
    // A row of the program's own about its stream (a refusal, a failure), not a line of the log.
    bool from_program() const { return p_.from_program; }
    // What a row of the program's own tells; Notice for every line of the log.
    ProgramRow program_row() const { return p_.program_row; }
    // The level the line was given on arrival (see log_level.h); none for rows of the program's
    // own and for lines outside a store.
    LineLevel level() const { return LineLevel::unpack(p_.level); }
    const std::string& pod() const { return p_.stream->pod(); }
    const std::string& container() const { return p_.stream->container(); }
    const std::string& context() const { return p_.stream->context(); }
    // The line as delivered, time stamp included.
    std::string_view raw() const { return p_.raw; }
    // The text after the time stamp; the whole line when it did not parse.
    std::string_view data() const { return p_.raw.substr(p_.data_begin, p_.data_end - p_.data_begin); }
    // The searches this line matches that are still alive, in the order they were added.
    std::vector<SearchPtr> searches() const {
        return marks_ ? marks_->searches_of(p_.id) : std::vector<SearchPtr>{};
    }
    bool matched_by(const Uuid& search) const { return marks_ && marks_->matched_by(p_.id, search); }

    const LineRef* operator->() const { return this; }
    explicit operator bool() const { return p_.stream != nullptr; }

  private:
    Parts p_;
    std::shared_ptr<const void> keep_;
    StreamRef stream_;
    MarksPtr marks_;
};

// An ordered list of lines that views draw: the store's rows, a search's matches, a few records.
class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual uint64_t size() const = 0;
    virtual LineRef at(uint64_t i) const = 0;
    // The id of the line at row i: what a selection or a bookmark keeps, since rows move as
    // late lines are sorted in and as a filter changes.
    virtual uint64_t id_at(uint64_t i) const { return at(i).id(); }
    // The row of the line with this id, when the list holds it. Looks at every row; the store's
    // rows find it in O(log n).
    virtual std::optional<uint64_t> row_of(uint64_t id) const {
        for (uint64_t i = 0, n = size(); i < n; ++i)
            if (id_at(i) == id) return i;
        return std::nullopt;
    }
    // The number a table shows for row i: its line's place in the whole log, from 1 (a filtered
    // list shows the numbers of the unfiltered one).
    virtual uint64_t line_number(uint64_t i) const { return i + 1; }
    bool empty() const { return size() == 0; }
    LineRef operator[](uint64_t i) const { return at(i); }

    class iterator {
      public:
        using value_type = LineRef;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;
        using pointer = void;
        using reference = LineRef;
        iterator() = default;
        iterator(const RowSource* s, uint64_t i) : s_(s), i_(i) {}
        LineRef operator*() const { return s_->at(i_); }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator t = *this;
            ++i_;
            return t;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }
        uint64_t index() const { return i_; }

      private:
        const RowSource* s_ = nullptr;
        uint64_t i_ = 0;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }
};

// A number unique in the process for a line that lives outside a store.
uint64_t new_record_id();

class LogData;
using LogDataPtr = std::shared_ptr<const LogData>;

// One line on its own, outside any store (a parsed line in tests, rows built by hand). Keeps
// its own list of matching searches.
class LogData : public LineMarks, public std::enable_shared_from_this<LogData> {
  public:
    struct Fields {
        uint64_t id = 0;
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
    static LogDataPtr create(Fields fields);
    explicit LogData(Fields fields);

    uint64_t id() const { return parts_.id; }
    std::optional<int64_t> timestamp() const { return parts_.timestamp; }
    std::optional<DateTime> date_time() const { return ref().date_time(); }
    std::optional<int64_t> minute_key() const { return ref().minute_key(); }
    bool from_program() const { return parts_.from_program; }
    ProgramRow program_row() const { return parts_.program_row; }
    const std::string& pod() const { return stream_->pod(); }
    const std::string& container() const { return stream_->container(); }
    const std::string& context() const { return stream_->context(); }
    const StreamRef& stream() const { return stream_; }
    std::string_view raw() const { return parts_.raw; }
    std::string_view data() const { return ref().data(); }
    std::vector<SearchPtr> searches() const { return searches_of(parts_.id); }
    bool has_search_list() const { return has_list_; }
    bool matched_by(const Uuid& search_id) const { return matched_by(parts_.id, search_id); }

    // The line as a view of it (keeps this record alive).
    LineRef ref() const;

    std::vector<SearchPtr> searches_of(uint64_t) const override;
    bool matched_by(uint64_t, const Uuid& search) const override;

  private:
    std::string text_;
    LineRef::Parts parts_;
    StreamRef stream_;
    std::vector<std::weak_ptr<Search>> searches_;
    bool has_list_ = false;
};

// Records held in a list, as rows.
class RecordRows final : public RowSource {
  public:
    explicit RecordRows(std::span<const LogDataPtr> rows) : rows_(rows) {}
    uint64_t size() const override { return rows_.size(); }
    LineRef at(uint64_t i) const override { return rows_[i]->ref(); }

  private:
    std::span<const LogDataPtr> rows_;
};

// Ordering of time stamps: absent before any present one.
inline bool timestamp_less(std::optional<int64_t> a, std::optional<int64_t> b) {
    if (!a) return b.has_value();
    if (!b) return false;
    return *a < *b;
}

// The minute key of a time stamp in nanoseconds: whole seconds of the minute's start.
int64_t minute_key_of(int64_t nanos);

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

// What a delivered line becomes: its ordering key and where its `data` lies in it.
struct LineFields {
    std::optional<int64_t> timestamp;
    bool has_date_time = false;
    uint32_t data_begin = 0;
    uint32_t data_end = 0;
};
// `last` is the time stamp of the last line of the stream that parsed; it is updated when this
// one parses, and a line that does not parse takes it (and shows whole).
LineFields read_line_fields(std::string_view raw, std::optional<int64_t>& last);

// Turns a delivered line into a record of its own (see read_line_fields).
LogDataPtr make_log_data(StreamRef stream, std::string_view raw, std::optional<int64_t>& last,
                         std::vector<std::weak_ptr<Search>> searches);

}  // namespace varneth

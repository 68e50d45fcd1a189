#include "logs/log_data.h"

#include <re2/re2.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "core/utf8.h"

namespace varneth {

namespace {

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// RE2's \s: tab, line feed, form feed, carriage return, space.
bool is_re2_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

uint32_t digits(const char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 10 + static_cast<uint32_t>(p[i] - '0');
    return v;
}

// Length of the time-stamp shape at the start of `s` (digits, dashes, colons, the any-character
// before the fraction, the Z), or 0 when it is not there. The any-character is one UTF-8
// character; only the single-byte case is handled here, the rest goes through the expression.
size_t timestamp_shape_at_start(std::string_view s) {
    static constexpr char SHAPE[] = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
    constexpr size_t N = sizeof(SHAPE) - 1;
    if (s.size() < N) return 0;
    for (size_t i = 0; i < N; ++i) {
        const char want = SHAPE[i];
        const char c = s[i];
        if (want == 'd') {
            if (!is_digit(c)) return 0;
        } else if (want == '.') {
            // RE2's dot: any character but a line feed; a multi-byte one takes the slow path.
            if (c == '\n' || static_cast<unsigned char>(c) >= 0x80) return 0;
        } else if (c != want) {
            return 0;
        }
    }
    return N;
}

struct FastParse {
    std::string_view timestamp;
    std::string_view data;
};

enum class ParseError : uint8_t { None, NoMatch, NoTimestamp, NoData };

// The leftmost match of LOG_LINE_PATTERN. A match at the start of the line (the common case) is
// found by hand; anything else is left to RE2.
ParseError match_pattern(std::string_view raw, FastParse& out) {
    const size_t n = timestamp_shape_at_start(raw);
    if (n != 0 && raw.size() > n && is_re2_space(raw[n])) {
        const std::string_view rest = raw.substr(n + 1);
        // `.*` stops at a line feed and needs valid UTF-8 to run to the end as written here.
        const TextScan t = scan_text(rest);
        if (!t.has_lf && (!t.non_ascii || simdjson::validate_utf8(rest.data(), rest.size()))) {
            out.timestamp = raw.substr(0, n);
            out.data = rest;
            return ParseError::None;
        }
    }
    re2::StringPiece ts, data;
    if (!RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), log_line_pattern(), &ts, &data))
        return ParseError::NoMatch;
    if (ts.data() == nullptr) return ParseError::NoTimestamp;
    if (data.data() == nullptr) return ParseError::NoData;
    out.timestamp = std::string_view(ts.data(), ts.size());
    out.data = std::string_view(data.data(), data.size());
    return ParseError::None;
}

}  // namespace

uint64_t new_record_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

RefPtr<const StreamIdentity> StreamIdentity::make(std::string pod, std::string container,
                                                  std::string context) {
    return RefPtr<const StreamIdentity>::adopt(
        new StreamIdentity(std::move(pod), std::move(container), std::move(context)));
}

int64_t minute_key_of(int64_t nanos) {
    int64_t secs = nanos / NANOS_PER_SECOND;
    if (nanos % NANOS_PER_SECOND < 0) --secs;
    int64_t minute = secs / 60;
    if (secs % 60 < 0) --minute;
    return minute * 60;
}

std::optional<int64_t> LineRef::minute_key() const {
    if (!p_.has_date_time) return std::nullopt;
    return minute_key_of(*p_.timestamp);
}

// ---- LogData ----

LogDataPtr LogData::create(Fields fields) {
    return std::make_shared<const LogData>(std::move(fields));
}

LogData::LogData(Fields f) : text_(f.raw), stream_(std::move(f.stream)), searches_(std::move(f.searches)) {
    // Lines longer than 4 GiB cannot come out of the reader; cut rather than overflow.
    if (text_.size() > std::numeric_limits<uint32_t>::max())
        text_.resize(std::numeric_limits<uint32_t>::max());
    const size_t size = text_.size();
    const size_t begin = std::min(f.data_offset, size);
    const size_t end = begin + std::min(f.data_size, size - begin);
    has_list_ = !searches_.empty();
    parts_.id = f.id;
    parts_.timestamp = f.timestamp;
    parts_.has_date_time = f.timestamp && f.has_date_time;
    parts_.from_program = f.from_program;
    if (f.from_program) parts_.program_row = f.program_row;
    parts_.raw = text_;
    parts_.data_begin = static_cast<uint32_t>(begin);
    parts_.data_end = static_cast<uint32_t>(end);
    parts_.stream = stream_.get();
}

LineRef LogData::ref() const {
    // Without an owner (a record on the stack) the view keeps nothing alive.
    const std::shared_ptr<const LogData> self = weak_from_this().lock();
    MarksPtr marks = self ? MarksPtr(self) : MarksPtr(MarksPtr(), this);
    return LineRef(parts_, self, stream_, std::move(marks));
}

std::vector<SearchPtr> LogData::searches_of(uint64_t) const {
    std::vector<SearchPtr> out;
    out.reserve(searches_.size());
    for (const auto& w : searches_)
        if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
}

bool LogData::matched_by(uint64_t, const Uuid& search_id) const {
    for (const auto& w : searches_)
        if (auto s = w.lock(); s && s->id == search_id) return true;
    return false;
}

// ---- parsing ---------------------------------------------------------------------------------

const re2::RE2& log_line_pattern() {
    static const re2::RE2* pattern = [] {
        RE2::Options options;
        options.set_log_errors(false);
        return new re2::RE2(re2::StringPiece(LOG_LINE_PATTERN.data(), LOG_LINE_PATTERN.size()), options);
    }();
    return *pattern;
}

std::optional<DateTime> parse_rfc3339_utc(std::string_view s) {
    // date-time = full-date "T" full-time; full-time = partial-time time-offset
    if (s.size() < 20) return std::nullopt;
    auto d = [&](size_t i) { return i < s.size() && is_digit(s[i]); };
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (!d(i)) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    const int64_t year = digits(s.data(), 4);
    const uint32_t month = digits(s.data() + 5, 2);
    const uint32_t day = digits(s.data() + 8, 2);
    const uint32_t hour = digits(s.data() + 11, 2);
    const uint32_t minute = digits(s.data() + 14, 2);
    const uint32_t second = digits(s.data() + 17, 2);
    size_t i = 19;
    int64_t frac = 0;
    if (s[i] == '.') {
        ++i;
        const size_t start = i;
        int scale = 0;
        while (i < s.size() && is_digit(s[i])) {
            if (scale < 9) {
                frac = frac * 10 + (s[i] - '0');
                ++scale;
            }
            ++i;
        }
        if (i == start) return std::nullopt;
        for (; scale < 9; ++scale)
            frac *= 10;
    }
    if (i >= s.size()) return std::nullopt;
    int64_t offset_s = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        if (i + 6 != s.size() || !d(i + 1) || !d(i + 2) || s[i + 3] != ':' || !d(i + 4) || !d(i + 5))
            return std::nullopt;
        const uint32_t oh = digits(s.data() + i + 1, 2);
        const uint32_t om = digits(s.data() + i + 4, 2);
        if (oh > 23 || om > 59) return std::nullopt;
        offset_s = (s[i] == '-' ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    static constexpr unsigned DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > DAYS_IN_MONTH[month - 1] + (month == 2 && leap ? 1u : 0u)) return std::nullopt;
    // A leap second (:60) counts as the second after :59.
    const int64_t secs =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_s;
    // Before the epoch the fraction is added to a whole second that may itself be just out of
    // range (1677-09-21T00:12:43 is), so start from the next second and step back.
    const int64_t base = frac > 0 && secs < 0 ? secs + 1 : secs;
    const int64_t rest = frac > 0 && secs < 0 ? frac - NANOS_PER_SECOND : frac;
    int64_t ns = 0;
    if (__builtin_mul_overflow(base, NANOS_PER_SECOND, &ns) || __builtin_add_overflow(ns, rest, &ns))
        return std::nullopt;
    return DateTime(std::chrono::nanoseconds(ns));
}

Result<ParsedLine> parse_log_line(std::string_view raw) {
    FastParse m;
    switch (match_pattern(raw, m)) {
        case ParseError::NoMatch:
            return make_error("Regex does not match");
        case ParseError::NoTimestamp:
            return make_error("No timestamp");
        case ParseError::NoData:
            return make_error("No log data");
        case ParseError::None:
            break;
    }
    const auto t = parse_rfc3339_utc(m.timestamp);
    if (!t) return make_error("No timestamp");
    return ParsedLine{*t, m.data};
}

LineFields read_line_fields(std::string_view raw, std::optional<int64_t>& last) {
    LineFields f;
    // The error text only selects the fallback; skip building it.
    FastParse m;
    std::optional<DateTime> t;
    if (match_pattern(raw, m) == ParseError::None) t = parse_rfc3339_utc(m.timestamp);
    if (t) {
        f.timestamp = unix_nanos(*t);
        f.has_date_time = true;
        f.data_begin = static_cast<uint32_t>(m.data.data() - raw.data());
        f.data_end = static_cast<uint32_t>(f.data_begin + m.data.size());
        last = f.timestamp;
    } else {
        f.timestamp = last;
        f.data_begin = 0;
        f.data_end = static_cast<uint32_t>(raw.size());
    }
    return f;
}

LogDataPtr make_log_data(StreamRef stream, std::string_view raw, std::optional<int64_t>& last,
                         std::vector<std::weak_ptr<Search>> searches) {
    const LineFields lf = read_line_fields(raw, last);
    LogData::Fields f;
    f.id = new_record_id();
    f.stream = std::move(stream);
    f.raw = raw;
    f.searches = std::move(searches);
    f.timestamp = lf.timestamp;
    f.has_date_time = lf.has_date_time;
    f.data_offset = lf.data_begin;
    f.data_size = lf.data_end - lf.data_begin;
    return LogData::create(std::move(f));
}

}  // namespace varneth

#include "logs/log_data.h"

#include <re2/re2.h>
#include <simdjson.h>

#include <cstring>
#include <limits>
#include <new>
#include <thread>

namespace varneth {

namespace {

constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;

// xoshiro256** seeded from the system once per thread.
class RecordIdGenerator {
  public:
    RecordIdGenerator() {
        for (int i = 0; i < 2; ++i) {
            const Uuid seed = Uuid::new_v4();
            uint64_t a = 0, b = 0;
            std::memcpy(&a, seed.bytes.data(), 8);
            std::memcpy(&b, seed.bytes.data() + 8, 8);
            s_[i * 2] = a | 1;
            s_[i * 2 + 1] = b;
        }
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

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
        if (rest.find('\n') == std::string_view::npos && simdjson::validate_utf8(rest.data(), rest.size())) {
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

Uuid new_record_id() {
    thread_local RecordIdGenerator gen;
    Uuid u;
    const uint64_t a = gen.next();
    const uint64_t b = gen.next();
    std::memcpy(u.bytes.data(), &a, 8);
    std::memcpy(u.bytes.data() + 8, &b, 8);
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

RefPtr<const StreamIdentity> StreamIdentity::make(std::string pod, std::string container,
                                                  std::string context) {
    return RefPtr<const StreamIdentity>::adopt(
        new StreamIdentity(std::move(pod), std::move(container), std::move(context)));
}

// ---- LogData -------------------------------------------------------------------------------

LogDataPtr LogData::create(Fields f, RecordArena* arena) {
    // Lines longer than 4 GiB cannot come out of the reader; cut rather than overflow.
    const size_t size = std::min<size_t>(f.raw.size(), std::numeric_limits<uint32_t>::max());
    const size_t offset = std::min(f.data_offset, size);
    const size_t end = offset + std::min(f.data_size, size - offset);
    const bool ends_early = end < size;
    const size_t bytes = sizeof(LogData) + size + (ends_early ? sizeof(uint32_t) : 0);
    void* mem = arena ? arena->allocate(bytes) : nullptr;
    const bool in_arena = mem != nullptr;
    if (!mem) mem = ::operator new(bytes);
    auto* d = new (mem) LogData();
    if (in_arena) d->flags_ |= IN_ARENA;
    if (f.from_program) {
        d->flags_ |= FROM_PROGRAM;
        d->program_row_ = f.program_row;
    }
    d->size_ = static_cast<uint32_t>(size);
    d->data_offset_ = static_cast<uint32_t>(offset);
    d->id_ = f.id;
    if (f.timestamp) {
        d->timestamp_ = *f.timestamp;
        d->flags_ |= HAS_TIMESTAMP;
        if (f.has_date_time) d->flags_ |= HAS_DATE_TIME;
    }
    d->stream_ = std::move(f.stream);
    if (!f.searches.empty()) d->searches_ = new std::vector<std::weak_ptr<Search>>(std::move(f.searches));
    char* text = reinterpret_cast<char*>(d + 1);
    if (size) std::memcpy(text, f.raw.data(), size);
    if (ends_early) {
        d->flags_ |= DATA_ENDS_EARLY;
        const auto e = static_cast<uint32_t>(end);
        std::memcpy(text + size, &e, sizeof e);
    }
    return LogDataPtr::adopt(d);
}

uint32_t LogData::data_end() const {
    if (!(flags_ & DATA_ENDS_EARLY)) return size_;
    uint32_t e = 0;
    std::memcpy(&e, text() + size_, sizeof e);
    return e;
}

LogData::~LogData() {
    delete searches_;
}

void LogData::release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto* self = const_cast<LogData*>(this);
        const bool in_arena = flags_ & IN_ARENA;
        const size_t bytes = sizeof(LogData) + tail_bytes();
        self->~LogData();
        if (in_arena)
            RecordArena::free(self, bytes);
        else
            ::operator delete(static_cast<void*>(self));
    }
}

void LogData::lock() const {
    while (lock_.exchange(true, std::memory_order_acquire)) {
        while (lock_.load(std::memory_order_relaxed))
            std::this_thread::yield();
    }
}

std::optional<int64_t> LogData::minute_key() const {
    if (!(flags_ & HAS_DATE_TIME)) return std::nullopt;
    int64_t secs = timestamp_ / NANOS_PER_SECOND;
    if (timestamp_ % NANOS_PER_SECOND < 0) --secs;
    int64_t minute = secs / 60;
    if (secs % 60 < 0) --minute;
    return minute * 60;
}

std::vector<SearchPtr> LogData::searches() const {
    std::vector<SearchPtr> out;
    lock();
    if (searches_) {
        out.reserve(searches_->size());
        for (const auto& w : *searches_)
            if (auto s = w.lock()) out.push_back(std::move(s));
    }
    unlock();
    return out;
}

bool LogData::has_search_list() const {
    lock();
    const bool has = searches_ != nullptr;
    unlock();
    return has;
}

bool LogData::matched_by(const Uuid& search_id) const {
    bool found = false;
    lock();
    if (searches_) {
        for (const auto& w : *searches_) {
            if (auto s = w.lock(); s && s->id == search_id) {
                found = true;
                break;
            }
        }
    }
    unlock();
    return found;
}

void LogData::add_search(std::weak_ptr<Search> search) const {
    // Allocate outside the spin lock.
    std::vector<std::weak_ptr<Search>>* fresh = nullptr;
    lock();
    const bool absent = searches_ == nullptr;
    unlock();
    if (absent) fresh = new std::vector<std::weak_ptr<Search>>();
    lock();
    if (!searches_) {
        searches_ = fresh;
        fresh = nullptr;
    }
    searches_->push_back(std::move(search));
    unlock();
    delete fresh;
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

LogDataPtr make_log_data(StreamRef stream, std::string_view raw, std::optional<int64_t>& last,
                         std::vector<std::weak_ptr<Search>> searches, RecordArena* arena) {
    LogData::Fields f;
    f.id = new_record_id();
    f.stream = std::move(stream);
    f.raw = raw;
    f.searches = std::move(searches);
    // The error text only selects the fallback; skip building it.
    FastParse m;
    std::optional<DateTime> t;
    if (match_pattern(raw, m) == ParseError::None) t = parse_rfc3339_utc(m.timestamp);
    if (t) {
        f.timestamp = unix_nanos(*t);
        f.has_date_time = true;
        f.data_offset = static_cast<size_t>(m.data.data() - raw.data());
        f.data_size = m.data.size();
        last = f.timestamp;
    } else {
        f.timestamp = last;
        f.data_offset = 0;
    }
    return LogData::create(std::move(f), arena);
}

}  // namespace varneth

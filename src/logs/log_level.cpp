#include "logs/log_level.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace varneth {

namespace {

// How much of a line the word scan reads, and how many words: a level is printed near the start,
// and a megabyte line must cost what a short one does.
constexpr size_t WINDOW = 256;
constexpr int MAX_WORDS = 16;
// JSON lines up to this size go through the parser (the level may be the last field); longer ones
// get the text scan of their start.
constexpr size_t JSON_LIMIT = size_t{64} << 10;

// Where a word counts as a level.
enum class WordUse : uint8_t {
    AnyCase,    // "ERROR" anywhere; "error"/"Error" where it stands apart ("[error]", "error:", first word)
    UpperOnly,  // short forms of console loggers: only as "WRN", "ERRO", ...
    ValueOnly,  // only as the value of a level field ("level": "Information")
};

struct LevelWord {
    std::string_view upper;
    LogLevel level;
    WordUse use;
};

constexpr LevelWord WORDS[] = {
    {"TRACE", LogLevel::Trace, WordUse::AnyCase},       {"TRC", LogLevel::Trace, WordUse::UpperOnly},
    {"TRAC", LogLevel::Trace, WordUse::UpperOnly},      {"VERBOSE", LogLevel::Trace, WordUse::ValueOnly},
    {"DEBUG", LogLevel::Debug, WordUse::AnyCase},       {"DBG", LogLevel::Debug, WordUse::UpperOnly},
    {"DEBU", LogLevel::Debug, WordUse::UpperOnly},      {"DBUG", LogLevel::Debug, WordUse::ValueOnly},
    {"INFO", LogLevel::Info, WordUse::AnyCase},         {"INF", LogLevel::Info, WordUse::UpperOnly},
    {"NOTICE", LogLevel::Info, WordUse::AnyCase},       {"INFORMATION", LogLevel::Info, WordUse::ValueOnly},
    {"WARN", LogLevel::Warn, WordUse::AnyCase},         {"WARNING", LogLevel::Warn, WordUse::AnyCase},
    {"WRN", LogLevel::Warn, WordUse::UpperOnly},        {"ERROR", LogLevel::Error, WordUse::AnyCase},
    {"ERR", LogLevel::Error, WordUse::AnyCase},         {"ERRO", LogLevel::Error, WordUse::UpperOnly},
    {"EROR", LogLevel::Error, WordUse::ValueOnly},      {"SEVERE", LogLevel::Error, WordUse::UpperOnly},
    {"FATAL", LogLevel::Fatal, WordUse::AnyCase},       {"FATA", LogLevel::Fatal, WordUse::UpperOnly},
    {"FTL", LogLevel::Fatal, WordUse::UpperOnly},       {"CRITICAL", LogLevel::Fatal, WordUse::AnyCase},
    {"CRIT", LogLevel::Fatal, WordUse::AnyCase},        {"PANIC", LogLevel::Fatal, WordUse::AnyCase},
    {"PANI", LogLevel::Fatal, WordUse::UpperOnly},      {"PNC", LogLevel::Fatal, WordUse::UpperOnly},
    {"DPANIC", LogLevel::Fatal, WordUse::UpperOnly},    {"EMERG", LogLevel::Fatal, WordUse::AnyCase},
    {"EMERGENCY", LogLevel::Fatal, WordUse::ValueOnly}, {"ALERT", LogLevel::Fatal, WordUse::ValueOnly},
};
constexpr size_t LONGEST_WORD = 11;

// Names of the field that holds the level, compared without case.
constexpr std::string_view LEVEL_KEYS[] = {"level",     "lvl",       "severity", "loglevel",
                                           "log_level", "levelname", "@l"};

// Character classes by byte, read by one look-up each: the word scan asks them of every byte.
enum : uint8_t { ALPHA = 1, DIGIT = 2, WORD = 4, SPACE = 8 };
constexpr std::array<uint8_t, 256> CLASSES = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = ALPHA | WORD;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = ALPHA | WORD;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = DIGIT | WORD;
    t['_'] = WORD;
    t[' '] = SPACE;
    t['\t'] = SPACE;
    return t;
}();

bool is_alpha(char c) {
    return CLASSES[static_cast<unsigned char>(c)] & ALPHA;
}
bool is_digit(char c) {
    return CLASSES[static_cast<unsigned char>(c)] & DIGIT;
}
bool is_word_char(char c) {
    return CLASSES[static_cast<unsigned char>(c)] & WORD;
}
bool is_space(char c) {
    return CLASSES[static_cast<unsigned char>(c)] & SPACE;
}
constexpr char to_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (to_upper(a[i]) != to_upper(b[i])) return false;
    return true;
}

// Letters that begin a level word: most words of a line are turned away on their first letter.
constexpr uint32_t FIRST_LETTERS = [] {
    uint32_t mask = 0;
    for (const auto& w : WORDS)
        mask |= 1u << (w.upper[0] - 'A');
    return mask;
}();

// A word of up to LONGEST_WORD letters upper-cased and packed into two integers, its length
// beside them, so a word is compared with all of WORDS without a call to compare bytes.
struct PackedWord {
    uint64_t lo = 0, hi = 0;
    size_t size = 0;
    constexpr bool operator==(const PackedWord&) const = default;
};
static_assert(LONGEST_WORD <= 16);

constexpr PackedWord pack_upper(std::string_view word) {
    PackedWord p;
    p.size = word.size();
    for (size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<uint64_t>(static_cast<unsigned char>(to_upper(word[i])));
        if (i < 8)
            p.lo |= c << (8 * i);
        else
            p.hi |= c << (8 * (i - 8));
    }
    return p;
}

constexpr std::array<PackedWord, std::size(WORDS)> PACKED = [] {
    std::array<PackedWord, std::size(WORDS)> t{};
    for (size_t i = 0; i < std::size(WORDS); ++i)
        t[i] = pack_upper(WORDS[i].upper);
    return t;
}();

const LevelWord* find_word(std::string_view word) {
    if (word.size() < 3 || word.size() > LONGEST_WORD || !is_alpha(word[0])) return nullptr;
    if (!((FIRST_LETTERS >> (to_upper(word[0]) - 'A')) & 1)) return nullptr;
    const PackedWord p = pack_upper(word);
    for (size_t i = 0; i < PACKED.size(); ++i)
        if (PACKED[i] == p) return &WORDS[i];
    return nullptr;
}

enum class Case : uint8_t { Upper, Lower, Capital, Mixed };

Case case_of(std::string_view word) {
    bool upper = true, lower = true;
    for (size_t i = 1; i < word.size(); ++i) {
        const bool u = word[i] >= 'A' && word[i] <= 'Z';
        upper = upper && u;
        lower = lower && !u;
    }
    const bool first_upper = word[0] >= 'A' && word[0] <= 'Z';
    if (first_upper && upper) return Case::Upper;
    if (!first_upper && lower) return Case::Lower;
    if (first_upper && lower) return Case::Capital;
    return Case::Mixed;
}

// pino and bunyan: 10 trace, 20 debug, 30 info, 40 warn, 50 error, 60 fatal (custom levels in
// between round down).
LogLevel level_of_number(double n) {
    if (!(n >= 10 && n < 100)) return LogLevel::None;
    if (n >= 60) return LogLevel::Fatal;
    return static_cast<LogLevel>(static_cast<int>(n) / 10);
}

// The value of a level field: any listed word, in any case.
LogLevel level_of_value(std::string_view v) {
    while (!v.empty() && is_space(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && is_space(v.back()))
        v.remove_suffix(1);
    if (const LevelWord* w = find_word(v)) return w->level;
    return LogLevel::None;
}

bool is_level_key(std::string_view key) {
    if (key.empty()) return false;
    const char c = to_upper(key[0]);
    if (c != 'L' && c != 'S' && c != '@') return false;  // the first letters of LEVEL_KEYS
    for (auto k : LEVEL_KEYS)
        if (equals_ignoring_case(key, k)) return true;
    return false;
}

// After a level key ending at `i`: `=value`, `: value`, `":"value"` (JSON written out as text).
std::optional<LogLevel> value_after_key(std::string_view w, size_t i) {
    if (i < w.size() && (w[i] == '"' || w[i] == '\'')) ++i;
    while (i < w.size() && is_space(w[i]))
        ++i;
    if (i >= w.size() || (w[i] != '=' && w[i] != ':')) return std::nullopt;
    ++i;
    while (i < w.size() && is_space(w[i]))
        ++i;
    if (i < w.size() && (w[i] == '"' || w[i] == '\'')) ++i;
    const size_t start = i;
    if (i < w.size() && is_digit(w[i])) {
        int n = 0;
        while (i < w.size() && is_digit(w[i]) && i - start < 3)
            n = n * 10 + (w[i++] - '0');
        if (i < w.size() && is_digit(w[i])) return LogLevel::None;
        return level_of_number(n);
    }
    while (i < w.size() && is_alpha(w[i]))
        ++i;
    return level_of_value(w.substr(start, i - start));
}

// A lower-case or capitalised level word counts only where it stands apart from the sentence:
// in brackets ("[warn]", "(info)", "| error |"), before a colon ("error: ..."), or as the line's
// first word ("info  listening on :8080").
bool stands_apart(std::string_view w, size_t start, size_t end, bool first_word) {
    size_t before = start;
    while (before > 0 && is_space(w[before - 1]))
        --before;
    size_t after = end;
    while (after < w.size() && is_space(w[after]))
        ++after;
    const char prev = before > 0 ? w[before - 1] : '\0';
    const char next = after < w.size() ? w[after] : '\0';
    if ((prev == '[' || prev == '(' || prev == '<' || prev == '|') &&
        (next == ']' || next == ')' || next == '>' || next == '|'))
        return true;
    if (end < w.size() && w[end] == ':' && (end + 1 >= w.size() || w[end + 1] != '/')) return true;
    return first_word && (end == w.size() || is_space(w[end]));
}

// klog: "I0102 15:04:05.123456       1 main.go:10] ...", and W, E, F.
LogLevel klog_level(std::string_view t) {
    if (t.size() < 14) return LogLevel::None;
    LogLevel l = LogLevel::None;
    switch (t[0]) {
        case 'I':
            l = LogLevel::Info;
            break;
        case 'W':
            l = LogLevel::Warn;
            break;
        case 'E':
            l = LogLevel::Error;
            break;
        case 'F':
            l = LogLevel::Fatal;
            break;
        default:
            return LogLevel::None;
    }
    static constexpr char SHAPE[] = "X0000 00:00:00";
    for (size_t i = 1; i < sizeof(SHAPE) - 1; ++i) {
        if (SHAPE[i] == '0' ? !is_digit(t[i]) : t[i] != SHAPE[i]) return LogLevel::None;
    }
    return l;
}

// Words, level fields in text form, in the start of the line.
LogLevel text_level(std::string_view text) {
    const std::string_view w = text.substr(0, WINDOW);
    const bool cut = text.size() > w.size();
    bool first_word = true;
    int words = 0;
    size_t i = 0;
    while (i < w.size() && words < MAX_WORDS) {
        if (!is_word_char(w[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        bool letters = true;
        while (i < w.size() && is_word_char(w[i])) {
            letters = letters && is_alpha(w[i]);
            ++i;
        }
        // A word cut by the window's end may be longer than it looks.
        if (cut && i == w.size()) break;
        const std::string_view word = w.substr(start, i - start);
        if (is_level_key(word)) {
            if (auto l = value_after_key(w, i); l && *l != LogLevel::None) return *l;
        }
        if (!letters) {
            // Digits first ("02T12", "00Z", "00PM") belong to a time stamp; "lvl2" is a word.
            if (is_alpha(word[0])) first_word = false;
            continue;
        }
        ++words;
        // A word right after a slash is a segment of a path or URL ("GET /api/ERROR").
        const bool in_path = start > 0 && w[start - 1] == '/';
        if (const LevelWord* entry = in_path ? nullptr : find_word(word);
            entry && entry->use != WordUse::ValueOnly) {
            const Case c = case_of(word);
            if (c == Case::Upper) return entry->level;
            // "Trace id ..." and "Notice that ..." begin sentences: capitalised, these two count
            // only where they stand apart otherwise (brackets, a colon).
            const bool sentence_word =
                c == Case::Capital && (entry->level == LogLevel::Trace || entry->upper == "NOTICE");
            if (entry->use == WordUse::AnyCase && (c == Case::Lower || c == Case::Capital) &&
                stands_apart(w, start, i, first_word && !sentence_word))
                return entry->level;
        }
        first_word = false;
    }
    return LogLevel::None;
}

namespace od = simdjson::ondemand;

LogLevel level_of_json_value(od::value v) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return LogLevel::None;
    if (type == od::json_type::string) {
        std::string_view s;
        if (v.get_string().get(s) != simdjson::SUCCESS) return LogLevel::None;
        return level_of_value(s);
    }
    if (type == od::json_type::number) {
        double n = 0;
        if (v.get_double().get(n) != simdjson::SUCCESS) return LogLevel::None;
        return level_of_number(n);
    }
    return LogLevel::None;
}

// The level field of a JSON object line: a top-level level key (also "log.level" written flat), or
// "level" inside a top-level "log" object. Nothing when the line is not a JSON object.
std::optional<LogLevel> json_level(std::string_view text) {
    if (text.size() > JSON_LIMIT) return std::nullopt;
    thread_local od::parser parser;
    thread_local std::string buf;
    buf.assign(text);
    buf.resize(text.size() + simdjson::SIMDJSON_PADDING);
    od::document doc;
    if (parser.iterate(buf.data(), text.size(), buf.size()).get(doc) != simdjson::SUCCESS)
        return std::nullopt;
    od::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
    for (auto field : obj) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
        od::value value;
        if (field.value().get(value) != simdjson::SUCCESS) return std::nullopt;
        if (is_level_key(key) || equals_ignoring_case(key, "log.level")) {
            if (LogLevel l = level_of_json_value(value); l != LogLevel::None) return l;
        } else if (key == "log") {
            od::object inner;
            if (value.get_object().get(inner) != simdjson::SUCCESS) continue;
            for (auto f : inner) {
                std::string_view k;
                od::value v;
                if (f.unescaped_key().get(k) != simdjson::SUCCESS || f.value().get(v) != simdjson::SUCCESS)
                    return std::nullopt;
                if (equals_ignoring_case(k, "level")) {
                    if (LogLevel l = level_of_json_value(v); l != LogLevel::None) return l;
                }
            }
        }
    }
    // A well-formed object without a level field: its text is data, not a level.
    return LogLevel::None;
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "java.lang.IllegalStateException: boom", "ValueError: bad value", "com.acme.Foo$BarError".
bool is_exception_header(std::string_view t) {
    size_t i = 0;
    const size_t n = std::min(t.size(), WINDOW);
    while (i < n && (is_word_char(t[i]) || t[i] == '.' || t[i] == '$'))
        ++i;
    if (i == 0 || !is_alpha(t[0])) return false;
    if (i < t.size() && t[i] != ':') return false;
    const std::string_view name = t.substr(0, i);
    return ends_with(name, "Exception") || ends_with(name, "Error") || ends_with(name, "Throwable");
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Fatal:
            return "FATAL";
        case LogLevel::None:
            break;
    }
    return "";
}

LogLevel detect_level(std::string_view text) {
    size_t lead = 0;
    while (lead < text.size() && is_space(text[lead]))
        ++lead;
    if (lead < text.size() && text[lead] == '{') {
        if (auto l = json_level(text.substr(lead))) return *l;
        // Not a JSON object after all (cut, or too long to parse): read it as text.
    }
    if (LogLevel l = klog_level(text); l != LogLevel::None) return l;
    return text_level(text);
}

bool looks_like_continuation(std::string_view text) {
    if (text.empty()) return false;
    if (is_space(text[0])) {
        // Indented, but not blank.
        for (char c : text.substr(0, WINDOW))
            if (!is_space(c) && c != '\r') return true;
        return text.size() > WINDOW;
    }
    static constexpr std::string_view PREFIXES[] = {
        "at ",
        "Caused by:",
        "Suppressed:",
        "Traceback (",
        "File \"",
        "...",
        "goroutine ",
        "During handling of the above exception",
        "The above exception was the direct cause",
    };
    for (auto p : PREFIXES)
        if (starts_with(text, p)) return true;
    return is_exception_header(text);
}

LineLevel LevelTracker::next(std::string_view text) {
    const LogLevel own = detect_level(text);
    if (own != LogLevel::None) {
        previous_ = own;
        return {own, false};
    }
    if (previous_ != LogLevel::None && looks_like_continuation(text)) return {previous_, true};
    previous_ = LogLevel::None;
    return {};
}

}  // namespace varneth

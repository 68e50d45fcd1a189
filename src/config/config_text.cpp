// The configuration's text form: parenthesised structures of key:value pairs, lists in square
// brackets, double-quoted strings with backslash escapes, Some(...)/None, char literals, bare
// enum names. The reader takes whitespace and comments between tokens and skips unknown keys
// whatever their value looks like.

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "config/app_config.h"
#include "core/utf8.h"

namespace varneth {

// The names are part of the stored format: write_config puts them in the text bare, and
// theme_from_name finds a theme by comparing against them. Renaming one makes configurations
// already stored with that theme fail with "unknown theme".
std::string_view theme_name(VarnethTheme theme) {
    switch (theme) {
        case VarnethTheme::Dark:
            return "Dark";
        case VarnethTheme::Light:
            return "Light";
        case VarnethTheme::Latte:
            return "Latte";
        case VarnethTheme::Frappe:
            return "Frappe";
        case VarnethTheme::Macchiato:
            return "Macchiato";
        case VarnethTheme::Mocha:
            return "Mocha";
    }
    // Reached only by a value outside the enumerators; the switch has no default label, so a
    // compiler that warns about unhandled enumerators can point out a new theme that has no name
    // here.
    return "Light";
}

// Inverse of theme_name by linear search, so the two cannot drift apart. The match is exact and
// case-sensitive: "Mocha" is found, "mocha" and an empty name give nullopt. A theme missing from
// ALL_THEMES could be written but not read back.
std::optional<VarnethTheme> theme_from_name(std::string_view name) {
    for (VarnethTheme t : ALL_THEMES)
        if (theme_name(t) == name) return t;
    return std::nullopt;
}

AppConfig default_config() {
    AppConfig c;
    // The result of compile is dereferenced unchecked, so ERRORS_QUERY and WARNINGS_QUERY must be
    // queries that compile. The ids are freshly generated on each call, so two default
    // configurations do not share search ids. Of the two searches only "Errors" is marked as
    // default.
    c.saved_searches.push_back(SavedSearch{Uuid::new_v4(), "Errors", *Regex::compile(ERRORS_QUERY),
                                           Color32{255, 0, 0, 255}, U'\u23FA', true, false});
    c.saved_searches.push_back(SavedSearch{Uuid::new_v4(), "Warnings", *Regex::compile(WARNINGS_QUERY),
                                           Color32{207, 111, 57, 255}, U'\u23FA', false, false});
    return c;
}

// ---------------------------------------------------------------- writing

namespace {

// Serves both double-quoted strings and the single-quoted icon, which is why both kinds of quote
// are escaped whatever the surrounding literal is. Each escape produced here must be one that
// read_escape understands, or a saved configuration could not be loaded again.
void append_escaped(std::string& out, char32_t c) {
    switch (c) {
        case U'\0':
            out += "\\0";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\\':
            out += "\\\\";
            return;
        case U'"':
            out += "\\\"";
            return;
        case U'\'':
            out += "\\'";
            return;
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        return;
    }
    append_utf8(out, c);
}

// Decodes the text one character at a time, because escaping works on code points and not on
// bytes. Valid UTF-8 comes back unchanged through string(); invalid bytes do not, since they are
// replaced on the way out.
void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        size_t n = decode_utf8(s, i, c);
        // A replaced byte counts as one position, so the loop moves on and decoding resumes at the
        // very next byte; two bad bytes in a row give two U+FFFD. Without the replacement,
        // read_config would refuse the whole text for its invalid UTF-8.
        if (n == 0) {  // not UTF-8: keep the text readable and valid
            c = 0xFFFD;
            n = 1;
        }
        append_escaped(out, c);
        i += n;
    }
    out += '"';
}

// Written only when it differs from the default look, so a configuration that never changed it
// reads as before.
void write_log_look(std::string& out, const LogLook& look) {
    // Leaving the member out loses nothing: the reader does not require log_look and starts from a
    // default LogLook when it is absent. The leading comma below relies on another member having
    // been written before this one.
    if (look == LogLook{}) return;
    out += ",log_look:(field_columns:[";
    for (size_t i = 0; i < look.field_columns.size(); ++i) {
        if (i) out += ',';
        write_string(out, look.field_columns[i]);
    }
    out += "]";
    // These names must match the table in Reader::log_look. A name that the reader does not know
    // is skipped as an unknown key, so a mismatch would lose the setting without any error.
    for (const auto& [key, on] : {std::pair{"message_only", look.message_only},
                                  {"source_colors", look.source_colors},
                                  {"source_column", look.source_column},
                                  {"local_time", look.local_time},
                                  {"relative_time", look.relative_time},
                                  {"bookmark_time", look.bookmark_time},
                                  {"wrap", look.wrap},
                                  {"level_marks", look.level_marks},
                                  {"fold_traces", look.fold_traces},
                                  {"timeline_levels", look.timeline_levels}})
        out += fmt::format(",{}:{}", key, on ? "true" : "false");
    out += ')';
}

}  // namespace

// Produces compact text with no whitespace, members in a fixed order. The member names here and in
// the Reader have to change together: a missing "theme" or "saved_searches" makes the read fail,
// while a misspelt optional one is silently ignored.
std::string write_config(const AppConfig& config) {
    std::string out = "(saved_searches:[";
    bool first = true;
    for (const auto& s : config.saved_searches) {
        if (!first) out += ',';
        first = false;
        out += "(id:";
        write_string(out, s.id.to_string());
        out += ",name:";
        write_string(out, s.name);
        out += ",query:";
        write_string(out, s.query.source());
        // The doubled parentheses are a one-field tuple around the four bytes, the shape the
        // reader's "color" branch expects: the default Warnings colour is written as
        // color:((207,111,57,255)). The icon follows as a char literal, whose closing quote is
        // added after the escaped character.
        out += fmt::format(",color:(({},{},{},{})),icon:'", s.color.r, s.color.g, s.color.b, s.color.a);
        append_escaped(out, s.icon);
        out += "',default:";
        out += s.is_default ? "true" : "false";
        out += ')';
    }
    out += "],context:";
    // None and Some("") are different values: the first means no context is set, the second a
    // context that is empty. The wrapper keeps them apart on reading.
    if (config.context) {
        out += "Some(";
        write_string(out, *config.context);
        out += ')';
    } else {
        out += "None";
    }
    out += ",suppress_version_check:";
    if (config.suppress_version_check) {
        out += "Some([";
        bool f = true;
        // The values come from a std::set, so they are written in sorted order and equal sets give
        // the same text.
        for (const auto& v : *config.suppress_version_check) {
            if (!f) out += ',';
            f = false;
            write_string(out, v);
        }
        out += "])";
    } else {
        out += "None";
    }
    out += ",theme:";
    out += theme_name(config.theme);
    write_log_look(out, config.log_look);
    out += ')';
    return out;
}

// ---------------------------------------------------------------- reading

namespace {

// A recursive-descent reader with a single forward position, pos_, over a view of the text.
// Methods that report failure through fail() return false, nullopt or an unexpected result, and
// their callers return at once without reading further, so the first error is the one reported.
// One Reader reads one text. The text must outlive it, since keys and identifiers are views into
// it.
class Reader {
  public:
    Reader(std::string_view text, std::vector<DroppedSearch>* dropped) : s_(text), dropped_(dropped) {}

    // The entry point. After the closing parenthesis only whitespace and comments may follow, so a
    // second structure or stray text after the first is an error and not ignored.
    Result<AppConfig> app_config() {
        auto r = read_app_config();
        if (!r) return r;
        skip_ws();
        if (!failed_ && pos_ != s_.size()) return fail("trailing characters");
        if (failed_) return std::unexpected(error_);
        return r;
    }

  private:
    std::string_view s_;
    // Null when the caller does not collect dropped searches; a query that does not compile is
    // then an error for the whole text.
    std::vector<DroppedSearch>* dropped_;
    size_t pos_ = 0;
    bool failed_ = false;
    Error error_;
    // Current nesting of skip_value calls. Only skipped values count, since the known members have
    // a fixed depth.
    int depth_ = 0;

    // Records the failure with the byte offset of pos_, so a caller that wants the message to
    // point at the start of a token has to restore pos_ first, as open_struct does. A second call
    // would replace the first message.
    std::unexpected<Error> fail(std::string_view what) {
        failed_ = true;
        error_ = Error(fmt::format("{} at offset {}", what, pos_));
        return std::unexpected(error_);
    }

    bool at_end() const { return pos_ >= s_.size(); }
    // Gives '\0' at the end of the text, so callers can compare with the character they want
    // without a bounds check of their own.
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    void skip_ws() {
        while (!at_end()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                while (!at_end() && s_[pos_] != '\n')
                    ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                int nest = 0;
                do {
                    if (s_.compare(pos_, 2, "/*") == 0) {
                        ++nest;
                        pos_ += 2;
                    } else if (s_.compare(pos_, 2, "*/") == 0) {
                        --nest;
                        pos_ += 2;
                    } else {
                        ++pos_;
                    }
                } while (nest > 0 && !at_end());
                if (nest > 0) return;  // unterminated: the next token check fails
            } else {
                return;
            }
        }
    }

    // Skips whitespace first, then consumes the character only if it matches. On a mismatch the
    // whitespace stays consumed but no error is recorded, which makes it fit for optional tokens
    // such as a trailing comma; expect is the variant for required ones.
    bool eat(char c) {
        skip_ws();
        if (peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool expect(char c) {
        if (eat(c)) return true;
        fail(fmt::format("expected '{}'", c));
        return false;
    }

    static bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

    // Returns an empty view when no identifier starts here, without calling fail: for open_struct
    // and the colour an absent name is allowed, and the other callers report their own message.
    // The result points into the text and is not a copy.
    std::string_view identifier() {
        skip_ws();
        const size_t start = pos_;
        // A raw identifier is accepted and its prefix dropped, so r#theme is the same key as
        // theme. The prefix counts only when an identifier character follows, otherwise the
        // position goes back to the start.
        if (s_.compare(pos_, 2, "r#") == 0 && pos_ + 2 < s_.size() && ident_start(s_[pos_ + 2])) pos_ += 2;
        if (!ident_start(peek())) {
            pos_ = start;
            return {};
        }
        while (!at_end() && ident_char(s_[pos_]))
            ++pos_;
        std::string_view id = s_.substr(start, pos_ - start);
        if (id.starts_with("r#")) id.remove_prefix(2);
        return id;
    }

    // Opens a structure: an optional type name, then '('.
    bool open_struct(std::string_view type_name) {
        skip_ws();
        const size_t save = pos_;
        const std::string_view id = identifier();
        // Both "AppConfig(...)" and "(...)" are accepted, but another type's name is not. The
        // position is restored so the error offset points at the wrong name and not behind it.
        if (!id.empty() && id != type_name) {
            pos_ = save;
            fail(fmt::format("expected ({} ...)", type_name));
            return false;
        }
        return expect('(');
    }

    // Appends the decoded character as UTF-8 and leaves pos_ behind the escape. On failure it
    // returns false without calling fail, because string() and character() each add their own
    // message.
    bool read_escape(std::string& out) {
        // at the character after the backslash
        if (at_end()) return false;
        const char e = s_[pos_++];
        switch (e) {
            case '"':
                out += '"';
                return true;
            case '\'':
                out += '\'';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case '0':
                out += '\0';
                return true;
            case 'x': {
                if (pos_ + 2 > s_.size()) return false;
                unsigned v = 0;
                auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 2, v, 16);
                // Exactly two hexadecimal digits are needed: from_chars stops at the first
                // character that is no digit, so comparing the end pointer rejects "\x4g". Values
                // above 0x7F are refused because a single such byte would not be valid UTF-8 in
                // the result.
                if (ec != std::errc() || p != s_.data() + pos_ + 2 || v > 0x7F) return false;
                pos_ += 2;
                out += static_cast<char>(v);
                return true;
            }
            case 'u': {
                unsigned v = 0;
                if (peek() == '{') {
                    const size_t close = s_.find('}', pos_);
                    if (close == std::string_view::npos || close == pos_ + 1 || close - pos_ - 1 > 6)
                        return false;
                    auto [p, ec] = std::from_chars(s_.data() + pos_ + 1, s_.data() + close, v, 16);
                    if (ec != std::errc() || p != s_.data() + close) return false;
                    pos_ = close + 1;
                } else {
                    if (pos_ + 4 > s_.size()) return false;
                    auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, v, 16);
                    if (ec != std::errc() || p != s_.data() + pos_ + 4) return false;
                    pos_ += 4;
                }
                if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
                append_utf8(out, static_cast<char32_t>(v));
                return true;
            }
            default:
                return false;
        }
    }

    // Returns the decoded text, or nullopt after recording an error. Searching byte by byte for
    // quotes and backslashes is sound because read_config has already checked the UTF-8, in which
    // the bytes of a multi-byte character are never ASCII.
    std::optional<std::string> string() {
        skip_ws();
        // raw strings r"..." and r#"..."#
        if (peek() == 'r' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '"' || s_[pos_ + 1] == '#')) {
            size_t p = pos_ + 1;
            size_t hashes = 0;
            while (p < s_.size() && s_[p] == '#')
                ++hashes, ++p;
            if (p >= s_.size() || s_[p] != '"') {
                fail("malformed raw string");
                return std::nullopt;
            }
            // The closing mark is a quote followed by as many hashes as came before the opening
            // quote. In r#"a"b"# it is a quote and one hash, so the inner quote does not end the
            // string and the result is a"b. Backslashes are ordinary characters here.
            const std::string closing = "\"" + std::string(hashes, '#');
            const size_t end = s_.find(closing, p + 1);
            if (end == std::string_view::npos) {
                fail("unterminated raw string");
                return std::nullopt;
            }
            std::string out(s_.substr(p + 1, end - p - 1));
            pos_ = end + closing.size();
            return out;
        }
        if (peek() != '"') {
            fail("expected a string");
            return std::nullopt;
        }
        ++pos_;
        std::string out;
        while (!at_end()) {
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c == '\\') {
                if (!read_escape(out)) {
                    fail("invalid escape in string");
                    return std::nullopt;
                }
            } else {
                out += c;
            }
        }
        fail("unterminated string");
        return std::nullopt;
    }

    // Reads a single-quoted literal of exactly one code point, given either directly or as an
    // escape. An empty literal fails: its second quote is taken as the character, and the closing
    // quote is then missing.
    std::optional<char32_t> character() {
        skip_ws();
        if (peek() != '\'') {
            fail("expected a character");
            return std::nullopt;
        }
        ++pos_;
        std::string text;
        if (peek() == '\\') {
            ++pos_;
            if (!read_escape(text)) {
                fail("invalid escape in character");
                return std::nullopt;
            }
        } else {
            char32_t c = 0;
            if (at_end()) {
                fail("unterminated character");
                return std::nullopt;
            }
            const size_t n = decode_utf8(s_, pos_, c);
            if (n == 0) {
                fail("invalid UTF-8 in character");
                return std::nullopt;
            }
            text = std::string(s_.substr(pos_, n));
            pos_ += n;
        }
        if (peek() != '\'') {
            fail("a character literal holds one character");
            return std::nullopt;
        }
        ++pos_;
        char32_t c = 0;
        if (text.empty() || decode_utf8(text, 0, c) != text.size()) {
            fail("invalid character");
            return std::nullopt;
        }
        return c;
    }

    std::optional<bool> boolean() {
        const std::string_view id = identifier();
        if (id == "true") return true;
        if (id == "false") return false;
        fail("expected true or false");
        return std::nullopt;
    }

    std::optional<uint8_t> byte() {
        skip_ws();
        // from_chars does not take a leading plus sign, so it is stepped over here. A minus sign
        // is rejected by from_chars itself, as the target is unsigned.
        if (peek() == '+') ++pos_;
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v, 10);
        // Numbers too large for unsigned give an error code and those from 256 up fail the
        // comparison, so the cast below cannot cut off a value. Parsing stops at the first
        // non-digit: "12.5" reads as 12, and the caller's check for a comma then fails on the dot.
        if (ec != std::errc() || v > 255) {
            fail("expected a number from 0 to 255");
            return std::nullopt;
        }
        pos_ = static_cast<size_t>(p - s_.data());
        return static_cast<uint8_t>(v);
    }

    // Skips any value: strings, chars, numbers, identifiers, Name(...), (...), [...], {...}.
    bool skip_value() {
        // skip_value and skip_group call each other for each nested level, so without this limit
        // deeply nested text under an unknown key could exhaust the stack. The counter is lowered
        // again on the later ways out by the destructor of Leave, which lets siblings reuse the
        // same depth.
        if (++depth_ > 128) {
            fail("nesting too deep");
            return false;
        }
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth_};
        skip_ws();
        const char c = peek();
        if (c == '"' || (c == 'r' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '"' || s_[pos_ + 1] == '#')))
            return string().has_value();
        if (c == '\'') return character().has_value();
        if (c == '(' || c == '[' || c == '{') return skip_group();
        // Covers bare names such as true, None or Mocha, and names with a body such as Some(...)
        // or Color32(...). The name itself is not checked, since the value is thrown away.
        if (ident_start(c)) {
            identifier();
            skip_ws();
            if (peek() == '(') return skip_group();
            return true;
        }
        // A loose scan and not a number parser: it takes letters, digits, underscores and dots, so
        // 0x1F and 1_000 pass as well. A sign inside the number is taken only directly after e or
        // E, as in 1e-5.
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
            ++pos_;
            while (!at_end()) {
                const char d = s_[pos_];
                if (ident_char(d) || d == '.' ||
                    ((d == '-' || d == '+') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))
                    ++pos_;
                else
                    break;
            }
            return true;
        }
        fail("unexpected character");
        return false;
    }

    // Must be entered with pos_ on the opening bracket, which the callers have peeked at; the
    // matching closing bracket follows from it. A trailing comma before the closing bracket is
    // accepted.
    bool skip_group() {
        const char open = s_[pos_++];
        const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
        if (eat(close)) return true;
        for (;;) {
            if (!skip_value()) return false;
            // A parenthesis may hold a tuple or a structure, and which one shows only after the
            // first value has been read: in (a:1) the a is skipped as a value, then the colon
            // marks it as a key and the 1 is skipped too. In braces the colon is required, and in
            // square brackets it is an error.
            if (open == '{' || (open == '(' && peek_after_ws() == ':')) {
                if (!expect(':') || !skip_value()) return false;
            }
            if (eat(',')) {
                if (eat(close)) return true;
                continue;
            }
            return expect(close);
        }
    }

    char peek_after_ws() {
        skip_ws();
        return peek();
    }

    // Reads "key: value, key: value, ...)" after the opening parenthesis; `member` handles a key
    // and returns false on error; unknown keys are skipped.
    template <class F>
    bool members(F&& member) {
        // An empty structure is valid syntax at this level. Whether members are missing is decided
        // by the caller from its set of seen keys.
        if (eat(')')) return true;
        for (;;) {
            const std::string_view key = identifier();
            if (key.empty()) {
                fail("expected a member name");
                return false;
            }
            if (!expect(':')) return false;
            // The callback starts just behind the colon and must consume exactly one value,
            // because the next thing expected is a comma or the closing parenthesis.
            if (!member(key)) return false;
            if (eat(',')) {
                if (eat(')')) return true;
                continue;
            }
            return expect(')');
        }
    }

    // Called for known keys only, so a repeated unknown key is not an error. The same set later
    // serves the check for required members, which makes this call necessary for a new required
    // member. The stored keys are views into the text.
    bool once(std::set<std::string_view>& seen, std::string_view key) {
        if (!seen.insert(key).second) {
            fail(fmt::format("duplicate member `{}`", key));
            return false;
        }
        return true;
    }

    // `bad_query` is set, and the search is to be left out, when its query does not compile and
    // the caller collects dropped searches.
    std::optional<SavedSearch> saved_search(std::optional<std::string>& bad_query) {
        if (!open_struct("SavedSearch")) return std::nullopt;
        SavedSearch s;
        std::set<std::string_view> seen;
        // Members may come in any order; presence is checked after the loop.
        const bool ok = members([&](std::string_view key) {
            if (key == "id") {
                if (!once(seen, key)) return false;
                const auto text = string();
                if (!text) return false;
                const auto id = Uuid::parse(*text);
                if (!id) {
                    fail("malformed UUID");
                    return false;
                }
                s.id = *id;
            } else if (key == "name") {
                if (!once(seen, key)) return false;
                auto text = string();
                if (!text) return false;
                s.name = std::move(*text);
            } else if (key == "query") {
                if (!once(seen, key)) return false;
                const auto text = string();
                if (!text) return false;
                auto re = Regex::compile(*text);
                // Reading goes on after a bad query so that the position ends up behind this
                // search and its name is known even when it follows the query. s.query then keeps
                // its initial value, and the caller must look at bad_query before using the
                // search.
                if (!re && dropped_) {
                    bad_query = fmt::format("invalid query: {}", re.error().to_string());
                } else if (!re) {
                    fail(fmt::format("invalid query: {}", re.error().to_string()));
                    return false;
                } else {
                    s.query = std::move(*re);
                }
            } else if (key == "color") {
                if (!once(seen, key)) return false;
                // a one-field tuple around the four bytes: ((r,g,b,a))
                skip_ws();
                const std::string_view name = identifier();
                if (!name.empty() && name != "Color32") {
                    fail("malformed colour");
                    return false;
                }
                if (!expect('(')) return false;
                skip_ws();
                // The closing bracket has to be chosen before eat consumes the opening one. Both
                // ((r,g,b,a)) and ([r,g,b,a]) are read, each optionally after the name Color32.
                const char inner_close = peek() == '[' ? ']' : ')';
                if (!eat('(') && !eat('[')) {
                    fail("malformed colour");
                    return false;
                }
                uint8_t v[4];
                for (int i = 0; i < 4; ++i) {
                    const auto b = byte();
                    if (!b) return false;
                    v[i] = *b;
                    if (i < 3 && !expect(',')) return false;
                }
                // A trailing comma is optional after the fourth byte, and again after the inner
                // group, so ((255,0,0,255,),) reads the same as ((255,0,0,255)).
                eat(',');
                if (!expect(inner_close)) return false;
                eat(',');
                if (!expect(')')) return false;
                s.color = Color32{v[0], v[1], v[2], v[3]};
            } else if (key == "icon") {
                if (!once(seen, key)) return false;
                const auto c = character();
                if (!c) return false;
                s.icon = *c;
            } else if (key == "default") {
                if (!once(seen, key)) return false;
                const auto b = boolean();
                if (!b) return false;
                s.is_default = *b;
            } else {
                return skip_value();
            }
            return true;
        });
        if (!ok) return std::nullopt;
        // A saved search has no defaults for its members: leaving one out fails the whole
        // configuration, unlike a query that does not compile, which can cost just that search.
        for (std::string_view required : {"id", "name", "query", "color", "icon", "default"}) {
            if (!seen.contains(required)) {
                fail(fmt::format("missing member `{}` of a saved search", required));
                return std::nullopt;
            }
        }
        return s;
    }

    template <class T, class F>
    bool optional_of(std::optional<T>& out, F&& inner) {
        // The wrapper must be written out; a bare value without Some(...) is an error. The value
        // is read into a local and moved to `out` only after the closing parenthesis, so a failed
        // read leaves `out` as it was.
        const std::string_view id = identifier();
        if (id == "None") {
            out.reset();
            return true;
        }
        if (id != "Some") {
            fail("expected Some(...) or None");
            return false;
        }
        if (!expect('(')) return false;
        T value;
        if (!inner(value)) return false;
        eat(',');
        if (!expect(')')) return false;
        out = std::move(value);
        return true;
    }

    template <class F>
    bool list(F&& element) {
        // Collects nothing itself: the callback reads one element and stores it where it belongs.
        // An empty list and a trailing comma are both accepted.
        if (!expect('[')) return false;
        if (eat(']')) return true;
        for (;;) {
            if (!element()) return false;
            if (eat(',')) {
                if (eat(']')) return true;
                continue;
            }
            return expect(']');
        }
    }

    bool log_look(LogLook& look) {
        if (!open_struct("LogLook")) return false;
        std::set<std::string_view> seen;
        // No member is required here. One that is absent keeps the value `look` had on entry,
        // which is the default look when called from read_app_config.
        return members([&](std::string_view key) {
            if (key == "field_columns") {
                if (!once(seen, key)) return false;
                return list([&] {
                    auto s = string();
                    if (!s) return false;
                    look.field_columns.push_back(std::move(*s));
                    return true;
                });
            }
            // Pairs each key with a pointer to its flag, so a single branch handles them all. A
            // new flag needs an entry here and one in write_log_look.
            for (const auto& [name, flag] : {std::pair{"message_only", &look.message_only},
                                             {"source_colors", &look.source_colors},
                                             {"source_column", &look.source_column},
                                             {"local_time", &look.local_time},
                                             {"relative_time", &look.relative_time},
                                             {"bookmark_time", &look.bookmark_time},
                                             {"wrap", &look.wrap},
                                             {"level_marks", &look.level_marks},
                                             {"fold_traces", &look.fold_traces},
                                             {"timeline_levels", &look.timeline_levels}}) {
                if (key != name) continue;
                if (!once(seen, key)) return false;
                const auto b = boolean();
                if (!b) return false;
                *flag = *b;
                return true;
            }
            return skip_value();
        });
    }

    Result<AppConfig> read_app_config() {
        if (!open_struct("AppConfig")) return std::unexpected(error_);
        AppConfig c;
        std::set<std::string_view> seen;
        const bool ok = members([&](std::string_view key) {
            if (key == "saved_searches") {
                if (!once(seen, key)) return false;
                return list([&] {
                    std::optional<std::string> bad_query;
                    auto s = saved_search(bad_query);
                    if (!s) return false;
                    // bad_query is set only when dropped_ is not null, so the pointer can be used
                    // here without a check. The list goes on with the next search either way.
                    if (bad_query)
                        dropped_->push_back(DroppedSearch{s->name, std::move(*bad_query)});
                    else
                        c.saved_searches.push_back(std::move(*s));
                    return true;
                });
            }
            if (key == "context") {
                if (!once(seen, key)) return false;
                return optional_of(c.context, [&](std::string& v) {
                    auto s = string();
                    if (!s) return false;
                    v = std::move(*s);
                    return true;
                });
            }
            if (key == "suppress_version_check") {
                if (!once(seen, key)) return false;
                return optional_of(c.suppress_version_check, [&](std::set<std::string>& v) {
                    return list([&] {
                        auto s = string();
                        if (!s) return false;
                        v.insert(std::move(*s));
                        return true;
                    });
                });
            }
            if (key == "log_look") {
                if (!once(seen, key)) return false;
                return log_look(c.log_look);
            }
            if (key == "theme") {
                if (!once(seen, key)) return false;
                // The theme is a bare name, so a quoted "Dark" yields an empty identifier and ends
                // as an unknown theme.
                const std::string_view name = identifier();
                const auto theme = theme_from_name(name);
                if (!theme) {
                    fail("unknown theme");
                    return false;
                }
                c.theme = *theme;
                return true;
            }
            return skip_value();
        });
        if (!ok) return std::unexpected(error_);
        // Only these two are required. The others fall back to the defaults of AppConfig; log_look
        // in particular must stay optional, because the writer leaves it out for the default look.
        for (std::string_view required : {"saved_searches", "theme"}) {
            if (!seen.contains(required)) return fail(fmt::format("missing member `{}`", required));
        }
        return c;
    }
};

}  // namespace

Result<AppConfig> read_config(std::string_view text, std::vector<DroppedSearch>* dropped) {
    // The stored configuration is text: bytes that are not UTF-8 make it unreadable as a whole.
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const size_t n = decode_utf8(text, i, c);
        if (n == 0) return make_error("Failed to read the configuration: invalid UTF-8 at offset {}", i);
        i += n;
    }
    // Dropped searches are gathered in a local and handed over only when the whole read succeeds,
    // replacing what the caller's vector held. On an error that vector is left untouched.
    std::vector<DroppedSearch> found;
    // Passing null for the list switches the Reader to its strict mode, where one query that does
    // not compile fails the read.
    Reader reader(text, dropped ? &found : nullptr);
    auto r = reader.app_config();
    if (!r) return wrap_error(r.error(), "Failed to read the configuration");
    if (dropped) *dropped = std::move(found);
    return r;
}

}  // namespace varneth

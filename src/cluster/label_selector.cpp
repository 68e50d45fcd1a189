/*
 * Turns the text of a Kubernetes label selector into a list of requirements and tests label sets
 * against it. The text is split into tokens by lex(), and Parser walks them once from left to
 * right, building one requirement per comma-separated part and checking its key and values on the
 * way; the first part that fails ends the parse with its error. LabelSelector::parse() keeps the
 * finished list, and matches() evaluates it without parsing the selector text again. The two
 * halves share one rule: the values of a requirement are sorted, because matches() looks them up
 * by binary search.
 */
#include "cluster/label_selector.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace varneth {

namespace {

// The tokens of the API server's selector lexer.
enum class Tok : uint8_t { End, Id, Not, Eq, EqEq, NotEq, Gt, Lt, In, NotIn, OPar, CPar, Comma };

// `text` is the token as it was written, which the error messages quote; it is empty for End, so
// an early end reads "found ''".
struct Token {
    Tok tok = Tok::End;
    std::string text;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool is_special(char c) {
    return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<';
}

// Knows whole tokens and no prefixes. The longest-match loop in lex() works because the first
// character of each two-character token is a token too.
std::optional<Tok> special_token(std::string_view s) {
    if (s == "!") return Tok::Not;
    if (s == "=") return Tok::Eq;
    if (s == "==") return Tok::EqEq;
    if (s == "!=") return Tok::NotEq;
    if (s == ">") return Tok::Gt;
    if (s == "<") return Tok::Lt;
    if (s == "(") return Tok::OPar;
    if (s == ")") return Tok::CPar;
    if (s == ",") return Tok::Comma;
    return std::nullopt;
}

// The whole text as tokens, ending with End. A NUL byte ends the text, as it does for the server.
std::vector<Token> lex(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    // find() gives npos, the largest size_t, when there is no NUL, so min() then picks the whole
    // size.
    const size_t n = std::min(s.size(), s.find('\0'));
    for (;;) {
        while (i < n && is_space(s[i]))
            ++i;
        if (i >= n) {
            out.push_back({Tok::End, ""});
            return out;
        }
        if (is_special(s[i])) {
            // The longest run of special characters that is a token.
            std::string buf;
            // The best token so far. For "!==" it becomes "!", then "!="; the third character
            // makes no token, so "!=" is emitted and "=" starts the next round.
            std::optional<Token> last;
            size_t j = i;
            while (j < n && is_special(s[j])) {
                buf += s[j];
                if (auto t = special_token(buf)) {
                    last = Token{*t, buf};
                    ++j;
                } else {
                    break;  // every single special character is a token, so `last` is set
                }
            }
            out.push_back(*last);
            // Goes on after the accepted token and not after the whole run of special characters,
            // so "),(" gives three tokens.
            i = j;
            continue;
        }
        size_t j = i;
        // A word takes in everything up to a space or special character, '/' and '.' included.
        // Whether it is a valid key or value is decided later, by key_errors() and value_errors().
        while (j < n && !is_special(s[j]) && !is_space(s[j]))
            ++j;
        std::string word(s.substr(i, j - i));
        // Case matters: "In" is an ordinary identifier.
        const Tok t = word == "in" ? Tok::In : word == "notin" ? Tok::NotIn : Tok::Id;
        out.push_back({t, std::move(word)});
        i = j;
    }
}

// ASCII ranges instead of std::isalnum, so the result does not depend on the locale and a negative
// char is harmless.
bool alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool is_name(std::string_view s) {
    // Testing both ends first leaves the inner characters to all_of. For a single character front
    // and back are the same one. Length is the callers' check.
    if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// [a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*
bool is_dns_subdomain(std::string_view s) {
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    size_t start = 0;
    for (;;) {
        const size_t dot = s.find('.', start);
        const std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        // An empty label covers a leading dot, a trailing dot and "a..b". After a trailing dot
        // `start` equals the size, which substr() still accepts and answers with an empty view.
        if (label.empty() || !lower_alnum(label.front()) || !lower_alnum(label.back())) return false;
        if (!std::all_of(label.begin(), label.end(), [&](char c) { return lower_alnum(c) || c == '-'; }))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

constexpr std::string_view NAME_MSG =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
constexpr std::string_view QUALIFIED_MSG =
    "a qualified name must consist of alphanumeric characters, '-', '_' or '.', and must start and end with "
    "an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix and '/' (e.g. "
    "'example.com/MyName')";
constexpr std::string_view PREFIX_MSG =
    "prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "
    "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
constexpr std::string_view VALUE_MSG =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used "
    "for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";

// Puts the text in double quotes with a backslash before each quote and backslash, so a"b becomes
// "a\"b".
std::string go_quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Collects the problems of prefix and name together, so "/" reports both parts as empty. An empty
// result means the key is valid.
std::vector<std::string> key_errors(std::string_view key) {
    std::vector<std::string> errs;
    const size_t slash = key.find('/');
    std::string_view name = key;
    if (slash != std::string_view::npos) {
        // With a second slash, as in "a/b/c", there is no telling prefix from name, so the single
        // general message replaces the detailed ones.
        if (key.find('/', slash + 1) != std::string_view::npos) return {std::string(QUALIFIED_MSG)};
        const std::string_view prefix = key.substr(0, slash);
        name = key.substr(slash + 1);
        if (prefix.empty())
            errs.emplace_back("prefix part must be non-empty");
        else if (prefix.size() > 253)
            errs.emplace_back("prefix part must be no more than 253 characters");
        else if (!is_dns_subdomain(prefix))
            errs.emplace_back(PREFIX_MSG);
    }
    if (name.empty())
        errs.emplace_back("name part must be non-empty");
    else if (name.size() > 63)
        errs.emplace_back("name part must be no more than 63 characters");
    // Separate from the length chain above: a name that is both too long and malformed gets both
    // messages, while an empty one is not reported twice.
    if (!name.empty() && !is_name(name)) errs.emplace_back(NAME_MSG);
    return errs;
}

// An empty value is valid, which "key=" and "key in ()" rely on.
std::vector<std::string> value_errors(std::string_view v) {
    std::vector<std::string> errs;
    if (v.size() > 63) errs.emplace_back("must be no more than 63 characters");
    if (!v.empty() && !is_name(v)) errs.emplace_back(VALUE_MSG);
    return errs;
}

std::optional<int64_t> parse_int(std::string_view s) {
    // Go's strconv.ParseInt(s, 10, 64): an optional sign, then digits, in range.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // from_chars takes a minus sign but no plus, which is why the plus was dropped first.
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Both tests are needed: `ec` catches text without digits and numbers beyond 64 bits, the end
    // pointer catches trailing characters as in "12x".
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Good for one parse() call, since the position moves forward and is not reset.
class Parser {
  public:
    explicit Parser(std::string_view text) : tokens_(lex(text)) {}

    Result<std::vector<LabelSelector::Requirement>> parse() {
        std::vector<LabelSelector::Requirement> reqs;
        for (;;) {
            // look() returns a copy whose life the reference extends, so `t` stays valid while
            // requirement() moves on.
            const Token& t = look();
            if (t.tok == Tok::Id || t.tok == Tok::Not) {
                auto r = requirement();
                if (!r) return make_error("unable to parse requirement: {}", r.error().to_string());
                reqs.push_back(std::move(*r));
                const Token next = take();
                if (next.tok == Tok::End) return reqs;
                if (next.tok != Tok::Comma)
                    return make_error("found '{}', expected: ',' or 'end of string'", next.text);
                const Token& after = look();
                // A comma promises another requirement, so "a," fails here instead of ending
                // quietly.
                if (after.tok != Tok::Id && after.tok != Tok::Not)
                    return make_error("found '{}', expected: identifier after ','", after.text);
            } else if (t.tok == Tok::End) {
                // Reached for empty or blank text, since an end after a comma has already failed.
                // The empty list matches every label set.
                return reqs;
            } else {
                return make_error("found '{}', expected: !, identifier, or 'end of string'", t.text);
            }
        }
    }

  private:
    // In value positions the keywords "in" and "notin" are plain identifiers.
    Token look(bool values = true) const {
        Token t = tokens_[pos_];
        // Changes the kind in the copy alone; the stored token stays a keyword for a later
        // look(false). This lets "in in (a)" parse as key "in", operator "in", value "a".
        if (values && (t.tok == Tok::In || t.tok == Tok::NotIn)) t.tok = Tok::Id;
        return t;
    }
    Token take(bool values = true) {
        Token t = look(values);
        // Stays on the closing End token, so further calls keep returning End and look() stays
        // within the vector.
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }

    Result<LabelSelector::Requirement> requirement() {
        using Op = LabelSelector::Op;
        LabelSelector::Requirement req;
        Token t = take();
        bool negated = false;
        if (t.tok == Tok::Not) {
            negated = true;
            t = take();
        }
        // Also rejects "!!a", whose second '!' was taken where the key belongs.
        if (t.tok != Tok::Id) return make_error("found '{}', expected: identifier", t.text);
        if (auto errs = key_errors(t.text); !errs.empty())
            return make_error("<nil>: Invalid value: {}: {}", go_quote(t.text), joined(errs, "; "));
        req.key = t.text;
        const Tok next = look().tok;
        // The token after the key is only looked at, so the comma or end is left for parse().
        // These two operators carry no values and skip check().
        if (negated || next == Tok::End || next == Tok::Comma) {
            // "!key=v" ends the requirement at "!key"; the caller then trips over the "=".
            req.op = negated ? Op::DoesNotExist : Op::Exists;
            return req;
        }
        // Keywords are wanted here: with the default argument "in" would come back as an
        // identifier and fail as an unknown operator.
        const Token op = take(false);
        switch (op.tok) {
            case Tok::In:
                req.op = Op::In;
                break;
            case Tok::NotIn:
                req.op = Op::NotIn;
                break;
            case Tok::Eq:
            case Tok::EqEq:
                req.op = Op::Equals;
                break;
            case Tok::NotEq:
                req.op = Op::NotEquals;
                break;
            case Tok::Gt:
                req.op = Op::GreaterThan;
                break;
            case Tok::Lt:
                req.op = Op::LessThan;
                break;
            default:
                return make_error("found '{}', expected: in, notin, =, ==, !=, gt, lt", op.text);
        }
        if (req.op == Op::In || req.op == Op::NotIn) {
            auto values = value_list();
            if (!values) return std::unexpected(values.error());
            req.values = std::move(*values);
        } else {
            const Tok v = look().tok;
            if (v == Tok::End || v == Tok::Comma) {
                // "a=" and "a=,b" compare with the empty value. For ">" and "<" check() then
                // refuses it, as an empty text is no integer.
                req.values = {""};
            } else {
                const Token value = take();
                if (value.tok != Tok::Id) return make_error("found '{}', expected: identifier", value.text);
                req.values = {value.text};
            }
        }
        if (auto r = check(req); !r) return std::unexpected(r.error());
        return req;
    }

    // "(" values ")": the set of values, where empty places count as the empty value.
    Result<std::vector<std::string>> value_list() {
        // Called with the operator already taken; on success the ')' is taken too, so the caller
        // continues right after the list.
        const Token open = take();
        if (open.tok != Tok::OPar) return make_error("found '{}' expected: '('", open.text);
        const Token first = look();
        std::vector<std::string> out;
        if (first.tok == Tok::CPar) {
            take();
            // "()" is not an empty set but a set holding the empty value, just like "(,)".
            return std::vector<std::string>{""};
        }
        if (first.tok != Tok::Id && first.tok != Tok::Comma)
            return make_error("found '{}', expected: ',', ')' or identifier", first.text);
        for (;;) {
            const Token t = take();
            if (t.tok == Tok::Id) {
                out.push_back(t.text);
                const Token after = look();
                // The comma stays unread and is handled by the next turn of the loop, which
                // decides whether an empty place follows it.
                if (after.tok == Tok::Comma) continue;
                if (after.tok == Tok::CPar) break;
                return make_error("found '{}', expected: ',' or ')'", after.text);
            }
            if (t.tok == Tok::Comma) {
                // An empty `out` means that no value came before this comma, so the list began
                // with an empty place.
                if (out.empty()) out.emplace_back();  // "(,"
                const Tok after = look().tok;
                if (after == Tok::CPar) {
                    out.emplace_back();  // ",)"
                    break;
                }
                if (after == Tok::Comma) {
                    // The second comma is taken together with the first, so "(a,,b)" yields "a",
                    // "" and "b", and the next turn starts at "b".
                    take();
                    out.emplace_back();  // ",,"
                }
                continue;
            }
            return make_error("found '{}', expected: ',', or identifier", t.text);
        }
        // Both ways out of the loop have only looked at the ')'; it is consumed here.
        if (const Token close = take(); close.tok != Tok::CPar)
            return make_error("found '{}', expected: ')'", first.text);
        // The order is needed by the binary search in matches(). unique() drops neighbours only,
        // so sorting has to come first; "(b,a,b)" ends as "a", "b".
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    // Gathers all value errors before failing. The key was already checked by requirement().
    static Result<void> check(const LabelSelector::Requirement& req) {
        using Op = LabelSelector::Op;
        std::vector<std::string> errs;
        if (req.op == Op::GreaterThan || req.op == Op::LessThan) {
            for (size_t i = 0; i < req.values.size(); ++i)
                if (!parse_int(req.values[i]))
                    errs.push_back(
                        fmt::format("values[{}]: Invalid value: {}: for 'Gt', 'Lt' operators, the value must "
                                    "be an integer",
                                    i, go_quote(req.values[i])));
        }
        // Runs for the integer operators as well, so "a>-5" fails: -5 is an integer, but a label
        // value cannot start with '-'.
        for (size_t i = 0; i < req.values.size(); ++i) {
            if (auto ve = value_errors(req.values[i]); !ve.empty())
                errs.push_back(fmt::format("values[{}][{}]: Invalid value: {}: {}", i, req.key,
                                           go_quote(req.values[i]), joined(ve, "; ")));
        }
        if (errs.size() == 1) return make_error(errs.front());
        // Two or more errors share one pair of brackets. "a>-x" gives two, one for the missing
        // integer and one for the leading '-'.
        if (!errs.empty()) return make_error("[{}]", joined(errs, ", "));
        return {};
    }

    // Ends with End and so is never empty; `pos_` is the index of the next unread token.
    std::vector<Token> tokens_;
    size_t pos_ = 0;
};

// Null means that the label is missing, which differs from a label with an empty value. The
// pointer leads into `labels` and is valid only as long as they are.
const std::string* find_label(const Labels& labels, const std::string& key) {
    for (const auto& [k, v] : labels)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace

Result<LabelSelector> LabelSelector::parse(std::string_view text) {
    LabelSelector s;
    s.text_ = std::string(text);
    auto reqs = Parser(text).parse();
    // The parser's error is passed on unchanged and the half-filled selector is dropped.
    if (!reqs) return std::unexpected(reqs.error());
    s.requirements_ = std::move(*reqs);
    return s;
}

// All requirements must hold, so the first that fails decides, and a selector without requirements
// matches everything.
bool LabelSelector::matches(const Labels& labels) const {
    for (const Requirement& r : requirements_) {
        const std::string* v = find_label(labels, r.key);
        // Dereferences `v`, so each use must test it for null first.
        const auto has_value = [&] { return std::binary_search(r.values.begin(), r.values.end(), *v); };
        bool ok = false;
        switch (r.op) {
            case Op::Exists:
                ok = v != nullptr;
                break;
            case Op::DoesNotExist:
                ok = v == nullptr;
                break;
            case Op::Equals:
            case Op::In:
                // A missing label does not equal the empty value: "a=" needs label "a" to be there
                // and empty.
                ok = v && has_value();
                break;
            case Op::NotEquals:
            case Op::NotIn:
                // Something without the label passes too: "a!=b" holds when there is no label "a".
                ok = !v || !has_value();
                break;
            case Op::GreaterThan:
            case Op::LessThan: {
                // A missing label, a value that is no integer, or a requirement without exactly
                // one value matches nothing.
                if (!v || r.values.size() != 1) break;
                const std::optional<int64_t> have = parse_int(*v);
                const std::optional<int64_t> want = parse_int(r.values[0]);
                if (!have || !want) break;
                // Compared as numbers, so a label value of "10" satisfies "a>9", which it would
                // not as text. Equal numbers satisfy neither operator.
                ok = r.op == Op::GreaterThan ? *have > *want : *have < *want;
                break;
            }
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace varneth

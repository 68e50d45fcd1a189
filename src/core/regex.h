#pragma once
// A compiled regular expression (RE2: linear time, so no pattern can hang a worker) together
// with its source text.
//
// Most queries need some literal text in every line they match ("refused", one of "error",
// "fatal", "failed"). Such literals are derived once, at compilation, by RE2's own prefilter
// analysis; a line of plain ASCII that contains none of them is rejected with a few memchr-based
// scans instead of a run of the automaton. Lines with any other byte always go to RE2, so the
// answer is RE2's answer in every case.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace re2 {
class RE2;
}

namespace varneth {

// A text prepared once for matching against several expressions: its lower-case copy for the
// literal prefilters is made on first need and reused.
class MatchText {
  public:
    MatchText() = default;
    explicit MatchText(std::string_view text) : text_(text) {}
    MatchText(const MatchText&) = delete;
    MatchText& operator=(const MatchText&) = delete;

    // Points at another text, keeping the buffer.
    void reset(std::string_view text) {
        text_ = text;
        state_ = State::Unknown;
    }
    std::string_view text() const { return text_; }
    // The text with A-Z lowered, or nothing when it holds a byte outside ASCII: RE2's case
    // folding of other characters (the Kelvin sign folds to k) is not reproduced here.
    const std::string_view* lowered_ascii();

  private:
    enum class State : unsigned char { Unknown, Ascii, NotAscii };
    std::string_view text_;
    std::string_view lowered_;
    std::string buffer_;
    State state_ = State::Unknown;
};

// How a search over many lines laid out one after another, each followed by a line feed, finds
// the lines an expression matches (see Regex::block_plan). Whatever the plan, the lines it
// reports are exactly those RE2 matches one by one.
struct BlockPlan {
    enum class Kind : uint8_t {
        // A line matches exactly when it holds one of `literals` (compared with A-Z folded when
        // `fold_case`; then lines with a byte above 0x7F go to RE2 as well).
        Literals,
        // A line can match only when its ASCII text holds one of `literals` (with A-Z folded);
        // RE2 decides for those lines and for every line with a byte above 0x7F.
        Prefilter,
        // The block goes through `multiline()`: the expression in multi-line mode, never matching
        // a line feed. A match within one line is a match of that line.
        Multiline,
        // Every line through RE2 on its own.
        PerLine,
    };
    Kind kind = Kind::PerLine;
    bool fold_case = false;
    std::vector<std::string> literals;
};

// Finds the first place where one of up to MAX literals stands in a text, in one pass over it
// (vector instructions where the machine has them).
class LiteralSet {
  public:
    static constexpr size_t MAX = 8;
    LiteralSet() = default;
    // `fold`: compare with A-Z folded; the literals must then be lower case.
    LiteralSet(std::vector<std::string> literals, bool fold);
    bool empty() const { return literals_.empty(); }
    // Where the first literal at or after `from` starts, or npos.
    size_t find(std::string_view text, size_t from) const;

  private:
    bool matches_at(const char* p, size_t end_left, size_t i) const;
    std::vector<std::string> literals_;
    bool fold_ = false;
    size_t shortest_ = 0;
};

class Regex {
  public:
    Regex() = default;
    static Result<Regex> compile(std::string_view pattern);

    const std::string& source() const { return source_; }
    const re2::RE2* get() const;
    bool valid() const { return compiled_ != nullptr; }
    // Unanchored search anywhere in the text.
    bool is_match(std::string_view text) const;
    bool is_match(MatchText& text) const;

    // The lower-case literals of which every ASCII line this expression matches contains at least
    // one; empty when the expression has no such literals (then every line goes to RE2).
    const std::vector<std::string>& required_literals() const;

    // How to search many lines at once (see BlockPlan), and the multi-line expression of the
    // Multiline plan (null for the others).
    const BlockPlan& block_plan() const;
    const re2::RE2* multiline() const;

    // Two expressions are equal when their source texts are.
    bool operator==(const Regex& other) const { return source_ == other.source_; }

  private:
    struct Compiled;
    std::string source_;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace varneth

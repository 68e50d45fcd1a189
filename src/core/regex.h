#pragma once
// A compiled regular expression (RE2: linear time, so no pattern can hang a worker) together
// with its source text.
//
// Most queries need some literal text in every line they match ("refused", one of "error",
// "fatal", "failed"). Such literals are derived once, at compilation, by RE2's own prefilter
// analysis; a line of plain ASCII that contains none of them is rejected with a few memchr-based
// scans instead of a run of the automaton. Lines with any other byte always go to RE2, so the
// answer is RE2's answer in every case.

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

    // Two expressions are equal when their source texts are.
    bool operator==(const Regex& other) const { return source_ == other.source_; }

  private:
    struct Compiled;
    std::string source_;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace varneth

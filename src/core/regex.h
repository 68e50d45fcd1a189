#pragma once
// A compiled regular expression (RE2: linear time, so no pattern can hang a worker) together
// with its source text.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace re2 {
class RE2;
}

namespace varneth {

class Regex {
public:
    Regex() = default;
    static Result<Regex> compile(std::string_view pattern);

    const std::string& source() const { return source_; }
    const re2::RE2* get() const { return re_.get(); }
    bool valid() const { return re_ != nullptr; }
    // Unanchored search anywhere in the text.
    bool is_match(std::string_view text) const;

    // Two expressions are equal when their source texts are.
    bool operator==(const Regex& other) const { return source_ == other.source_; }

private:
    std::string source_;
    std::shared_ptr<const re2::RE2> re_;
};

}  // namespace varneth

// Matching with the literal prefilter gives RE2's own answer for any expression and any bytes.
// Input: one length byte, that many bytes of expression, the rest is the line.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varneth;
    if (size == 0) return 0;
    const size_t pattern_size = std::min<size_t>(data[0], size - 1);
    const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view pattern = all.substr(0, pattern_size);
    const std::string_view line = all.substr(pattern_size);
    auto re = Regex::compile(pattern);
    if (!re) return 0;
    const bool expected = RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re->get());
    if (re->is_match(line) != expected) std::abort();
    // The literals are lower case, so an upper-cased line must be judged the same way too.
    std::string upper(line);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    MatchText text(upper);
    if (re->is_match(text) != RE2::PartialMatch(re2::StringPiece(upper.data(), upper.size()), *re->get()))
        std::abort();
    return 0;
}

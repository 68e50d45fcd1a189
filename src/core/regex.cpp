#include "core/regex.h"

#include <re2/re2.h>

namespace varneth {

Result<Regex> Regex::compile(std::string_view pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) return make_error("regex parse error: {}", re->error());
    Regex r;
    r.source_ = std::string(pattern);
    r.re_ = std::move(re);
    return r;
}

bool Regex::is_match(std::string_view text) const {
    if (!re_) return false;
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

}  // namespace varneth

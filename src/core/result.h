/*
 * Builds errors as a list of messages, outermost first, and carries them in std::expected as the
 * failure side of a Result. make_error starts a chain with one message; context and wrap_error put
 * an outer message in front of it, and to_string or the fmt formatter joins the parts for display.
 */
#pragma once
// Results of fallible operations: a value or an Error that carries a readable message chain.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace varneth {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer message: "outer: inner".
    Error context(std::string outer) const& {
        Error e;
        e.chain_.reserve(chain_.size() + 1);
        e.chain_.push_back(std::move(outer));
        e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
        return e;
    }
    // On a temporary the existing chain is reused, so its strings are moved along instead of
    // copied.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // Outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The innermost cause.
    std::string_view root_cause() const { return chain_.empty() ? std::string_view{} : chain_.back(); }

    std::string to_string() const {
        std::string out;
        for (const auto& part : chain_) {
            // The test is on the text so far: the chain {"", "disk full"} gives "disk full", with
            // no leading separator.
            if (!out.empty()) out += ": ";
            out += part;
        }
        return out;
    }

    bool operator==(const Error&) const = default;

  private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// A message alone picks the plain overload above, so braces in it are kept as text.
template <class... Args>
std::unexpected<Error> make_error(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> wrap_error(const Error& inner, std::string outer) {
    return std::unexpected<Error>(inner.context(std::move(outer)));
}

}  // namespace varneth

template <>
struct fmt::formatter<varneth::Error> : fmt::formatter<std::string_view> {
    // Width and alignment apply to the joined text as a whole.
    auto format(const varneth::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

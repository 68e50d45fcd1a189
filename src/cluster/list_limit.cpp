/*
 * Converts the list limit setting from text in megabytes to a byte count, or returns an error that
 * quotes the text.
 */
#include "cluster/list_limit.h"

#include <charconv>
#include <cstdint>

#include "cluster/kube_client.h"
#include "core/log.h"

namespace varneth {

Result<size_t> list_body_limit_from(std::string_view megabytes) {
    constexpr size_t MB = 1024 * 1024;
    constexpr uint64_t MAX_MB = 1024 * 1024;
    uint64_t value = 0;
    const char* end = megabytes.data() + megabytes.size();
    const auto [ptr, ec] = std::from_chars(megabytes.data(), end, value);
    // from_chars skips no spaces and stops at the first non-digit, so " 64" and "64MB" are both
    // refused; "64" gives 67108864 bytes.
    if (megabytes.empty() || ec != std::errc() || ptr != end || value == 0 || value > MAX_MB)
        return make_error(
            "{}=\"{}\" is not a size: give a whole number of megabytes from 1 to {}; list answers stay "
            "limited "
            "to {} MB",
            LIST_LIMIT_ENV, log::escape_controls(megabytes.substr(0, 40)), MAX_MB,
            DEFAULT_LIST_BODY_LIMIT / MB);
    return static_cast<size_t>(value) * MB;
}

}  // namespace varneth

#pragma once
// A log request answered with a status other than 2xx: what it says, and what the reader does
// about it. The body is never a line of the log, whatever it holds: a Kubernetes Status, a
// proxy's HTML page or anything else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varneth {

enum class RefusalAction : uint8_t {
    End,    // the container's log will not come: its pod is gone, access is forbidden, ...
    Retry,  // back off and ask again: a server error, a proxy's page, too many requests
    // 401: ask again at once, once, with fresh credentials (the client marks the refused ones
    // stale); a second 401 in a row ends the container.
    RetryWithFreshCredentials,
    // 400: the container may be waiting to start or crash-looping; its pod says whether it will
    // run again (retry with a back-off) or not (end).
    AskThePod,
};

struct Refusal {
    long http_status = 0;
    bool is_status = false;  // the body is a Kubernetes Status
    // What it says, safe to show and to log (escaped, cut): the Status message, else the first
    // line of text of the body with the HTTP status.
    std::string text;
    RefusalAction action = RefusalAction::Retry;
};

// Bytes of a refusal's body that are read; the rest is dropped.
inline constexpr size_t MAX_REFUSAL_BODY = 64 * 1024;
// The longest text kept of a refusal.
inline constexpr size_t MAX_REFUSAL_TEXT = 300;

Refusal read_refusal(long http_status, std::string_view body);

}  // namespace varneth

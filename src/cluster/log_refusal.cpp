#include "cluster/log_refusal.h"

#include <fmt/format.h>

#include "cluster/kube_api.h"
#include "cluster/log_text.h"

namespace varneth {

namespace {

// The first line that holds text once markup is taken out ("<html>" holds none; a proxy's
// "<head><title>502 Bad Gateway</title></head>" does).
std::string first_text_line(std::string_view body) {
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        std::string text;
        bool in_tag = false;
        for (char c : body.substr(pos, end - pos)) {
            if (c == '<') {
                in_tag = true;
            } else if (c == '>' && in_tag) {
                in_tag = false;
                if (!text.empty() && text.back() != ' ') text += ' ';
            } else if (!in_tag) {
                text += c;
            }
        }
        const size_t first = text.find_first_not_of(" \t\r");
        if (first != std::string::npos) {
            const size_t last = text.find_last_not_of(" \t\r");
            return text.substr(first, last - first + 1);
        }
        pos = end + 1;
    }
    return {};
}

RefusalAction action_for_status(long code) {
    switch (code) {
        case 400:
            return RefusalAction::AskThePod;
        case 401:
            return RefusalAction::RetryWithFreshCredentials;
        case 408:
        case 429:
            return RefusalAction::Retry;
        default:
            // 403, 404 (the pod is gone), 410, 422 and the like will not change by asking again.
            return code >= 500 ? RefusalAction::Retry : RefusalAction::End;
    }
}

}  // namespace

Refusal read_refusal(long http_status, std::string_view body) {
    Refusal r;
    r.http_status = http_status;
    if (auto status = parse_status(body)) {
        r.is_status = true;
        std::string_view said = !status->message.empty() ? status->message : status->reason;
        r.text = said.empty() ? fmt::format("HTTP status {}", http_status)
                              : cut_text(escape_controls(said), MAX_REFUSAL_TEXT);
        r.action = action_for_status(http_status);
        return r;
    }
    // A page from a proxy or an ingress, or anything else: a failed request, asked again later.
    const std::string line = first_text_line(body.substr(0, MAX_REFUSAL_BODY));
    r.text = line.empty() ? fmt::format("HTTP status {}", http_status)
                          : fmt::format("HTTP status {}: {}", http_status,
                                        cut_text(escape_controls(line), MAX_REFUSAL_TEXT));
    r.action = RefusalAction::Retry;
    return r;
}

}  // namespace varneth

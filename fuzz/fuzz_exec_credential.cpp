// The output of an exec credential plugin: any bytes give a usable credential or an error. A
// credential holds a token or a certificate with its key. Its expiration, where the input's
// text is also a log time stamp, names the same instant as the log line parser reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cluster/exec_credential.h"
#include "logs/log_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varneth;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view version :
         {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
        auto cred = parse_exec_credential(text, version);
        if (!cred) {
            if (cred.error().to_string().empty()) std::abort();
            continue;
        }
        if (cred->token.empty() && cred->client_certificate_pem.empty()) std::abort();
        if (cred->client_certificate_pem.empty() != cred->client_key_pem.empty()) std::abort();
    }

    // The two RFC 3339 readers of the program agree on every text both accept, within the range
    // both can hold.
    const auto a = parse_rfc3339(text);
    const auto b = parse_rfc3339_utc(text);
    // Past the years the plugin reader holds it reads "never" (or "always"): not compared.
    using TimePoint = std::chrono::system_clock::time_point;
    if (a && b && *a != TimePoint::max() && *a != TimePoint::min()) {
        const auto nanos_a = std::chrono::duration_cast<std::chrono::nanoseconds>(a->time_since_epoch());
        if (nanos_a != b->time_since_epoch()) std::abort();
    }
    return 0;
}

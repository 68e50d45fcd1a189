// The JSON answers of the API: any body gives a namespace list, a pod list, a Status, or an
// error. Namespace and pod lists read names the same way, so where both parse they agree; every
// JSON object is a Status; a failed request's error always has a text.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster/kube_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varneth;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto names = parse_namespace_names(body);
    auto pods = parse_pod_list(body);
    if (names.has_value() != pods.has_value()) std::abort();
    if (names) {
        if (names->size() != pods->size()) std::abort();
        for (size_t i = 0; i < names->size(); ++i) {
            const PodData& p = (*pods)[i];
            if ((*names)[i] != p.name) std::abort();
            if (static_cast<unsigned>(p.phase) > static_cast<unsigned>(PodPhase::Succeeded)) std::abort();
            if (p.selected) std::abort();
        }
    } else {
        // The same body fails both lists for the same reason.
        std::string text = names.error().to_string();
        const size_t at = text.find("namespace list");
        if (at == std::string::npos) std::abort();
        text.replace(at, 14, "pod list");
        if (text != pods.error().to_string()) std::abort();
    }

    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    const bool is_object =
        parser.parse(body.data(), body.size()).get(doc) == simdjson::SUCCESS && doc.is_object();
    if (parse_status(body).has_value() != is_object) std::abort();

    for (long status : {400L, 401L, 500L})
        if (status_error(status, body).to_string().empty()) std::abort();
    return 0;
}

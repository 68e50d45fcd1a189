// Kubeconfig files: any bytes, read as two files (split at a point the input chooses), parse or
// fail with an error; what parses merges with the first definition of every name winning, the
// context lookups find what the merged lists hold, and the decoded certificate data encodes back
// to the same bytes. No file is read, no plugin is run, nothing touches the network.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "cluster/kubeconfig.h"

namespace {

using namespace varneth;

template <class T>
void expect_unique_names(const std::vector<std::pair<std::string, T>>& list) {
    std::set<std::string> seen;
    for (const auto& [name, value] : list)
        if (!seen.insert(name).second) std::abort();
}

void expect_round_trip(const std::string& decoded) {
    if (decoded.empty()) return;
    auto again = base64_decode(base64_encode(decoded));
    if (!again || *again != decoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t split = in.ConsumeIntegral<uint16_t>();
    const std::string text = in.ConsumeRemainingBytesAsString();
    const size_t cut = text.empty() ? 0 : split % (text.size() + 1);
    const std::string first_text = text.substr(0, cut);
    const std::string second_text = text.substr(cut);

    auto first = parse_kubeconfig(first_text, "/nonexistent/a");
    auto second = parse_kubeconfig(second_text, "/nonexistent/b");
    if (!first || !second) {
        if (!first && first.error().to_string().empty()) std::abort();
        if (!second && second.error().to_string().empty()) std::abort();
        return 0;
    }
    for (const Kubeconfig* one : {&*first, &*second}) {
        expect_unique_names(one->clusters);
        expect_unique_names(one->users);
        expect_unique_names(one->contexts);
        for (const auto& [name, cluster] : one->clusters)
            expect_round_trip(cluster.certificate_authority_data);
        for (const auto& [name, user] : one->users) {
            expect_round_trip(user.client_certificate_data);
            expect_round_trip(user.client_key_data);
            // Relative paths were resolved against the file's directory.
            for (const std::string* path : {&user.token_file, &user.client_certificate, &user.client_key})
                if (!path->empty() && (*path)[0] != '/' && !path->starts_with("~")) std::abort();
        }
    }

    Kubeconfig merged = *first;
    merge_kubeconfig(merged, Kubeconfig(*second));
    expect_unique_names(merged.clusters);
    expect_unique_names(merged.users);
    expect_unique_names(merged.contexts);
    if (merged.current_context !=
        (first->current_context.empty() ? second->current_context : first->current_context))
        std::abort();
    // The first file's definition wins; the second only adds names the first lacks.
    for (const auto& [name, ctx] : second->contexts) {
        const KubeContextEntry* got = merged.context(name);
        const KubeContextEntry* want = first->context(name) ? first->context(name) : &ctx;
        if (!got || got->cluster != want->cluster || got->user != want->user ||
            got->namespace_ != want->namespace_)
            std::abort();
    }
    for (const auto& [name, cluster] : second->clusters) {
        const KubeCluster* got = merged.cluster(name);
        const KubeCluster* want = first->cluster(name) ? first->cluster(name) : &cluster;
        if (!got || got->server != want->server || got->proxy_url != want->proxy_url) std::abort();
    }
    if (merged.context_names().size() != merged.contexts.size()) std::abort();

    // Every listed context is found by its name, as a client looks it up.
    for (const auto& name : merged.context_names())
        if (!merged.context(name)) std::abort();
    return 0;
}

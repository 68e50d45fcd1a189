/*
 * Reads Kubernetes API answers with simdjson's DOM and copies the few fields needed into plain
 * structs. Namespace and pod lists go through for_each_item, which holds one shared parser under a
 * lock and hands each item to a callback; a Status and a single pod use a parser of their own.
 * Missing optional fields become empty or default values, while a wrong outer shape is an error.
 * The views simdjson returns point into its parser, so what outlives a parse has to be copied out
 * first.
 */
#include "cluster/kube_api.h"

#include <simdjson.h>

#include <mutex>

#include "core/utf8.h"

namespace varneth {

namespace dom = simdjson::dom;

// simdjson's DOM parser picks the fastest kernel of the running processor; its on-demand front
// end would be compiled for the baseline processor here and run several times slower.

namespace {

// A missing key and a value that is not a string both give an empty view. The view is good only
// until the parser is used again or destroyed.
std::string_view text_member(dom::object obj, std::string_view key) {
    std::string_view v;
    if (obj[key].get(v) != simdjson::SUCCESS) return {};
    return v;
}

// Returns a copy, since the caller keeps the name after the shared parser has moved on.
std::string name_of(dom::object item) {
    dom::object meta;
    if (item["metadata"].get(meta) != simdjson::SUCCESS) return {};
    std::string_view name = text_member(meta, "name");
    if (name.empty()) name = text_member(meta, "generateName");
    return std::string(name);
}

// No status list, or an empty one, gives nullopt; a last entry without a state object gives a
// summary with has_state false. pod_phase turns both into Undefined.
std::optional<ContainerStateSummary> last_container_state(dom::object item) {
    dom::array statuses;
    // simdjson carries an error along the chain, so a missing "status" ends in the same branch as
    // a missing "containerStatuses".
    if (item["status"]["containerStatuses"].get(statuses) != simdjson::SUCCESS) return std::nullopt;
    const size_t n = statuses.size();
    if (n == 0) return std::nullopt;
    ContainerStateSummary s;
    dom::object state;
    if (statuses.at(n - 1)["state"].get(state) != simdjson::SUCCESS) return s;
    s.has_state = true;
    for (auto [key, value] : state) {
        if (key == "waiting") {
            s.waiting = true;
        } else if (key == "running") {
            s.running = true;
        } else if (key == "terminated") {
            s.terminated = true;
            int64_t code = 0;
            // A missing or non-integer exitCode leaves 0, which pod_phase reads as success.
            if (value["exitCode"].get(code) == simdjson::SUCCESS) s.exit_code = code;
        }
    }
    return s;
}

// Calls fn for the items in document order while the mutex is held. fn must not start another list
// parse, as the mutex is not recursive, and must copy whatever it keeps. When a later item is bad,
// fn has already seen the earlier ones, so callers drop their partial result on an error.
template <class ItemFn>
Result<void> for_each_item(std::string_view json, std::string_view what, ItemFn fn) {
    // One parser for every list: setting up a parser's buffers costs more than parsing, and
    // lists are rare enough that sharing it costs nothing. A huge one is not kept for good.
    static std::mutex mutex;
    static dom::parser parser;
    std::lock_guard lock(mutex);
    // Declared after the lock, so it is destroyed before it, on every return path: the parser is
    // replaced while the mutex is still held. The bound is 256 MiB of capacity.
    struct Trim {
        ~Trim() {
            if (parser.capacity() > (size_t{256} << 20)) parser = dom::parser();
        }
    } trim;
    dom::element doc;
    if (auto e = parser.parse(json.data(), json.size()).get(doc))
        return make_error("the answer is not a valid {}: {}", what, simdjson::error_message(e));
    dom::object root;
    if (doc.get(root) != simdjson::SUCCESS)
        return make_error("the answer is not a valid {}: not an object", what);
    dom::element items;
    if (root["items"].get(items) != simdjson::SUCCESS)
        return make_error("the answer is not a valid {}: no items", what);
    // A null "items" counts as an empty list, whereas an absent one is an error.
    if (items.is_null()) return {};
    dom::array list;
    if (items.get(list) != simdjson::SUCCESS)
        return make_error("the answer is not a valid {}: items is not a list", what);
    for (dom::element item : list) {
        dom::object obj;
        if (item.get(obj) != simdjson::SUCCESS)
            return make_error("the answer is not a valid {}: an item is not an object", what);
        fn(obj);
    }
    return {};
}

}  // namespace

// The local parser keeps this independent of the list parser's lock. Strings are copied into the
// result before the parser goes away.
std::optional<KubeStatus> parse_status(std::string_view json) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(json.data(), json.size()).get(doc) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
    KubeStatus s;
    std::string_view text;
    if (obj["status"].get(text) == simdjson::SUCCESS) s.status = text;
    if (obj["message"].get(text) == simdjson::SUCCESS) s.message = text;
    if (obj["reason"].get(text) == simdjson::SUCCESS) s.reason = text;
    int64_t code = 0;
    if (obj["code"].get(code) == simdjson::SUCCESS) s.code = code;
    return s;
}

// Takes the first of three: the Status message, the bare HTTP status when the body is empty, or
// the start of the body. A Status without a message therefore shows as raw JSON, and a body of 201
// bytes or more is shortened and gets an ellipsis.
Error status_error(long http_status, std::string_view body) {
    if (auto s = parse_status(body); s && !s->message.empty()) return Error(s->message);
    if (body.empty()) return Error(fmt::format("HTTP status {}", http_status));
    constexpr size_t MAX = 200;
    std::string text(utf8_prefix(body, MAX));
    if (body.size() > MAX) text += "…";
    return Error(std::move(text));
}

// Tested in a fixed order, so waiting wins should several flags be set. A terminated container
// with exit code 0 gives Succeeded, with 1 it gives Terminating.
PodPhase pod_phase(const std::optional<ContainerStateSummary>& last) {
    if (!last || !last->has_state) return PodPhase::Undefined;
    if (last->waiting) return PodPhase::Pending;
    if (last->running) return PodPhase::Running;
    if (last->terminated) return last->exit_code == 0 ? PodPhase::Succeeded : PodPhase::Terminating;
    return PodPhase::Undefined;
}

Result<std::vector<std::string>> parse_namespace_names(std::string_view json) {
    std::vector<std::string> names;
    auto r = for_each_item(json, "namespace list", [&](dom::object item) { names.push_back(name_of(item)); });
    if (!r) return std::unexpected(r.error());
    return names;
}

Result<std::vector<PodData>> parse_pod_list(std::string_view json) {
    std::vector<PodData> pods;
    auto r = for_each_item(json, "pod list", [&](dom::object item) {
        PodData pod;
        pod.name = name_of(item);
        dom::object meta;
        if (item["metadata"].get(meta) == simdjson::SUCCESS) pod.namespace_ = text_member(meta, "namespace");
        dom::array containers;
        if (item["spec"]["containers"].get(containers) == simdjson::SUCCESS) {
            pod.containers.reserve(containers.size());
            for (dom::element c : containers) {
                std::string_view name;
                // A container without a usable name keeps its place in the list as an empty name.
                if (c["name"].get(name) != simdjson::SUCCESS) name = {};
                pod.containers.emplace_back(name);
            }
        }
        // The phase comes from the last container's state alone; the pod's own status.phase is not
        // consulted.
        pod.phase = pod_phase(last_container_state(item));
        pods.push_back(std::move(pod));
    });
    if (!r) return std::unexpected(r.error());
    return pods;
}

// Finds the container in one of the pod's three lists, reads its state from the matching status
// list, then works out from restart policy, pod phase and deletion whether its log can still
// continue.
Result<ContainerLife> parse_container_life(std::string_view json, std::string_view container) {
    dom::parser parser;
    dom::element doc;
    if (auto e = parser.parse(json.data(), json.size()).get(doc))
        return make_error("the answer is not a valid pod: {}", simdjson::error_message(e));
    dom::object pod;
    if (doc.get(pod) != simdjson::SUCCESS) return make_error("the answer is not a valid pod: not an object");
    enum class Kind : uint8_t { Regular, Init, Ephemeral };
    struct Place {
        const char* spec;
        const char* statuses;
        Kind kind;
    };
    // Kubernetes reports each kind of container in a status list of its own, so the list that
    // holds the name also decides where its state is read and which restart rule applies.
    static constexpr Place PLACES[] = {
        {"containers", "containerStatuses", Kind::Regular},
        {"initContainers", "initContainerStatuses", Kind::Init},
        {"ephemeralContainers", "ephemeralContainerStatuses", Kind::Ephemeral}};
    auto named = [&](dom::array list) -> std::optional<dom::object> {
        for (dom::element e : list) {
            dom::object obj;
            if (e.get(obj) == simdjson::SUCCESS && text_member(obj, "name") == container) return obj;
        }
        return std::nullopt;
    };
    ContainerLife life;
    Kind kind = Kind::Regular;
    bool sidecar = false;  // an init container that runs beside the others and restarts
    for (const Place& place : PLACES) {
        dom::array list;
        if (pod["spec"][place.spec].get(list) != simdjson::SUCCESS) continue;
        if (auto spec = named(list)) {
            life.in_spec = true;
            kind = place.kind;
            sidecar = kind == Kind::Init && text_member(*spec, "restartPolicy") == "Always";
            dom::array statuses;
            if (pod["status"][place.statuses].get(statuses) == simdjson::SUCCESS) {
                if (auto st = named(statuses)) {
                    dom::object state;
                    if ((*st)["state"].get(state) == simdjson::SUCCESS) {
                        life.has_status = true;
                        for (auto [key, value] : state) {
                            dom::object detail;
                            // A state member that is null or otherwise not an object does not
                            // count as that state.
                            if (value.get(detail) != simdjson::SUCCESS) continue;
                            if (key == "waiting") {
                                life.waiting = true;
                                life.reason = text_member(detail, "reason");
                            } else if (key == "running") {
                                life.running = true;
                            } else if (key == "terminated") {
                                life.terminated = true;
                                life.reason = text_member(detail, "reason");
                                int64_t code = 0;
                                if (detail["exitCode"].get(code) == simdjson::SUCCESS) life.exit_code = code;
                            }
                        }
                    }
                }
            }
            // The first list that has the name settles it, even when no status was found for it
            // yet.
            break;
        }
    }
    // Without the container in the spec there is nothing left to wait for, whatever the status
    // lists say.
    if (!life.in_spec) {
        life.ended = true;
        return life;
    }
    auto member_text = [&](const char* outer, const char* key) {
        dom::object obj;
        return pod[outer].get(obj) == simdjson::SUCCESS ? text_member(obj, key) : std::string_view{};
    };
    const std::string_view phase = member_text("status", "phase");
    const bool pod_done = phase == "Succeeded" || phase == "Failed";
    dom::element deletion;
    const bool deleting =
        pod["metadata"]["deletionTimestamp"].get(deletion) == simdjson::SUCCESS && !deletion.is_null();
    // Under OnFailure exit code 1 means another start, so the log goes on, while exit code 0 ends
    // it. A finished pod or one being deleted ends it in either case. An ephemeral container takes
    // neither branch and so ends with its first termination.
    if (life.terminated) {
        std::string_view policy = member_text("spec", "restartPolicy");
        // Always is what Kubernetes assumes when a pod names no policy.
        if (policy.empty()) policy = "Always";
        bool restarts = false;
        if (kind == Kind::Regular)
            restarts = policy == "Always" || (policy == "OnFailure" && life.exit_code != 0);
        else if (kind == Kind::Init)
            restarts = sidecar;
        life.ended = !restarts || pod_done || deleting;
    } else if (!life.running && pod_done) {
        life.ended = true;
    }
    return life;
}

}  // namespace varneth

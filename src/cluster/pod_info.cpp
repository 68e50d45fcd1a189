/*
 * Reads Kubernetes pod lists and watch lines into PodInfo records, and converts the API's time
 * texts to and from nanoseconds. Both parse functions use the calling thread's parser and hand pod
 * objects to pod_of, which gathers metadata, containers with their statuses, and the phase. The
 * outer shape is strict and fails with an error, while a missing or mistyped field inside a pod
 * leaves its default. Parsed elements and string views point into the parser's buffers, so values
 * are copied into the records before that thread parses again.
 */
#include "cluster/pod_info.h"

#include <simdjson.h>

#include "cluster/kube_api.h"
#include "core/time_util.h"

namespace varneth {

namespace dom = simdjson::dom;

namespace {

// Parsers keep their buffers between documents; one that grew for a huge list is let go.
constexpr size_t KEEP_PARSER_BELOW = size_t{64} << 20;

// The size is checked on the next call, not after the parse, so buffers grown past 64 MiB stay
// until this thread parses again. Replacing the parser or parsing anew invalidates elements from
// the previous document.
dom::parser& thread_parser() {
    thread_local dom::parser parser;
    if (parser.capacity() > KEEP_PARSER_BELOW) parser = dom::parser();
    return parser;
}

// Members of objects that may be missing: a lookup that fails gives nothing, never an exception.
using Found = simdjson::simdjson_result<dom::element>;

// A failed earlier lookup travels inside e, so callers can chain keys without testing each step. A
// missing member, a null and a value that is not a string all give an empty view. The view is
// valid as long as the parsed document.
std::string_view text_of(Found e, std::string_view key) {
    std::string_view v;
    if (e[key].get(v) != simdjson::SUCCESS) return {};
    return v;
}

std::optional<int64_t> time_of(Found e, std::string_view key) {
    std::string_view v;
    if (e[key].get(v) != simdjson::SUCCESS) return std::nullopt;
    return parse_kube_time(v);
}

// Wraps a plain element as a successful lookup, so one implementation serves both forms.
std::string_view text_of(dom::element e, std::string_view key) {
    return text_of(Found(dom::element(e)), key);
}
std::optional<int64_t> time_of(dom::element e, std::string_view key) {
    return time_of(Found(dom::element(e)), key);
}

TerminatedInfo terminated_of(dom::element t) {
    TerminatedInfo info;
    int64_t code = 0;
    // Without an integer exitCode, exit_code keeps its default of 0.
    if (t["exitCode"].get(code) == simdjson::SUCCESS) info.exit_code = code;
    info.reason = text_of(t, "reason");
    info.started_at = time_of(t, "startedAt");
    info.finished_at = time_of(t, "finishedAt");
    info.container_id = text_of(t, "containerID");
    return info;
}

// Applies one status entry to a container already declared by the spec. Running, terminated and
// waiting are tried in that order, and the first that holds an object wins. If none does, the
// default Waiting state stays.
void read_status(ContainerInfo& c, dom::element st) {
    int64_t restarts = 0;
    if (st["restartCount"].get(restarts) == simdjson::SUCCESS) c.restart_count = restarts;
    c.container_id = text_of(st, "containerID");
    dom::element state;
    if (st["state"].get(state) == simdjson::SUCCESS) {
        dom::element inner;
        if (state["running"].get(inner) == simdjson::SUCCESS && inner.is_object()) {
            c.state = ContainerState::Running;
            c.started_at = time_of(inner, "startedAt");
        } else if (state["terminated"].get(inner) == simdjson::SUCCESS && inner.is_object()) {
            c.state = ContainerState::Terminated;
            c.terminated = terminated_of(inner);
            c.reason = c.terminated->reason;
            c.started_at = c.terminated->started_at;
            // The ID inside the terminated state stands in when the status has none itself, so
            // instance_id() falls back to the restart count only if both are empty.
            if (c.container_id.empty()) c.container_id = c.terminated->container_id;
        } else if (state["waiting"].get(inner) == simdjson::SUCCESS && inner.is_object()) {
            c.state = ContainerState::Waiting;
            c.reason = text_of(inner, "reason");
        }
    }
    dom::element last;
    // Read whatever the current state is: a container waiting to restart still carries how its
    // previous instance ended. A missing lastState makes the whole chain fail and leaves
    // last_terminated unset.
    if (st["lastState"]["terminated"].get(last) == simdjson::SUCCESS && last.is_object())
        c.last_terminated = terminated_of(last);
}

// The containers of one kind as the pod declares them, then their statuses by name.
void read_containers(PodInfo& pod, dom::element item, std::string_view spec_key, std::string_view status_key,
                     ContainerKind kind) {
    dom::array specs;
    if (item["spec"][spec_key].get(specs) != simdjson::SUCCESS) return;
    // pod_of calls this once per kind on the same vector. Starting the name search here matches
    // statuses only against containers this call added.
    const size_t first = pod.containers.size();
    for (dom::element s : specs) {
        ContainerInfo c;
        c.name = text_of(s, "name");
        c.kind = kind;
        pod.containers.push_back(std::move(c));
    }
    dom::array statuses;
    if (item["status"][status_key].get(statuses) != simdjson::SUCCESS) return;
    for (dom::element st : statuses) {
        const std::string_view name = text_of(st, "name");
        for (size_t i = first; i < pod.containers.size(); ++i) {
            // Matching goes by name because the statuses need not follow the order of the spec. A
            // status without a declared container is dropped, and a container without a status
            // keeps its defaults.
            if (pod.containers[i].name == name) {
                read_status(pod.containers[i], st);
                break;
            }
        }
    }
}

// The phase the pod list shows, from the last entry of status.containerStatuses.
PodPhase phase_of(dom::element item) {
    dom::array statuses;
    if (item["status"]["containerStatuses"].get(statuses) != simdjson::SUCCESS) return PodPhase::Undefined;
    const size_t n = statuses.size();
    // Keeps n - 1 below from wrapping around on an empty list.
    if (n == 0) return PodPhase::Undefined;
    ContainerStateSummary s;
    dom::object state;
    if (statuses.at(n - 1)["state"].get(state) == simdjson::SUCCESS) {
        s.has_state = true;
        // A key counts by its presence here, whatever its value, whereas read_status asks for an
        // object.
        for (auto [key, value] : state) {
            if (key == "waiting") s.waiting = true;
            if (key == "running") s.running = true;
            if (key == "terminated") {
                s.terminated = true;
                int64_t code = 0;
                if (value["exitCode"].get(code) == simdjson::SUCCESS) s.exit_code = code;
            }
        }
    }
    return pod_phase(s);
}

PodInfo pod_of(dom::element item) {
    PodInfo pod;
    dom::element meta;
    if (item["metadata"].get(meta) == simdjson::SUCCESS) {
        pod.name = text_of(meta, "name");
        if (pod.name.empty()) pod.name = text_of(meta, "generateName");
        pod.namespace_ = text_of(meta, "namespace");
        pod.uid = text_of(meta, "uid");
        pod.resource_version = text_of(meta, "resourceVersion");
        pod.created_at = time_of(meta, "creationTimestamp");
        pod.deleting_since = time_of(meta, "deletionTimestamp");
        dom::object labels;
        if (meta["labels"].get(labels) == simdjson::SUCCESS) {
            for (auto [key, value] : labels) {
                std::string_view v;
                // Labels whose value is not a string are left out.
                if (value.get(v) == simdjson::SUCCESS)
                    pod.labels.emplace_back(std::string(key), std::string(v));
            }
        }
    }
    // The order of these three calls sets the order of pod.containers, which the comparison of two
    // PodInfo records also depends on.
    read_containers(pod, item, "initContainers", "initContainerStatuses", ContainerKind::Init);
    read_containers(pod, item, "containers", "containerStatuses", ContainerKind::Regular);
    read_containers(pod, item, "ephemeralContainers", "ephemeralContainerStatuses", ContainerKind::Ephemeral);
    pod.phase = phase_of(item);
    return pod;
}

// Checks the bounds before reading, so a text that is too short gives false. number() checks
// neither bounds nor characters and must be used only on ranges this has accepted.
bool digits(std::string_view s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

uint32_t number(std::string_view s, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = at; i < at + n; ++i)
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    return v;
}

}  // namespace

std::string ContainerInfo::instance_id() const {
    if (!container_id.empty()) return container_id;
    return "restart#" + std::to_string(restart_count);
}

// Init and ephemeral containers are left out, so a reader of PodData sees the regular ones alone.
PodData PodInfo::pod_data() const {
    PodData d;
    d.name = name;
    d.namespace_ = namespace_;
    for (const auto& c : containers)
        if (c.kind == ContainerKind::Regular) d.containers.push_back(c.name);
    d.phase = phase;
    return d;
}

// One item that is not an object fails the whole list; no partial result is returned. A missing
// resourceVersion is not an error and leaves the field empty.
Result<PodListInfo> parse_pod_list_info(std::string_view json) {
    dom::element doc;
    if (auto e = thread_parser().parse(json.data(), json.size()).get(doc))
        return make_error("the answer is not a valid pod list: {}", simdjson::error_message(e));
    if (!doc.is_object()) return make_error("the answer is not a valid pod list: not an object");
    PodListInfo out;
    out.resource_version = text_of(doc["metadata"], "resourceVersion");
    dom::element items;
    if (doc["items"].get(items) != simdjson::SUCCESS)
        return make_error("the answer is not a valid pod list: no items");
    // A null items counts as an empty list. This must come before the array lookup, which would
    // reject null as an error.
    if (items.is_null()) return out;
    dom::array list;
    if (items.get(list) != simdjson::SUCCESS)
        return make_error("the answer is not a valid pod list: items is not a list");
    out.pods.reserve(list.size());
    for (dom::element item : list) {
        if (!item.is_object())
            return make_error("the answer is not a valid pod list: an item is not an object");
        out.pods.push_back(pod_of(item));
    }
    return out;
}

// An ERROR event is a successful result with type Error, so callers must look at the type as well
// as at the Result. Errors are returned for broken JSON, a missing type or object, and unknown
// types.
Result<WatchEvent> parse_watch_event(std::string_view line) {
    dom::element doc;
    if (auto e = thread_parser().parse(line.data(), line.size()).get(doc))
        return make_error("not a watch event: {}", simdjson::error_message(e));
    std::string_view type;
    dom::element object;
    if (doc["type"].get(type) != simdjson::SUCCESS || doc["object"].get(object) != simdjson::SUCCESS ||
        !object.is_object())
        return make_error("not a watch event: no type or object");
    WatchEvent ev;
    if (type == "ADDED") {
        ev.type = WatchEventType::Added;
    } else if (type == "MODIFIED") {
        ev.type = WatchEventType::Modified;
    } else if (type == "DELETED") {
        ev.type = WatchEventType::Deleted;
    } else if (type == "BOOKMARK") {
        ev.type = WatchEventType::Bookmark;
        ev.pod.resource_version = text_of(object["metadata"], "resourceVersion");
        // Returns before pod_of, since a bookmark carries a resourceVersion and no pod to read.
        return ev;
    } else if (type == "ERROR") {
        ev.type = WatchEventType::Error;
        int64_t code = 0;
        if (object["code"].get(code) == simdjson::SUCCESS) ev.code = code;
        ev.message = text_of(object, "message");
        return ev;
    } else {
        return make_error("not a watch event: unknown type '{}'", type);
    }
    ev.pod = pod_of(object);
    return ev;
}

// Accepts the text only if it is consumed to its last character. The length test comes before the
// first direct index, which keeps the later ones in bounds; 20 is the shortest form, 19 characters
// and a 'Z'.
std::optional<int64_t> parse_kube_time(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
        !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
        !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
        return std::nullopt;
    CivilTime c;
    c.year = static_cast<int32_t>(number(s, 0, 4));
    c.month = number(s, 5, 2);
    c.day = number(s, 8, 2);
    c.hour = number(s, 11, 2);
    c.minute = number(s, 14, 2);
    c.second = number(s, 17, 2);
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        uint32_t frac = 0;
        int n = 0;
        // Digits after the ninth are counted but dropped, which keeps frac within 32 bits. Shorter
        // fractions are then scaled up: ".5" gives frac 5 with n = 1, and eight multiplications
        // make it 500000000 ns.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
            if (n < 9) frac = frac * 10 + static_cast<uint32_t>(s[i] - '0');
        if (n == 0) return std::nullopt;
        for (int k = n; k < 9; ++k)
            frac *= 10;
        c.nanosecond = frac;
    }
    int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2) && s[i + 3] == ':' &&
               digits(s, i + 4, 2)) {
        // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
        // 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
        offset = (int64_t{number(s, i + 1, 2)} * 3600 + int64_t{number(s, i + 4, 2)} * 60) *
                 (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const auto t = from_civil(c);
    if (!t) return std::nullopt;
    return unix_nanos(*t) - offset * 1'000'000'000LL;
}

std::string format_kube_time(int64_t nanos) {
    // Whole seconds, rounded down also before 1970.
    int64_t secs = nanos / 1'000'000'000LL;
    // Division truncates toward zero, so a negative remainder needs one second less: -1 ns gives
    // 0, then -1, which is 23:59:59 on the last day of 1969.
    if (nanos % 1'000'000'000LL < 0) --secs;
    return format_rfc3339(DateTime(std::chrono::seconds(secs)), 0);
}

}  // namespace varneth

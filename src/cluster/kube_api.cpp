#include "cluster/kube_api.h"

#include <simdjson.h>

namespace varneth {

namespace od = simdjson::ondemand;

namespace {

struct Meta {
    std::string name;
    std::string generate_name;
    std::string namespace_;
};

simdjson::error_code read_metadata(od::value v, Meta& m) {
    od::object obj;
    if (auto e = v.get_object().get(obj)) return e;
    for (auto field : obj) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        std::string_view text;
        if (key == "name") {
            if (field.value().get_string().get(text) == simdjson::SUCCESS) m.name = text;
        } else if (key == "generateName") {
            if (field.value().get_string().get(text) == simdjson::SUCCESS) m.generate_name = text;
        } else if (key == "namespace") {
            if (field.value().get_string().get(text) == simdjson::SUCCESS) m.namespace_ = text;
        }
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_containers(od::value v, std::vector<std::string>& out) {
    od::object spec;
    if (auto e = v.get_object().get(spec)) return e;
    for (auto field : spec) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        if (key != "containers") continue;
        od::array arr;
        if (field.value().get_array().get(arr) != simdjson::SUCCESS) continue;
        for (auto item : arr) {
            od::object c;
            if (item.get_object().get(c) != simdjson::SUCCESS) continue;
            std::string name;
            for (auto cf : c) {
                std::string_view ck;
                if (auto e = cf.unescaped_key().get(ck)) return e;
                std::string_view text;
                if (ck == "name" && cf.value().get_string().get(text) == simdjson::SUCCESS) name = text;
            }
            out.push_back(std::move(name));
        }
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_state(od::value v, ContainerStateSummary& s) {
    od::object state;
    if (v.get_object().get(state) != simdjson::SUCCESS) return simdjson::SUCCESS;
    s.has_state = true;
    for (auto field : state) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        if (key == "waiting") {
            s.waiting = true;
        } else if (key == "running") {
            s.running = true;
        } else if (key == "terminated") {
            s.terminated = true;
            od::object t;
            if (field.value().get_object().get(t) != simdjson::SUCCESS) continue;
            for (auto tf : t) {
                std::string_view tk;
                if (auto e = tf.unescaped_key().get(tk)) return e;
                int64_t code = 0;
                if (tk == "exitCode" && tf.value().get_int64().get(code) == simdjson::SUCCESS) s.exit_code = code;
            }
        }
    }
    return simdjson::SUCCESS;
}

simdjson::error_code read_status(od::value v, std::optional<ContainerStateSummary>& last) {
    od::object status;
    if (v.get_object().get(status) != simdjson::SUCCESS) return simdjson::SUCCESS;
    for (auto field : status) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        if (key != "containerStatuses") continue;
        od::array arr;
        if (field.value().get_array().get(arr) != simdjson::SUCCESS) continue;
        for (auto item : arr) {
            ContainerStateSummary s;
            od::object cs;
            if (item.get_object().get(cs) == simdjson::SUCCESS) {
                for (auto cf : cs) {
                    std::string_view ck;
                    if (auto e = cf.unescaped_key().get(ck)) return e;
                    if (ck == "state") {
                        if (auto e = read_state(cf.value(), s)) return e;
                    }
                }
            }
            last = s;
        }
    }
    return simdjson::SUCCESS;
}

std::string name_of(const Meta& m) { return !m.name.empty() ? m.name : m.generate_name; }

template <class ItemFn>
Result<void> for_each_item(std::string_view json, std::string_view what, ItemFn fn) {
    od::parser parser;
    simdjson::padded_string padded(json);
    od::document doc;
    auto fail = [&](simdjson::error_code e) {
        return make_error("the answer is not a valid {}: {}", what, simdjson::error_message(e));
    };
    if (auto e = parser.iterate(padded).get(doc)) return fail(e);
    od::object root;
    if (auto e = doc.get_object().get(root)) return fail(e);
    bool seen_items = false;
    for (auto field : root) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return fail(e);
        if (key != "items") continue;
        seen_items = true;
        od::value items_value;
        if (auto e = field.value().get(items_value)) return fail(e);
        if (items_value.is_null()) continue;
        od::array items;
        if (auto e = items_value.get_array().get(items)) return fail(e);
        for (auto item : items) {
            od::object obj;
            if (auto e = item.get_object().get(obj)) return fail(e);
            if (auto e = fn(obj)) return fail(e);
        }
    }
    if (!seen_items) return make_error("the answer is not a valid {}: no items", what);
    return {};
}

}  // namespace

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

Error status_error(long http_status, std::string_view body) {
    if (auto s = parse_status(body); s && !s->message.empty()) return Error(s->message);
    if (body.empty()) return Error(fmt::format("HTTP status {}", http_status));
    constexpr size_t MAX = 200;
    std::string text(body.substr(0, MAX));
    if (body.size() > MAX) text += "…";
    return Error(std::move(text));
}

PodPhase pod_phase(const std::optional<ContainerStateSummary>& last) {
    if (!last || !last->has_state) return PodPhase::Undefined;
    if (last->waiting) return PodPhase::Pending;
    if (last->running) return PodPhase::Running;
    if (last->terminated) return last->exit_code == 0 ? PodPhase::Succeeded : PodPhase::Terminating;
    return PodPhase::Undefined;
}

Result<std::vector<std::string>> parse_namespace_names(std::string_view json) {
    std::vector<std::string> names;
    auto r = for_each_item(json, "namespace list", [&](od::object& item) -> simdjson::error_code {
        Meta m;
        for (auto field : item) {
            std::string_view key;
            if (auto e = field.unescaped_key().get(key)) return e;
            if (key == "metadata") {
                if (auto e = read_metadata(field.value(), m)) return e;
            }
        }
        names.push_back(name_of(m));
        return simdjson::SUCCESS;
    });
    if (!r) return std::unexpected(r.error());
    return names;
}

Result<std::vector<PodData>> parse_pod_list(std::string_view json) {
    std::vector<PodData> pods;
    auto r = for_each_item(json, "pod list", [&](od::object& item) -> simdjson::error_code {
        Meta m;
        PodData pod;
        std::optional<ContainerStateSummary> last;
        for (auto field : item) {
            std::string_view key;
            if (auto e = field.unescaped_key().get(key)) return e;
            if (key == "metadata") {
                if (auto e = read_metadata(field.value(), m)) return e;
            } else if (key == "spec") {
                if (auto e = read_containers(field.value(), pod.containers)) return e;
            } else if (key == "status") {
                if (auto e = read_status(field.value(), last)) return e;
            }
        }
        pod.name = name_of(m);
        pod.namespace_ = std::move(m.namespace_);
        pod.phase = pod_phase(last);
        pods.push_back(std::move(pod));
        return simdjson::SUCCESS;
    });
    if (!r) return std::unexpected(r.error());
    return pods;
}

}  // namespace varneth

/*
 * Turns a line's parsed fields and the names of its pod and container into the strings and colours
 * a table row shows. Objects and arrays go through node_json, so a field column and the rest of a
 * message-only row write them alike. FieldCache holds the only lasting state: rows call fields_of
 * while they are drawn, then end_frame ages the entries.
 */
#include "views/components/row_look.h"

#include <vector>

#include <fmt/format.h>

#include "core/json_text.h"
#include "logs/log_export.h"
#include "logs/time_text.h"
#include "ui/source_color.h"
#include "ui/theme.h"

namespace varneth {

namespace {

// Nodes lie in one flat array, each followed by its descendants, with `end` just past them; a
// child's `end` is thus its next sibling. In {"a":{"b":1},"c":2} the root, a, b and c have ends 4,
// 3, 3 and 4, so the root's loop visits 1, then 3.
void append_json(std::string& out, const FieldTree& tree, uint32_t index) {
    const auto nodes = tree.nodes();
    const FieldNode& node = nodes[index];
    switch (node.kind) {
        case FieldKind::Object:
        case FieldKind::Array: {
            const bool object = node.kind == FieldKind::Object;
            out += object ? '{' : '[';
            for (uint32_t c = index + 1; c < node.end; c = nodes[c].end) {
                if (c != index + 1) out += ',';
                if (object) {
                    append_json_string(out, nodes[c].key);
                    out += ':';
                }
                append_json(out, tree, c);
            }
            out += object ? '}' : ']';
            break;
        }
        case FieldKind::String:
            append_json_string(out, node.value);
            break;
        case FieldKind::Number:
        case FieldKind::Bool:
        case FieldKind::Truncated:  // already JSON text
            out += node.value;
            break;
        case FieldKind::Null:
            out += "null";
            break;
    }
}

// A value for `key=value`: a string in quotes when it needs them, anything else as it is.
void append_logfmt_value(std::string& out, const FieldTree& tree, const FieldNode& node) {
    if (node.kind == FieldKind::Object || node.kind == FieldKind::Array) {
        out += node_json(tree, node);
        return;
    }
    if (node.kind == FieldKind::Null && tree.format() == FieldFormat::Json) {
        out += "null";
        return;
    }
    // Strings are quoted when they hold a blank, a quote or "=", or nothing; other values never.
    const bool quoted = node.kind == FieldKind::String &&
                        (node.value.empty() || node.value.find_first_of(" \t\n\"=") != std::string::npos);
    if (quoted)
        append_json_string(out, node.value);
    else
        out += node.value;
}

// The parts are views into the caller's characters and must not outlive them. An empty name still
// gives one empty part, so back() is valid on the result.
std::vector<std::string_view> dash_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    for (size_t p; (p = name.find('-')) != std::string_view::npos; name.remove_prefix(p + 1))
        parts.push_back(name.substr(0, p));
    parts.push_back(name);
    return parts;
}

}  // namespace

const FieldTree* FieldCache::fields_of(const LineRef& line) {
    auto [it, added] = entries_.try_emplace(line.id());
    it->second.frame = frame_;
    // A line that does not parse keeps an entry without a tree, which spares it another attempt
    // each frame.
    if (added) {
        auto parsed = parse_fields(line.data());
        if (parsed) it->second.tree = std::move(*parsed);
    }
    return it->second.tree ? &*it->second.tree : nullptr;
}

void FieldCache::end_frame() {
    // An entry last used in frame 5 survives the calls ending frames 5 and 6 and goes with that of
    // 7; pointers from fields_of hold until then.
    std::erase_if(entries_, [&](const auto& e) { return e.second.frame + 1 < frame_; });
    ++frame_;
}

std::string node_json(const FieldTree& tree, const FieldNode& node) {
    std::string out;
    // The index is worked out from the node's address, so `node` must refer into this tree's own
    // array, not to a copy.
    append_json(out, tree, static_cast<uint32_t>(&node - tree.nodes().data()));
    return out;
}

std::string field_text(const FieldTree& tree, std::string_view path) {
    const FieldNode* node = tree.find(path);
    if (!node) return {};
    if (node->kind == FieldKind::Object || node->kind == FieldKind::Array) return node_json(tree, *node);
    if (node->kind == FieldKind::Null && tree.format() == FieldFormat::Json) return "null";
    return node->value;
}

std::optional<MessageParts> message_parts(const FieldTree& tree) {
    const FieldNode* msg = tree.message();
    if (!msg) return std::nullopt;
    MessageParts out{msg->value, {}};
    const auto nodes = tree.nodes();
    for (uint32_t c = 1; c < nodes.size(); c = nodes[c].end) {
        const FieldNode& node = nodes[c];
        if (&node == msg) continue;
        // The message may sit inside an object ("log.message"): that object's other members stay.
        if (msg >= &node && msg < nodes.data() + node.end) {
            // For {"log":{"message":"hi","lvl":"x"},"n":1} this loop skips the message and adds
            // log.lvl=x; the outer loop then adds n=1.
            for (uint32_t k = c + 1; k < node.end; k = nodes[k].end) {
                if (&nodes[k] == msg) continue;
                if (!out.rest.empty()) out.rest += ' ';
                out.rest += tree.path_of(nodes[k]);
                out.rest += '=';
                append_logfmt_value(out.rest, tree, nodes[k]);
            }
            continue;
        }
        if (!out.rest.empty()) out.rest += ' ';
        out.rest += node.key;
        out.rest += '=';
        append_logfmt_value(out.rest, tree, node);
    }
    return out;
}

std::string time_text(const LogLook& look, DateTime t, std::optional<DateTime> previous) {
    // Without a previous time, as on a first row, the absolute time is shown even in relative
    // mode.
    if (look.relative_time && previous) return format_relative(t, *previous);
    return format_time(t, look.local_time ? TimeZoneChoice::Local : TimeZoneChoice::Utc);
}

std::string short_pod_name(std::string_view pod) {
    const std::vector<std::string_view> parts = dash_parts(pod);
    if (parts.size() < 3) return std::string(pod);
    std::string out;
    // Stops before the last two parts; the last is added below. "a-b-c-d" copies "a-b-", then "d".
    for (size_t i = 0; i + 2 < parts.size(); ++i) {
        out += parts[i];
        out += '-';
    }
    out += parts.back();
    return out;
}

std::string source_label(std::string_view pod, std::string_view container) {
    return fmt::format("{}/{}", short_pod_name(pod), container);
}

ImU32 source_color_u32(std::string_view pod, std::string_view container) {
    // The colour is keyed by the full pod name, not the shortened one source_label shows.
    const std::string name = fmt::format("{}/{}", pod, container);
    return ImGui::ColorConvertFloat4ToU32(ui::source_color(name, ui::current_visuals()));
}

}  // namespace varneth

#pragma once
// What a table row shows beyond the line's text: columns of its structured fields, the message
// alone with the other fields dimmed, time stamps in the local zone or as the distance from the
// line above, and the colour and short name of the pod and container it came from. Fields are
// parsed only for the rows drawn, and once while a row stays on screen.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <imgui.h>

#include "config/app_config.h"
#include "core/time_util.h"
#include "logs/log_data.h"
#include "logs/log_fields.h"

namespace varneth {

// The most field columns a table shows; further paths are kept but not drawn.
inline constexpr int MAX_FIELD_COLUMNS = 8;

// The parsed fields of the lines a table draws, by line id. Lines not asked for in the last two
// frames are forgotten, so the cache holds about two screens of rows.
class FieldCache {
  public:
    // Nothing for a line that is not a JSON object or logfmt.
    const FieldTree* fields_of(const LineRef& line);
    // Call once per frame, after the rows are drawn.
    void end_frame();
    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::optional<FieldTree> tree;
        uint64_t frame = 0;
    };
    std::unordered_map<uint64_t, Entry> entries_;
    uint64_t frame_ = 0;
};

// A node and everything below it as compact JSON: what a copy of an object gives, and what a
// column shows for one.
std::string node_json(const FieldTree& tree, const FieldNode& node);

// The text a field column shows: a scalar's value (a string without quotes), an object or array
// as compact JSON, nothing when the line has no such field.
std::string field_text(const FieldTree& tree, std::string_view path);

// A structured line split for the message-only mode: the message, and the other fields as
// `key=value` (nested ones as compact JSON) in the line's order. Nothing without a message.
struct MessageParts {
    std::string message;
    std::string rest;
};
std::optional<MessageParts> message_parts(const FieldTree& tree);

// The Timestamp column's text: the time in UTC or the local zone, or its distance from the
// previous line's time when that is asked for and the previous line has one.
std::string time_text(const LogLook& look, DateTime t, std::optional<DateTime> previous);

// A pod's name as the tab title shortens it: without the second-last "-" part (the replica
// set's hash) when it has three or more parts: "shop-7d9f8c6b5-x2kqp" -> "shop-x2kqp".
std::string short_pod_name(std::string_view pod);
// The source column's text: "shop-x2kqp/app".
std::string source_label(std::string_view pod, std::string_view container);
// The colour of a pod and container in the current theme.
ImU32 source_color_u32(std::string_view pod, std::string_view container);

}  // namespace varneth

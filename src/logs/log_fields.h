#pragma once
// The fields of a structured log line (a JSON object, or logfmt `key=value` pairs) as an ordered
// tree, for the detail window's field tree and for field columns (`http.status`, `msg`). Parsing
// is bounded: a line past the size limit is refused, nesting past the depth limit is kept as its
// JSON text, and no more than a fixed number of fields is kept.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace varneth {

enum class FieldKind : uint8_t {
    Object,
    Array,
    String,
    Number,
    Bool,
    Null,       // JSON null; in logfmt a key without `=`
    Truncated,  // nested past the depth limit: `value` holds the start of its JSON text
};

struct FieldNode {
    std::string key;    // the name in its object; an array element's index ("0", "1", ...)
    std::string value;  // String: unescaped; Number: as written; Bool: "true"/"false"; Null: ""
    FieldKind kind = FieldKind::Null;
    uint32_t depth = 0;   // 0: the line itself (the root object)
    uint32_t parent = 0;  // index of the enclosing node; the root names itself
    uint32_t end = 0;     // one past the last node of this node's subtree
};

enum class FieldFormat : uint8_t { Json, Logfmt };

struct FieldLimits {
    size_t max_bytes = size_t{1} << 20;  // longer lines are not parsed
    uint32_t max_depth = 32;             // deeper values become Truncated
    uint32_t max_nodes = 4096;           // fields beyond are left out (`truncated()`)
    size_t max_truncated_text = 256;     // bytes of JSON text kept for a Truncated value
};

class FieldTree {
  public:
    FieldFormat format() const { return format_; }
    // Pre-order: the root object first, each node's children right after it, in the line's order.
    std::span<const FieldNode> nodes() const { return nodes_; }
    const FieldNode& root() const { return nodes_.front(); }
    // Some fields were left out because of the node limit.
    bool truncated() const { return truncated_; }

    // The node at a dotted path: "msg", "http.status", "items.0.id". A key that itself holds dots
    // ("log.level" written flat) matches too. Nothing when absent.
    const FieldNode* find(std::string_view path) const;
    // The line's message: the first of msg, message, log.message, @m, @message that holds a
    // scalar. Nothing when the line has none.
    const FieldNode* message() const;
    // The dotted path of a node, for a column made from it.
    std::string path_of(const FieldNode& node) const;

  private:
    friend Result<FieldTree> parse_fields(std::string_view line, const FieldLimits& limits);
    const FieldNode* find_below(uint32_t index, std::string_view path) const;

    FieldFormat format_ = FieldFormat::Json;
    std::vector<FieldNode> nodes_;
    bool truncated_ = false;
};

// A line that starts with `{` (after blanks) is read as JSON and must be one well-formed object;
// any other line as logfmt, which needs at least two `key=value` pairs and fewer bare words than
// pairs. Errors: "Line too long for fields", "Not a JSON object", "Malformed JSON: ...",
// "Not logfmt: ...".
Result<FieldTree> parse_fields(std::string_view line, const FieldLimits& limits = {});

}  // namespace varneth

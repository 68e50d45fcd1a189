// Level detection and the field tree of any line: no crash, bounded answers, and a tree whose
// shape is consistent (subtree ends, parents, depth limit, node limit) and whose every field is
// found again by its own path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logs/log_fields.h"
#include "logs/log_level.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varneth;
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    const LogLevel level = detect_level(line);
    if (level > LogLevel::Fatal) std::abort();
    LevelTracker tracker;
    const LineLevel first = tracker.next(line);
    const LineLevel second = tracker.next(line);
    if (first.level != level || first.continuation) std::abort();
    // The same line again: its own level, or the first one's when it reads as a continuation.
    if (level != LogLevel::None && second != LineLevel{level, false}) std::abort();
    if (level == LogLevel::None && second != LineLevel{}) std::abort();

    FieldLimits limits;
    limits.max_depth = 6;
    limits.max_nodes = 64;
    const auto tree = parse_fields(line, limits);
    if (!tree) return 0;
    const auto nodes = tree->nodes();
    if (nodes.empty() || nodes.size() > limits.max_nodes || nodes[0].kind != FieldKind::Object) std::abort();
    if (nodes[0].end != nodes.size()) std::abort();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const FieldNode& n = nodes[i];
        if (n.depth > limits.max_depth || n.end <= i || n.end > nodes.size()) std::abort();
        for (size_t c = i + 1; c < n.end; ++c)
            if (nodes[c].depth <= n.depth) std::abort();
        if (n.end < nodes.size() && nodes[n.end].depth > n.depth) std::abort();
        if (i > 0) {
            if (n.parent >= i || nodes[n.parent].depth + 1 != n.depth || nodes[n.parent].end < n.end)
                std::abort();
            const std::string path = tree->path_of(n);
            if (!path.empty() && !tree->find(path)) std::abort();
        }
    }
    if (const FieldNode* m = tree->message();
        m && (m->kind == FieldKind::Object || m->kind == FieldKind::Array))
        std::abort();
    return 0;
}

#pragma once
// The messages of a log view's worker queue.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cluster/line_sink.h"
#include "core/bounded_queue.h"
#include "logs/log_data.h"

namespace varneth {

struct AddSearch {
    SearchPtr search;
};

// Runs `replacement` over the stored lines, then puts it where `old` stood (same id), so that the
// search is never missing and a failed replacement leaves the old one in place.
struct ReplaceSearch {
    SearchPtr old;
    SearchPtr replacement;
};

struct LogLine {
    StreamRef stream;  // pod and container, shared by every line of the stream
    std::string line;  // one raw line without its line feed
};

// The whole lines of one received chunk (see LineChunk): one message, however many lines.
struct LogLines {
    StreamRef stream;
    LineChunk chunk;
};

// A row of the program's own about one stream (see LineSink::notice).
struct Notice {
    StreamRef stream;
    std::string text;
    std::optional<int64_t> timestamp;
    ProgramRow kind = ProgramRow::Notice;
};

struct Stop {};

using WorkerMsg = std::variant<AddSearch, ReplaceSearch, LogLine, LogLines, Notice, Stop>;

// In lines: a LogLines message weighs as many as it holds, every other message one.
inline constexpr size_t WORKER_QUEUE_CAPACITY = 22000;

using WorkerSender = BoundedSender<WorkerMsg>;
using WorkerReceiver = BoundedReceiver<WorkerMsg>;

}  // namespace varneth

#pragma once
// The messages of a log view's worker queue.

#include <string>
#include <variant>

#include "core/bounded_queue.h"
#include "logs/log_data.h"

namespace varneth {

struct AddSearch {
    SearchPtr search;
};

struct LogLine {
    StreamRef stream;  // pod and container, shared by every line of the stream
    std::string line;  // one raw line without its line feed
};

struct Stop {};

using WorkerMsg = std::variant<AddSearch, LogLine, Stop>;

inline constexpr size_t WORKER_QUEUE_CAPACITY = 22000;

using WorkerSender = BoundedSender<WorkerMsg>;
using WorkerReceiver = BoundedReceiver<WorkerMsg>;

}  // namespace varneth

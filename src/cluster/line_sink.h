#pragma once
// Where a container's reading task hands its lines. The log model implements it; readers know
// nothing of records, stores or searches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varneth {

enum class SinkStatus : uint8_t { Taken, Full, Closed };

// Whole lines of one container as a reader received them: each line followed by its line feed
// (a line never holds one), valid UTF-8.
struct LineChunk {
    std::string text;
    size_t lines = 0;
};

// What a row of the program's own tells: something about the reading (a refusal, a failure, an
// end), or an event in the life of a followed pod or container, which the view draws in a colour
// of its own.
enum class ProgramRow : uint8_t { Notice, PodAdded, PodDeleted, ContainerStarted, ContainerTerminated };

class LineSink {
  public:
    virtual ~LineSink() = default;
    // Takes one line (without its line feed). Full: the line is left as it was; wait for
    // notify_on_room. Never waits: readers run on the HTTP transfer thread.
    virtual SinkStatus offer(std::string& line) = 0;
    // Takes all the lines of a chunk or, when Full, none (the chunk is left as it was). Backlog
    // and room count lines, however they were handed over.
    virtual SinkStatus offer_lines(LineChunk& chunk) = 0;
    // Calls `fn` once, when there is room again or the consumer is gone; at once, possibly on
    // this thread, when that is already so.
    virtual void notify_on_room(std::function<void()> fn) = 0;
    // Lines handed over and not yet taken by the consumer.
    virtual size_t backlog() const = 0;
    // A row of the program's own about this container (a refusal, a failure, an end), kept apart
    // from its lines. `timestamp` (nanoseconds since the epoch) places it among the container's
    // lines; none: now.
    virtual void notice(std::string text, std::optional<int64_t> timestamp, ProgramRow kind) = 0;
};

using LineSinkPtr = std::shared_ptr<LineSink>;

}  // namespace varneth

#pragma once
// The severity of a log line, read from its text: the words loggers print (INFO, [warn],
// "error:"), the level field of JSON and logfmt lines, pino's numbers and klog's one-letter
// prefix. Lines of a stack trace that carry no level take the level of the line they continue.
// Detection reads a bounded start of the line (a JSON object up to 64 KiB whole, since its level
// field may come last), so a megabyte line costs what a short one does.

#include <cstdint>
#include <string_view>

namespace varneth {

// Ordered: a higher value is more severe, so a minimum-level filter is a comparison. None sorts
// below every level.
enum class LogLevel : uint8_t { None = 0, Trace, Debug, Info, Warn, Error, Fatal };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"; "" for None.
std::string_view level_name(LogLevel level);

// The level a line names on its own (the text after the Kubernetes time stamp), or None.
LogLevel detect_level(std::string_view text);

// Whether a line has the shape of the inside of a stack trace or traceback: indented, a frame
// ("at ...", `File "..."`), "Caused by:", "Traceback ...", "... 12 more", an exception's name.
bool looks_like_continuation(std::string_view text);

// The level of one line of a stream and where it came from.
struct LineLevel {
    LogLevel level = LogLevel::None;
    bool continuation = false;  // taken from the line above (a stack trace's inside)
    bool operator==(const LineLevel&) const = default;

    // One byte for storing beside a record: the level in the low three bits, then the flag.
    uint8_t pack() const {
        return static_cast<uint8_t>(static_cast<uint8_t>(level) | (continuation ? 8 : 0));
    }
    static LineLevel unpack(uint8_t b) {
        const uint8_t l = b & 7;
        return {l <= static_cast<uint8_t>(LogLevel::Fatal) ? static_cast<LogLevel>(l) : LogLevel::None,
                (b & 8) != 0};
    }
};

// Levels of the lines of one container, in arrival order: a line without a level of its own that
// looks like a continuation, right after a line that has a level (its own or taken), takes that
// level. Keep one per container; the lines of another container never continue this one's.
class LevelTracker {
  public:
    LineLevel next(std::string_view text);
    // Forget the line above (the stream restarted, or a line of the program's own came between).
    void reset() { previous_ = LogLevel::None; }

  private:
    LogLevel previous_ = LogLevel::None;
};

}  // namespace varneth

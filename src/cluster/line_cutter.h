#pragma once
// Cuts a byte stream that arrives in chunks of any size into lines: each line feed ends a line,
// which is handed on without its line feed (a carriage return stays part of it) and with every
// invalid UTF-8 sequence replaced. Bytes after the last line feed wait for the next chunk.
//
// A line longer than the limit is handed on as its first bytes (cut on a character boundary)
// followed by LINE_CUT_MARKER, as soon as the limit is passed; the rest of it, up to its line
// feed, is dropped. So a line without end (a hostile server) costs at most the limit, and the
// lines come out the same however the bytes are split into chunks.

#include <cstddef>
#include <string>
#include <string_view>

namespace varneth {

inline constexpr size_t DEFAULT_MAX_LINE_BYTES = size_t{1} << 20;
// Put behind the kept part of a line that was too long.
inline constexpr std::string_view LINE_CUT_MARKER = " \u2026 [line cut by varneth: longer than {} bytes]";

class LineCutter {
  public:
    explicit LineCutter(size_t max_line_bytes = DEFAULT_MAX_LINE_BYTES)
        : max_(max_line_bytes == 0 ? 1 : max_line_bytes) {}

    // Appends the lines the chunk completes (or cuts), in order, to `out`, each followed by its
    // line feed; returns how many. Lines already valid and short enough are copied as one block.
    size_t feed_lines(std::string_view chunk, std::string& out);

    // Calls `on_line(std::string)` for every line the chunk completes (or cuts), in order.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        std::string lines;
        if (feed_lines(chunk, lines) == 0) return;
        std::string_view rest(lines);
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            on_line(std::string(rest.substr(0, lf)));
            rest.remove_prefix(lf + 1);
        }
    }

    // Drops a partial line (the stream ended or is read anew).
    void clear() {
        buffer_.clear();
        discarding_ = false;
    }
    // The bytes of the line not yet complete (none while the rest of a cut line is dropped).
    std::string_view pending() const { return buffer_; }
    size_t max_line_bytes() const { return max_; }

  private:
    // The line as handed on: valid UTF-8, cut when too long.
    std::string line_text(std::string_view bytes) const;
    // Appends whole lines (each ending in a line feed) as they are handed on; returns how many.
    size_t append_lines(std::string_view lines, std::string& out) const;

    std::string buffer_;  // the start of a line, never a line feed
    size_t max_;
    bool discarding_ = false;
};

}  // namespace varneth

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

    // Calls `on_line(std::string)` for every line the chunk completes (or cuts), in order.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        if (discarding_) {
            // The rest of a line that was cut.
            const size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) return;
            discarding_ = false;
            chunk.remove_prefix(lf + 1);
        }
        buffer_.append(chunk);
        size_t start = 0;
        // Only the new bytes can hold a line feed: a long line arriving in many chunks is not
        // searched again from its beginning for every chunk.
        size_t from = scanned_;
        while (true) {
            const size_t lf = buffer_.find('\n', from);
            if (lf == std::string::npos) break;
            on_line(line_text(std::string_view(buffer_).substr(start, lf - start)));
            start = lf + 1;
            from = start;
        }
        buffer_.erase(0, start);
        scanned_ = buffer_.size();
        if (buffer_.size() > max_) {
            on_line(line_text(buffer_));
            std::string().swap(buffer_);  // a long line's room is not kept
            scanned_ = 0;
            discarding_ = true;
        }
    }

    // Drops a partial line (the stream ended or is read anew).
    void clear() {
        buffer_.clear();
        scanned_ = 0;
        discarding_ = false;
    }
    // The bytes of the line not yet complete (none while the rest of a cut line is dropped).
    std::string_view pending() const { return buffer_; }
    size_t max_line_bytes() const { return max_; }

  private:
    // The line as handed on: valid UTF-8, cut when too long.
    std::string line_text(std::string_view bytes) const;

    std::string buffer_;
    size_t scanned_ = 0;  // bytes at the start of buffer_ that hold no line feed
    size_t max_;
    bool discarding_ = false;
};

}  // namespace varneth

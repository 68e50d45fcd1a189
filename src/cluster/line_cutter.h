#pragma once
// Cuts a byte stream that arrives in chunks of any size into lines: each line feed ends a line,
// which is handed on without its line feed (a carriage return stays part of it) and with every
// invalid UTF-8 sequence replaced. Bytes after the last line feed wait for the next chunk.

#include <cstddef>
#include <string>
#include <string_view>

namespace varneth {

class LineCutter {
  public:
    // Calls `on_line(std::string)` for every line the chunk completes, in order.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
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
    }

    // Drops a partial line (the stream ended or is read anew).
    void clear() {
        buffer_.clear();
        scanned_ = 0;
    }
    // The bytes of the line not yet complete.
    std::string_view pending() const { return buffer_; }

  private:
    static std::string line_text(std::string_view bytes);

    std::string buffer_;
    size_t scanned_ = 0;  // bytes at the start of buffer_ that hold no line feed
};

}  // namespace varneth

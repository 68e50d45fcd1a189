#include "cluster/line_cutter.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "cluster/log_reader.h"

namespace varneth {

namespace {
// Appends text made of whole lines, repaired where it is not valid UTF-8. Repairing a block of
// lines gives what repairing each line would: a line feed is never part of a sequence.
void append_valid(std::string_view block, std::string& out) {
    if (block.empty()) return;
    if (simdjson::validate_utf8(block.data(), block.size()))
        out.append(block);
    else
        out += utf8_lossy(block);
}
}  // namespace

std::string LineCutter::line_text(std::string_view bytes) const {
    if (bytes.size() <= max_) return utf8_lossy(bytes);
    // Cut before the character that would cross the limit (a continuation byte never starts
    // one; a sequence is at most 4 bytes, so only the last 3 need a look).
    size_t cut = max_;
    for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
         ++back)
        --cut;
    if ((static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) cut = max_;  // not UTF-8 anyway
    std::string out = utf8_lossy(bytes.substr(0, cut));
    out += fmt::format(fmt::runtime(LINE_CUT_MARKER), max_);
    return out;
}

size_t LineCutter::append_lines(std::string_view lines, std::string& out) const {
    size_t n = 0;
    size_t block = 0;  // the start of the lines not yet appended
    size_t pos = 0;
    while (pos < lines.size()) {
        const size_t lf = lines.find('\n', pos);
        ++n;
        if (lf - pos > max_) {
            append_valid(lines.substr(block, pos - block), out);
            out += line_text(lines.substr(pos, lf - pos));
            out += '\n';
            block = lf + 1;
        }
        pos = lf + 1;
    }
    append_valid(lines.substr(block), out);
    return n;
}

size_t LineCutter::feed_lines(std::string_view chunk, std::string& out) {
    if (discarding_) {
        // The rest of a line that was cut.
        const size_t lf = chunk.find('\n');
        if (lf == std::string_view::npos) return 0;
        discarding_ = false;
        chunk.remove_prefix(lf + 1);
    }
    size_t n = 0;
    bool at_line_start = buffer_.empty();
    if (!at_line_start) {
        const size_t lf = chunk.find('\n');
        if (lf == std::string_view::npos) {
            buffer_.append(chunk);
        } else {
            // The line begun in an earlier chunk ends here.
            buffer_.append(chunk.substr(0, lf));
            out += line_text(buffer_);
            out += '\n';
            ++n;
            buffer_.clear();
            chunk.remove_prefix(lf + 1);
            at_line_start = true;
        }
    }
    if (at_line_start) {
        const size_t last = chunk.rfind('\n');
        if (last != std::string_view::npos) {
            n += append_lines(chunk.substr(0, last + 1), out);
            chunk.remove_prefix(last + 1);
        }
        buffer_.assign(chunk);
    }
    if (buffer_.size() > max_) {
        out += line_text(buffer_);
        out += '\n';
        ++n;
        std::string().swap(buffer_);  // a long line's room is not kept
        discarding_ = true;
    }
    return n;
}

}  // namespace varneth

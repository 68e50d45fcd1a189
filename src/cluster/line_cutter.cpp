#include "cluster/line_cutter.h"

#include <fmt/format.h>

#include "cluster/log_reader.h"

namespace varneth {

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

}  // namespace varneth

#include "cluster/line_cutter.h"

#include "cluster/log_reader.h"

namespace varneth {

std::string LineCutter::line_text(std::string_view bytes) {
    return utf8_lossy(bytes);
}

}  // namespace varneth

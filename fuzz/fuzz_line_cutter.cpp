// The chunk-to-line cutter: any bytes, cut into chunks at points the input chooses, give exactly
// the lines (and the pending partial line) of the same bytes fed as one chunk; every line is
// valid UTF-8, and a line that was valid UTF-8 is passed on byte for byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster/line_cutter.h"

namespace {

struct Cut {
    std::vector<std::string> lines;
    std::string pending;
};

Cut cut(std::string_view bytes, const std::vector<size_t>& points) {
    varneth::LineCutter cutter;
    Cut out;
    size_t from = 0;
    for (size_t p : points) {
        cutter.feed(bytes.substr(from, p - from),
                    [&](std::string line) { out.lines.push_back(std::move(line)); });
        from = p;
    }
    cutter.feed(bytes.substr(from), [&](std::string line) { out.lines.push_back(std::move(line)); });
    out.pending = std::string(cutter.pending());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t cuts = in.ConsumeIntegralInRange<size_t>(0, 64);
    std::vector<uint16_t> raw_points;
    for (size_t i = 0; i < cuts; ++i)
        raw_points.push_back(in.ConsumeIntegral<uint16_t>());
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    std::vector<size_t> points;
    for (uint16_t p : raw_points)
        points.push_back(bytes.empty() ? 0 : p % (bytes.size() + 1));
    std::sort(points.begin(), points.end());  // empty chunks (equal points) are allowed

    const Cut whole = cut(bytes, {});
    const Cut pieces = cut(bytes, points);
    if (pieces.lines != whole.lines || pieces.pending != whole.pending) std::abort();

    // Against the bytes themselves: one line per line feed, the rest pending.
    const size_t feeds = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (whole.lines.size() != feeds) std::abort();
    const size_t last_lf = bytes.rfind('\n');
    if (whole.pending != (last_lf == std::string::npos ? bytes : bytes.substr(last_lf + 1))) std::abort();
    size_t start = 0;
    for (const std::string& line : whole.lines) {
        const size_t lf = bytes.find('\n', start);
        const std::string_view original = std::string_view(bytes).substr(start, lf - start);
        if (!simdjson::validate_utf8(line.data(), line.size())) std::abort();
        if (simdjson::validate_utf8(original.data(), original.size()) && line != original) std::abort();
        if (line.find('\n') != std::string::npos) std::abort();
        start = lf + 1;
    }
    return 0;
}

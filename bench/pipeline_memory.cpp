// Resident memory per stored line: 1,000,000 lines of 120 bytes through the worker path (parse,
// the two default searches, insert). Baseline in the same run: the text itself (120 bytes a
// line) and the same lines kept as plain std::string values.
// Target: at most 2 x the text size.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "config/app_config.h"
#include "logs/search_svc.h"
#include "pipeline_lines.h"

using namespace varneth;

static long resident_bytes() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    constexpr size_t LINE = 120;

    std::vector<SearchPtr> defaults = {
        std::make_shared<Search>(Uuid::new_v4(), *Regex::compile(ERRORS_QUERY), SearchDisplay{"Errors"}),
        std::make_shared<Search>(Uuid::new_v4(), *Regex::compile(WARNINGS_QUERY), SearchDisplay{"Warnings"})};
    SearchSvc svc(defaults);
    auto store = std::make_unique<LogStore>();
    std::optional<int64_t> last;
    const StreamRef stream = StreamIdentity::make("web-1", "app");

    malloc_trim(0);
    const long before = resident_bytes();
    for (size_t i = 0; i < n; ++i) {
        LogLine msg{stream, bench::make_line(i, LINE)};
        svc.handle_log_line(*store, last, msg);
    }
    malloc_trim(0);
    const long after = resident_bytes();
    const double per_line = double(after - before) / double(n);

    // Baseline: the same lines as plain strings in a vector.
    std::vector<std::string> plain;
    plain.reserve(n);
    const long before_plain = resident_bytes();
    for (size_t i = 0; i < n; ++i)
        plain.push_back(bench::make_line(i, LINE));
    const long after_plain = resident_bytes();

    std::printf("stored lines: %zu of %zu bytes; line header %zu bytes + text\n",
                static_cast<size_t>(store->count()), LINE, sizeof(LineHeader));
    std::printf("resident per stored line: %.1f bytes = %.2f x the text (target <= 2.00)\n", per_line,
                per_line / double(LINE));
    std::printf("baseline, std::vector<std::string>: %.1f bytes per line = %.2f x the text\n",
                double(after_plain - before_plain) / double(n),
                double(after_plain - before_plain) / double(n * LINE));
    std::printf("result: %s\n", per_line <= 2.0 * LINE ? "target met" : "target NOT met");
    return 0;
}

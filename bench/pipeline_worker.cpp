// The worker core on 1,000,000 lines: parse, match the two default saved searches, insert.
// Baseline in the same run: the two expressions alone on the same lines (the matching floor).
// Target: at least 1,000,000 lines per second on one core.

#include <chrono>
#include <cstdio>
#include <vector>

#include "config/app_config.h"
#include "logs/search_svc.h"
#include "pipeline_lines.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    std::vector<std::string> lines;
    lines.reserve(n);
    for (size_t i = 0; i < n; ++i) lines.push_back(bench::make_line(i));

    auto errors = *Regex::compile(ERRORS_QUERY);
    auto warnings = *Regex::compile(WARNINGS_QUERY);

    // Baseline: the two searches alone.
    size_t base_hits = 0;
    auto t0 = Clock::now();
    for (const auto& l : lines) base_hits += errors.is_match(l) + warnings.is_match(l);
    const double base_s = std::chrono::duration<double>(Clock::now() - t0).count();

    auto [tx, rx] = bounded_channel<WorkerMsg>(WORKER_QUEUE_CAPACITY);
    std::vector<SearchPtr> defaults = {
        std::make_shared<Search>(Uuid::new_v4(), errors, SearchDisplay{"Errors", {255, 0, 0, 255}}),
        std::make_shared<Search>(Uuid::new_v4(), warnings, SearchDisplay{"Warnings", {207, 111, 57, 255}})};
    SearchSvc svc(defaults, tx);
    LogStore store;
    std::optional<int64_t> last;
    const StreamRef stream = StreamIdentity::make("web-1", "app");
    std::vector<LogLine> msgs;
    msgs.reserve(n);
    for (auto& l : lines) msgs.push_back(LogLine{stream, std::move(l)});

    t0 = Clock::now();
    for (auto& m : msgs) svc.handle_log_line(store, last, m);
    const double core_s = std::chrono::duration<double>(Clock::now() - t0).count();

    size_t hits = svc.matches[defaults[0]->id].size() + svc.matches[defaults[1]->id].size();
    std::printf("worker core: %zu lines in %.3f s = %.0f lines/s (target >= 1000000)\n", n, core_s, n / core_s);
    std::printf("baseline (two default searches alone): %.3f s = %.0f lines/s\n", base_s, n / base_s);
    std::printf("matches: %zu (baseline %zu), stored: %zu\n", hits, base_hits, store.size());
    std::printf("result: %s\n", n / core_s >= 1'000'000 ? "target met" : "target NOT met");
    return hits == base_hits && store.size() == n ? 0 : 1;
}

// The worker core on 1,000,000 lines: parse, match the two default saved searches, insert.
// Baseline in the same run: the two expressions alone on the same lines (the matching floor).
// Target: at least 1,000,000 lines per second on one core.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <re2/re2.h>

#include "bench_clock.h"
#include "config/app_config.h"
#include "logs/search_svc.h"
#include "pipeline_lines.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

// Runs the same lines through three passes, is_match alone, RE2 alone and the worker path, and
// compares their hit counts at the end. An optional first argument replaces the count of 1,000,000
// lines.
int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    std::vector<std::string> lines;
    lines.reserve(n);
    // All lines are built before any clock starts, so generating them is in none of the timings.
    for (size_t i = 0; i < n; ++i)
        lines.push_back(bench::make_line(i));

    auto errors = *Regex::compile(ERRORS_QUERY);
    auto warnings = *Regex::compile(WARNINGS_QUERY);

    // Baseline: the two searches alone.
    size_t base_hits = 0;
    auto t0 = Clock::now();
    double c0 = bench::thread_cpu_seconds();
    // A line that matches both expressions adds 2, just as it counts once in each of the two
    // searches summed later, so the totals can be compared.
    for (const auto& l : lines)
        base_hits += errors.is_match(l) + warnings.is_match(l);
    const double base_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double base_cpu = bench::thread_cpu_seconds() - c0;

    // The same two expressions through RE2 directly, without the literal prefilter.
    size_t plain_hits = 0;
    c0 = bench::thread_cpu_seconds();
    for (const auto& l : lines) {
        const re2::StringPiece text(l.data(), l.size());
        plain_hits += RE2::PartialMatch(text, *errors.get()) + RE2::PartialMatch(text, *warnings.get());
    }
    const double plain_cpu = bench::thread_cpu_seconds() - c0;

    std::vector<SearchPtr> defaults = {
        std::make_shared<Search>(Uuid::new_v4(), errors, SearchDisplay{"Errors", {255, 0, 0, 255}}),
        std::make_shared<Search>(Uuid::new_v4(), warnings, SearchDisplay{"Warnings", {207, 111, 57, 255}})};
    SearchSvc svc(defaults);
    LogStore store;
    std::optional<int64_t> last;
    const StreamRef stream = StreamIdentity::make("web-1", "app");
    std::vector<LogLine> msgs;
    msgs.reserve(n);
    // Moves the text out of lines, so both baseline passes have to come before this loop. Filling
    // msgs ahead of the clock also keeps building the messages out of the worker's time.
    for (auto& l : lines)
        msgs.push_back(LogLine{stream, std::move(l)});

    t0 = Clock::now();
    c0 = bench::thread_cpu_seconds();
    for (auto& m : msgs)
        svc.handle_log_line(store, last, m);
    const double core_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double core_cpu = bench::thread_cpu_seconds() - c0;

    // Publishing comes after both clocks are read, so its cost is not part of the worker's figure.
    const auto published = svc.publish();
    size_t hits = published->items[0].count + published->items[1].count;
    std::printf(
        "worker core: %zu lines, %.3f s CPU = %.0f lines/s per core (target >= 1000000); wall %.3f s\n", n,
        core_cpu, n / core_cpu, core_s);
    std::printf("baseline (two default searches alone): %.3f s CPU = %.0f lines/s; wall %.3f s\n", base_cpu,
                n / base_cpu, base_s);
    std::printf(
        "baseline (the two expressions through RE2 alone, no literal prefilter): %.3f s CPU = %.0f lines/s\n",
        plain_cpu, n / plain_cpu);
    std::printf("matches: %zu (baseline %zu, RE2 alone %zu), stored: %zu\n", hits, base_hits, plain_hits,
                store.count());
    // The verdict rests on CPU time, not wall time: 1,000,000 lines in 0.8 s of CPU give 1,250,000
    // lines/s and meet the target.
    std::printf("result: %s\n", n / core_cpu >= 1'000'000 ? "target met" : "target NOT met");
    // The exit code reports only whether the hit counts agree and every line was stored; a missed
    // speed target still returns 0.
    return hits == base_hits && hits == plain_hits && store.count() == n ? 0 : 1;
}

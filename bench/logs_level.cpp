// Level detection on arrival, over a realistic mix of 1,000,000 lines: plain logger lines, JSON
// (pino numbers, zap strings), logfmt, klog, Java and Python stack traces, lines without a level.
// Baseline in the same run: splitting the same lines' Kubernetes time stamp (parse_log_line), which
// the worker already does for every line. Target: at least 4,000,000 lines per second on one core,
// a quarter of the worker's budget per line at its own target of 1,000,000 lines per second.
// Also reported: the JSON lines alone, and the structured-field parse of the JSON and logfmt lines
// (done only for rows drawn and for the detail window, never on arrival).

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "logs/log_data.h"
#include "logs/log_fields.h"
#include "logs/log_level.h"

using namespace varneth;

namespace {

// One line of the mix; `i` varies the numbers so no two lines are equal.
std::string mix_line(uint64_t i) {
    static constexpr const char* LEVELS[] = {"INFO", "INFO", "DEBUG", "INFO",
                                             "WARN", "INFO", "ERROR", "INFO"};
    static constexpr const char* TRACE[] = {
        "java.lang.IllegalStateException: pool exhausted", "\tat com.acme.Pool.borrow(Pool.java:88)",
        "\tat com.acme.Service.handle(Service.java:12)",
        "Caused by: java.net.SocketTimeoutException: Read timed out", "\t... 42 more"};
    const char* level = LEVELS[i % 8];
    switch (i % 20) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
            return fmt::format(
                "12:00:{:02}.{:03} [http-nio-8080-exec-{}] {} c.a.OrderController - order {} took {} ms",
                i % 60, i % 1000, i % 16, level, i, i % 700);
        case 5:
        case 6:
        case 7:
            return fmt::format(
                R"({{"level":{},"time":{},"pid":1,"hostname":"web-{}","req":{{"id":{},"method":"GET",)"
                R"("url":"/api/items/{}"}},"msg":"request completed","responseTime":{}}})",
                (i % 5 + 1) * 10, 1704196800000 + i, i % 7, i, i % 997, i % 300);
        case 8:
        case 9:
            return fmt::format(R"({{"ts":{}.{},"caller":"server/handler.go:{}","msg":"served","status":{},)"
                               R"("level":"{}","dur":"{}ms"}})",
                               1704196800 + i, i % 1000, i % 200, 200 + i % 5, level, i % 90);
        case 10:
        case 11:
        case 12:
            return fmt::format(
                "ts=2024-01-02T12:00:{:02}Z level={} caller=main.go:{} msg=\"cache refresh\" keys={}", i % 60,
                level, i % 300, i % 5000);
        case 13:
        case 14:
            return fmt::format(
                "I0102 12:00:{:02}.{:06}       1 controller.go:{}] \"Syncing\" key=\"default/web-{}\"",
                i % 60, i % 1'000'000, i % 400, i % 9);
        case 15:
            return fmt::format("12:00:{:02}.{:03} [main] ERROR c.a.Service - request {} failed", i % 60,
                               i % 1000, i);
        case 16:
        case 17:
            return TRACE[(i / 20) % 5];
        default:
            return fmt::format("GET /healthz 200 {}.{}ms from 10.0.{}.{}", i % 9, i % 10, i % 255, i % 200);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    std::vector<std::string> lines, stamped;
    lines.reserve(n);
    stamped.reserve(n);
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        lines.push_back(mix_line(i));
        bytes += lines.back().size();
        stamped.push_back(fmt::format("2024-01-02T12:00:00.{:09}Z {}", i % 1'000'000'000, lines.back()));
    }

    // Baseline: the time-stamp split every line already gets.
    size_t parsed = 0;
    double c0 = bench::thread_cpu_seconds();
    for (const auto& l : stamped)
        parsed += parse_log_line(l).has_value();
    const double split_cpu = bench::thread_cpu_seconds() - c0;

    // Detection with the continuation rule, one tracker as for one container.
    size_t counts[7] = {};
    size_t continued = 0;
    LevelTracker tracker;
    c0 = bench::thread_cpu_seconds();
    for (const auto& l : lines) {
        const LineLevel level = tracker.next(l);
        ++counts[static_cast<size_t>(level.level)];
        continued += level.continuation;
    }
    const double detect_cpu = bench::thread_cpu_seconds() - c0;

    // The JSON lines alone.
    std::vector<const std::string*> json;
    for (const auto& l : lines)
        if (l[0] == '{') json.push_back(&l);
    size_t json_levels = 0;
    c0 = bench::thread_cpu_seconds();
    for (const auto* l : json)
        json_levels += detect_level(*l) != LogLevel::None;
    const double json_cpu = bench::thread_cpu_seconds() - c0;

    // Field trees of the structured lines.
    size_t trees = 0, structured = 0;
    c0 = bench::thread_cpu_seconds();
    for (const auto& l : lines) {
        if (l[0] != '{' && l[0] != 't') continue;
        ++structured;
        trees += parse_fields(l).has_value();
    }
    const double fields_cpu = bench::thread_cpu_seconds() - c0;

    std::printf("level detection: %zu lines (%.1f MB), %.3f s CPU = %.0f lines/s\n", n, bytes / 1e6,
                detect_cpu, n / detect_cpu);
    std::printf("baseline (time-stamp split of the same lines): %.3f s CPU = %.0f lines/s\n", split_cpu,
                n / split_cpu);
    std::printf("JSON lines alone: %zu, %.0f lines/s\n", json.size(), json.size() / json_cpu);
    std::printf("field trees (JSON and logfmt lines): %zu of %zu parsed, %.0f lines/s\n", trees, structured,
                structured / fields_cpu);
    std::printf(
        "levels: none %zu, trace %zu, debug %zu, info %zu, warn %zu, error %zu, fatal %zu; continued %zu\n",
        counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], continued);
    std::printf("result: %s\n", n / detect_cpu >= 4'000'000 ? "target met" : "target NOT met");
    // Every JSON line names a level, every structured line parses, every stamped line splits.
    return parsed == n && json_levels == json.size() && trees == structured ? 0 : 1;
}

// Logging from several threads at full speed: every emit returns at once, whether the writer
// keeps up or the queue is full and lines are dropped. Prints emits per second, the slowest single
// emit and how many lines were dropped. Baseline: formatting the same line without queueing it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/log.h"

using namespace varneth;

namespace {

// Measures how long a caller spends in one log call, with one thread and with four, against the
// cost of only formatting the line. The threads share one logger, which the setup opens on an
// empty directory and the teardown shuts down. Each thread collects its timings privately and
// merges them into the shared globals after its loop, so no benchmark lock is taken while emits
// are timed.
std::shared_ptr<log::Logger> g_logger;
std::atomic<int64_t> g_slowest_ns{0};
std::mutex g_lat_mutex;
std::vector<int64_t> g_latencies;

void setup(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    const auto dir = std::filesystem::temp_directory_path() / "varneth-bench-log";
    std::filesystem::remove_all(dir);
    log::LoggerOptions o;
    o.dir = dir;
    o.filter = log::Filter::parse("trace");
    g_logger = *log::Logger::open(o);
    // The globals outlive a run, so they are cleared here or the figures of an earlier run would
    // mix in.
    g_slowest_ns = 0;
    std::lock_guard lock(g_lat_mutex);
    g_latencies.clear();
}

void teardown(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    // The logger is shut down and released before its directory is removed.
    g_logger->shutdown();
    g_logger.reset();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / "varneth-bench-log");
}

void BM_FormatOnly(benchmark::State& state) {
    // Taken once, so the loop measures formatting without reading the clock.
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto line = log::format_line(now, log::Level::Info, 1, "varneth::cluster::log_reader",
                                     "Starting stream for pod/container: web-7d9f/nginx", true);
        benchmark::DoNotOptimize(line);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatOnly)->Threads(1)->Threads(4)->UseRealTime();

void BM_Emit(benchmark::State& state) {
    int64_t slowest = 0;
    std::vector<int64_t> lat;
    // Room for 1,048,576 samples is reserved up front and never exceeded, so no reallocation
    // disturbs the timing. Later emits still count towards the slowest one, but not towards the
    // percentiles.
    lat.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        g_logger->log(log::Level::Info, "varneth::cluster::log_reader",
                      "Starting stream for pod/container: web-7d9f/nginx");
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        slowest = std::max<int64_t>(slowest, ns);
        if (lat.size() < lat.capacity()) lat.push_back(ns);
    }
    {
        std::lock_guard lock(g_lat_mutex);
        g_latencies.insert(g_latencies.end(), lat.begin(), lat.end());
    }
    int64_t prev = g_slowest_ns.load();
    // A failed exchange reloads prev, so the loop ends once this thread's value is stored or a
    // value at least as large is there.
    while (slowest > prev && !g_slowest_ns.compare_exchange_weak(prev, slowest)) {
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["slowest_emit_us"] = static_cast<double>(g_slowest_ns.load()) / 1000.0;
        std::lock_guard lock(g_lat_mutex);
        if (!g_latencies.empty()) {
            std::sort(g_latencies.begin(), g_latencies.end());
            auto pct = [&](double p) {
                // The index is rounded down: with 1001 samples, 0.99 gives index 990. Dividing by
                // 1000 turns nanoseconds into microseconds.
                return static_cast<double>(g_latencies[static_cast<size_t>(p * (g_latencies.size() - 1))]) /
                       1000.0;
            };
            state.counters["p50_us"] = pct(0.5);
            state.counters["p99_us"] = pct(0.99);
            state.counters["p999_us"] = pct(0.999);
        }
        state.counters["dropped"] = static_cast<double>(g_logger->dropped());
    }
}
BENCHMARK(BM_Emit)->Threads(1)->Threads(4)->UseRealTime()->Setup(setup)->Teardown(teardown);

}  // namespace

BENCHMARK_MAIN();

// How long a frame waits while a search over every stored line is added: N lines are stored (in
// time order, so that loading is quick for any store), then a search that matches every line is
// given while a frame loop reads the model once every 16 ms the way the log view does (the last
// rows of the table with their Matches column, the chips' counts). Reports the longest frame and
// the 99th percentile while the search is running, and how long the search took to show.
// Target: no frame longer than 4 ms.
//
// Uses only the model's public interface, so the same file builds against an older tree for a
// baseline in the same run (scripts/bench-store-baseline).
//
//   bench_store_frames [lines = 5000000] [line bytes = 120]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/app_config.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "logs/log_model.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

namespace {

std::string make_line(size_t s, uint64_t i, size_t bytes) {
    const int64_t ns = 1'781'000'000'000'000'000 + static_cast<int64_t>(i) * 1'000'000;
    std::string line = format_rfc3339(DateTime(std::chrono::nanoseconds(ns)), 9);
    line += fmt::format(" [web-{}/app seq={:07}] INFO orders: GET /api/orders 200 12ms", s, i);
    line.resize(bytes, 'x');
    return line;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 5'000'000;
    const size_t bytes = argc > 2 ? std::stoul(argv[2]) : 120;
    constexpr size_t STREAMS = 5;
    constexpr size_t VISIBLE = 60;

    auto runtime = Runtime::create();
    if (!runtime) return 2;
    LogModelOptions options;
    options.tick = std::chrono::milliseconds(0);
    auto model = LogModel::create((*runtime)->handle(), {}, {}, options);
    std::vector<LineSinkPtr> sinks;
    for (size_t s = 0; s < STREAMS; ++s)
        sinks.push_back(model->sink("web-" + std::to_string(s), "app"));
    const auto t_load = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        std::string line = make_line(i % STREAMS, i, bytes);
        while (sinks[i % STREAMS]->offer(line) == SinkStatus::Full)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    while (model->read().size() < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("%zu lines stored in %.1f s\n", n, ms_since(t_load) / 1000);

    // A frame: what the log view reads of the model.
    size_t sink_bytes = 0;
    auto frame = [&] {
        const auto data = model->read();
        const size_t size = data.size();
        for (size_t r = size - std::min(size, VISIBLE); r < size; ++r) {
            const auto& line = data[r];
            sink_bytes += line->raw().size() + line->searches().size();
        }
        for (const SearchPtr& s : data.searches())
            sink_bytes += data.matches(s->id).size();
    };
    std::vector<double> idle;
    for (int i = 0; i < 30; ++i) {
        const auto t = Clock::now();
        frame();
        idle.push_back(ms_since(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }

    const auto t_search = Clock::now();
    auto search = model->search(std::nullopt, "all", "seq=", std::nullopt);
    if (!search) return 2;
    std::vector<double> frames;
    bool shown = false;
    while (!shown && ms_since(t_search) < 600'000) {
        const auto t = Clock::now();
        frame();
        frames.push_back(ms_since(t));
        {
            const auto data = model->read();
            shown = data.matches((*search)->id).size() == n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const double search_ms = ms_since(t_search);
    std::sort(frames.begin(), frames.end());
    std::sort(idle.begin(), idle.end());
    const auto pct = [](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
    };
    std::printf("idle frames: median %.2f ms, longest %.2f ms\n", pct(idle, 0.5), idle.back());
    std::printf(
        "search over %zu lines %s after %.0f ms; %zu frames meanwhile: median %.2f ms, p99 %.2f ms, "
        "longest %.2f ms (target <= 4)\n",
        n, shown ? "shown" : "NOT shown", search_ms, frames.size(), pct(frames, 0.5), pct(frames, 0.99),
        frames.empty() ? 0.0 : frames.back());
    std::printf("(%zu)\n", sink_bytes % 10);
    model->close();
    model.reset();
    (*runtime)->shutdown();
    return shown ? 0 : 1;
}

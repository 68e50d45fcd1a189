// Five containers whose histories overlap in time, each delivering its history as fast as the
// view takes it (as after opening a view of five busy pods): lines per second until every line is
// stored, and resident bytes per stored line. The five streams go at different speeds, so most
// lines belong somewhere in the middle of the merged order rather than at its end.
//
// Uses only the model's public interface, so the same file builds against an older tree for a
// baseline in the same run (scripts/bench-store-baseline). A run stops early at the time limit and
// reports how far it got.
//
//   bench_store_load [lines per stream = 1000000] [time limit in s = 300] [line bytes = 120]
//                    [lines: one line an offer even where the sink takes pieces]

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "logs/log_model.h"
#include "store_lines.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

namespace {

long resident_bytes() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// A reader hands on the whole lines of each piece it receives as one offer; the older trees of
// the baseline take one line an offer, so the benchmark uses what the tree's sink has.
template <class T>
struct ChunkArg;
template <class C, class R, class A>
struct ChunkArg<R (C::*)(A&)> {
    using type = A;
};

template <class Sink>
requires requires {
    &Sink::offer_lines;
}
bool offer_text(Sink& sink, std::string& text, size_t lines, const std::atomic<bool>& give_up) {
    typename ChunkArg<decltype(&Sink::offer_lines)>::type chunk;
    chunk.text = std::move(text);
    chunk.lines = lines;
    while (sink.offer_lines(chunk) == SinkStatus::Full && !give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
}

template <class Sink>
bool offer_one_by_one(Sink& sink, std::string& text, const std::atomic<bool>& give_up) {
    std::string_view rest(text);
    while (!rest.empty() && !give_up) {
        const size_t lf = rest.find('\n');
        std::string line(rest.substr(0, lf));
        while (sink.offer(line) == SinkStatus::Full && !give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        rest.remove_prefix(lf + 1);
    }
    return false;
}

template <class Sink>
bool offer_text(Sink& sink, std::string& text, size_t, const std::atomic<bool>& give_up) {
    return offer_one_by_one(sink, text, give_up);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t per_stream = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const double limit_s = argc > 2 ? std::stod(argv[2]) : 300;
    const size_t bytes = argc > 3 ? std::stoul(argv[3]) : 120;
    const bool one_by_one = argc > 4 && std::string(argv[4]) == "lines";
    constexpr size_t STREAMS = 5;
    const size_t total = per_stream * STREAMS;

    auto runtime = Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "no runtime\n");
        return 2;
    }
    LogModelOptions options;
    options.tick = std::chrono::milliseconds(0);
    // The two searches every view starts with.
    std::vector<SavedSearch> searches(2);
    searches[0].name = "Errors";
    searches[0].query = *Regex::compile(ERRORS_QUERY);
    searches[1].name = "Warnings";
    searches[1].query = *Regex::compile(WARNINGS_QUERY);
    malloc_trim(0);
    const long rss0 = resident_bytes();
    auto model = LogModel::create((*runtime)->handle(), searches, {}, options);
    std::vector<LineSinkPtr> sinks;
    for (size_t s = 0; s < STREAMS; ++s)
        sinks.push_back(model->sink("web-" + std::to_string(s), "app"));

    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    const auto deadline = t0 + std::chrono::duration<double>(limit_s);
    std::atomic<bool> give_up = false;
    std::atomic<bool> chunked = false;
    // One feeder, as the transfer thread of the readers: stream s sends (s + 1) * 100 lines a
    // round, so the slow streams fall behind in time and their lines go far into the middle.
    std::thread feeder([&] {
        std::vector<store_bench::LineGenerator> gens;
        for (size_t s = 0; s < STREAMS; ++s)
            gens.emplace_back(s, bytes, 1'000'000);
        size_t sent = 0;
        while (sent < total && !give_up) {
            for (size_t s = 0; s < STREAMS && !give_up; ++s) {
                const size_t n = std::min<size_t>((s + 1) * 100, per_stream - gens[s].next());
                if (n == 0) continue;
                std::string text;
                text.reserve(n * (bytes + 1));
                gens[s].make(text, n);
                chunked = one_by_one ? offer_one_by_one(*sinks[s], text, give_up)
                                     : offer_text(*sinks[s], text, n, give_up);
                sent += n;
            }
        }
    });
    uint64_t stored = 0;
    while ((stored = model->read().size()) < total && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    give_up = true;
    feeder.join();
    malloc_trim(0);
    const long rss1 = resident_bytes();

    std::printf(
        "five overlapping histories: %zu of %zu lines of %zu bytes stored in %.2f s%s; handed on %s\n",
        static_cast<size_t>(stored), total, bytes, wall, stored < total ? " (time limit)" : "",
        chunked ? "as readers do, the lines of each piece together" : "one line an offer");
    std::printf("load rate: %.0f lines/s wall, %.0f lines per CPU second (all threads)\n",
                double(stored) / wall, double(stored) / cpu);
    std::printf("resident: %.1f bytes per stored line = text + %.1f\n", double(rss1 - rss0) / double(stored),
                double(rss1 - rss0) / double(stored) - double(bytes));
    model->close();
    model.reset();
    (*runtime)->shutdown();
    return 0;
}

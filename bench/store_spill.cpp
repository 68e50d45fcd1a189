// Days of logs in bounded memory: four containers deliver two days of history (50 M lines of 120
// bytes by default, about 6 GB of text) through the model's sinks, as fast as the view takes
// them, with a memory budget of 1 GiB; the oldest text moves to segment files in a temporary
// directory (removed at the end). Prints the resident memory against the budget over the run,
// the memory each spilled line still costs, the load rate, and whether a search added at the end
// counts exactly the generated matches.
//
// Same-run baselines: the generator alone (how fast lines can be made), and the first tenth of the
// load into a model whose budget is large enough that nothing spills (the load rate without disk).
//
//   bench_store_spill [lines = 50000000] [budget MiB = 1024] [line bytes = 120] [time limit s = 600]
//                     [where the spill directory goes = $XDG_CACHE_HOME, else ~/.cache]

#include <malloc.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "core/runtime.h"
#include "logs/log_model.h"
#include "store_lines.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t STREAMS = 4;
constexpr size_t CHUNK_LINES = 500;                // lines per delivery, as a reader hands them on
constexpr int64_t SPACING_NS = 13'824'000;         // per stream: 50 M lines over two days
constexpr std::string_view NEEDLE = "code=E4711";  // the search added at the end

long resident_bytes() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double mib(double bytes) {
    return bytes / double(1 << 20);
}

using Generator = store_bench::LineGenerator;

struct LoadResult {
    uint64_t stored = 0;
    double wall = 0;
    uint64_t expected_matches = 0;
};

// Feeds `total` lines round-robin from the four streams, CHUNK_LINES at a time, and waits until
// the model has stored them (or the deadline). `sample` is called every ~0.5 s meanwhile.
template <class Sample>
LoadResult load(LogModel& model, size_t total, size_t bytes, Clock::time_point deadline, Sample sample) {
    std::vector<LineSinkPtr> sinks;
    for (size_t s = 0; s < STREAMS; ++s)
        sinks.push_back(model.sink("web-" + std::to_string(s), "app"));
    const size_t per_stream = total / STREAMS;
    LoadResult r;
    for (uint64_t i = 0; i < per_stream; ++i)
        if (Generator::has_needle(i)) r.expected_matches += STREAMS;
    std::atomic<bool> give_up = false;
    const auto t0 = Clock::now();
    std::thread feeder([&] {
        std::vector<Generator> gens;
        for (size_t s = 0; s < STREAMS; ++s)
            gens.emplace_back(s, bytes, SPACING_NS, NEEDLE);
        while (gens[STREAMS - 1].next() < per_stream && !give_up) {
            for (size_t s = 0; s < STREAMS && !give_up; ++s) {
                LineChunk chunk;
                chunk.lines = std::min<size_t>(CHUNK_LINES, per_stream - gens[s].next());
                chunk.text.reserve(chunk.lines * (bytes + 1));
                gens[s].make(chunk.text, chunk.lines);
                while (sinks[s]->offer_lines(chunk) == SinkStatus::Full && !give_up)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    const size_t want = per_stream * STREAMS;
    auto next_sample = t0;
    while ((r.stored = model.size()) < want && Clock::now() < deadline) {
        if (Clock::now() >= next_sample) {
            sample(r.stored);
            next_sample += std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    give_up = true;
    feeder.join();
    sample(r.stored);
    return r;
}

// Lines and bytes of memory of the chunks still in memory, and lines in spilled chunks.
struct ChunkSplit {
    uint64_t resident_lines = 0;
    uint64_t spilled_lines = 0;
};

ChunkSplit chunk_split(const StoreView& view) {
    ChunkSplit c;
    for (size_t i = 0; i < view.chunk_count(); ++i) {
        const auto lines = view.chunk_lines(i);
        (lines.chunk->spilled() ? c.spilled_lines : c.resident_lines) += lines.count;
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t total = argc > 1 ? std::stoul(argv[1]) : 50'000'000;
    const uint64_t budget = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
    const size_t bytes = argc > 3 ? std::stoul(argv[3]) : 120;
    const double limit_s = argc > 4 ? std::stod(argv[4]) : 600;
    fs::path base;
    if (argc > 5) {
        base = argv[5];
    } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = fs::path(home) / ".cache";  // where the program's own cache goes
    } else {
        std::fprintf(stderr, "no cache directory: give one\n");
        return 2;
    }
    fs::create_directories(base);
    std::string pattern = (base / "varneth-spill-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path dir = pattern;
    struct statvfs vfs {};
    ::statvfs(dir.c_str(), &vfs);
    const double free_bytes = double(vfs.f_bavail) * double(vfs.f_frsize);
    const double text_bytes = double(total) * double(bytes + 1);
    std::printf("spill directory %s: %.1f GiB free, the load needs about %.1f GiB\n", dir.c_str(),
                free_bytes / double(1 << 30), text_bytes / double(1 << 30));
    if (free_bytes < text_bytes * 1.1) {
        std::fprintf(stderr, "not enough free disk\n");
        fs::remove_all(dir);
        return 2;
    }

    auto runtime = Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "no runtime\n");
        return 2;
    }
    std::vector<SavedSearch> searches(2);
    searches[0].name = "Errors";
    searches[0].query = *Regex::compile(ERRORS_QUERY);
    searches[1].name = "Warnings";
    searches[1].query = *Regex::compile(WARNINGS_QUERY);
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s));
    int failures = 0;

    // Baseline 1: the generator alone.
    {
        const size_t n = std::max<size_t>(total / 10, STREAMS * CHUNK_LINES);
        std::vector<Generator> gens;
        for (size_t s = 0; s < STREAMS; ++s)
            gens.emplace_back(s, bytes, SPACING_NS, NEEDLE);
        const auto t0 = Clock::now();
        size_t made = 0, sink = 0;
        while (made < n) {
            for (size_t s = 0; s < STREAMS; ++s) {
                std::string text;
                text.reserve(CHUNK_LINES * (bytes + 1));
                gens[s].make(text, CHUNK_LINES);
                sink += static_cast<unsigned char>(text[text.size() / 2]);
                made += CHUNK_LINES;
            }
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("baseline, the generator alone: %zu lines in %.2f s, %.0f lines/s (%zu)\n", made, wall,
                    double(made) / wall, sink % 2);
    }

    // Baseline 2: a tenth of the load, nothing spilled.
    {
        LogModelOptions options;
        options.tick = std::chrono::milliseconds(0);
        options.memory_budget = uint64_t{1} << 40;
        options.store.spill_dir = dir;
        malloc_trim(0);
        auto model = LogModel::create((*runtime)->handle(), searches, {}, options);
        const LoadResult r = load(*model, total / 10, bytes, deadline, [](uint64_t) {});
        const ChunkSplit split = chunk_split(model->snapshot()->store);
        std::printf("baseline, %zu lines with nothing spilled (%lu lines spilled): %.2f s, %.0f lines/s\n",
                    total / 10, static_cast<unsigned long>(split.spilled_lines), r.wall,
                    double(r.stored) / r.wall);
        model->close();
        while (!model->worker_finished())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (MemoryBudget::process()->used() != 0)
        std::printf("note: %.1f MiB still counted after the baseline's model went\n",
                    mib(double(MemoryBudget::process()->used())));
    malloc_trim(0);

    // The load.
    LogModelOptions options;
    options.tick = std::chrono::milliseconds(0);
    options.memory_budget = budget;
    options.store.spill_dir = dir;
    const long rss0 = resident_bytes();
    auto model = LogModel::create((*runtime)->handle(), searches, {}, options);
    long peak = 0;
    uint64_t next_report = 0;
    std::printf("budget %.0f MiB, budget + 10 %% = %.0f MiB; resident before loading %.1f MiB\n",
                mib(double(budget)), mib(double(budget) * 1.1), mib(double(rss0)));
    const LoadResult r = load(*model, total, bytes, deadline, [&](uint64_t stored) {
        const long rss = resident_bytes();
        peak = std::max(peak, rss);
        if (stored >= next_report || stored == total) {
            std::printf("  %5.1f M lines stored: resident %7.1f MiB, counted by the store %7.1f MiB\n",
                        double(stored) / 1e6, mib(double(rss)), mib(double(MemoryBudget::process()->used())));
            std::fflush(stdout);
            next_report = stored + total / 10;
        }
    });
    const long rss_loaded = resident_bytes();
    peak = std::max(peak, rss_loaded);
    const ChunkSplit split = chunk_split(model->snapshot()->store);
    std::printf("stored %lu of %zu lines of %zu bytes in %.1f s%s: %.0f lines/s\n",
                static_cast<unsigned long>(r.stored), total, bytes, r.wall,
                r.stored < total ? " (time limit)" : "", double(r.stored) / r.wall);
    std::printf("resident: peak %.1f MiB (%.2f x the budget), at the end %.1f MiB\n", mib(double(peak)),
                double(peak) / double(budget), mib(double(rss_loaded)));
    if (double(peak) > double(budget) * 1.1) {
        std::printf("FAIL: resident memory above the budget + 10 %%\n");
        ++failures;
    }
    // Everything the process holds beyond its start and the chunks still in memory counts
    // against the spilled lines (so this is an upper bound).
    const double resident_chunks = double(split.resident_lines) * double(bytes + 1 + sizeof(LineHeader));
    const double per_spilled =
        split.spilled_lines ? (double(rss_loaded - rss0) - resident_chunks) / double(split.spilled_lines) : 0;
    std::printf("spilled %lu lines, %lu in memory; memory per spilled line at most %.1f bytes\n",
                static_cast<unsigned long>(split.spilled_lines),
                static_cast<unsigned long>(split.resident_lines), per_spilled);

    // A search added at the end reads every line, most of them from disk.
    long scan_peak = 0;
    const auto s0 = Clock::now();
    auto search = model->search(std::nullopt, "needle", NEEDLE, std::nullopt);
    if (!search) {
        std::printf("FAIL: the search was not taken\n");
        ++failures;
    } else {
        while (model->searches_in_flight() > 0 && Clock::now() < deadline + std::chrono::seconds(120)) {
            scan_peak = std::max(scan_peak, resident_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double scan_s = std::chrono::duration<double>(Clock::now() - s0).count();
        const uint64_t found = model->read().matches((*search)->id).size();
        const uint64_t expected = r.stored == total ? r.expected_matches : 0;
        std::printf(
            "search added at the end: %lu matches (generated: %lu) in %.1f s, %.0f lines/s; resident "
            "meanwhile at most %.1f MiB\n",
            static_cast<unsigned long>(found), static_cast<unsigned long>(expected), scan_s,
            double(r.stored) / scan_s, mib(double(scan_peak)));
        if (found != expected) {
            std::printf("FAIL: the search's count differs from the generated matches\n");
            ++failures;
        }
    }
    model->close();
    model.reset();
    (*runtime)->shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("%s\n", failures ? "FAILED" : "all checks passed");
    return failures ? 1 : 0;
}

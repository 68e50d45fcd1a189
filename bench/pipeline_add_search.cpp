// A new search over 1,000,000 stored lines against ripgrep counting the same matches in a file
// of the same lines (the file is read once first, so it is in the page cache). The search runs
// as a view runs it: the store's chunks in parallel on two threads, each read as one block.
// Both sides are timed on the wall clock (best of three) and in CPU time.
// Targets: at most 1.0 x ripgrep's time for the literal and the case-insensitive alternations,
// 1.5 x for the others.
//
//   bench_pipeline_add_search [lines] [threads]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/search_svc.h"
#include "pipeline_lines.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_of(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

struct Timing {
    double wall = 1e9;
    double cpu = 1e9;
    long count = -1;
};

// ripgrep counting matching lines; best of `runs` for wall and CPU time each.
Timing ripgrep(const std::string& query, const std::string& file, int runs) {
    Timing t;
    for (int r = 0; r < runs; ++r) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        const double c0 = cpu_of(RUSAGE_CHILDREN);
        const auto w0 = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execlp("rg", "rg", "--count", "--no-config", "--", query.c_str(), file.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string out;
        char buf[256];
        ssize_t k;
        while ((k = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(k));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        const double cpu = cpu_of(RUSAGE_CHILDREN) - c0;
        if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) return {};
        t.wall = std::min(t.wall, wall);
        t.cpu = std::min(t.cpu, cpu);
        t.count = out.empty() ? 0 : std::stol(out);
    }
    return t;
}

// The scan a view runs for a new search, on `threads` threads; best of `runs`.
Timing scan(const StoreView& view, const std::string& query, size_t threads, int runs) {
    Timing t;
    for (int r = 0; r < runs; ++r) {
        auto search = std::make_shared<Search>(Uuid::new_v4(), *Regex::compile(query), SearchDisplay{query});
        auto entry = std::make_shared<SearchEntry>(search, view.size());
        ScanJob job(entry, search, view, nullptr);
        const double c0 = cpu_of(RUSAGE_SELF);
        const auto w0 = Clock::now();
        std::vector<std::thread> pool;
        for (size_t i = 1; i < threads; ++i)
            pool.emplace_back([&] { job.run(); });
        job.run();
        for (auto& th : pool)
            th.join();
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        const double cpu = cpu_of(RUSAGE_SELF) - c0;
        t.wall = std::min(t.wall, wall);
        t.cpu = std::min(t.cpu, cpu);
        t.count = static_cast<long>(entry->earlier_count);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const size_t threads = argc > 2 ? std::stoul(argv[2]) : 2;
    const auto file =
        std::filesystem::temp_directory_path() / ("varneth-bench-lines-" + std::to_string(getpid()));
    SearchSvc svc({});
    LogStore store;
    {
        std::ofstream out(file);
        std::optional<int64_t> last;
        const StreamRef stream = StreamIdentity::make("web-1", "app");
        for (size_t i = 0; i < n; ++i) {
            LogLine msg{stream, bench::make_line(i)};
            out << msg.line << '\n';
            svc.handle_log_line(store, last, msg);
        }
    }
    const StoreView view = store.publish();
    struct Query {
        std::string text;
        double target;
    };
    const std::vector<Query> queries = {
        {"refused", 1.0},
        {"job \\d+ in 3[0-9]{2} ms", 1.5},
        {"(?i)TIMEOUT|refused", 1.0},
        {"seq=0+4711[0-9]", 1.5},
        {"(?i)(error|timeout|refused|denied|panic)", 1.0},
        {"\\d{3}", 1.5},
    };
    std::printf("%zu lines, %.1f MB; the scan on %zu threads\n", n,
                double(std::filesystem::file_size(file)) / 1e6, threads);
    int failures = 0;
    for (const auto& q : queries) {
        const Timing rg = ripgrep(q.text, file.string(), 3);
        const Timing ours = scan(view, q.text, threads, 3);
        const double ratio = ours.wall / rg.wall;
        const bool same = ours.count == rg.count;
        std::printf(
            "query %-44s scan %6.1f ms wall %6.1f ms CPU, %7ld matches | ripgrep %6.1f ms wall %6.1f ms CPU, "
            "%7ld "
            "matches | %.2f x wall, %.2f x CPU (target <= %.1f x)%s%s\n",
            ("'" + q.text + "'").c_str(), ours.wall * 1e3, ours.cpu * 1e3, ours.count, rg.wall * 1e3,
            rg.cpu * 1e3, rg.count, ratio, ours.cpu / rg.cpu, q.target,
            ratio <= q.target ? "" : "  OVER TARGET", same ? "" : "  COUNT MISMATCH");
        failures += !same;
    }
    std::filesystem::remove(file);
    return failures ? 1 : 0;
}

// Adding a search over 1,000,000 stored lines against ripgrep counting the same matches in a
// file of the same lines (the file is read once first, so it is in the page cache).
// Target: at most 1.5 x ripgrep's time.

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logs/search_svc.h"
#include "pipeline_lines.h"

using namespace varneth;

static double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time (user + system) of the children waited for so far.
static double children_cpu() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Runs ripgrep counting matching lines; returns (CPU seconds, count), best of `runs`. CPU time,
// because the machine is shared and wall time also counts other programs.
static std::pair<double, long> ripgrep(const std::string& query, const std::string& file, int runs) {
    double best = 1e9;
    long count = -1;
    for (int r = 0; r < runs; ++r) {
        int fds[2];
        if (pipe(fds) != 0) return {-1, -1};
        const double c0 = children_cpu();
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
        const double s = children_cpu() - c0;
        if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) return {-1, -1};
        best = std::min(best, s);
        count = out.empty() ? 0 : std::stol(out);
    }
    return {best, count};
}

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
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
    int failures = 0;
    const std::vector<std::string> queries = {"refused", "job \\d+ in 3[0-9]{2} ms", "(?i)TIMEOUT|refused",
                                              "seq=0+4711[0-9]"};
    for (const auto& q : queries) {
        auto [rg_s, rg_count] = ripgrep(q, file.string(), 3);
        double best = 1e9;
        size_t ours = 0;
        for (int r = 0; r < 3; ++r) {
            auto s = std::make_shared<Search>(Uuid::new_v4(), *Regex::compile(q), SearchDisplay{q});
            const double c0 = cpu_seconds();
            svc.handle_add_search(store, s);
            best = std::min(best, cpu_seconds() - c0);
            ours = svc.read().matches(s->id).size();
            svc.remove_search(s->id);
        }
        const double ratio = best / rg_s;
        std::printf(
            "query %-26s add_search %.1f ms CPU, %zu matches | ripgrep %.1f ms CPU, %ld matches | %.2f x "
            "(target <= 1.5)%s\n",
            ("'" + q + "'").c_str(), best * 1e3, ours, rg_s * 1e3, rg_count, ratio,
            static_cast<long>(ours) == rg_count ? "" : "  COUNT MISMATCH");
        failures += static_cast<long>(ours) != rg_count;
    }
    std::filesystem::remove(file);
    return failures ? 1 : 0;
}

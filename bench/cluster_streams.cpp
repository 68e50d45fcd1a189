// Many follow streams of one log view against the fast log source (log_source/), through the
// whole pipeline with the program's real settings (readers, queue, worker with its tick, the two
// default saved searches): the program's thread count and CPU use while the streams idle, and
// while each of them delivers one line per second. Baselines in the same run: the same service
// with no view, and with a view of one follow. Targets: the thread count does not grow with the
// follows (a view has its one worker); idle CPU under 2 % of one core; at one line per second per
// follow at most 5 % of one core.
//
//     bench_cluster_streams [streams=1000] [seconds=10]

#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/kube_client.h"
#include "cluster/kube_svc.h"
#include "config/app_config.h"
#include "core/runtime.h"
#include "log_source/log_source_child.h"
#include "logs/log_model.h"

using namespace varneth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int thread_count() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    return -1;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU use of this process over `seconds`, in percent of one core.
double cpu_percent(int seconds) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (cpu_seconds() - c0) / wall * 100.0;
}

// The source's count of log answers it holds open; -1 when it cannot be read.
int open_at_source(const KubeClient& client) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<std::string>> answer;
    client.get("/stats", [&](Result<std::string> r) {
        std::lock_guard lock(m);
        answer = std::move(r);
        cv.notify_all();
    });
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 30s, [&] { return answer.has_value(); }) || !*answer) return -1;
    const std::string& body = **answer;
    const auto at = body.find("\"log_streams_open\":");
    return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 19);
}

// Waits until the source holds `n` log answers open; false after `limit`.
bool wait_open(const KubeClient& client, int n, std::chrono::seconds limit) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
        if (open_at_source(client) == n) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::vector<PodData> pods_named(const std::string& prefix, int n) {
    std::vector<PodData> pods;
    for (int i = 0; i < n; ++i) {
        PodData p;
        p.namespace_ = "default";
        p.name = fmt::format("{}-{}", prefix, i);
        p.containers = {"app"};
        pods.push_back(std::move(p));
    }
    return pods;
}

}  // namespace

int main(int argc, char** argv) {
    const int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
        unsetenv(v);

    bench::LogSourceChild source({"--lines", "0", "--tick-ms", "1000"});
    if (!source.ok()) {
        fmt::print(stderr, "the log source did not start\n");
        return 1;
    }
    setenv("KUBECONFIG", source.get("kubeconfig").c_str(), 1);
    const std::string context = source.get("context");
    auto kube = KubeSvc::create();
    if (!kube) {
        fmt::print(stderr, "{}\n", kube.error().to_string());
        return 1;
    }
    auto client = get_kube_client((*kube)->io(), context, std::nullopt);
    if (!client) {
        fmt::print(stderr, "{}\n", client.error().to_string());
        return 1;
    }
    std::vector<SavedSearch> searches = default_config().saved_searches;  // "Errors" and "Warnings"

    std::this_thread::sleep_for(1s);
    const double empty_cpu = cpu_percent(seconds);
    fmt::print("baseline, no view:          threads {:3}  CPU {:5.2f} % of a core over {} s\n",
               thread_count(), empty_cpu, seconds);
    // A view of one quiet follow: its worker thread is the view's own, whatever its follows.
    auto one = get_log_stream(**kube, {}, context, pods_named("quiet", 1), searches, false, 10, {});
    if (!wait_open(*client, 1, 60s)) {
        fmt::print(stderr, "the one follow did not open\n");
        return 1;
    }
    std::this_thread::sleep_for(1s);
    const int base_threads = thread_count();
    const double base_cpu = cpu_percent(seconds);
    fmt::print("baseline, 1 idle follow:    threads {:3}  CPU {:5.2f} % of a core over {} s\n", base_threads,
               base_cpu, seconds);
    one->close();
    if (!wait_open(*client, 0, 60s)) fmt::print(stderr, "the one follow did not close\n");
    one.reset();

    // Idle follows: the quiet pods write nothing.
    auto t0 = Clock::now();
    auto idle = get_log_stream(**kube, {}, context, pods_named("quiet", streams), searches, false, 10, {});
    if (!wait_open(*client, streams, 300s)) {
        fmt::print(stderr, "the {} idle follows did not all open\n", streams);
        return 1;
    }
    fmt::print("opened {} follows in {:.1f} s\n", streams,
               std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(2s);
    const int idle_threads = thread_count();
    const double idle_cpu = cpu_percent(seconds);
    fmt::print("{} idle follows:          threads {:3}  CPU {:5.2f} % of a core over {} s\n", streams,
               idle_threads, idle_cpu, seconds);
    t0 = Clock::now();
    idle->close();
    if (!wait_open(*client, 0, 120s)) fmt::print(stderr, "the idle follows did not all close\n");
    fmt::print("closing the view ended every follow in {:.0f} ms (seen at the source)\n",
               std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    idle.reset();

    // Busy follows: one line per second each.
    auto busy = get_log_stream(**kube, {}, context, pods_named("tick", streams), searches, false, 10, {});
    if (!wait_open(*client, streams, 300s)) {
        fmt::print(stderr, "the {} ticking follows did not all open\n", streams);
        return 1;
    }
    std::this_thread::sleep_for(3s);
    const int busy_threads = thread_count();
    const size_t lines0 = busy->size();
    const auto b0 = Clock::now();
    const double busy_cpu = cpu_percent(seconds);
    const double lines_per_s =
        double(busy->size() - lines0) / std::chrono::duration<double>(Clock::now() - b0).count();
    fmt::print(
        "{} follows, 1 line/s each: threads {:3}  CPU {:5.2f} % of a core over {} s, {:.0f} lines/s stored\n",
        streams, busy_threads, busy_cpu, seconds, lines_per_s);

    const bool threads_ok = idle_threads == base_threads && busy_threads == base_threads;
    fmt::print(
        "thread count the same as with one follow: {}; idle CPU under 2 %: {}; at 1 line/s each at most 5 %: "
        "{}\n",
        threads_ok ? "yes" : "NO", idle_cpu < 2.0 ? "yes" : "NO", busy_cpu <= 5.0 ? "yes" : "NO");

    const auto t1 = Clock::now();
    (*kube)->shutdown();
    fmt::print("shutdown with {} open follows took {:.0f} ms\n", streams,
               std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    busy.reset();
    return 0;
}

// End to end: one container's log of N pre-generated kubelet lines (about 120 bytes each) from
// the fast HTTPS log source (log_source/), read through the HTTP engine, the reading task, the
// queue and the worker with the program's real settings (the two default saved searches, the
// worker's tick), until the last line is stored. In the same run and from the same source:
// `kubectl logs --timestamps` to /dev/null, and curl to /dev/null (what the source and TLS allow).
// Target: at least twice kubectl's lines per second.
//
//     bench_pipeline_e2e [lines=1000000] [rounds=3]
//
// Rounds alternate the three readers; each figure is the best round. The CPU time per line of
// the transfer thread and of the worker is read from /proc.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/kube_svc.h"
#include "config/app_config.h"
#include "log_source/log_source_child.h"
#include "logs/log_model.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

namespace {

struct Timed {
    bool ok = false;
    double wall = 0, cpu = 0;
};

// Runs a command with its output to /dev/null; wall and CPU time (user + system) of the child.
Timed run_timed(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto t0 = Clock::now();
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Timed t;
    if (rc != 0) return t;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return t;
    t.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    t.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

// CPU seconds of each of this process's threads named `name`, by thread id.
std::map<std::string, double> thread_cpu(const std::string& name) {
    const double tick = double(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th, stime the 15th.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ut = 0, st = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) ut = std::stod(field);
            if (i == 15) st = std::stod(field);
        }
        out[e->d_name] = (ut + st) / tick;
    }
    closedir(d);
    return out;
}

// CPU seconds the threads named `name` spent since `before` was taken.
double cpu_since(const std::map<std::string, double>& before, const std::string& name) {
    double sum = 0;
    for (const auto& [tid, cpu] : thread_cpu(name)) {
        auto it = before.find(tid);
        sum += cpu - (it == before.end() ? 0.0 : it->second);
    }
    return sum;
}

struct Ours {
    bool ok = false;
    double wall = 0;
    double transfer_cpu = 0;  // the HTTP transfer thread
    double worker_cpu = 0;    // the log view's worker
};

Ours run_ours(KubeSvc& kube, const std::string& context, size_t lines,
              const std::vector<SavedSearch>& searches) {
    PodData pod;
    pod.namespace_ = "default";
    pod.name = "bulk";
    pod.containers = {"app"};
    std::mutex m;
    std::condition_variable cv;
    auto on_batch = [&] {
        std::lock_guard lock(m);
        cv.notify_all();
    };
    const auto transfer0 = thread_cpu("http_transfer");
    const auto worker0 = thread_cpu("log_worker");
    const auto t0 = Clock::now();
    // The real settings: the worker's tick, the default searches.
    auto model = get_log_stream(kube, on_batch, context, {pod}, searches, false, 3600 * 24 * 365 * 10, {});
    Ours r;
    {
        // The view is told of new lines once per tick, so the last batch is mostly seen by polling
        // the published size: every 2 ms, so that the figure is not rounded up by a coarse poll
        // (at 50 ms it was, by up to a tenth of a 0.5 s round).
        std::unique_lock lock(m);
        while (model->size() < lines && Clock::now() - t0 < std::chrono::seconds(300))
            cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ok = model->size() >= lines;
    r.transfer_cpu = cpu_since(transfer0, "http_transfer");
    r.worker_cpu = cpu_since(worker0, "log_worker");
    model->close();
    const auto t1 = Clock::now();
    while (!model->worker_finished() && Clock::now() - t1 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t lines = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
        unsetenv(v);

    bench::LogSourceChild source({"--lines", std::to_string(lines)});
    if (!source.ok()) {
        std::fprintf(stderr, "the log source did not start\n");
        return 1;
    }
    const std::string kubeconfig = source.get("kubeconfig");
    const std::string context = source.get("context");
    const std::string cache = std::filesystem::path(kubeconfig).parent_path() / "kubectl-cache";
    setenv("KUBECONFIG", kubeconfig.c_str(), 1);
    const std::string log_url =
        source.get("url") + "/api/v1/namespaces/default/pods/bulk/log?container=app&timestamps=true";

    std::vector<SavedSearch> searches = default_config().saved_searches;  // "Errors" and "Warnings"
    for (auto& s : searches)
        s.is_default = true;

    auto kube = KubeSvc::create();
    if (!kube) {
        std::fprintf(stderr, "%s\n", kube.error().to_string().c_str());
        return 1;
    }

    std::vector<double> kubectl_s, curl_s, ours_s;
    double kubectl_cpu = 1e9, transfer_cpu = 1e9, worker_cpu = 1e9;
    bool all_ok = true;
    for (int r = 0; r < rounds; ++r) {
        const Timed k = run_timed({"kubectl", "--kubeconfig", kubeconfig, "--cache-dir", cache, "logs",
                                   "--timestamps", "-n", "default", "bulk", "-c", "app"});
        const Timed c =
            run_timed({"curl", "-sS", "--fail", "--http1.1", "--cacert", source.get("ca"), "-H",
                       "Authorization: Bearer " + source.get("token"), "-o", "/dev/null", log_url});
        const Ours o = run_ours(**kube, context, lines, searches);
        if (!k.ok || !c.ok || !o.ok) {
            std::fprintf(stderr, "round %d failed: kubectl %s, curl %s, ours %s\n", r + 1,
                         k.ok ? "ok" : "FAILED", c.ok ? "ok" : "FAILED", o.ok ? "ok" : "FAILED");
            all_ok = false;
            continue;
        }
        kubectl_s.push_back(k.wall);
        curl_s.push_back(c.wall);
        ours_s.push_back(o.wall);
        kubectl_cpu = std::min(kubectl_cpu, k.cpu);
        transfer_cpu = std::min(transfer_cpu, o.transfer_cpu);
        worker_cpu = std::min(worker_cpu, o.worker_cpu);
        std::printf("round %d: ours %.2f s, kubectl %.2f s, curl %.2f s\n", r + 1, o.wall, k.wall, c.wall);
    }
    (*kube)->shutdown();
    if (ours_s.empty()) return 1;

    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const double n = double(lines);
    const double ours = n / best(ours_s), kubectl = n / best(kubectl_s), curl = n / best(curl_s);
    std::printf("lines: %zu of %s bytes from the fast log source, best of %zu rounds\n", lines,
                source.get("bytes").c_str(), ours_s.size());
    std::printf("ours (engine + reader + queue + worker, 2 searches, %lld ms tick): %9.0f lines/s\n",
                static_cast<long long>(WORKER_TICK.count()), ours);
    std::printf("baseline kubectl logs --timestamps > /dev/null:                   %9.0f lines/s\n", kubectl);
    std::printf("baseline curl > /dev/null:                                        %9.0f lines/s\n", curl);
    std::printf("CPU per line: transfer thread %.0f ns, worker %.0f ns; kubectl (whole process) %.0f ns\n",
                transfer_cpu / n * 1e9, worker_cpu / n * 1e9, kubectl_cpu / n * 1e9);
    const double ratio = ours / kubectl;
    std::printf("result: %.2f x kubectl, %.2f x curl (target >= 2.00 x kubectl): %s\n", ratio, ours / curl,
                ratio >= 2.0 ? "target met" : "target NOT met");
    return all_ok ? 0 : 1;
}

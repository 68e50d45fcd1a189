// 500 concurrent follow streams against the simulated cluster, idle once open: prints the
// program's thread count and CPU use while they idle. Baseline in the same run: the same
// runtime with no stream open. Targets: the thread count does not grow with the streams; idle
// CPU stays under 2 % of one core.
//
//     bench_cluster_streams [streams=500] [seconds=10]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/kube_client.h"
#include "cluster/kube_svc.h"
#include "core/runtime.h"

using namespace varneth;
using namespace std::chrono_literals;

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
double idle_cpu_percent(int seconds) {
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (cpu_seconds() - c0) / wall * 100.0;
}

// The simulated cluster as a child; it ends when our end of its standard input closes.
struct Sim {
    pid_t pid = -1;
    int stdin_fd = -1;
    std::string line;
    std::filesystem::path dir;

    bool start() {
        dir = std::filesystem::temp_directory_path() / fmt::format("varneth-bench-sim-{}", getpid());
        std::filesystem::create_directories(dir);
        const std::string root = VARNETH_SOURCE_DIR;
        std::vector<std::string> argv{"python3",
                                      root + "/tools/sim-cluster/sim_cluster.py",
                                      "--scenario",
                                      root + "/tools/sim-cluster/scenarios/basic.json",
                                      "--state-dir",
                                      dir.string(),
                                      "--exit-on-stdin-eof"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_fd = in[1];
        if (rc != 0) return false;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 60000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        return line.starts_with("READY ");
    }
    std::string field(const std::string& key) const {
        const auto at = line.find(" " + key + "=");
        if (at == std::string::npos) return {};
        const auto start = at + key.size() + 2;
        return line.substr(start, line.find(' ', start) - start);
    }
    ~Sim() {
        if (stdin_fd >= 0) close(stdin_fd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int streams = argc > 1 ? std::atoi(argv[1]) : 500;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
        unsetenv(v);

    Sim sim;
    if (!sim.start()) {
        fmt::print(stderr, "the simulated cluster did not start\n");
        return 1;
    }
    setenv("KUBECONFIG", sim.field("kubeconfig").c_str(), 1);
    auto kube = KubeSvc::create();
    if (!kube) {
        fmt::print(stderr, "{}\n", kube.error().to_string());
        return 1;
    }
    auto client = get_kube_client((*kube)->io(), sim.field("context"), std::nullopt);
    if (!client) {
        fmt::print(stderr, "{}\n", client.error().to_string());
        return 1;
    }

    std::this_thread::sleep_for(1s);
    const int base_threads = thread_count();
    const double base_cpu = idle_cpu_percent(seconds);
    fmt::print("baseline, no stream:  threads {:3}  idle CPU {:5.2f} % of a core over {} s\n", base_threads,
               base_cpu, seconds);

    std::atomic<int> heads{0}, dones{0}, bytes{0};
    std::vector<StreamHandle> handles;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < streams; ++i) {
        StreamCallbacks cb;
        cb.on_head = [&](long status) {
            if (status == 200) ++heads;
        };
        cb.on_chunk = [&](std::string_view chunk) {
            bytes += static_cast<int>(chunk.size());
            return ChunkAction::Continue;
        };
        cb.on_done = [&](Result<void>) { ++dones; };
        // The quiet container writes nothing new: an idle follow stream.
        handles.push_back(client->stream(log_path("default", "faulty", "quiet", false, 1), cb));
    }
    while (heads + dones < streams && std::chrono::steady_clock::now() - t0 < 180s)
        std::this_thread::sleep_for(50ms);
    const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fmt::print("opened {} of {} follow streams in {:.1f} s ({} ended early)\n", heads.load(), streams, open_s,
               dones.load());
    std::this_thread::sleep_for(2s);
    const int threads = thread_count();
    const double cpu = idle_cpu_percent(seconds);
    fmt::print(
        "{} idle streams:     threads {:3}  idle CPU {:5.2f} % of a core over {} s (transfers active: {})\n",
        heads.load(), threads, cpu, seconds, (*kube)->http().active_transfers());
    fmt::print("thread count independent of streams: {}; idle CPU under 2 %: {}\n",
               threads == base_threads ? "yes" : "NO", cpu < 2.0 ? "yes" : "NO");

    const auto t1 = std::chrono::steady_clock::now();
    (*kube)->shutdown();
    fmt::print("shutdown with {} open streams took {:.0f} ms; every stream ended: {}\n", heads.load(),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count(),
               dones.load() == streams ? "yes" : "NO");
    return 0;
}

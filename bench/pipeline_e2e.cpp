// End to end: the simulated cluster's log of one container with a long history, read through
// the HTTP engine, the reading task, the queue and the worker (tick 0), against
// `kubectl logs --timestamps` reading the same lines to /dev/null, in the same run.
// Target: at least kubectl's lines per second.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "cluster/kube_svc.h"
#include "logs/log_model.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Sim {
    pid_t pid = -1;
    int stdin_fd = -1;
    std::map<std::string, std::string> ready;
};

// Starts tools/sim-cluster on a free loopback port; empty `ready` on failure.
Sim start_sim(const fs::path& scenario, const fs::path& state) {
    Sim sim;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return sim;
    const std::string script = std::string(VARNETH_SOURCE_DIR) + "/tools/sim-cluster/sim_cluster.py";
    sim.pid = fork();
    if (sim.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execlp("python3", "python3", script.c_str(), "--scenario", scenario.c_str(), "--state-dir",
               state.c_str(), "--exit-on-stdin-eof", "--flush-interval", "0.01", nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    sim.stdin_fd = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    if (line.rfind("READY ", 0) != 0) return sim;
    std::istringstream words(line.substr(6));
    std::string kv;
    while (words >> kv)
        if (auto eq = kv.find('='); eq != std::string::npos) sim.ready[kv.substr(0, eq)] = kv.substr(eq + 1);
    return sim;
}

void stop_sim(Sim& sim) {
    if (sim.stdin_fd >= 0) close(sim.stdin_fd);
    if (sim.pid > 0) {
        kill(sim.pid, SIGTERM);
        waitpid(sim.pid, nullptr, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long history = argc > 1 ? std::stol(argv[1]) : 300000;
    const fs::path dir = fs::temp_directory_path() / ("varneth-bench-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path scenario = dir / "scenario.json";
    std::ofstream(scenario) << R"({"name":"bench","namespaces":["default"],"pods":[{"namespace":"default",)"
                            << R"("name":"bulk","containers":[{"name":"app","log":{"rate":1000,"history":)"
                            << history << R"(}}]}]})";
    Sim sim = start_sim(scenario, dir / "state");
    if (sim.ready.empty()) {
        std::fprintf(stderr, "the simulated cluster did not start\n");
        stop_sim(sim);
        return 1;
    }
    const std::string kubeconfig = sim.ready["kubeconfig"];
    const std::string context = sim.ready["context"];
    setenv("KUBECONFIG", kubeconfig.c_str(), 1);
    const int64_t since = history / 1000 + 60;

    // kubectl, reading every existing line once (no follow).
    double kubectl_s = 1e9;
    for (int r = 0; r < 2; ++r) {
        const auto t0 = Clock::now();
        const std::string cmd = "kubectl --context " + context +
                                " logs --timestamps -n default bulk -c app --since=" + std::to_string(since) +
                                "s > /dev/null";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "kubectl failed\n");
            stop_sim(sim);
            return 1;
        }
        kubectl_s = std::min(kubectl_s, std::chrono::duration<double>(Clock::now() - t0).count());
    }

    // The pipeline: from the request to the last history line stored by the worker.
    double ours_s = 1e9;
    size_t stored = 0;
    auto kube = *KubeSvc::create();
    for (int r = 0; r < 2; ++r) {
        PodData pod;
        pod.namespace_ = "default";
        pod.name = "bulk";
        pod.containers = {"app"};
        LogModelOptions o;
        o.tick = std::chrono::milliseconds(0);
        const auto t0 = Clock::now();
        auto stream = get_log_stream(*kube, {}, context, {pod}, {}, false, since, o);
        while (stream->size() < static_cast<size_t>(history) && Clock::now() - t0 < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ours_s = std::min(ours_s, std::chrono::duration<double>(Clock::now() - t0).count());
        stored = stream->size();
    }
    kube->shutdown();
    stop_sim(sim);
    fs::remove_all(dir);

    const double ours_rate = double(history) / ours_s, kubectl_rate = double(history) / kubectl_s;
    std::printf("lines: %ld history lines of one container (stored %zu)\n", history, stored);
    std::printf("pipeline (engine + reader + queue + worker, tick 0): %.2f s = %.0f lines/s\n", ours_s,
                ours_rate);
    std::printf("baseline kubectl logs --timestamps > /dev/null:      %.2f s = %.0f lines/s\n", kubectl_s,
                kubectl_rate);
    std::printf("result: %.2f x kubectl (target >= 1.00): %s\n", ours_rate / kubectl_rate,
                ours_rate >= kubectl_rate ? "target met" : "target NOT met");
    return stored >= static_cast<size_t>(history) ? 0 : 1;
}

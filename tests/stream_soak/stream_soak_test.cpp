// A long follow of many containers through a bad connection: twenty containers for two minutes
// while their exec credential lives 20 seconds (the server ends every follow whose token expires),
// the server cuts every connection every 15 seconds (no TLS close) and its clock runs 30 seconds
// ahead of ours. At the end every line of every container is in the view once, in order, and the
// credential plugin ran about once per credential lifetime, not once per request.
// It takes about two and a half minutes, so it is not part of the default test run (see
// tests/CMakeLists.txt: label `soak`); VARNETH_SOAK_SECONDS=N follows for N seconds instead.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "cluster/kube_svc.h"
#include "integration/cluster_test_util.h"
#include "logs/log_model.h"
#include "support/stream_check.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::chrono::seconds run_length() {
    const char* text = std::getenv("VARNETH_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

// The plugin runs the simulated cluster saw start.
size_t plugin_starts(const test::SimCluster& sim) {
    const std::string json = sim.control_get("/sim/exec-runs");
    size_t n = 0;
    for (size_t at = json.find("\"start\""); at != std::string::npos; at = json.find("\"start\"", at + 1))
        ++n;
    return n;
}

TEST(StreamSoak, TwentyContainersThroughExpiringCredentialsCutConnectionsAndASkewedClockLoseNothing) {
    constexpr int PODS = 4, CONTAINERS = 5;
    constexpr auto CUT_EVERY = 15s, LIFETIME = 20s;
    const auto run = run_length();
    std::string pods_json;
    std::vector<PodData> pods;
    for (int p = 0; p < PODS; ++p) {
        std::string containers;
        std::vector<std::string> names;
        for (int c = 0; c < CONTAINERS; ++c) {
            // Rates from 3 to 20 lines a second, so the cuts fall at every place of a second.
            containers += fmt::format(R"({}{{"name":"c{}","log":{{"rate":{},"history":20}}}})", c ? "," : "",
                                      c, 3 + (p * CONTAINERS + c) % 18);
            names.push_back(fmt::format("c{}", c));
        }
        pods_json += fmt::format(R"({}{{"namespace":"default","name":"p{}","containers":[{}]}})",
                                 p ? "," : "", p, containers);
        pods.push_back(test::pod("default", fmt::format("p{}", p), names));
    }
    test::TempDir dir;
    const auto scenario = dir.path() / "scenario.json";
    test::write_file(scenario,
                     fmt::format(R"({{"name":"soak","clockSkewSeconds":30,"namespaces":["default"],)"
                                 R"("auth":{{"cutStreamsOnExpiry":"close","exec":{{"lifetimeSeconds":{}}}}},)"
                                 R"("pods":[{}]}})",
                                 LIFETIME.count(), pods_json));
    test::SimCluster sim(test::SimClusterOptions{scenario.string(), {}, {"--flush-interval", "0.05"}});
    test::ScopedEnv kc("KUBECONFIG", sim.kubeconfig("exec").c_str());
    test::ScopedEnv p1("HTTP_PROXY", nullptr), p2("http_proxy", nullptr), p3("HTTPS_PROXY", nullptr),
        p4("https_proxy", nullptr);
    auto kube = *KubeSvc::create();
    std::vector<std::shared_ptr<LogModel>> models;
    const auto start = Clock::now();
    models.push_back(get_log_stream(*kube, {}, sim.context(), pods, {}, false, 3600));
    const LogModel& view = *models.back();

    int cuts = 0;
    while (Clock::now() - start + CUT_EVERY <= run) {
        std::this_thread::sleep_until(start + CUT_EVERY * (cuts + 1));
        sim.control_post("/sim/drop");
        ++cuts;
    }
    std::this_thread::sleep_until(start + run);
    const double followed = std::chrono::duration<double>(Clock::now() - start).count();
    // The workload stops; the view must then hold exactly what the containers wrote.
    sim.control_post("/sim/rate?rate=0");
    std::map<std::string, int64_t> written;
    for (const auto& p : pods)
        for (const auto& c : p.containers)
            written[p.name + "/" + c] = test::count_now(sim, p.name, c);
    const bool complete = test::eventually(
        [&] {
            const auto seqs = test::sequences(view);
            for (const auto& [source, n] : written) {
                const auto it = seqs.find(source);
                if (it == seqs.end() || static_cast<int64_t>(it->second.size()) < n) return false;
            }
            return true;
        },
        60s);
    const auto seqs = test::sequences(view);
    EXPECT_TRUE(complete) << "not every line arrived";
    EXPECT_FALSE(seqs.contains(""));
    int64_t lines = 0;
    for (const auto& [source, n] : written) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(seqs.contains(source));
        EXPECT_TRUE(test::contiguous_from(seqs.at(source), 1));
        EXPECT_EQ(static_cast<int64_t>(seqs.at(source).size()), n);
        lines += n;
    }
    EXPECT_EQ(test::notices(view), std::vector<std::string>{});
    EXPECT_GE(cuts, static_cast<int>(run / CUT_EVERY) - 1);

    // Credentials: renewed about once per lifetime (at most once per half lifetime, the earliest a
    // renewal may come), whatever the number of requests; none of the requests sent an expired one.
    const size_t runs = plugin_starts(sim);
    size_t requests = 0, refused = 0, most = 0;
    for (const auto& r : test::recorded_requests(sim)) {
        if (!r.path.ends_with("/log")) continue;
        ++requests;
        if (r.status == 401) ++refused;
    }
    const auto lifetimes = static_cast<size_t>(followed / static_cast<double>(LIFETIME.count()));
    EXPECT_GE(runs, lifetimes > 1 ? lifetimes - 1 : 1);
    EXPECT_LE(runs, 2 * lifetimes + 2);
    EXPECT_EQ(refused, 0u) << "a request carried an expired credential";
    // Each container was asked for again after every cut and every expiry, and not much more often.
    for (const auto& p : pods)
        for (const auto& c : p.containers) {
            const size_t asked = test::log_queries(sim, p.name, c).size();
            most = std::max(most, asked);
            EXPECT_GE(asked, static_cast<size_t>(cuts)) << p.name << "/" << c;
            EXPECT_LE(asked, 2 * (static_cast<size_t>(cuts) + runs) + 2) << p.name << "/" << c;
        }
    std::printf(
        "soak: %.0f s, %d cuts, %lld lines of %zu containers complete; %zu log requests (at most %zu for "
        "one container), %zu refused; %zu credential plugin runs for a %lld s lifetime\n",
        followed, cuts, static_cast<long long>(lines), written.size(), requests, most, refused, runs,
        static_cast<long long>(LIFETIME.count()));
    EXPECT_TRUE(test::close_all(models));
    kube->shutdown();
}

}  // namespace
}  // namespace varneth

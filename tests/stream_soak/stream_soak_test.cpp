// A long follow of many containers through a bad connection: twenty containers for two minutes
// while the server cuts every connection every 15 seconds (no TLS close) and its clock runs 30
// seconds ahead of ours. At the end every line of every container is in the view once, in order.
// It takes about two and a half minutes, so it is not part of the default test run (see
// tests/CMakeLists.txt: label `soak`).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cluster/kube_svc.h"
#include "integration/cluster_test_util.h"
#include "logs/log_model.h"
#include "support/stream_check.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;

TEST(StreamSoak, TwentyContainersThroughCutConnectionsAndASkewedClockLoseNothing) {
    constexpr int PODS = 4, CONTAINERS = 5;
    constexpr auto RUN = 120s, CUT_EVERY = 15s;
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
    test::write_file(
        scenario,
        fmt::format(R"({{"name":"soak","clockSkewSeconds":30,"namespaces":["default"],"pods":[{}]}})",
                    pods_json));
    test::SimCluster sim(test::SimClusterOptions{scenario.string(), {}, {"--flush-interval", "0.05"}});
    // The credentials' part of this run (an exec credential that expires during the follow, with
    // the server cutting streams on expiry) belongs here once the exec plugin renews credentials
    // per connection: the kubeconfig "exec" variant with a short lifetime instead of "token".
    test::ScopedEnv kc("KUBECONFIG", sim.kubeconfig().c_str());
    test::ScopedEnv p1("HTTP_PROXY", nullptr), p2("http_proxy", nullptr), p3("HTTPS_PROXY", nullptr),
        p4("https_proxy", nullptr);
    auto kube = *KubeSvc::create();
    std::vector<std::shared_ptr<LogModel>> models;
    models.push_back(get_log_stream(*kube, {}, sim.context(), pods, {}, false, 3600));
    const LogModel& view = *models.back();

    const auto start = std::chrono::steady_clock::now();
    int cuts = 0;
    while (std::chrono::steady_clock::now() - start < RUN) {
        std::this_thread::sleep_for(CUT_EVERY);
        sim.control_post("/sim/drop");
        ++cuts;
    }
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
    for (const auto& [source, n] : written) {
        SCOPED_TRACE(source);
        ASSERT_TRUE(seqs.contains(source));
        EXPECT_TRUE(test::contiguous_from(seqs.at(source), 1));
        EXPECT_EQ(static_cast<int64_t>(seqs.at(source).size()), n);
    }
    EXPECT_EQ(test::notices(view), std::vector<std::string>{});
    EXPECT_GE(cuts, 7);
    // Each container was asked for again after every cut, and not much more often.
    for (const auto& p : pods)
        for (const auto& c : p.containers) {
            const size_t requests = test::log_queries(sim, p.name, c).size();
            EXPECT_GE(requests, static_cast<size_t>(cuts)) << p.name << "/" << c;
            EXPECT_LE(requests, static_cast<size_t>(cuts) * 3 + 2) << p.name << "/" << c;
        }
    EXPECT_TRUE(test::close_all(models));
    kube->shutdown();
}

}  // namespace
}  // namespace varneth

// The pod watch against the simulated cluster: a list, then events as pods come, change labels
// and go; bookmarks; and a fresh list compared with what was known when the server has
// forgotten the watch's resourceVersion (410), whether it says so in the stream or as the answer.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "cluster/kube_svc.h"
#include "cluster/pod_watch.h"
#include "cluster_test_util.h"
#include "support/sim_cluster.h"
#include "support/stream_check.h"
#include "support/test_env.h"

using namespace varneth;
using namespace std::chrono_literals;
using test::eventually;

namespace {

constexpr const char* SCENARIO = R"({"name":"watch","namespaces":["a","b"],
  "watch":{"window":1000,"bookmarkSeconds":1},
  "defaults":{"rate":1,"history":2},
  "pods":[{"namespace":"a","name":"p1","labels":{"app":"x"},"containers":[{"name":"c"}]},
          {"namespace":"a","name":"p2","labels":{"app":"y"},"containers":[{"name":"c"}]},
          {"namespace":"b","name":"p3","labels":{"app":"x"},"containers":[{"name":"c"}]}]})";

// What the owner of a watch sees.
struct Seen {
    std::mutex mutex;
    std::map<std::string, PodInfo> pods;  // by name
    std::vector<std::string> log;         // "+p1", "~p1", "-p1"
    int synced = 0;
    int errors = 0;

    PodWatchCallbacks callbacks() {
        PodWatchCallbacks cbs;
        cbs.on_event = [this](PodEventType type, const PodInfo& pod) {
            std::lock_guard lock(mutex);
            const char mark = type == PodEventType::Added ? '+' : type == PodEventType::Deleted ? '-' : '~';
            log.push_back(mark + pod.name);
            if (type == PodEventType::Deleted)
                pods.erase(pod.name);
            else
                pods[pod.name] = pod;
        };
        cbs.on_synced = [this] {
            std::lock_guard lock(mutex);
            ++synced;
        };
        cbs.on_error = [this](const Error&) {
            std::lock_guard lock(mutex);
            ++errors;
        };
        return cbs;
    }
    std::set<std::string> names() {
        std::lock_guard lock(mutex);
        std::set<std::string> out;
        for (const auto& [name, pod] : pods)
            out.insert(name);
        return out;
    }
    bool logged(const std::string& entry) {
        std::lock_guard lock(mutex);
        return std::find(log.begin(), log.end(), entry) != log.end();
    }
};

struct WatchHarness {
    WatchHarness()
        : sim(test::SimClusterOptions{scenario_path(), {}, {}}), env("KUBECONFIG", sim.kubeconfig().c_str()) {
        kube = *KubeSvc::create();
        auto c = get_kube_client(kube->io(), sim.context(), LIST_CONNECT_TIMEOUT);
        if (!c) throw std::runtime_error(c.error().to_string());
        client = *c;
    }
    ~WatchHarness() {
        if (watch) watch->stop();
        kube->shutdown();
    }
    std::string scenario_path() {
        const auto p = dir.path() / "scenario.json";
        test::write_file(p, SCENARIO);
        return p.string();
    }
    void add_pod(const std::string& ns, const std::string& name, const std::string& app) {
        sim.control_post("/sim/pods", R"({"namespace":")" + ns + R"(","name":")" + name +
                                          R"(","labels":{"app":")" + app +
                                          R"("},"containers":[{"name":"c"}]})");
    }
    void delete_pod(const std::string& ns, const std::string& name) {
        sim.control_post("/sim/delete-pod?namespace=" + ns + "&pod=" + name + "&graceSeconds=0");
    }

    test::TempDir dir;
    test::SimCluster sim;
    test::ScopedEnv env;
    std::shared_ptr<KubeSvc> kube;
    KubeClient client;
    std::shared_ptr<PodWatch> watch;
};

TEST(PodWatch, FollowsPodsThroughBookmarksAndForgottenResourceVersions) {
    WatchHarness h;
    Seen seen;
    PodWatchOptions o;
    o.label_selector = "app=x";  // every namespace
    o.first_backoff = 100ms;
    h.watch = PodWatch::start(h.kube->io().runtime, h.client, o, seen.callbacks());

    // The list: the server's selector leaves p2 out.
    ASSERT_TRUE(eventually([&] { return seen.names() == std::set<std::string>{"p1", "p3"}; }));
    EXPECT_EQ(h.watch->stats().lists, 1u);

    // Bookmarks move the resourceVersion on while nothing changes.
    ASSERT_TRUE(eventually([&] { return h.watch->stats().bookmarks >= 2; }));

    // Changes arrive as events: a new pod, a pod whose labels now match, a deleted pod.
    h.add_pod("a", "p4", "x");
    h.sim.control_post("/sim/pod-labels?namespace=a&pod=p2", R"({"labels":{"app":"x"}})");
    h.delete_pod("a", "p1");
    ASSERT_TRUE(eventually([&] { return seen.names() == std::set<std::string>{"p2", "p3", "p4"}; }));
    EXPECT_TRUE(seen.logged("+p4"));
    EXPECT_TRUE(seen.logged("+p2"));
    EXPECT_TRUE(seen.logged("-p1"));
    EXPECT_EQ(h.watch->stats().lists, 1u) << "no list was needed for that";

    // The server forgets every change, and the watch misses some while it cannot reach the
    // server: the next watch is told 410 in its stream, and a fresh list tells the rest.
    h.sim.control_post("/sim/watch?window=0");
    h.sim.control_post("/sim/hang?on=true");
    h.sim.control_post("/sim/close-watches");
    h.delete_pod("b", "p3");
    h.add_pod("b", "p5", "x");
    h.sim.control_post("/sim/hang?on=false");
    ASSERT_TRUE(eventually([&] { return seen.names() == std::set<std::string>{"p2", "p4", "p5"}; }));
    EXPECT_TRUE(seen.logged("-p3"));
    EXPECT_TRUE(seen.logged("+p5"));
    EXPECT_GE(h.watch->stats().gone, 1u);
    EXPECT_EQ(h.watch->stats().lists, 2u);

    // A 410 as the answer itself, as some servers give it, leads to a list too.
    h.sim.control_post("/sim/watch?window=1000");
    h.sim.control_post("/sim/respond", R"({"target":"pods","code":410,"reason":"Expired","count":1})");
    h.sim.control_post("/sim/close-watches");
    ASSERT_TRUE(eventually([&] { return h.watch->stats().lists == 3; }));
    h.add_pod("a", "p6", "x");
    ASSERT_TRUE(eventually([&] { return seen.names() == std::set<std::string>{"p2", "p4", "p5", "p6"}; }));

    // Nothing was delivered twice: each pod added once (p2 when it began to match).
    std::lock_guard lock(seen.mutex);
    std::map<std::string, int> adds;
    for (const auto& e : seen.log)
        if (e[0] == '+') ++adds[e.substr(1)];
    for (const auto& [name, n] : adds)
        EXPECT_EQ(n, 1) << name;
}

TEST(PodWatch, StoppingEndsEveryRequestAndEvent) {
    WatchHarness h;
    Seen seen;
    PodWatchOptions o;
    o.namespace_name = "a";
    h.watch = PodWatch::start(h.kube->io().runtime, h.client, o, seen.callbacks());
    ASSERT_TRUE(eventually([&] { return seen.names() == std::set<std::string>{"p1", "p2"}; }));
    ASSERT_TRUE(eventually([&] { return h.kube->http().active_transfers() == 1; }));
    h.watch->stop();
    // The watch request ends at once, and the server sees its client go.
    EXPECT_TRUE(eventually([&] { return h.kube->http().active_transfers() == 0; }, 5s));
    EXPECT_TRUE(
        eventually([&] { return h.sim.control_get("/sim/watches").find("\"open\"") == std::string::npos; }));
}

}  // namespace

// Credentials over the life of a follow, against the simulated cluster: exec credentials that
// expire, a token file that rotates under streams the server cuts, credentials refused twice,
// and a slow exec plugin beside other contexts.

#include <gtest/gtest.h>

#include <simdjson.h>

#include "cluster/exec_credential.h"
#include "cluster/kube_svc.h"
#include "cluster_test_util.h"
#include "logs/log_model.h"
#include "support/stream_check.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::contiguous_from;
using test::count_of;
using test::eventually;
using test::pod;
using test::quoted;
using test::ScopedEnv;
using test::SimCluster;
using test::TempDir;

// One container at 5 lines a second.
constexpr const char* SCENARIO = R"({"name":"cred","namespaces":["default","shop"],"pods":[
  {"namespace":"default","name":"web","containers":[{"name":"calm","log":{"rate":5,"history":10}}]}]})";

class ClusterCredentials : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static TempDir scenario_dir;
        const auto path = scenario_dir.path() / "scenario.json";
        test::write_file(path, SCENARIO);
        sim_ = new SimCluster(test::SimClusterOptions{path.string(), {}, {"--flush-interval", "0.02"}});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        auto svc = KubeSvc::create(RuntimeOptions{2});
        ASSERT_TRUE(svc.has_value());
        svc_ = *svc;
        sim_->control_post("/sim/exec-plugin",
                           R"({"lifetimeSeconds": 300, "delaySeconds": 0, "mode": "ok"})");
        sim_->control_post("/sim/auth?cutStreamsOnExpiry=off");
        sim_->control_post("/sim/reset-records");
    }
    void TearDown() override {
        EXPECT_TRUE(test::close_all(models_));
        svc_.reset();
    }

    LogModel& follow(const std::string& context, const std::string& container) {
        LogModelOptions o;
        o.tick = 20ms;
        o.reader.first_backoff = 100ms;
        o.reader.max_backoff = 400ms;
        models_.push_back(
            get_log_stream(*svc_, {}, context, {pod("default", "web", {container})}, {}, false, 3600, o));
        return *models_.back();
    }
    // The plugin runs the simulated cluster saw start.
    size_t plugin_starts() const {
        const std::string json = sim_->control_get("/sim/exec-runs");
        size_t n = 0;
        for (size_t at = json.find("\"start\""); at != std::string::npos; at = json.find("\"start\"", at + 1))
            ++n;
        return n;
    }
    // Log requests of one container, and how many of them were refused.
    std::pair<size_t, size_t> log_requests(const std::string& container) const {
        size_t all = 0, refused = 0;
        for (const auto& r : test::recorded_requests(*sim_)) {
            if (r.path != "/api/v1/namespaces/default/pods/web/log" ||
                r.query.find("container=" + container) == std::string::npos)
                continue;
            ++all;
            if (r.status == 401) ++refused;
        }
        return {all, refused};
    }
    static std::vector<std::string> notices(const LogModel& model) {
        std::vector<std::string> out;
        auto view = model.read();
        for (const auto& line : view.lines())
            if (line->from_program()) out.emplace_back(line->raw());
        return out;
    }

    static SimCluster* sim_;
    TempDir dir_;
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr};
    ScopedEnv kubeconfig_{"KUBECONFIG", sim_ ? sim_->kubeconfig("all").c_str() : ""};
    std::shared_ptr<KubeSvc> svc_;
    std::vector<std::shared_ptr<LogModel>> models_;
};
SimCluster* ClusterCredentials::sim_ = nullptr;

// Exec tokens live 4 to 5 s and the server ends every follow when its token expires, as an API
// server in front of short-lived cloud tokens may: every reconnection sends a valid token, and
// the plugin runs about once per lifetime, not once per request.
TEST_F(ClusterCredentials, ExpiringExecCredentialIsRenewedForTheReconnections) {
    sim_->control_post("/sim/exec-plugin", R"({"lifetimeSeconds": 4})");
    sim_->control_post("/sim/auth?cutStreamsOnExpiry=close");
    const size_t runs_before = plugin_starts();
    const auto start = Clock::now();
    auto& s = follow(sim_->context() + "-exec", "calm");
    // 90 lines at 5 a second: 16 s of follow after the 10 lines of history, three lifetimes.
    ASSERT_TRUE(eventually([&] { return count_of(s, "web/calm") >= 90; }, 60s))
        << count_of(s, "web/calm") << " lines; requests " << sim_->control_get("/sim/requests?since=0");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(contiguous_from(test::sequences(s)["web/calm"], 1));
    EXPECT_TRUE(notices(s).empty());
    const auto [requests, refused] = log_requests("calm");
    EXPECT_GE(requests, 3u);
    EXPECT_EQ(refused, 0u) << "a reconnection carried an expired token";
    const size_t runs = plugin_starts() - runs_before;
    // At least one run per lifetime, at most one per half lifetime and one per connection.
    EXPECT_GE(runs, static_cast<size_t>(seconds / 5));
    EXPECT_LE(runs, std::min<size_t>(requests, static_cast<size_t>(seconds / 2) + 2));
    std::printf("exec credential of 4 s, %.1f s of follow: %zu log requests, %zu plugin runs\n", seconds,
                requests, runs);
}

// The token file rotates and the server ends every stream whose token has been replaced: the
// reconnection with the kept token gets 401, reads the file again and goes on at once.
TEST_F(ClusterCredentials, RotatingTokenFileIsReadAgainWhenTheServerRefusesTheKeptToken) {
    sim_->control_post("/sim/auth?cutStreamsOnExpiry=close");
    auto& s = follow(sim_->context() + "-token-file", "calm");
    size_t expected = 20;
    for (int rotation = 0; rotation < 3; ++rotation) {
        ASSERT_TRUE(eventually([&] { return count_of(s, "web/calm") >= expected; }, 30s))
            << "rotation " << rotation << ": " << count_of(s, "web/calm") << " lines";
        sim_->control_post("/sim/rotate-token?grace=0");
        expected = count_of(s, "web/calm") + 15;
    }
    ASSERT_TRUE(eventually([&] { return count_of(s, "web/calm") >= expected; }, 30s))
        << count_of(s, "web/calm");
    EXPECT_TRUE(contiguous_from(test::sequences(s)["web/calm"], 1));
    EXPECT_TRUE(notices(s).empty());
    const auto [requests, refused] = log_requests("calm");
    EXPECT_EQ(refused, 3u) << "one refusal per rotation, each followed by a fresh read";
    EXPECT_EQ(requests, 7u);
}

// Credentials that are refused again once renewed end the container with an error the user sees;
// the view's other readers are not concerned.
TEST_F(ClusterCredentials, CredentialsRefusedAgainWhenFreshEndTheContainerWithANotice) {
    const auto plugin = dir_.path() / "refused-plugin";
    const auto runs = dir_.path() / "runs";
    test::write_script(plugin, "echo run >> " + runs.string() +
                                   "\necho '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":"
                                   "\"ExecCredential\",\"status\":{\"token\":\"not-a-valid-token\"}}'\n");
    const std::string ca = "\"certificate-authority\": " + quoted(sim_->ca_path().string());
    struct Case {
        const char* name;
        std::string user;
        size_t plugin_runs;
    };
    const Case cases[] = {
        {"exec plugin",
         "\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " +
             quoted(plugin.string()) + "}",
         2},
        {"static token", "\"token\": \"not-a-valid-token\"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(runs);
        const auto path = dir_.path() / "kubeconfig";
        test::write_file(path, test::kubeconfig_text({"ctx", sim_->server_url(), ca, c.user}));
        ScopedEnv env("KUBECONFIG", path.c_str());
        sim_->control_post("/sim/reset-records");
        test::LogCapture log;
        auto& s = follow("ctx", "calm");
        ASSERT_TRUE(eventually([&] { return !notices(s).empty(); }, 30s)) << log.text();
        EXPECT_EQ(notices(s), std::vector<std::string>{
                                  "[varneth] container web/calm: Unauthorized (no longer followed)"});
        EXPECT_EQ(log.count("Log request for web/calm refused with status 401: Unauthorized"), 1u)
            << log.text();
        EXPECT_EQ(count_of(s, "web/calm"), 0u) << "the refusal is no line of the log";
        std::this_thread::sleep_for(700ms);  // room for a wrong third attempt
        EXPECT_EQ(log_requests("calm"), (std::pair<size_t, size_t>{2, 2}));
        if (c.plugin_runs > 0) {
            const std::string text = test::read_file(runs);
            EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.plugin_runs);
        }
        EXPECT_TRUE(test::close_all(models_));
    }
}

// An 8 s plugin holds two requests of its own context; a list on another context and a
// reconnection on a third go on meanwhile, and the two requests share one plugin run.
TEST_F(ClusterCredentials, SlowExecPluginStallsNoOtherContext) {
    auto& s = follow(sim_->context() + "-basic", "calm");
    ASSERT_TRUE(eventually([&] { return count_of(s, "web/calm") >= 15; }, 30s));
    sim_->control_post("/sim/exec-plugin", R"({"delaySeconds": 8})");
    const size_t runs_before = plugin_starts();
    const auto plugin_start = Clock::now();
    auto exec_namespaces = svc_->get_namespaces(sim_->context() + "-exec");
    auto exec_pods = svc_->get_pods(sim_->context() + "-exec", {NamespaceData{"shop", "shop"}});
    ASSERT_TRUE(eventually([&] { return plugin_starts() == runs_before + 1; }, 10s));

    // Meanwhile: a list on another context, and a reconnection of the follow on a third.
    const size_t before = log_requests("calm").first;
    const auto t0 = Clock::now();
    auto other = svc_->get_namespaces(sim_->context());
    sim_->control_post("/sim/close-streams?namespace=default&pod=web&container=calm");
    std::optional<Clock::duration> list_took, reconnect_took;
    ASSERT_TRUE(eventually(
        [&] {
            if (!list_took && other.state() != PromiseState::Pending) list_took = Clock::now() - t0;
            if (!reconnect_took && log_requests("calm").first > before) reconnect_took = Clock::now() - t0;
            return list_took && reconnect_took;
        },
        30s));
    auto listed = test::wait_result(other, 1s);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    const bool plugin_still_running = Clock::now() - plugin_start < 7s;

    auto namespaces = test::wait_result(exec_namespaces, 30s);
    auto pods = test::wait_result(exec_pods, 30s);
    ASSERT_TRUE(namespaces.has_value()) << namespaces.error().to_string();
    ASSERT_TRUE(pods.has_value()) << pods.error().to_string();
    EXPECT_EQ(plugin_starts(), runs_before + 1);
    // Generous bounds against the plugin's 8 s, not a measure of speed.
    EXPECT_LT(*list_took, 4s);
    EXPECT_LT(*reconnect_took, 4s);
    EXPECT_TRUE(plugin_still_running) << "the plugin ended before the checks: they proved nothing";
    std::printf("while an 8 s plugin ran: list on another context %.3f s, reconnection %.3f s\n",
                std::chrono::duration<double>(*list_took).count(),
                std::chrono::duration<double>(*reconnect_took).count());
}

}  // namespace
}  // namespace varneth

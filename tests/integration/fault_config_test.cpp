// Faults of what the client is built from: a kubeconfig that changes between requests (and
// under a running follow), exec credential plugins that hang or print garbage.

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "cluster/exec_credential.h"
#include "cluster/kube_svc.h"
#include "cluster_test_util.h"
#include "logs/log_model.h"
#include "support/stream_check.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::KubeconfigSpec;
using test::quoted;
using test::ScopedEnv;
using test::SimCluster;
using test::TempDir;
using test::write_script;

// One simulated cluster serves the whole suite, while each test gets its own directory and
// KubeSvc. KUBECONFIG names a file that doesn't exist until the test writes it, and rewriting that
// file is how the tests inject their faults.
class FaultConfig : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Static, so the directory with the scenario outlives this function and stays for as long
        // as the cluster may use it.
        static TempDir scenario_dir;
        const auto path = scenario_dir.path() / "scenario.json";
        // The container closer has 20 lines of history, writes 5 a second and has each log answer
        // ended after 40 lines, which forces a follow to reconnect.
        test::write_file(path,
                         R"({"name":"cfg","namespaces":["default","shop"],"pods":[{"namespace":"default",
            "name":"c","containers":[{"name":"closer","log":{"rate":5,"history":20,"faults":{"closeAfter":40}}}]}]})");
        sim_ = new SimCluster(test::SimClusterOptions{path.string(), {}, {"--flush-interval", "0.02"}});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        auto svc = KubeSvc::create();
        ASSERT_TRUE(svc.has_value());
        svc_ = *svc;
        // Must be the same path as the one env_ puts into KUBECONFIG.
        kubeconfig_ = dir_.path() / "kubeconfig";
    }
    // The timeout is a global setting, so the short one of the hanging-plugin test would otherwise
    // carry over into later tests.
    void TearDown() override { set_exec_plugin_timeout(EXEC_PLUGIN_TIMEOUT); }

    KubeconfigSpec spec(std::string user) const {
        // Positional: name, server, cluster_extra, user. The certificate authority is needed for
        // the client to accept the simulated cluster's certificate.
        return {"ctx", sim_->server_url(), "\"certificate-authority\": " + quoted(sim_->ca_path().string()),
                std::move(user)};
    }
    std::string good_user() const { return "\"token\": " + quoted(sim_->token()); }
    // The command is given without arguments and names the file itself, so the plugin has to be
    // executable, as write_script makes it.
    std::string exec_user(const std::filesystem::path& plugin) const {
        return "\"exec\": {\"apiVersion\": \"client.authentication.k8s.io/v1\", \"command\": " +
               quoted(plugin.string()) + "}";
    }
    // Asks for the context "ctx" whatever the file says, so a file that names its context
    // otherwise makes the call fail.
    Result<std::vector<NamespaceData>> namespaces() {
        auto p = svc_->get_namespaces("ctx");
        return test::wait_result(p, 30s);
    }

    static SimCluster* sim_;
    // Has to stay above env_: members are initialised in the order of their declaration, and env_
    // reads this path.
    TempDir dir_;
    std::filesystem::path kubeconfig_;
    ScopedEnv env_{"KUBECONFIG", (dir_.path() / "kubeconfig").c_str()};
    // A proxy configured in the surrounding shell must not come between the client and the
    // loopback server.
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr};
    std::shared_ptr<KubeSvc> svc_;
};
SimCluster* FaultConfig::sim_ = nullptr;

// Every request reads the file anew: each change, broken ones included, shows in the next
// request and in no later one.
TEST_F(FaultConfig, EveryListFollowsTheKubeconfigAsItIsThen) {
    const std::string good = test::kubeconfig_text(spec(good_user()));
    struct Step {
        const char* name;
        std::optional<std::string> file;  // none: the file is gone
        std::string expected_error;       // empty: the list arrives
    };
    // The order is part of the test: good files after broken ones show that no failure sticks, and
    // broken ones after good that no old client is reused. Half of the JSON leaves its braces
    // open, hence a load error, whereas a missing or empty file just has no contexts. The explicit
    // length of 16 keeps the two NUL bytes in the binary text, where a plain literal would end at
    // the first.
    const Step steps[] = {
        {"good", good, ""},
        {"refused token", test::kubeconfig_text(spec("\"token\": \"not-a-valid-token\"")),
         "status 401: Unauthorized"},
        {"half written", good.substr(0, good.size() / 2),
         "Failed to load kubeconfig " + kubeconfig_.string() + ": "},
        {"good again", good, ""},
        {"context renamed", test::kubeconfig_text({"other", sim_->server_url(), "", good_user()}),
         "context 'ctx' not found"},
        {"gone", std::nullopt, "context 'ctx' not found"},
        {"empty", std::string(), "context 'ctx' not found"},
        {"not a kubeconfig", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16), "Failed to load kubeconfig "},
        {"server moved to a closed port",
         test::kubeconfig_text({"ctx", "https://127.0.0.1:1", "", good_user()}), "GET /api/v1/namespaces: "},
        {"good at last", good, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        std::error_code ec;
        // Removed first in each step, so the "gone" step needs no code of its own. The error code
        // keeps the first step, which finds no file, from throwing.
        std::filesystem::remove(kubeconfig_, ec);
        if (step.file) test::write_file(kubeconfig_, *step.file);
        auto list = namespaces();
        if (step.expected_error.empty()) {
            ASSERT_TRUE(list.has_value()) << list.error().to_string();
            // The scenario has two namespaces; "All" is an entry that the client puts in front.
            EXPECT_EQ(test::labels_of(*list), (std::vector<std::string>{"All", "default", "shop"}));
        } else {
            ASSERT_FALSE(list.has_value());
            // Looks for a part only, since what follows the prefix is detail from the parser or
            // the transport.
            EXPECT_NE(list.error().to_string().find(step.expected_error), std::string::npos)
                << list.error().to_string();
        }
    }
}

// A follow keeps the client it was started with: its reconnections go on whatever becomes of
// the file, and the next view reads the file as it is then.
TEST_F(FaultConfig, RunningFollowKeepsItsClientWhenTheKubeconfigChanges) {
    test::write_file(kubeconfig_, test::kubeconfig_text(spec(good_user())));
    LogModelOptions o;
    o.tick = 20ms;
    PodData p;
    p.namespace_ = "default";
    p.name = "c";
    p.containers = {"closer"};
    auto s = get_log_stream(*svc_, {}, "ctx", {p}, {}, false, 3600, o);
    // 30 lines are the 20 of history and about two seconds of new ones. That is below the 40 at
    // which the answer ends, so the file can be broken before the first reconnection.
    ASSERT_TRUE(eventually([&] { return test::count_of(*s, "c/closer") >= 30; }, 30s));
    // The open bracket makes the file unparsable. Reaching 110 lines at 40 per answer takes at
    // least three answers (40 + 40 + 30), so at least two reconnections happen; the 90 lines
    // beyond the history need some 18 seconds at 5 a second.
    test::write_file(kubeconfig_, "clusters: [\n");  // broken from now on
    // The server ends every answer after 40 lines: the follow reconnects several times.
    ASSERT_TRUE(eventually([&] { return test::count_of(*s, "c/closer") >= 110; }, 60s))
        << test::count_of(*s, "c/closer");
    // Checks the seams between answers: numbering from 1 without a gap means that no reconnection
    // lost lines.
    EXPECT_TRUE(test::contiguous_from(test::sequences(*s)["c/closer"], 1));
    // The same KubeSvc now fails a new request, which proves that the follow ran on its own client
    // and not on a file that was still readable.
    auto list = namespaces();
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(list.error().to_string().starts_with("Failed to load kubeconfig "))
        << list.error().to_string();
}

TEST_F(FaultConfig, HangingExecPluginFailsWithinItsLimitAndIsKilled) {
    // Has to be set before the request that starts the plugin.
    set_exec_plugin_timeout(800ms);
    const auto plugin = dir_.path() / "hanging-plugin";
    // The script records its child's pid here before it waits, so the test can look for that
    // process afterwards.
    const auto child_pid = dir_.path() / "child.pid";
    // Its child holds the output pipe open too: killing the plugin alone would not end the wait.
    write_script(plugin, "sleep 60 &\necho $! > " + child_pid.string() + "\nwait\n");
    test::write_file(kubeconfig_, test::kubeconfig_text(spec(exec_user(plugin))));
    const auto start = std::chrono::steady_clock::now();
    auto list = namespaces();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().to_string(),
              "exec plugin '" + plugin.string() + "' did not finish within 0.8 seconds");
    // The lower bound shows that the plugin was given its full limit, the upper one that the wait
    // ended long before the 60 second sleep would have.
    EXPECT_GE(took, 800ms);
    EXPECT_LT(took, 10s);
    const pid_t pid = std::stoi(test::read_file(child_pid));
    // Signal 0 delivers nothing and only probes; ESRCH means that the process is gone. A killed
    // process still exists until it is reaped, so the check is repeated for a while.
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 5s))
        << "the plugin's child lives on";
}

TEST_F(FaultConfig, GarbageFromAnExecPluginIsAClearErrorThatQuotesNoneOfIt) {
    struct Case {
        const char* name;
        std::string script;
        std::string error;  // after "exec plugin '<path>': "
    };
    const std::string v1 = "client.authentication.k8s.io/v1";
    // The cases follow the checks from the outside in: JSON, kind, apiVersion, credential, expiry.
    // The Secret has a foreign apiVersion as well, yet the error expected is the one about its
    // kind, so kind has to be checked first. The text leaked-looking-value plays the secret in the
    // outputs and occurs in no expected error.
    const Case cases[] = {
        {"binary bytes", "printf 'token=leaked-looking-value\\000\\377\\376'\n",
         "its output is not a JSON ExecCredential"},
        {"nothing at all", "true\n", "its output is not a JSON ExecCredential"},
        {"cut off JSON",
         "printf '{\"apiVersion\":\"" + v1 + "\",\"kind\":\"ExecCredential\",\"status\":{\"tok'\n",
         "its output is not a JSON ExecCredential"},
        {"endless output", "yes leaked-looking-value | head -c 3000000\n",
         "its output is not a JSON ExecCredential"},
        {"another kind",
         "echo '{\"apiVersion\":\"v1\",\"kind\":\"Secret\",\"data\":{\"token\":\"leaked-looking-value\"}}'\n",
         "its output is not an ExecCredential"},
        {"another version",
         "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1alpha1\",\"kind\":\"ExecCredential\","
         "\"status\":{\"token\":\"leaked-looking-value\"}}'\n",
         "its ExecCredential has apiVersion 'client.authentication.k8s.io/v1alpha1', expected '" + v1 + "'"},
        {"no credential",
         "echo '{\"apiVersion\":\"" + v1 + "\",\"kind\":\"ExecCredential\",\"status\":{}}'\n",
         "its ExecCredential has neither a token nor a client certificate"},
        {"bad expiry",
         "echo '{\"apiVersion\":\"" + v1 +
             "\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"leaked-looking-value\","
             "\"expirationTimestamp\":\"soon\"}}'\n",
         "its ExecCredential has an invalid expirationTimestamp"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a plugin file of its own, plugin-0 to plugin-7, so the path in the message
        // ties the error to its case.
        const auto plugin = dir_.path() / ("plugin-" + std::to_string(i++));
        write_script(plugin, c.script);
        test::write_file(kubeconfig_, test::kubeconfig_text(spec(exec_user(plugin))));
        auto list = namespaces();
        ASSERT_FALSE(list.has_value());
        // Compares the whole message, not a part: a single piece of plugin output appended to it
        // would fail the test.
        EXPECT_EQ(list.error().to_string(), "exec plugin '" + plugin.string() + "': " + c.error);
    }
}

}  // namespace
}  // namespace varneth

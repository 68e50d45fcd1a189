// Faults between the program and the API server: TLS handshakes that fail, and an HTTP proxy
// that refuses the tunnel or dies in the middle of a follow and comes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cluster/kube_svc.h"
#include "cluster_test_util.h"
#include "logs/log_model.h"
#include "support/child_process.h"
#include "support/raw_http_server.h"
#include "support/stream_check.h"
#include "support/trace_log.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using test::accepts;
using test::contiguous_from;
using test::count_of;
using test::eventually;
using test::KubeconfigSpec;
using test::pod;
using test::quoted;
using test::ScopedEnv;
using test::SimCluster;
using test::TempDir;
using test::unused_port;

// With VARNETH_LOG set, this program writes the diagnostic log of every test (the secrets check).
[[maybe_unused]] const bool trace_log_installed = test::install_trace_log_from_env();

// tinyproxy on a given loopback port, in the foreground; `extra` adds configuration lines.
std::unique_ptr<test::ChildProcess> start_tinyproxy(const std::filesystem::path& dir, int port,
                                                    const std::string& extra = "") {
    const auto conf = dir / ("tinyproxy-" + std::to_string(port) + ".conf");
    test::write_file(conf, "Port " + std::to_string(port) +
                               "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" +
                               (dir / "tinyproxy.log").string() +
                               "\"\nLogLevel Info\nMaxClients 50\nTimeout 600\n" + extra);
    auto proxy = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()});
    if (!proxy->started() || !eventually([&] { return accepts(port); }, 10s)) return nullptr;
    return proxy;
}

class FaultNetwork : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = new SimCluster(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        auto svc = KubeSvc::create();
        ASSERT_TRUE(svc.has_value());
        svc_ = *svc;
        svc_->list_connect_timeout = 3s;
    }
    void TearDown() override { EXPECT_TRUE(test::close_all(streams_)); }
    void use(const KubeconfigSpec& spec) {
        const auto path = dir_.path() / "kubeconfig";
        test::write_file(path, test::kubeconfig_text(spec));
        kubeconfig_.emplace("KUBECONFIG", path.c_str());
    }
    std::string ca() const { return "\"certificate-authority\": " + quoted(sim_->ca_path().string()); }
    std::string token() const { return "\"token\": " + quoted(sim_->token()); }
    Result<std::vector<NamespaceData>> namespaces() {
        auto p = svc_->get_namespaces("ctx");
        return test::wait_result(p, 30s);
    }
    LogModel& follow(std::vector<PodData> pods) {
        LogModelOptions o;
        o.tick = 20ms;
        o.reader.first_backoff = 100ms;
        o.reader.max_backoff = 400ms;
        streams_.push_back(get_log_stream(*svc_, {}, "ctx", pods, {}, false, 3600, o));
        return *streams_.back();
    }

    static SimCluster* sim_;
    TempDir dir_;
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr};
    std::optional<ScopedEnv> kubeconfig_;
    std::shared_ptr<KubeSvc> svc_;
    std::vector<std::shared_ptr<LogModel>> streams_;
};
SimCluster* FaultNetwork::sim_ = nullptr;

// Each failing handshake fails a list with a readable error, and a log stream once: a reader
// that never had an answer does not try again.
TEST_F(FaultNetwork, FailedTlsHandshakesFailListsAndStreamsOnce) {
    test::RawHttpServer plain([](int fd, const std::string&, int) {
        test::send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    test::RawHttpServer closer([](int, const std::string&, int) {});  // hangs up on the ClientHello
    struct Case {
        const char* name;
        KubeconfigSpec spec;
        std::string expected;  // a part of the error
    };
    const Case cases[] = {
        {"plain HTTP behind an https URL", {"ctx", plain.url("https"), ca(), token()}, "TLS: "},
        {"connection closed in the handshake",
         {"ctx", closer.url("https"), ca(), token()},
         "GET /api/v1/namespaces: "},
        {"certificate for another name",
         {"ctx", sim_->server_url(), ca() + ", \"tls-server-name\": \"not-the-server.example\"", token()},
         "TLS: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.spec);
        auto list = namespaces();
        ASSERT_FALSE(list.has_value());
        EXPECT_NE(list.error().to_string().find(c.expected), std::string::npos) << list.error().to_string();

        test::LogCapture log;
        auto& s = follow({pod("default", "web-1", {"app"})});
        ASSERT_TRUE(eventually([&] { return log.count("Failed to load stream") >= 1; })) << log.text();
        std::this_thread::sleep_for(700ms);  // several back-off periods: room for a wrong retry
        EXPECT_EQ(log.count("Failed to load stream"), 1u) << log.text();
        EXPECT_EQ(s.size(), 0u);
        streams_.clear();
    }
}

TEST_F(FaultNetwork, ProxyThatRefusesTheTunnelFailsListsAndStreams) {
    const int port = unused_port();
    // Tunnels only to a port nothing uses: the API server's port is refused.
    auto proxy = start_tinyproxy(dir_.path(), port, "ConnectPort 1\n");
    ASSERT_TRUE(proxy);
    use({"ctx", sim_->server_url(),
         ca() + ", \"proxy-url\": \"http://127.0.0.1:" + std::to_string(port) + "\"", token()});
    auto list = namespaces();
    ASSERT_FALSE(list.has_value());
    EXPECT_NE(list.error().to_string().find("GET /api/v1/namespaces: "), std::string::npos)
        << list.error().to_string();

    test::LogCapture log;
    auto& s = follow({pod("default", "web-1", {"app"})});
    ASSERT_TRUE(eventually([&] { return log.count("Failed to load stream") >= 1; })) << log.text();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log.count("Failed to load stream"), 1u);
    EXPECT_EQ(s.size(), 0u);
}

TEST_F(FaultNetwork, ProxyDyingInTheMiddleOfAFollowLosesNothingOnceItIsBack) {
    const int port = unused_port();
    auto proxy = start_tinyproxy(dir_.path(), port);
    ASSERT_TRUE(proxy);
    use({"ctx", sim_->server_url(),
         ca() + ", \"proxy-url\": \"http://127.0.0.1:" + std::to_string(port) + "\"", token()});
    auto& s = follow({pod("default", "web-1", {"app"})});
    ASSERT_TRUE(eventually([&] { return count_of(s, "web-1/app") >= 110; }, 30s)) << count_of(s, "web-1/app");

    proxy->terminate();  // every tunnel goes with it; reconnections are refused
    std::this_thread::sleep_for(1500ms);
    const size_t during = count_of(s, "web-1/app");
    proxy = start_tinyproxy(dir_.path(), port);
    ASSERT_TRUE(proxy);
    // web-1/app writes 10 lines a second: the lines of the outage come, then new ones.
    ASSERT_TRUE(eventually([&] { return count_of(s, "web-1/app") >= during + 30; }, 30s));
    auto seqs = test::sequences(s);
    EXPECT_TRUE(contiguous_from(seqs["web-1/app"], 1));
    EXPECT_FALSE(seqs.contains(""));
}

}  // namespace
}  // namespace varneth

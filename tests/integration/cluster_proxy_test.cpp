// Requests through an HTTP proxy (tinyproxy, started here on a loopback port): from the
// kubeconfig's proxy-url and from the proxy variables, with the CONNECT tunnel in its log.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "cluster/kube_client.h"
#include "cluster/kube_svc.h"
#include "cluster_test_util.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using test::accepts;
using test::kubeconfig_text;
using test::KubeconfigSpec;
using test::quoted;
using test::ScopedEnv;
using test::SimCluster;
using test::TempDir;
using test::unused_port;
using test::wait_result;
using test::write_file;

// Starts `argv` with standard input from /dev/null and both outputs into `log` (or /dev/null).
pid_t spawn_server(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = log.empty() ? "/dev/null" : log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
    return pid;
}

void wait_listening(int port, const char* what) {
    for (int i = 0; i < 200 && !accepts(port); ++i)
        std::this_thread::sleep_for(50ms);
    if (!accepts(port)) throw std::runtime_error(std::string(what) + " does not listen");
}

// microsocks, a SOCKS5 server, on a loopback port; its output (one line per connection) in a file.
class SocksProxy {
  public:
    explicit SocksProxy(const std::filesystem::path& dir) : log_(dir / "microsocks.log") {
        port_ = unused_port();
        pid_ = spawn_server({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)}, log_.string());
        wait_listening(port_, "microsocks");
    }
    ~SocksProxy() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return test::read_file(log_); }

  private:
    std::filesystem::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// tinyproxy in the foreground with its own configuration and log; every CONNECT port allowed.
class TinyProxy {
  public:
    explicit TinyProxy(const std::filesystem::path& dir) : log_(dir / "tinyproxy.log") {
        port_ = unused_port();
        const auto conf = dir / "tinyproxy.conf";
        write_file(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" +
                             log_.string() + "\"\nLogLevel Info\nMaxClients 100\nTimeout 600\n");
        pid_ = spawn_server({"tinyproxy", "-d", "-c", conf.string()}, "");
        wait_listening(port_, "tinyproxy");
    }
    ~TinyProxy() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return test::read_file(log_); }

  private:
    std::filesystem::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class ClusterProxyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = new SimCluster(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        proxy_ = std::make_unique<TinyProxy>(dir_.path());
        auto svc = KubeSvc::create();
        ASSERT_TRUE(svc.has_value());
        svc_ = *svc;
    }
    void use_proxy_url(const std::string& proxy_url) {
        std::string extra = "\"certificate-authority\": " + quoted(sim_->ca_path().string());
        if (!proxy_url.empty()) extra += ", \"proxy-url\": " + quoted(proxy_url);
        const auto path = dir_.path() / "kubeconfig";
        write_file(path, kubeconfig_text(KubeconfigSpec{"ctx", sim_->server_url(), extra,
                                                        "\"token\": " + quoted(sim_->token())}));
        kubeconfig_.emplace("KUBECONFIG", path.c_str());
    }
    Result<std::vector<NamespaceData>> namespaces() {
        auto p = svc_->get_namespaces("ctx");
        return wait_result(p);
    }
    std::string connect_line() const { return "CONNECT 127.0.0.1:" + std::to_string(sim_->port()); }
    std::string dead_proxy() const { return "http://127.0.0.1:" + std::to_string(unused_port()); }

    static SimCluster* sim_;
    TempDir dir_;
    std::unique_ptr<TinyProxy> proxy_;
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr}, no_proxy_{"NO_PROXY", nullptr}, no_proxy_lower_{"no_proxy", nullptr};
    std::optional<ScopedEnv> kubeconfig_;
    std::shared_ptr<KubeSvc> svc_;
};
SimCluster* ClusterProxyTest::sim_ = nullptr;

TEST_F(ClusterProxyTest, ProxyUrlOfTheKubeconfigTunnelsThroughTheProxy) {
    use_proxy_url(proxy_->url());
    auto list = namespaces();
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ(test::labels_of(*list), (std::vector<std::string>{"All", "default", "empty", "shop"}));
    EXPECT_NE(proxy_->log().find(connect_line()), std::string::npos) << proxy_->log();
}

TEST_F(ClusterProxyTest, ProxyVariablesApplyInTheirOrder) {
    use_proxy_url("");
    {
        // An empty HTTP_PROXY does not count; https_proxy is the first non-empty one.
        ScopedEnv upper("HTTP_PROXY", "");
        ScopedEnv lower("https_proxy", proxy_->url().c_str());
        auto list = namespaces();
        ASSERT_TRUE(list.has_value()) << list.error().to_string();
        EXPECT_NE(proxy_->log().find(connect_line()), std::string::npos);
    }
    {
        // HTTP_PROXY comes first: a dead proxy there fails the request even with a good https_proxy.
        ScopedEnv upper("HTTP_PROXY", dead_proxy().c_str());
        ScopedEnv lower("https_proxy", proxy_->url().c_str());
        auto list = namespaces();
        EXPECT_FALSE(list.has_value());
    }
}

TEST_F(ClusterProxyTest, ProxyUrlWinsOverTheVariables) {
    use_proxy_url(proxy_->url());
    const std::string dead = dead_proxy();
    ScopedEnv a("HTTP_PROXY", dead.c_str()), b("http_proxy", dead.c_str()), c("HTTPS_PROXY", dead.c_str()),
        d("https_proxy", dead.c_str());
    auto list = namespaces();
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_NE(proxy_->log().find(connect_line()), std::string::npos);
}

TEST_F(ClusterProxyTest, LogStreamsGoThroughTheProxyToo) {
    use_proxy_url(proxy_->url());
    auto client = get_kube_client(svc_->io(), "ctx", std::nullopt);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    // Shared with the callbacks, so that a callback arriving after a failed wait touches
    // nothing that is gone.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::string body;
        long status = 0;
        bool done = false;
    };
    auto st = std::make_shared<State>();
    StreamCallbacks cb;
    cb.on_head = [st](long s) {
        std::lock_guard lock(st->m);
        st->status = s;
    };
    cb.on_chunk = [st](std::string_view chunk) {
        std::lock_guard lock(st->m);
        st->body.append(chunk);
        st->cv.notify_all();
        return ChunkAction::Continue;
    };
    cb.on_done = [st](Result<void>) {
        std::lock_guard lock(st->m);
        st->done = true;
        st->cv.notify_all();
    };
    auto handle = client->stream(log_path("default", "web-1", "app", false, 100000), cb);
    std::unique_lock lock(st->m);
    EXPECT_TRUE(
        st->cv.wait_for(lock, 30s, [&] { return std::count(st->body.begin(), st->body.end(), '\n') >= 50; }));
    handle.cancel();
    ASSERT_TRUE(st->cv.wait_for(lock, 30s, [&] { return st->done; }));  // nothing calls back after this
    EXPECT_EQ(st->status, 200);
    EXPECT_NE(proxy_->log().find(connect_line()), std::string::npos);
}

TEST_F(ClusterProxyTest, Socks5ProxyCarriesTheRequests) {
    SocksProxy socks(dir_.path());
    use_proxy_url(socks.url());
    auto list = namespaces();
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ(test::labels_of(*list), (std::vector<std::string>{"All", "default", "empty", "shop"}));
    // The same configuration with nothing listening at the proxy's address fails: the proxy is used.
    use_proxy_url("socks5://127.0.0.1:" + std::to_string(unused_port()));
    EXPECT_FALSE(namespaces().has_value());
}

TEST_F(ClusterProxyTest, AnInvalidProxyUrlIsAnError) {
    use_proxy_url("ftp://127.0.0.1:21");
    auto list = namespaces();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().to_string(), "invalid proxy URL: unsupported scheme 'ftp'");
}

}  // namespace
}  // namespace varneth

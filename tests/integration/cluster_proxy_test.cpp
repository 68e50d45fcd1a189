// Requests through an HTTP proxy (tinyproxy, started here on a loopback port): from the
// kubeconfig's proxy-url and from the proxy variables, with the CONNECT tunnel in its log; and
// through a real `kubectl proxy` in front of the simulated cluster.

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
#include "logs/log_model.h"
#include "support/child_process.h"
#include "support/stream_check.h"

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
    // The pointers borrow the characters of the by-value `argv`, which stays alive and unchanged
    // until the spawn has returned. The trailing null pointer is how exec finds the end of the
    // list.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = log.empty() ? "/dev/null" : log;
    posix_spawn_file_actions_t actions;
    // The actions run in the child in the order they are added: descriptor 1 must be open on the
    // log before it is duplicated onto 2, otherwise errors would go to the test's own output.
    // Appending keeps what an earlier server wrote to the same file.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Searches PATH for the program and passes on the environment as it is at this moment. The
    // result is an error number and errno is not the place to look, so only zero counts as
    // started.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
    return pid;
}

// Polls up to 200 times, 50 ms apart, so a server gets about 10 s to open its port. The last probe
// after the loop decides: a port that opens during the final sleep still counts, and otherwise the
// caller gets an exception in place of a test that fails later for an unclear reason.
void wait_listening(int port, const char* what) {
    for (int i = 0; i < 200 && !accepts(port); ++i)
        std::this_thread::sleep_for(50ms);
    if (!accepts(port)) throw std::runtime_error(std::string(what) + " does not listen");
}

// microsocks, a SOCKS5 server, on a loopback port; its output (one line per connection) in a file.
class SocksProxy {
  public:
    explicit SocksProxy(const std::filesystem::path& dir) : log_(dir / "microsocks.log") {
        // The port has to be chosen first because the command line and url() both carry it.
        // Returning from the constructor means that the port accepts connections.
        port_ = unused_port();
        pid_ = spawn_server({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)}, log_.string());
        wait_listening(port_, "microsocks");
    }
    ~SocksProxy() {
        // waitpid blocks until the server has exited and reaps it, so neither a zombie nor a bound
        // port is left for the next test.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return test::read_file(log_); }

  private:
    std::filesystem::path log_;
    int port_ = 0;
    // A destructor runs only after a constructor that completed, so kill() gets a real child here.
    // The initial -1 must not reach it, since kill(-1) signals every process the user is allowed
    // to signal.
    pid_t pid_ = -1;
};

// tinyproxy in the foreground with its own configuration and log; every CONNECT port allowed.
class TinyProxy {
  public:
    explicit TinyProxy(const std::filesystem::path& dir) : log_(dir / "tinyproxy.log") {
        // The configuration needs the port and has to be on disk before the start, when tinyproxy
        // reads it. LogLevel Info lets through the request lines that the tests search for.
        port_ = unused_port();
        const auto conf = dir / "tinyproxy.conf";
        write_file(conf, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" +
                             log_.string() + "\"\nLogLevel Info\nMaxClients 100\nTimeout 600\n");
        // With -d tinyproxy does not detach, so the spawned pid is the server itself and the
        // destructor's signal reaches it. Its outputs go to /dev/null because log() reads the
        // LogFile named in the configuration.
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

// One simulated cluster serves the whole suite, while each test has its own directory, proxy,
// service and environment. A test writes a kubeconfig with the single context "ctx", points
// KUBECONFIG at it, sends a request through svc_, and then reads the proxy's log to learn which
// way the request went.
class ClusterProxyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = new SimCluster(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        // A fresh proxy in a fresh directory starts with an empty log, so a CONNECT line found
        // there can only come from the running test.
        proxy_ = std::make_unique<TinyProxy>(dir_.path());
        auto svc = KubeSvc::create();
        ASSERT_TRUE(svc.has_value());
        svc_ = *svc;
    }
    // Writes the kubeconfig for the simulated cluster. An empty `proxy_url` leaves the proxy-url
    // key out altogether. A second call in the same test overwrites the same path, so the next
    // request has to read the file again to see the change.
    void use_proxy_url(const std::string& proxy_url) {
        std::string extra = "\"certificate-authority\": " + quoted(sim_->ca_path().string());
        if (!proxy_url.empty()) extra += ", \"proxy-url\": " + quoted(proxy_url);
        const auto path = dir_.path() / "kubeconfig";
        write_file(path, kubeconfig_text(KubeconfigSpec{"ctx", sim_->server_url(), extra,
                                                        "\"token\": " + quoted(sim_->token())}));
        // emplace destroys the previous ScopedEnv before it builds the next one, so whatever the
        // old one puts back cannot overwrite the new value.
        kubeconfig_.emplace("KUBECONFIG", path.c_str());
    }
    Result<std::vector<NamespaceData>> namespaces() {
        auto p = svc_->get_namespaces("ctx");
        return wait_result(p);
    }
    std::string connect_line() const { return "CONNECT 127.0.0.1:" + std::to_string(sim_->port()); }
    // Nothing listens on the port, so a request sent to this proxy fails and leaves no trace in
    // tinyproxy's log.
    std::string dead_proxy() const { return "http://127.0.0.1:" + std::to_string(unused_port()); }

    static SimCluster* sim_;
    // Members are destroyed in reverse order: the service goes first, then the environment is
    // restored, then tinyproxy stops, and only then does the directory with its log and
    // configuration disappear.
    TempDir dir_;
    std::unique_ptr<TinyProxy> proxy_;
    // Members are built before SetUp runs, so the proxy settings of the machine are out of the way
    // before tinyproxy starts or a request is made. Variables that a test sets later nest inside
    // these.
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
    // The list alone proves nothing about the route, since the cluster can also be reached
    // directly on loopback. The CONNECT line shows that the request took the tunnel.
    EXPECT_NE(proxy_->log().find(connect_line()), std::string::npos) << proxy_->log();
}

// Which requests reach tinyproxy when only the environment names it, case by case as kubectl
// decides: the variable of the server's scheme, never for a loopback server, never for what
// NO_PROXY names. Names under .invalid resolve nowhere and 0.0.0.0 refuses at once, so a request
// that goes direct fails at once and only a proxied one shows in the proxy's log.
TEST_F(ClusterProxyTest, ProxyVariablesApplyAsKubectlAppliesThem) {
    const std::string tiny = proxy_->url();
    const std::string dead = dead_proxy();
    const std::string port = std::to_string(sim_->port());
    // One row of the table. `host_port` serves twice, in the server URL and as the text looked for
    // in the proxy's log. `env` lists only what the row sets, on top of the variables the fixture
    // has cleared.
    struct Case {
        const char* name;
        std::string host_port;
        const char* scheme;
        std::vector<std::pair<const char*, std::string>> env;
        bool proxied;
        bool lists;  // the server is the simulated cluster itself
    };
    const std::string name = "kube.invalid:" + port;
    const std::string ip = "0.0.0.0:" + port;
    const Case cases[] = {
        {"loopback address", "127.0.0.1:" + port, "https", {{"HTTPS_PROXY", tiny}}, false, true},
        {"localhost",
         "localhost:" + port,
         "https",
         {{"HTTPS_PROXY", tiny}, {"HTTP_PROXY", tiny}},
         false,
         true},
        {"HTTPS_PROXY for an https server", name, "https", {{"HTTPS_PROXY", tiny}}, true, false},
        {"https_proxy when HTTPS_PROXY is empty",
         name,
         "https",
         {{"HTTPS_PROXY", ""}, {"https_proxy", tiny}},
         true,
         false},
        {"HTTP_PROXY is not for https servers", name, "https", {{"HTTP_PROXY", tiny}}, false, false},
        {"both set: HTTPS_PROXY for an https server",
         name,
         "https",
         {{"HTTP_PROXY", dead}, {"HTTPS_PROXY", tiny}},
         true,
         false},
        {"both set: HTTP_PROXY for an http server",
         "kube.invalid:8080",
         "http",
         {{"HTTP_PROXY", tiny}, {"HTTPS_PROXY", dead}},
         true,
         false},
        {"NO_PROXY domain", name, "https", {{"HTTPS_PROXY", tiny}, {"NO_PROXY", "invalid"}}, false, false},
        {"no_proxy with a leading dot",
         name,
         "https",
         {{"HTTPS_PROXY", tiny}, {"no_proxy", ".invalid"}},
         false,
         false},
        {"NO_PROXY host and port in a list",
         name,
         "https",
         {{"HTTPS_PROXY", tiny}, {"NO_PROXY", "other.invalid, kube.invalid:" + port}},
         false,
         false},
        {"NO_PROXY for another port",
         name,
         "https",
         {{"HTTPS_PROXY", tiny}, {"NO_PROXY", "kube.invalid:1"}},
         true,
         false},
        {"NO_PROXY *", name, "https", {{"HTTPS_PROXY", tiny}, {"NO_PROXY", "*"}}, false, false},
        {"IP address", ip, "https", {{"HTTPS_PROXY", tiny}}, true, false},
        {"NO_PROXY CIDR range",
         ip,
         "https",
         {{"HTTPS_PROXY", tiny}, {"NO_PROXY", "10.0.0.0/8,0.0.0.0/8"}},
         false,
         false},
        {"NO_PROXY IP address", ip, "https", {{"HTTPS_PROXY", tiny}, {"NO_PROXY", "0.0.0.0"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variables last for one pass of the loop, so no row sees those of the row before.
        // Holding them by pointer means that growth of the vector never moves a ScopedEnv.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [var, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(var, value.c_str()));
        const auto path = dir_.path() / "kubeconfig";
        // No proxy-url is written here, unlike in use_proxy_url(), because it would win over the
        // variables under test.
        write_file(path, kubeconfig_text(
                             KubeconfigSpec{"ctx", std::string(c.scheme) + "://" + c.host_port,
                                            "\"certificate-authority\": " + quoted(sim_->ca_path().string()),
                                            "\"token\": " + quoted(sim_->token())}));
        kubeconfig_.emplace("KUBECONFIG", path.c_str());
        // All rows share one proxy and its log, so only the text added from here on counts.
        // Without this offset the first proxied kube.invalid row would make the later direct rows
        // with the same host look proxied too.
        const size_t log_before = proxy_->log().size();
        auto list = namespaces();
        // The other rows fail whether proxied or direct, because their servers do not exist, so
        // their result is only printed.
        if (c.lists) {
            EXPECT_TRUE(list.has_value()) << list.error().to_string();
        }
        const std::string seen = proxy_->log().substr(log_before);
        // Comparing the two booleans checks both directions: a proxied row must show up and a
        // direct one must not. The search is for the host and port, not for a CONNECT line,
        // because a plain http request is forwarded without a tunnel.
        EXPECT_EQ(seen.find(c.host_port) != std::string::npos, c.proxied)
            << "proxy log: " << seen << "\nresult: " << (list ? "listed" : list.error().to_string());
    }
}

TEST_F(ClusterProxyTest, ProxyUrlWinsOverTheVariables) {
    // Even for a loopback server, and whatever NO_PROXY says.
    use_proxy_url(proxy_->url());
    const std::string dead = dead_proxy();
    // The two checks below catch different mistakes. Using a variable would reach the dead proxy
    // and fail the list; obeying NO_PROXY would go direct and list the namespaces, but leave no
    // CONNECT line.
    ScopedEnv a("HTTP_PROXY", dead.c_str()), b("http_proxy", dead.c_str()), c("HTTPS_PROXY", dead.c_str()),
        d("https_proxy", dead.c_str()), e("NO_PROXY", "*");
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
        // `m` guards the other fields. on_head does not notify, since the waits below look only at
        // `body` and `done`, and `status` is read once `done` is set.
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
    // The result is ignored because the test cancels the stream itself; only the fact that it
    // ended matters.
    cb.on_done = [st](Result<void>) {
        std::lock_guard lock(st->m);
        st->done = true;
        st->cv.notify_all();
    };
    auto handle = client->stream(log_path("default", "web-1", "app", false, 100000), cb);
    // The lock is held to the end of the test, and wait_for releases it while waiting so that the
    // callbacks can get in. cancel() is called with it held, so it must not run on_done on this
    // thread, which would lock `m` a second time.
    std::unique_lock lock(st->m);
    // EXPECT and not ASSERT, so that after a timeout the stream is still cancelled and its end
    // awaited.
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
    // The kubeconfig has the same path and context as before, so this also fails if the service
    // keeps using the earlier proxy address.
    EXPECT_FALSE(namespaces().has_value());
}

// kubectl proxy in front of the cluster cleans paths: an empty namespace segment would get a
// redirect. The all-namespaces pod list, the namespaces and a follow all go through it.
TEST_F(ClusterProxyTest, AllNamespacesAndLogsThroughKubectlProxy) {
    test::ChildProcess kubectl(
        {"kubectl", "--kubeconfig", sim_->kubeconfig().string(), "proxy", "--port=0", "--address=127.0.0.1"});
    ASSERT_TRUE(kubectl.started());
    const std::string prefix = "Starting to serve on ";
    const auto line = kubectl.wait_for_line(prefix, 30s);
    ASSERT_TRUE(line) << "kubectl proxy did not start";
    const std::string address = line->substr(prefix.size());
    const auto path = dir_.path() / "kubeconfig";
    // Plain http with neither CA nor token: kubectl proxy adds the credentials of its own
    // kubeconfig on the way to the cluster.
    write_file(path, kubeconfig_text(KubeconfigSpec{"ctx", "http://" + address, "", ""}));
    kubeconfig_.emplace("KUBECONFIG", path.c_str());

    auto all = svc_->get_pods("ctx", {NamespaceData{"All", "", false, true}});
    auto pods = wait_result(all);
    ASSERT_TRUE(pods.has_value()) << pods.error().to_string();
    std::vector<std::string> names;
    for (const auto& p : *pods)
        names.push_back(p.namespace_ + "/" + p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"default/faulty", "default/web-1", "shop/checkout-7d9f",
                                               "shop/db-0", "shop/migrate-x2"}));
    auto list = namespaces();
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ(test::labels_of(*list), (std::vector<std::string>{"All", "default", "empty", "shop"}));

    LogModelOptions o;
    o.tick = 20ms;
    std::vector<std::shared_ptr<LogModel>> models{
        get_log_stream(*svc_, {}, "ctx", {test::pod("default", "web-1", {"app"})}, {}, false, 3600, o)};
    // web-1/app has 200 lines of history and then writes 10 a second, so 250 lines need about 5 s
    // of live output. History alone would not show that kubectl proxy passes a follow on as it
    // grows.
    EXPECT_TRUE(test::eventually([&] { return test::count_of(*models[0], "web-1/app") >= 250; }, 30s))
        << test::count_of(*models[0], "web-1/app");
    EXPECT_TRUE(test::contiguous_from(test::sequences(*models[0])["web-1/app"], 1));
    EXPECT_TRUE(test::close_all(models));
}

TEST_F(ClusterProxyTest, AnInvalidProxyUrlIsAnError) {
    use_proxy_url("ftp://127.0.0.1:21");
    auto list = namespaces();
    ASSERT_FALSE(list.has_value());
    // The whole text is compared, because a bare failure could just as well come from a refused
    // connection to port 21.
    EXPECT_EQ(list.error().to_string(), "invalid proxy URL: unsupported scheme 'ftp'");
}

}  // namespace
}  // namespace varneth

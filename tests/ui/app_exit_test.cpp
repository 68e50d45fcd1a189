// Leaving the program while work is under way: a log view streaming, a save running into a slow
// reader, and an update check waiting on a server that never answers. Every thread the
// application started is joined or cancelled within its deadline, none outlives the application.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/varneth_app.h"
#include "app/view_factories.h"
#include "cluster/kube_svc.h"
#include "core/log.h"
#include "harness.h"
#include "support/child_process.h"
#include "support/sim_cluster.h"
#include "support/stream_check.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "views/log_view.h"
#include "views/save_log_data_view.h"

namespace varneth::ui_test {
namespace {

using namespace std::chrono_literals;
using test::eventually;

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Reads a FIFO a little at a time, so that a save into it takes many seconds.
class SlowReader {
  public:
    explicit SlowReader(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
        thread_ = std::thread([this] {
            const int fd = ::open(fifo_.c_str(), O_RDONLY);  // waits for the writer
            if (fd < 0) return;
            opened_ = true;
            char buf[1024];
            while (!stop_) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                received_ += static_cast<size_t>(n);
                std::this_thread::sleep_for(20ms);
            }
            ::close(fd);
        });
    }
    ~SlowReader() {
        stop_ = true;
        // A reader still waiting in open() is released by opening the other end once.
        if (!opened_) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        thread_.join();
    }
    size_t received() const { return received_; }

  private:
    std::filesystem::path fifo_;
    std::thread thread_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> stop_{false};
    std::atomic<size_t> received_{0};
};

TEST(AppExit, ThreadsOfAStreamASaveAndAHangingUpdateCheckEndWithTheApplication) {
    test::TempDir dir{"varneth-exit"};
    test::write_file(dir.path() / "scenario.json", R"({"name":"exit","namespaces":["default"],
        "pods":[{"namespace":"default","name":"web-1","containers":[{"name":"app","log":{"rate":50,"history":20000}}]}]})");
    test::SimCluster sim(
        test::SimClusterOptions{(dir.path() / "scenario.json").string(), {}, {"--flush-interval", "0.02"}});
    test::ScopedEnv kubeconfig("KUBECONFIG", sim.kubeconfig().c_str());

    // The maker's server accepts the connection and never answers.
    const test::TestCa ca = test::make_test_ca(dir.path() / "pki");
    test::write_file(dir.path() / "routes.json", "{}");
    test::ChildProcess server({"python3", VARNETH_SOURCE_DIR "/tests/support/local_https.py", "--cert",
                               ca.server_cert.string(), "--key", ca.server_key.string(), "--routes",
                               (dir.path() / "routes.json").string(), "--hang"});
    const auto ready = server.wait_for_line("READY", 90s);
    ASSERT_TRUE(ready);
    test::ScopedEnv update_url("VARNETH_UPDATE_URL",
                               ("https://127.0.0.1:" + *test::field_of(*ready, "port")).c_str());

    const auto fifo = dir.path() / "saved.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SaveLogDataView::choose_path = [fifo] { return std::optional<std::string>(fifo.string()); };
    test::LogCapture log("info");

    const size_t threads_before = thread_count();
    Harness h;
    std::optional<KvStore> store(KvStore::open(dir.path() / "state.kv"));
    auto made = make_varneth_app(h.ctx(), &*store, make_view_factories());
    ASSERT_TRUE(made) << made.error().to_string();
    std::unique_ptr<VarnethApp> app = std::move(*made);
    ui::ShellFrame frame;
    h.set_body([&] { app->update(h.ctx(), frame); });
    h.step(2);

    LoadPodsData request;
    request.context = sim.context();
    request.since = 3600;
    PodData pod;
    pod.namespace_ = "default";
    pod.name = "web-1";
    pod.containers = {"app"};
    request.pods = {pod};
    app->ctx().publish(LoadLogs{request});
    ASSERT_TRUE(eventually(
        [&] {
            h.step();
            return h.find("\U0001F4BE") != nullptr;
        },
        30s))
        << "the log view shows no lines";
    ASSERT_TRUE(eventually(
        [&] {
            h.step();
            return log.count("Starting stream for pod/container") >= 1 &&
                   app->ctx().kube_svc->runtime().owned_threads() >= 2;
        },
        30s))
        << "the stream and the update check run";
    // All 20,000 history lines (about 2 MB): the slow reader needs far longer than the deadline.
    auto rows = [&] {
        for (const auto& node : app->log_main().tree.nodes())
            for (const auto& tab : node.tabs)
                if (auto* view = dynamic_cast<LogView*>(tab.tab.get())) return view->get_row_count();
        return uint64_t{0};
    };
    ASSERT_TRUE(eventually(
        [&] {
            h.step();
            return rows() >= 20000;
        },
        60s))
        << rows() << " rows";
    SlowReader reader(fifo);
    ASSERT_TRUE(h.click("\U0001F4BE"));
    ASSERT_TRUE(eventually([&] { return log.count("Saving ") >= 1 && reader.received() > 0; }, 30s))
        << log.text();

    const auto start = std::chrono::steady_clock::now();
    app.reset();  // what the shell does when the window closes
    const auto took = std::chrono::steady_clock::now() - start;
    // The save is given the deadline to finish, then asked to stop; the rest stop at once.
    EXPECT_LT(took, THREAD_STOP_DEADLINE * 2 + 5s);
    EXPECT_EQ(log.count("did not stop within"), 0u) << log.text();
    EXPECT_EQ(log.count("stopped: the program is exiting"), 1u) << log.text();
    EXPECT_EQ(log.count("Done saving to file"), 0u);
    // Every thread of the application is gone (the harness and the reader were there before).
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before + 1; }, 10s))
        << thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace varneth::ui_test

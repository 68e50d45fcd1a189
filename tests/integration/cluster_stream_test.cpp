// Streamed log requests through the HTTP engine against the simulated cluster: order, pause and
// resume without loss, cancel, non-success answers and the idle limit.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cluster/kube_client.h"
#include "cluster/kube_svc.h"
#include "cluster_test_util.h"
#include "core/runtime.h"
#include "support/stream_check.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::SimCluster;

// Collects what a stream delivers; thread-safe.
struct StreamLog {
    // Guards the fields below, which the callbacks fill while the test reads them. It is not
    // recursive, so code that holds it, including a predicate passed to wait(), must read the
    // fields directly and not call lines().
    std::mutex mutex;
    std::condition_variable changed;
    std::string body;
    // Heads and ends are kept as lists, not flags, so that one delivered twice shows up in the
    // tests' comparisons.
    std::vector<long> heads;
    std::vector<Result<void>> dones;
    size_t chunks = 0;
    bool callback_off_transfer_thread = false;

    // The callbacks capture this log by plain pointer, so it must stay alive and at the same
    // address for as long as the stream can still call them.
    StreamCallbacks callbacks(std::function<ChunkAction()> decide = [] { return ChunkAction::Continue; }) {
        StreamCallbacks cb;
        cb.on_head = [this](long status) {
            std::lock_guard lock(mutex);
            heads.push_back(status);
            changed.notify_all();
        };
        cb.on_chunk = [this, decide](std::string_view chunk) {
            {
                std::lock_guard lock(mutex);
                body.append(chunk);
                ++chunks;
                changed.notify_all();
            }
            // The decision comes after the chunk is stored and the lock released: a chunk answered
            // with Pause is still part of the body, and decide may use the log without deadlock.
            return decide();
        };
        cb.on_done = [this](Result<void> r) {
            std::lock_guard lock(mutex);
            dones.push_back(std::move(r));
            changed.notify_all();
        };
        return cb;
    }
    // The predicate runs under the lock, first at once and then after each notification, so a
    // condition that already holds returns without waiting. False means the time ran out.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(*this); });
    }
    size_t lines() {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
    }
};

class ClusterStreamTest : public ::testing::Test {
  protected:
    // One cluster serves the whole suite, while SetUp gives each test its own service and client.
    static void SetUpTestSuite() { sim_ = new SimCluster(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        auto svc = KubeSvc::create();
        ASSERT_TRUE(svc.has_value());
        svc_ = *svc;
        // Must come before the client is built: the call below passes only a context name, not the
        // path of the kubeconfig.
        env_.emplace("KUBECONFIG", sim_->kubeconfig().c_str());
        auto client = get_kube_client(svc_->io(), sim_->context(), std::nullopt);
        ASSERT_TRUE(client.has_value()) << client.error().to_string();
        client_ = *client;
    }
    // The shutdown test has already called this by itself, so shutdown() has to bear a second
    // call.
    void TearDown() override { svc_->shutdown(); }

    // Asks the cluster for the text it should have sent. Both ends count: from 1 to 30 gives 30
    // lines.
    std::string expected(const std::string& ns, const std::string& pod, const std::string& container,
                         int from, int to) {
        return sim_->control_get("/sim/expected?namespace=" + ns + "&pod=" + pod + "&container=" + container +
                                 "&from=" + std::to_string(from) + "&to=" + std::to_string(to));
    }

    static SimCluster* sim_;
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr};
    std::optional<ScopedEnv> env_;
    std::shared_ptr<KubeSvc> svc_;
    KubeClient client_;
};
SimCluster* ClusterStreamTest::sim_ = nullptr;

TEST_F(ClusterStreamTest, PausingAfterEveryChunkLosesAndReordersNothing) {
    StreamLog log;
    StreamHandle handle;
    std::atomic<bool> stop{false};
    // The consumer is "full" after every chunk; another thread makes room a moment later.
    std::atomic<int> pauses{0};
    handle = client_.stream(log_path("default", "web-1", "app", false, 100000), log.callbacks([&] {
        ++pauses;
        return ChunkAction::Pause;
    }));
    // Resumes blindly every 5 ms instead of once per pause, so a resume that comes too early is
    // soon followed by another. Many calls therefore hit a stream that is not paused.
    std::thread resumer([&] {
        while (!stop) {
            std::this_thread::sleep_for(5ms);
            handle.resume();
        }
    });
    // 230 lines are the 200 of history and 30 live ones, so pausing is tried on both. The result
    // is only stored here: a failing ASSERT would leave the function with the thread unjoined, and
    // its destructor would end the program.
    const bool enough =
        log.wait([](StreamLog& l) { return std::count(l.body.begin(), l.body.end(), '\n') >= 230; });
    stop = true;
    resumer.join();
    handle.cancel();
    ASSERT_TRUE(enough);
    // The end is awaited after the cancel so that the body copied below is final.
    ASSERT_TRUE(log.wait([](StreamLog& l) { return !l.dones.empty(); }));
    std::string body;
    {
        std::lock_guard lock(log.mutex);
        body = log.body;
        EXPECT_EQ(log.heads, std::vector<long>{200});
        EXPECT_EQ(log.dones.size(), 1u);
    }
    EXPECT_GT(pauses.load(), 1);
    // Every line from the first one on, byte for byte (history 200 lines, then 10 per second).
    body.resize(body.rfind('\n', body.size() - 1) + 1);
    // The cancel can fall inside a line, so the body was cut after its last line feed. With
    // "a\nb\nc" that feed is at index 3, four characters stay, and the count is 2.
    const int count = static_cast<int>(std::count(body.begin(), body.end(), '\n'));
    EXPECT_EQ(body, expected("default", "web-1", "app", 1, count));
}

TEST_F(ClusterStreamTest, APausedStreamReceivesNothingUntilResumed) {
    StreamLog log;
    std::atomic<bool> pause{true};
    StreamHandle handle =
        client_.stream(log_path("default", "web-1", "app", false, 1),
                       log.callbacks([&] { return pause ? ChunkAction::Pause : ChunkAction::Continue; }));
    ASSERT_TRUE(log.wait([](StreamLog& l) { return l.chunks >= 1; }));
    // The server sends 15 lines more meanwhile (10 a second), as it says.
    const int64_t sent_at_pause = test::last_sent_seq(*sim_, "web-1", "app");
    // Waiting for the server's own count, not for a fixed time, shows that there was data to hold
    // back.
    ASSERT_TRUE(test::eventually(
        [&] { return test::last_sent_seq(*sim_, "web-1", "app") >= sent_at_pause + 15; }, 30s));
    size_t chunks_while_paused;
    {
        std::lock_guard lock(log.mutex);
        chunks_while_paused = log.chunks;
    }
    EXPECT_EQ(chunks_while_paused, 1u);
    // Cleared before the resume; otherwise the next chunk would pause the stream again with nobody
    // left to resume it.
    pause = false;
    handle.resume();
    // What was held back arrives at once, followed by the live lines.
    ASSERT_TRUE(
        log.wait([](StreamLog& l) { return std::count(l.body.begin(), l.body.end(), '\n') >= 15; }, 10s));
    handle.cancel();
    ASSERT_TRUE(log.wait([](StreamLog& l) { return !l.dones.empty(); }));
    // Leaves time for a wrong second end to show before the count is checked.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.dones.size(), 1u);
    EXPECT_EQ(log.dones[0].error().to_string(), "Request cancelled");
}

TEST_F(ClusterStreamTest, ANonSuccessAnswerArrivesAsBodyText) {
    StreamLog log;
    // The returned handle is dropped at once and the stream must still run to its end.
    client_.stream(log_path("shop", "db-0", "postgres", false, 60), log.callbacks());
    ASSERT_TRUE(log.wait([](StreamLog& l) { return !l.dones.empty(); }));
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.heads, std::vector<long>{400});
    // An HTTP error status is not a failed transfer: the end reports success, and only the head
    // tells the 400.
    EXPECT_TRUE(log.dones[0].has_value());
    EXPECT_NE(
        log.body.find(
            R"("message":"container \"postgres\" in pod \"db-0\" is waiting to start: ContainerCreating")"),
        std::string::npos)
        << log.body;
}

TEST_F(ClusterStreamTest, AStreamEndsWhenTheServerEndsIt) {
    // The terminated job's follow stream ends after its history.
    StreamLog log;
    client_.stream(log_path("shop", "migrate-x2", "job", false, 100000), log.callbacks());
    ASSERT_TRUE(log.wait([](StreamLog& l) { return !l.dones.empty(); }));
    EXPECT_TRUE(log.dones[0].has_value());
    // No lock is held here because lines() takes it itself.
    EXPECT_EQ(log.lines(), 30u);
    EXPECT_EQ(log.body, expected("shop", "migrate-x2", "job", 1, 30));
}

TEST_F(ClusterStreamTest, AQuietStreamFailsAfterItsIdleLimit) {
    client_.set_idle_timeout(1s);
    StreamLog log;
    const auto start = std::chrono::steady_clock::now();
    // The quiet container's history is older than one second: the stream stays silent.
    client_.stream(log_path("default", "faulty", "quiet", false, 1), log.callbacks());
    ASSERT_TRUE(log.wait([](StreamLog& l) { return !l.dones.empty(); }, 20s));
    // The wait above allows 20 seconds, so an end that comes late fails here as late rather than
    // as missing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    std::lock_guard lock(log.mutex);
    ASSERT_FALSE(log.dones[0].has_value());
    EXPECT_EQ(log.dones[0].error().to_string(), "No data received for 1 seconds");
}

TEST_F(ClusterStreamTest, ShutdownEndsEveryOpenStreamWithAnError) {
    // Held by pointer because the callbacks point into each log, which must not move when the
    // vector grows.
    std::vector<std::unique_ptr<StreamLog>> logs;
    for (int i = 0; i < 10; ++i) {
        logs.push_back(std::make_unique<StreamLog>());
        client_.stream(log_path("default", "web-1", "app", false, 1), logs.back()->callbacks());
    }
    // A head from each stream proves that all ten are open before they are counted.
    for (auto& l : logs)
        ASSERT_TRUE(l->wait([](StreamLog& s) { return !s.heads.empty(); }));
    EXPECT_EQ(svc_->http().active_transfers(), 10u);
    svc_->shutdown();
    for (auto& l : logs) {
        std::lock_guard lock(l->mutex);
        // Checked without waiting: shutdown() must have delivered each stream's end before it
        // returns.
        ASSERT_EQ(l->dones.size(), 1u);
        EXPECT_FALSE(l->dones[0].has_value());
    }
}

}  // namespace
}  // namespace varneth

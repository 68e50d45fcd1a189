// The log pipeline against the simulated cluster: reading tasks on the HTTP engine, the worker
// queue and the worker, checked line by line through the sequence numbers the server writes.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "cluster/kube_svc.h"
#include "cluster_test_util.h"
#include "core/log.h"
#include "logs/log_model.h"
#include "support/sim_cluster.h"
#include "support/stream_check.h"
#include "support/test_env.h"

using namespace varneth;
using namespace std::chrono_literals;
using test::contiguous_from;
using test::count_of;
using test::eventually;
using test::pod;

namespace {

std::string scenario_file(const test::TempDir& dir, const std::string& json) {
    const auto path = dir.path() / "scenario.json";
    test::write_file(path, json);
    return path.string();
}

struct Harness {
    explicit Harness(const std::string& scenario_json)
        : sim(test::SimClusterOptions{scenario_file(dir, scenario_json), {}, {"--flush-interval", "0.02"}}),
          env("KUBECONFIG", sim.kubeconfig().c_str()) {
        kube = *KubeSvc::create();
    }
    ~Harness() {
        EXPECT_TRUE(test::close_all(streams));
        kube->shutdown();
    }

    LogModel& open(std::vector<PodData> pods, bool previous, int64_t since, LogModelOptions options = {}) {
        options.on_worker_end = [this] { worker_ended = true; };
        streams.push_back(get_log_stream(
            *kube, [this] { ++batches; }, sim.context(), pods, {}, previous, since, std::move(options)));
        return *streams.back();
    }

    test::TempDir dir;
    test::SimCluster sim;
    test::ScopedEnv env;
    std::shared_ptr<KubeSvc> kube;
    std::vector<std::shared_ptr<LogModel>> streams;
    std::atomic<int> batches{0};
    std::atomic<bool> worker_ended{false};
};

// Per source, the sequence numbers in store order. Fails the test on a line without a tag.
std::map<std::string, std::vector<int64_t>> sequences(const LogModel& model) {
    auto out = test::sequences(model);
    EXPECT_FALSE(out.contains("")) << out[""].size() << " lines without a tag";
    return out;
}

void expect_time_ordered(const LogModel& model) {
    auto lines = model.read();
    for (size_t i = 1; i < lines.size(); ++i)
        ASSERT_FALSE(timestamp_less(lines[i]->timestamp(), lines[i - 1]->timestamp())) << i;
}

// Log requests the server answered for one container.
std::vector<std::string> log_queries(const test::SimCluster& sim, const std::string& container) {
    const std::string json = sim.control_get("/sim/requests?since=0");
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = json.find("\"query\":", pos)) != std::string::npos) {
        const size_t start = json.find('"', pos + 8) + 1;
        const size_t end = json.find('"', start);
        std::string q = json.substr(start, end - start);
        if (q.find("container=" + container + "&") != std::string::npos) out.push_back(q);
        pos = end;
    }
    return out;
}

TEST(PipelineStream, ThreeContainersInterleaveByTimeStamp) {
    Harness h(R"({"name":"three","namespaces":["default"],"pods":[{"namespace":"default","name":"trio",
        "containers":[{"name":"a","log":{"rate":40,"history":60}},{"name":"b","log":{"rate":25,"history":40}},
                      {"name":"c","log":{"rate":10,"history":15}}]}]})");
    LogModelOptions o;
    o.tick = 50ms;
    auto& s = h.open({pod("default", "trio", {"a", "b", "c"})}, false, 3600, o);
    ASSERT_TRUE(eventually([&] { return count_of(s, "trio/c") >= 25; }));
    expect_time_ordered(s);
    auto seqs = sequences(s);
    EXPECT_TRUE(contiguous_from(seqs["trio/a"], 1)) << "a";
    EXPECT_TRUE(contiguous_from(seqs["trio/b"], 1)) << "b";
    EXPECT_TRUE(contiguous_from(seqs["trio/c"], 1)) << "c";
    // Interleaved, not one container after the other.
    auto lines = s.read();
    size_t switches = 0;
    for (size_t i = 1; i < lines.size(); ++i)
        switches += lines[i]->container() != lines[i - 1]->container();
    EXPECT_GT(switches, 30u);
    EXPECT_GT(h.batches.load(), 0);
}

TEST(PipelineStream, WaitingContainerEndsOnlyItsOwnTask) {
    Harness h(R"({"name":"waiting","namespaces":["default"],"pods":[{"namespace":"default","name":"mixed",
        "containers":[{"name":"init","state":"waiting","reason":"ContainerCreating"},
                      {"name":"app","log":{"rate":5,"history":20,"faults":{"closeAfter":40}}}]}]})");
    LogModelOptions o;
    o.tick = 20ms;
    auto& s = h.open({pod("default", "mixed", {"init", "app"})}, false, 3600, o);
    // The app stream is cut every 40 lines; it keeps following well past the waiting answer (a
    // hundred lines take three answers).
    ASSERT_TRUE(eventually([&] { return count_of(s, "mixed/app") >= 100; }, 40s));
    EXPECT_TRUE(contiguous_from(sequences(s)["mixed/app"], 1)) << "app";
    EXPECT_GE(log_queries(h.sim, "app").size(), 3u);
    // The waiting one is asked again after doubling back-offs (1, 2, 4, ... s), and says why
    // once in the view.
    const size_t init = log_queries(h.sim, "init").size();
    EXPECT_GE(init, 2u);
    EXPECT_LE(init, 8u);
    const auto rows = test::notices(s);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              R"([varneth] container mixed/init: container "init" in pod "mixed" is waiting to start: )"
              R"(ContainerCreating (asking again))");
}

TEST(PipelineStream, ServerClosingAfterNLinesIsFollowedWithoutDuplicates) {
    Harness h(R"({"name":"closer","namespaces":["default"],"pods":[{"namespace":"default","name":"c",
        "containers":[{"name":"closer","log":{"rate":5,"history":20,"faults":{"closeAfter":40}}}]}]})");
    LogModelOptions o;
    o.tick = 20ms;
    auto& s = h.open({pod("default", "c", {"closer"})}, false, 3600, o);
    // Each reconnection asks from the last line's second on, and the server cuts every answer
    // after 40 lines.
    ASSERT_TRUE(eventually([&] { return count_of(s, "c/closer") >= 100; }, 40s))
        << count_of(s, "c/closer") << " lines; requests:\n"
        << h.sim.control_get("/sim/requests?since=0");
    EXPECT_TRUE(contiguous_from(sequences(s)["c/closer"], 1)) << "closer";
    const auto queries = log_queries(h.sim, "closer");
    ASSERT_GE(queries.size(), 3u);
    // Reconnections ask from the last line's own second; the overlap was dropped above.
    EXPECT_NE(queries[1].find("sinceTime="), std::string::npos) << queries[1];
    EXPECT_EQ(queries[1].find("sinceSeconds"), std::string::npos) << queries[1];
}

TEST(PipelineStream, ConnectionCutInsideALineDropsThePartAndLosesNothing) {
    Harness h(R"({"name":"dropper","namespaces":["default"],"pods":[{"namespace":"default","name":"d",
        "containers":[{"name":"dropper","log":{"rate":5,"history":20,"faults":{"dropAfter":40}}}]}]})");
    LogModelOptions o;
    o.tick = 20ms;
    o.reader.first_backoff = 50ms;
    auto& s = h.open({pod("default", "d", {"dropper"})}, false, 3600, o);
    ASSERT_TRUE(eventually([&] { return count_of(s, "d/dropper") >= 70; }, 40s));
    auto seqs = sequences(s)["d/dropper"];
    EXPECT_TRUE(contiguous_from(seqs, 1)) << "dropper";
    // Byte for byte what the server has for those lines: no half line made it in.
    const std::string expected =
        h.sim.control_get("/sim/expected?pod=d&container=dropper&from=1&to=" + std::to_string(seqs.back()));
    std::string got;
    auto lines = s.read();
    for (const auto& r : lines.lines())
        (got += r->raw()) += '\n';
    EXPECT_EQ(got, expected);
}

TEST(PipelineStream, QuietContainerIsStillFollowedAfterTheReadTimeOut) {
    Harness h(R"({"name":"quiet","namespaces":["default"],"pods":[{"namespace":"default","name":"q",
        "containers":[{"name":"quiet","log":{"rate":20,"history":5}},{"name":"busy","log":{"rate":20,"history":5}}]}]})");
    LogModelOptions o;
    o.tick = 20ms;
    o.idle_timeout = 700ms;
    o.reader.first_backoff = 100ms;
    auto& s = h.open({pod("default", "q", {"quiet", "busy"})}, false, 3600, o);
    ASSERT_TRUE(eventually([&] { return count_of(s, "q/quiet") >= 10; }));
    h.sim.control_post("/sim/silence?pod=q&container=quiet&seconds=2.5");
    const size_t before = count_of(s, "q/quiet");
    // Well past the silence: lines flow again, and nothing from around the gap is missing.
    ASSERT_TRUE(eventually([&] { return count_of(s, "q/quiet") >= before + 40; }, 30s));
    auto seqs = sequences(s);
    EXPECT_TRUE(contiguous_from(seqs["q/quiet"], 1)) << "quiet";
    EXPECT_TRUE(contiguous_from(seqs["q/busy"], 1)) << "busy";
    EXPECT_GE(log_queries(h.sim, "quiet").size(), 2u);  // it was reconnected
}

TEST(PipelineStream, PreviousLogsAskForTheTailAndNeverReconnect) {
    Harness h(R"({"name":"prev","namespaces":["default"],"pods":[{"namespace":"default","name":"p",
        "containers":[{"name":"api","log":{"rate":5,"history":10},
                       "previous":{"exitCode":137,"reason":"OOMKilled","lines":80}}]}]})");
    LogModelOptions o;
    o.tick = 20ms;
    auto& s = h.open({pod("default", "p", {"api"})}, true, 3600, o);
    ASSERT_TRUE(eventually([&] { return count_of(s, "p/api prev") >= 80; }));
    std::this_thread::sleep_for(1500ms);  // room for a wrong reconnection to show
    EXPECT_TRUE(contiguous_from(sequences(s)["p/api prev"], 1)) << "previous";
    EXPECT_EQ(count_of(s, "p/api prev"), 80u);
    const auto queries = log_queries(h.sim, "api");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0], "container=api&follow=true&previous=true&tailLines=50000&timestamps=true");
}

// More lines than the queue holds: the reader pauses its transfer while the queue is full (or
// above the slow-down mark) and resumes when the worker makes room, losing nothing.
TEST(PipelineStream, FullQueuePausesTheReaderWithoutLosingLines) {
    Harness h(R"({"name":"bulk","namespaces":["default"],"pods":[{"namespace":"default","name":"bulk",
        "containers":[{"name":"app","log":{"rate":1000,"history":60000}}]}]})");
    LogModelOptions o;
    o.tick = 100ms;  // the 60000 history lines arrive faster than the worker takes them
    auto& s = h.open({pod("default", "bulk", {"app"})}, false, 3600, o);
    ASSERT_TRUE(eventually([&] { return s.size() >= 60000; }, 90s)) << s.size();
    EXPECT_TRUE(contiguous_from(sequences(s)["bulk/app"], 1)) << "bulk";
    EXPECT_EQ(log_queries(h.sim, "app").size(), 1u);
}

// A queue that has backed up is drained at once, whatever the worker's tick: a batch's worth of
// lines wakes the worker, the reader waits for room and for nothing else, and only the repaints
// keep to the tick. Here the tick is an hour and the history six times what the queue holds; the
// grace that tells the backlog's pieces from a trickle is widened from its 100 ms so that a
// loaded machine's pauses between the simulated cluster's pieces are still the backlog.
TEST(PipelineStream, ABackedUpQueueIsDrainedWithoutWaitingForTheTick) {
    Harness h(R"({"name":"bulk","namespaces":["default"],"pods":[{"namespace":"default","name":"bulk",
        "containers":[{"name":"app","log":{"rate":0,"history":6000}}]}]})");
    LogModelOptions o;
    o.tick = std::chrono::hours(1);
    o.queue_capacity = 1000;
    o.drain_grace = 10s;
    auto& s = h.open({pod("default", "bulk", {"app"})}, false, 8000, o);
    ASSERT_TRUE(eventually([&] { return s.size() >= 6000; }, 60s)) << s.size();
    EXPECT_TRUE(contiguous_from(sequences(s)["bulk/app"], 1)) << "bulk";
    EXPECT_EQ(s.size(), 6000u);
    EXPECT_EQ(h.batches.load(), 1);  // the first batch's repaint; the next is due in an hour
}

TEST(PipelineStream, ClientThatCannotBeBuiltLeavesTheViewEmpty) {
    test::TempDir dir;
    log::LoggerOptions lo;
    lo.dir = dir.path();
    lo.ansi = false;
    auto logger = log::Logger::open(lo);
    ASSERT_TRUE(logger);
    auto kube = *KubeSvc::create();
    test::ScopedEnv env("KUBECONFIG", (dir.path() / "no-such-kubeconfig").c_str());
    {
        log::Guard guard = log::install(*logger);
        auto s = get_log_stream(*kube, {}, "nowhere", {pod("default", "x", {"a"})}, {}, false, 60);
        // The stream task gives up at once; nothing reads the queue any more.
        ASSERT_TRUE(eventually([&] { return s->queue_closed(); }));
        auto r = s->search(std::nullopt, "n", "x", std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "channel closed");
        EXPECT_EQ(s->size(), 0u);
        EXPECT_TRUE(s->worker_finished());
        s.reset();
    }
    const std::string text =
        test::read_file(dir.path() / log::log_file_name(std::chrono::system_clock::now()));
    EXPECT_NE(text.find("Failed to stop log stream: channel closed"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to stop search svc: channel closed"), std::string::npos) << text;
    kube->shutdown();
}

// Closing a view while lines wait in the queue: the batches before Stop are handled, the rest
// is dropped.
TEST(PipelineWorker, HandlesTheBatchesBeforeStopAndDropsTheRest) {
    auto [tx, rx] = bounded_channel<WorkerMsg>(WORKER_QUEUE_CAPACITY);
    auto store = std::make_shared<LogStore>();
    auto svc = std::make_shared<SearchSvc>(std::vector<SearchPtr>{});
    const StreamRef id = StreamIdentity::make("p", "c");
    auto line = [&](int i) {
        return WorkerMsg{
            LogLine{id, fmt::format("2023-05-04T10:00:00.{:09}Z INFO [p/c seq={:06}] x", i, i + 1)}};
    };
    for (int i = 0; i < 12000; ++i)
        ASSERT_TRUE(tx.send(line(i)));
    ASSERT_TRUE(tx.send(WorkerMsg{Stop{}}));
    for (int i = 12000; i < 12010; ++i)
        ASSERT_TRUE(tx.send(line(i)));
    std::vector<size_t> repaints;  // lines stored at each repaint request
    const auto start = std::chrono::steady_clock::now();
    run_log_worker(
        rx, *store, *svc, [&] { repaints.push_back(store->size()); }, 10s);
    // Two full batches and the one with Stop: a backlog does not wait for ticks (two more ticks
    // would be 20 s). It asks for one repaint per tick, here the first, and one more for what the
    // last batches stored, so the window shows every stored line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(repaints, (std::vector<size_t>{5000, 12000}));
    EXPECT_TRUE(contiguous_from(test::sequences(*store)["p/c"], 1)) << "worker";
    EXPECT_EQ(store->size(), 12000u);
}

// A backlog that ends on a full batch, with nothing after it: the repaint held back during the
// backlog comes within its tick although no line wakes the worker.
TEST(PipelineWorker, ABacklogIsFollowedByARepaintWhenTheQueueRunsEmpty) {
    auto [tx, rx] = bounded_channel<WorkerMsg>(WORKER_QUEUE_CAPACITY);
    auto store = std::make_shared<LogStore>();
    auto svc = std::make_shared<SearchSvc>(std::vector<SearchPtr>{});
    const StreamRef id = StreamIdentity::make("p", "c");
    for (int i = 0; i < 2 * static_cast<int>(WORKER_BATCH); ++i)
        ASSERT_TRUE(tx.send(WorkerMsg{
            LogLine{id, fmt::format("2023-05-04T10:00:00.{:09}Z INFO [p/c seq={:06}] x", i, i + 1)}}));
    std::atomic<size_t> painted{0};
    std::atomic<int> repaints{0};
    std::jthread worker([&, rx = std::move(rx)](std::stop_token stop) mutable {
        std::stop_callback wake(stop, [&] { rx.interrupt(); });
        run_log_worker(
            rx, *store, *svc,
            [&] {
                painted = store->size();
                ++repaints;
            },
            300ms, stop);
    });
    ASSERT_TRUE(eventually([&] { return store->size() == 2 * WORKER_BATCH; }));
    EXPECT_TRUE(eventually([&] { return painted.load() == 2 * WORKER_BATCH; }, 5s))
        << "the last repaint showed " << painted.load() << " lines";
    EXPECT_EQ(repaints.load(), 2);
    tx = WorkerSender();  // the worker ends when no sender is left
}

}  // namespace

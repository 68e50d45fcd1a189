// How one container's reading task ends when its view goes away at an awkward moment: just as a
// reconnection falls due, and while it reads an ended container's answer to its end and the
// server sends nothing more. Against the simulated cluster.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "cluster/kube_svc.h"
#include "cluster/log_reader.h"
#include "cluster_test_util.h"
#include "logs/rule_follower.h"
#include "support/stream_check.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::ScopedEnv;
using test::SimCluster;
using test::TempDir;

// Takes every line and counts them.
class CountingSink : public LineSink {
  public:
    SinkStatus offer(std::string&) override {
        ++lines;
        return SinkStatus::Taken;
    }
    SinkStatus offer_lines(LineChunk& chunk) override {
        lines += chunk.lines;
        return SinkStatus::Taken;
    }
    void notify_on_room(std::function<void()> fn) override { fn(); }
    size_t backlog() const override { return 0; }
    void notice(std::string, std::optional<int64_t>, ProgramRow) override {}
    std::atomic<size_t> lines{0};
};

class ReaderEnd : public ::testing::Test {
  protected:
    void SetUp() override { kube_ = *KubeSvc::create(); }
    void TearDown() override {
        if (kube_) kube_->shutdown();
    }
    std::unique_ptr<SimCluster> sim_with(const std::string& scenario_json) {
        const auto path = dir_.path() / fmt::format("scenario-{}.json", ++scenarios_);
        test::write_file(path, scenario_json);
        return std::make_unique<SimCluster>(
            test::SimClusterOptions{path.string(), {}, {"--flush-interval", "0.02"}});
    }

    TempDir dir_;
    int scenarios_ = 0;
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr};
    std::shared_ptr<KubeSvc> kube_;
};

// A server that ends every answer after three lines makes the task reconnect after a back-off
// again and again. The view closes (its stop signal is sent, or dropped, and the stream marked
// stopped) exactly when the wait is over and the task is about to reconnect: the task still ends,
// once, and asks the server nothing more.
TEST_F(ReaderEnd, AStopLandingAsAReconnectionFallsDueEndsTheTaskOnce) {
    auto sim = sim_with(R"({"name":"cuts","namespaces":["default"],"pods":[{"namespace":"default",
        "name":"cut","containers":[{"name":"app","log":{"rate":20,"history":10,"faults":{"closeAfter":3}}}]}]})");
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    auto client = get_kube_client(kube_->io(), sim->context(), std::nullopt);
    ASSERT_TRUE(client) << client.error().to_string();

    enum class Stop { Sent, SenderDropped };
    for (const Stop how : {Stop::Sent, Stop::SenderDropped}) {
        SCOPED_TRACE(how == Stop::Sent ? "stop sent" : "stop sender dropped");
        auto [tx, rx] = watch_channel(false);
        std::optional<WatchSender<bool>> sender(std::move(tx));
        auto stopped = std::make_shared<StoppedFlag>();
        auto sink = std::make_shared<CountingSink>();
        std::atomic<int> ends{0}, due{0};
        std::atomic<bool> landed{false};

        LogReaderParams p;
        p.runtime = kube_->io().runtime;
        p.client = *client;
        p.namespace_name = "default";
        p.pod = "cut";
        p.container = "app";
        p.stop_signal = std::move(rx);
        p.sink = sink;
        p.stopped = stopped;
        p.since = 3600;
        p.options.first_backoff = 100ms;
        p.options.max_backoff = 400ms;
        p.on_end = [&ends] { ++ends; };
        // The second time a reconnection is due (the task has read lines by then), the view closes
        // on this very thread, as LogModel::close does: the signal first, then the flag.
        p.on_reconnect_due = [&, how] {
            if (++due != 2) return;
            if (how == Stop::Sent)
                (void)sender->send(true);
            else
                sender.reset();
            stopped->set();
            landed = true;
        };
        start_log_reader(std::move(p));

        ASSERT_TRUE(eventually([&] { return landed.load(); }, 30s)) << "no reconnection fell due";
        EXPECT_TRUE(eventually([&] { return ends.load() > 0; }, 30s)) << "the task never ended";
        EXPECT_EQ(due.load(), 2) << "the task reconnected after its view had closed";
        EXPECT_EQ(ends.load(), 1);
        EXPECT_GT(sink->lines.load(), 0u);
        sender.reset();
    }
}

// A pod deleted while its container's follow waits for more of an answer that the server keeps
// open without sending anything (here: headers, then silence). The follow is asked to read on to
// the end of the answer, for as long as its finish limit; a view closed meanwhile, or the
// program's exit, ends it at once, not at the limit (made far longer than the test's patience).
TEST_F(ReaderEnd, ClosingWhileAFollowWaitsForItsEndedContainersLastLinesEndsItAtOnce) {
    enum class Close { View, ProgramExit };
    for (const Close how : {Close::View, Close::ProgramExit}) {
        SCOPED_TRACE(how == Close::View ? "the view closes" : "the program exits");
        if (!kube_) kube_ = *KubeSvc::create();
        auto sim = sim_with(R"({"name":"silent","namespaces":["web"],
            "pods":[{"namespace":"web","name":"last","labels":{"tier":"t"},
                     "containers":[{"name":"app","log":{"rate":10}}]}],
            "respond":[{"target":"log","pod":"last","answer":"stall","count":null}]})");
        ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
        FollowRule rule;
        rule.contexts = {sim->context()};
        rule.namespaces = {"web"};
        rule.label_selector = "tier=t";
        rule.since = 3600;
        auto compiled = CompiledRule::compile(rule);
        ASSERT_TRUE(compiled) << compiled.error().to_string();
        LogModelOptions mo;
        mo.tick = 30ms;
        mo.reader.finish_limit = 10min;
        RuleStream stream = get_rule_stream(*kube_, {}, std::move(*compiled), {}, mo);
        ASSERT_TRUE(eventually([&] { return !test::log_queries(*sim, "last", "app").empty(); }, 30s));
        ASSERT_TRUE(eventually([&] { return stream.follower->following_now() == 1; }, 30s));

        sim->control_post("/sim/delete-pod?namespace=web&pod=last&graceSeconds=0");
        // The follower has seen the deletion (and with it the container's end) once it says so.
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& e : stream.follower->events_since(0))
                    if (e.kind == LifecycleKind::PodDeleted) return true;
                return false;
            },
            30s));
        // Reading on: the silent answer is still open.
        EXPECT_EQ(stream.follower->following_now(), 1u);

        const auto start = std::chrono::steady_clock::now();
        if (how == Close::View) {
            // As a log view closes: the follower first, then the model.
            const HttpHandle http = kube_->io().http;
            stream.close();
            EXPECT_TRUE(eventually([&] { return http.active_transfers() == 0; }, 60s))
                << http.active_transfers() << " transfers still open";
            std::vector<std::shared_ptr<LogModel>> models{stream.model};
            EXPECT_TRUE(test::close_all(models));
            kube_->shutdown();
        } else {
            // The service goes first, with the view still open.
            kube_->shutdown();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
            stream.close();
        }
        stream = {};
        kube_.reset();
    }
}

}  // namespace
}  // namespace varneth

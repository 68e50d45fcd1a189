// What a container's reader decides when the server does something other than send lines: a
// server clock that differs from ours, a container that ends, refusals (Status objects and
// proxies' pages), answers cut after a few lines, headers followed by silence. Every check goes
// through the sequence numbers of the lines and through what the server recorded.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "cluster/kube_svc.h"
#include "cluster_test_util.h"
#include "logs/log_model.h"
#include "support/stream_check.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;
using test::contiguous_from;
using test::count_of;
using test::eventually;
using test::pod;
using test::ScopedEnv;
using test::sequences;
using test::SimCluster;
using test::TempDir;

class StreamDecision : public ::testing::Test {
  protected:
    void SetUp() override { kube_ = *KubeSvc::create(); }
    void TearDown() override {
        EXPECT_TRUE(test::close_all(streams_));
        kube_->shutdown();
    }
    // Short ticks and back-offs: first 100 ms, at most 400 ms.
    LogModel& open(const std::string& context, std::vector<PodData> pods, LogModelOptions o = {}) {
        o.tick = 20ms;
        o.reader.first_backoff = 100ms;
        o.reader.max_backoff = 400ms;
        streams_.push_back(get_log_stream(*kube_, {}, context, pods, {}, false, 3600, std::move(o)));
        return *streams_.back();
    }
    std::unique_ptr<SimCluster> sim_with(const std::string& scenario_json,
                                         std::vector<std::string> args = {}) {
        const auto path = dir_.path() / fmt::format("scenario-{}.json", ++scenarios_);
        test::write_file(path, scenario_json);
        args.insert(args.end(), {"--flush-interval", "0.02"});
        return std::make_unique<SimCluster>(test::SimClusterOptions{path.string(), {}, args});
    }
    static std::string one_pod(const std::string& name, const std::string& pod_name, const std::string& log,
                               const std::string& extra = "") {
        return fmt::format(R"({{"name":"{}","namespaces":["default"],{}"pods":[{{"namespace":"default",
            "name":"{}","containers":[{{"name":"app","log":{}}}]}}]}})",
                           name, extra, pod_name, log);
    }

    TempDir dir_;
    int scenarios_ = 0;
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr};
    std::shared_ptr<KubeSvc> kube_;
    std::vector<std::shared_ptr<LogModel>> streams_;
};

// Strictly increasing: no line twice, none out of order (gaps allowed).
::testing::AssertionResult increasing(const std::vector<int64_t>& seqs) {
    for (size_t i = 1; i < seqs.size(); ++i)
        if (seqs[i] <= seqs[i - 1])
            return ::testing::AssertionFailure()
                   << "seq " << seqs[i] << " after " << seqs[i - 1] << " at " << i;
    return ::testing::AssertionSuccess();
}

size_t count_containing(const std::vector<std::string>& texts, std::string_view needle) {
    return static_cast<size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const auto& t) { return t.find(needle) != std::string::npos; }));
}

// A reconnection asks from the last line's own second, on the server's clock: a server clock far
// ahead of ours or behind it loses and repeats nothing across an outage longer than the old
// five-second overlap.
TEST_F(StreamDecision, ResumingAfterAnOutageLosesNothingWhateverTheServerClockSays) {
    const std::vector<double> skews = {10, -10, 300, -300};
    std::vector<std::unique_ptr<SimCluster>> sims;
    std::string kubeconfigs;
    for (size_t i = 0; i < skews.size(); ++i) {
        sims.push_back(sim_with(one_pod(fmt::format("skew{}", i), "clock", R"({"rate":20,"history":20})",
                                        fmt::format(R"("clockSkewSeconds":{},)", skews[i])),
                                {"--context", fmt::format("skew{}", i)}));
        kubeconfigs += (i ? ":" : "") + sims.back()->kubeconfig().string();
    }
    ScopedEnv kc("KUBECONFIG", kubeconfigs.c_str());
    for (size_t i = 0; i < skews.size(); ++i)
        open(fmt::format("skew{}", i), {pod("default", "clock", {"app"})});
    for (size_t i = 0; i < skews.size(); ++i)
        ASSERT_TRUE(eventually([&] { return count_of(*streams_[i], "clock/app") >= 40; }, 30s)) << skews[i];

    // Seven seconds without the server, then it comes back.
    std::vector<size_t> marks;
    for (size_t i = 0; i < skews.size(); ++i) {
        sims[i]->control_post("/sim/restart-listener?downSeconds=7");
        marks.push_back(count_of(*streams_[i], "clock/app"));
    }
    for (size_t i = 0; i < skews.size(); ++i) {
        ASSERT_TRUE(eventually([&] { return count_of(*streams_[i], "clock/app") >= marks[i] + 200; }, 60s))
            << "skew " << skews[i] << ": " << count_of(*streams_[i], "clock/app");
        auto seqs = sequences(*streams_[i]);
        EXPECT_FALSE(seqs.contains("")) << skews[i];
        EXPECT_TRUE(contiguous_from(seqs["clock/app"], 1)) << "skew " << skews[i];
        const auto queries = test::log_queries(*sims[i], "clock", "app");
        ASSERT_GE(queries.size(), 2u);
        EXPECT_NE(queries.back().find("&sinceTime="), std::string::npos) << queries.back();
        EXPECT_EQ(queries.back().find("sinceSeconds"), std::string::npos) << queries.back();
    }
}

// A follow ends by itself once its container has ended for good; a container that restarts or is
// merely quiet goes on being followed.
TEST_F(StreamDecision, AFinishedContainerEndsItsFollowAndOnlyThatOne) {
    auto sim = sim_with(R"({"name":"ends","namespaces":["default"],"pods":[
        {"namespace":"default","name":"job","containers":[{"name":"app","log":{"rate":10,"history":5,"exitAfterSeconds":2}}]},
        {"namespace":"default","name":"done","containers":[{"name":"app","state":"terminated","reason":"Completed",
            "log":{"rate":10,"history":30}}]},
        {"namespace":"default","name":"loop","containers":[{"name":"app","log":{"rate":10,"history":5,
            "crashEverySeconds":2,"crashBackoffSeconds":1}}]},
        {"namespace":"default","name":"quiet","containers":[{"name":"app","log":{"rate":10,"history":5}}]}]})");
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    auto& s = open(sim->context(), {pod("default", "job", {"app"}), pod("default", "done", {"app"}),
                                    pod("default", "loop", {"app"}), pod("default", "quiet", {"app"})});
    ASSERT_TRUE(eventually([&] { return count_of(s, "quiet/app") >= 10; }));
    // The quiet one: a silence, and the server ends its follow twice in the middle of it (the
    // second time an answer that brought only the line it resumed at).
    sim->control_post("/sim/silence?pod=quiet&seconds=4");
    std::this_thread::sleep_for(300ms);
    sim->control_post("/sim/close-streams?pod=quiet");
    std::this_thread::sleep_for(1500ms);
    sim->control_post("/sim/close-streams?pod=quiet");

    for (const char* ended : {"job", "done"}) {
        ASSERT_TRUE(eventually(
            [&] {
                return count_containing(test::notices(s),
                                        fmt::format("container {}/app: terminated", ended)) == 1;
            },
            30s))
            << ended << ": " << fmt::format("{}", fmt::join(test::notices(s), " | "));
    }
    const size_t job_requests = test::log_queries(*sim, "job", "app").size();
    const size_t done_requests = test::log_queries(*sim, "done", "app").size();
    // Long enough for a dozen reconnections at these back-offs: none comes.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(test::log_queries(*sim, "job", "app").size(), job_requests);
    EXPECT_EQ(test::log_queries(*sim, "done", "app").size(), done_requests);
    EXPECT_LE(job_requests, 3u);
    EXPECT_LE(done_requests, 2u);

    // Every line of the ended ones, once; the restarting one keeps coming, instance after instance.
    ASSERT_TRUE(eventually([&] { return count_of(s, "loop/app run=2") >= 5; }, 30s))
        << fmt::format("{}", fmt::join(test::notices(s), " | "));
    const size_t quiet_mark = count_of(s, "quiet/app");
    ASSERT_TRUE(eventually([&] { return count_of(s, "quiet/app") >= quiet_mark + 20; }, 30s));
    auto seqs = sequences(s);
    EXPECT_FALSE(seqs.contains(""));
    EXPECT_TRUE(contiguous_from(seqs["job/app"], 1));
    EXPECT_EQ(seqs["job/app"].back(), test::last_sent_seq(*sim, "job", "app"));
    EXPECT_TRUE(contiguous_from(seqs["done/app"], 1));
    EXPECT_EQ(seqs["done/app"].size(), 30u);
    EXPECT_TRUE(contiguous_from(seqs["loop/app"], 1));
    EXPECT_TRUE(contiguous_from(seqs["loop/app run=1"], 1));
    EXPECT_TRUE(contiguous_from(seqs["quiet/app"], 1));
    EXPECT_EQ(count_containing(test::notices(s), "loop/app"), 0u);
    EXPECT_EQ(count_containing(test::notices(s), "quiet/app"), 0u);
}

// A refusal of a reconnection is shown in the view and in the diagnostic log, and decides: a
// pod that is gone, a forbidden log and refused credentials end the container; a waiting
// container and a server error are asked again after a back-off.
TEST_F(StreamDecision, EveryRefusalIsShownOnceAndDecidesTheContainersFollow) {
    struct Case {
        const char* pod;
        int code;
        int count;  // answers the rule gives (-1: until cleared)
        bool ends;
        const char* text;  // in the ERROR line and the row
    };
    const Case cases[] = {
        {"waiting", 400, 2, false,
         R"(container "app" in pod "waiting" is waiting to start: CrashLoopBackOff)"},
        {"unauthorized", 401, -1, true, "Unauthorized"},
        {"forbidden", 403, -1, true, R"(pods "forbidden" is forbidden: User)"},
        {"gone", 404, -1, true, R"(pods "gone" not found)"},
        {"broken", 500, 2, false, "dial tcp 192.168.49.2:10250: connect: connection refused"},
    };
    std::string pods_json;
    std::vector<PodData> pods;
    for (const Case& c : cases) {
        pods_json += fmt::format(
            R"({}{{"namespace":"default","name":"{}","containers":[{{"name":"app","log":{{"rate":10,"history":10}}}}]}})",
            pods_json.empty() ? "" : ",", c.pod);
        pods.push_back(pod("default", c.pod, {"app"}));
    }
    auto sim = sim_with(R"({"name":"refusals","namespaces":["default"],"pods":[)" + pods_json + "]}");
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    test::LogCapture log("info");
    auto& s = open(sim->context(), pods);
    for (const Case& c : cases)
        ASSERT_TRUE(eventually([&] { return count_of(s, std::string(c.pod) + "/app") >= 20; })) << c.pod;

    std::map<std::string, size_t> before;
    for (const Case& c : cases) {
        sim->control_post("/sim/respond",
                          fmt::format(R"({{"target":"log","pod":"{}","code":{},"count":{}}})", c.pod, c.code,
                                      c.count < 0 ? "null" : std::to_string(c.count)));
        before[c.pod] = test::log_queries(*sim, c.pod, "app").size();
    }
    sim->control_post("/sim/close-streams");

    for (const Case& c : cases) {
        const std::string row = fmt::format("[varneth] container {}/app: ", c.pod);
        ASSERT_TRUE(eventually([&] { return count_containing(test::notices(s), row) >= 1; }, 30s))
            << c.pod << ": " << fmt::format("{}", fmt::join(test::notices(s), " | "));
        if (!c.ends) {
            // Asked again: the lines go on after the refusals, none lost or repeated.
            const size_t mark = count_of(s, std::string(c.pod) + "/app");
            ASSERT_TRUE(
                eventually([&] { return count_of(s, std::string(c.pod) + "/app") >= mark + 30; }, 30s))
                << c.pod;
        }
    }
    std::this_thread::sleep_for(2s);  // room for a wrong reconnection to show
    const std::string text = log.text();
    const auto rows = test::notices(s);
    auto seqs = sequences(s);
    EXPECT_FALSE(seqs.contains("")) << "a refusal's body stored as a line";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pod);
        const std::string row = fmt::format("[varneth] container {}/app: ", c.pod);
        // One row however often the same refusal came, with the server's own message.
        ASSERT_EQ(count_containing(rows, row), 1u) << fmt::format("{}", fmt::join(rows, " | "));
        const std::string shown =
            *std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.starts_with(row); });
        EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
        EXPECT_NE(text.find(fmt::format("Log request for {}/app refused with status {}", c.pod, c.code)),
                  std::string::npos);
        EXPECT_TRUE(contiguous_from(seqs[std::string(c.pod) + "/app"], 1));
        const size_t after = test::log_queries(*sim, c.pod, "app").size() - before[c.pod];
        if (c.ends) {
            // 401: once more with fresh credentials, then no more.
            EXPECT_EQ(after, c.code == 401 ? 2u : 1u);
            EXPECT_NE(shown.find("(no longer followed)"), std::string::npos) << shown;
        } else {
            EXPECT_GE(after, 3u);
            EXPECT_NE(shown.find("(asking again)"), std::string::npos) << shown;
        }
    }
}

// A proxy's error page is a failed request: shown once, asked again after a back-off, and none
// of its lines is stored as a line of the log.
TEST_F(StreamDecision, AProxyErrorPageIsAFailedRequestNotLines) {
    auto sim = sim_with(R"({"name":"html","namespaces":["default"],"pods":[
        {"namespace":"default","name":"later","containers":[{"name":"app","log":{"rate":10,"history":10}}]},
        {"namespace":"default","name":"first","containers":[{"name":"app","log":{"rate":10,"history":10}}]}],
        "respond":[{"target":"log","pod":"first","answer":"html","code":502,"count":null}]})");
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    test::LogCapture log("error");
    auto& s = open(sim->context(), {pod("default", "later", {"app"}), pod("default", "first", {"app"})});
    ASSERT_TRUE(eventually([&] { return count_of(s, "later/app") >= 20; }));
    sim->control_post("/sim/respond",
                      R"({"target":"log","pod":"later","answer":"html","code":502,"count":null})");
    sim->control_post("/sim/close-streams?pod=later");

    const auto start = std::chrono::steady_clock::now();
    const size_t later_before = test::log_queries(*sim, "later", "app").size();
    std::this_thread::sleep_for(4s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With back-offs of 100, 200, 400, 400 ... ms: about a dozen requests in 4 s; a loop makes
    // hundreds.
    const size_t later_requests = test::log_queries(*sim, "later", "app").size() - later_before;
    const size_t first_requests = test::log_queries(*sim, "first", "app").size();
    EXPECT_LE(later_requests, static_cast<size_t>(seconds / 0.4) + 4);
    EXPECT_LE(first_requests, static_cast<size_t>(seconds / 0.4) + 5);
    EXPECT_GE(later_requests, 3u);

    const auto rows = test::notices(s);
    for (const char* p : {"later", "first"}) {
        EXPECT_EQ(
            count_containing(rows, fmt::format("[varneth] container {}/app: HTTP status 502: 502 Bad Gateway "
                                               "(asking again)",
                                               p)),
            1u)
            << p << ": " << fmt::format("{}", fmt::join(rows, " | "));
        EXPECT_NE(
            log.text().find(fmt::format("Log request for {}/app refused with status 502: HTTP status 502: "
                                        "502 Bad Gateway",
                                        p)),
            std::string::npos);
    }
    auto seqs = sequences(s);
    EXPECT_FALSE(seqs.contains("")) << seqs[""].size() << " rows of the page stored as lines";
    EXPECT_FALSE(seqs.contains("first/app"));

    // The proxy recovers: both follow on, nothing lost or repeated.
    sim->control_post("/sim/respond?clear=true");
    const size_t mark = count_of(s, "later/app");
    ASSERT_TRUE(eventually(
        [&] { return count_of(s, "later/app") >= mark + 30 && count_of(s, "first/app") >= 30; }, 30s));
    seqs = sequences(s);
    EXPECT_TRUE(contiguous_from(seqs["later/app"], 1));
    EXPECT_TRUE(contiguous_from(seqs["first/app"], 1));
}

// A server (or a proxy) that ends every answer after three lines: the reader still moves on. At
// two lines a second the resume second never holds three lines, so nothing is lost; at 40 lines a
// second the rest of each second cannot be had, and the view says where lines may be missing.
TEST_F(StreamDecision, AServerThatCutsEveryAnswerAfterAFewLinesDoesNotStarveTheFollow) {
    auto sim = sim_with(R"({"name":"cutter","namespaces":["default"],"pods":[
        {"namespace":"default","name":"slow","containers":[{"name":"app","log":{"rate":2,"history":10,
            "faults":{"closeAfter":3}}}]},
        {"namespace":"default","name":"fast","containers":[{"name":"app","log":{"rate":40,"history":40,
            "faults":{"closeAfter":3}}}]}]})");
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    auto& s = open(sim->context(), {pod("default", "slow", {"app"}), pod("default", "fast", {"app"})});
    const auto start = std::chrono::steady_clock::now();
    // The old five-second overlap held ten lines of "slow": it stayed at three.
    ASSERT_TRUE(eventually([&] { return count_of(s, "slow/app") >= 20; }, 40s)) << count_of(s, "slow/app");
    // "fast" keeps up with the server: its newest line is one the server wrote in the last few
    // seconds.
    ASSERT_TRUE(eventually(
        [&] {
            const auto seqs = sequences(s);
            const auto it = seqs.find("fast/app");
            return it != seqs.end() && it->second.back() >= test::count_now(*sim, "fast", "app") - 40 * 8 &&
                   it->second.back() > 40 + 40 * 5;
        },
        40s))
        << count_of(s, "fast/app") << " lines";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto seqs = sequences(s);
    EXPECT_TRUE(contiguous_from(seqs["slow/app"], 1));
    EXPECT_TRUE(increasing(seqs["fast/app"]));
    const auto rows = test::notices(s);
    EXPECT_EQ(count_containing(rows, "slow/app"), 0u);
    EXPECT_GE(count_containing(rows, "container fast/app: the server ends every answer before a new line"),
              1u);
    // Never more than one request per first back-off (100 ms here), with some slack for timers.
    EXPECT_LE(test::log_queries(*sim, "fast", "app").size(), static_cast<size_t>(seconds / 0.1) + 5);
}

// Headers, then nothing: after the idle limit the view says so, and the next answer is read.
TEST_F(StreamDecision, AServerThatStallsAfterItsHeadersIsReportedInTheView) {
    auto sim = sim_with(one_pod("stall", "stuck", R"({"rate":10,"history":10})",
                                R"("respond":[{"target":"log","answer":"stall","count":1}],)"));
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    LogModelOptions o;
    o.idle_timeout = 1s;
    auto& s = open(sim->context(), {pod("default", "stuck", {"app"})}, o);
    ASSERT_TRUE(eventually([&] { return count_of(s, "stuck/app") >= 20; }, 30s));
    const auto rows = test::notices(s);
    ASSERT_EQ(rows.size(), 1u) << fmt::format("{}", fmt::join(rows, " | "));
    EXPECT_EQ(rows[0], "[varneth] container stuck/app: No data received for 1 seconds (asking again)");
    EXPECT_TRUE(contiguous_from(sequences(s)["stuck/app"], 1));
}

}  // namespace
}  // namespace varneth

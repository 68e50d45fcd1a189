// Log streams under faults of the server and the connection: restarts, cut connections, a body
// cut inside a chunk, a line of 100 MB, a server that never answers. Every check goes through
// the sequence numbers of the lines: nothing lost, duplicated or misordered.

#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cluster/kube_svc.h"
#include "cluster/line_cutter.h"
#include "cluster_test_util.h"
#include "logs/log_model.h"
#include "support/raw_http_server.h"
#include "support/stream_check.h"

// Under AddressSanitizer, freed memory waits in a quarantine of 256 MiB by default before it is
// used again, which would show as growth of the resident memory while bytes stream through (the
// line without end below); a small one keeps the figure about the program's own memory.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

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

// One log view on a runtime of its own; the kubeconfig is the test's.
class FaultStream : public ::testing::Test {
  protected:
    void SetUp() override { kube_ = *KubeSvc::create(); }
    void TearDown() override {
        EXPECT_TRUE(test::close_all(streams_));
        kube_->shutdown();
    }
    LogModel& open(const std::string& context, std::vector<PodData> pods, LogModelOptions o = {}) {
        if (o.tick == WORKER_TICK) o.tick = 20ms;
        if (o.reader.first_backoff == LogReaderOptions{}.first_backoff) o.reader.first_backoff = 100ms;
        o.reader.max_backoff = std::min(o.reader.max_backoff, std::chrono::milliseconds(400));
        streams_.push_back(get_log_stream(*kube_, {}, context, pods, {}, false, 3600, std::move(o)));
        return *streams_.back();
    }
    static std::unique_ptr<SimCluster> sim_with(const TempDir& dir, const std::string& scenario_json) {
        const auto path = dir.path() / "scenario.json";
        test::write_file(path, scenario_json);
        return std::make_unique<SimCluster>(
            test::SimClusterOptions{path.string(), {}, {"--flush-interval", "0.02"}});
    }
    // Log requests the simulated cluster answered for one container.
    static size_t log_requests(const SimCluster& sim, const std::string& container) {
        size_t n = 0;
        for (const auto& r : test::recorded_requests(sim))
            if (r.query.find("container=" + container + "&") != std::string::npos) ++n;
        return n;
    }

    TempDir dir_;
    ScopedEnv p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
        p4_{"https_proxy", nullptr};
    std::shared_ptr<KubeSvc> kube_;
    std::vector<std::shared_ptr<LogModel>> streams_;
};

TEST_F(FaultStream, ServerRestartAndCutConnectionsDuringAFollowLoseNothing) {
    auto sim = sim_with(dir_, R"({"name":"restart","namespaces":["default"],"pods":[{"namespace":"default",
        "name":"r","containers":[{"name":"a","log":{"rate":40,"history":20}},{"name":"b","log":{"rate":15,"history":5}}]}]})");
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    auto& s = open(sim->context(), {pod("default", "r", {"a", "b"})});
    ASSERT_TRUE(eventually([&] { return count_of(s, "r/a") >= 40; }));

    // The listener goes away with every connection, refuses for a while, and comes back.
    sim->control_post("/sim/restart-listener?downSeconds=1.5");
    size_t mark = count_of(s, "r/a");
    ASSERT_TRUE(eventually([&] { return count_of(s, "r/a") >= mark + 60; }, 30s)) << count_of(s, "r/a");

    // Connections cut without a TLS close, wherever the stream happens to be (inside a line, a
    // chunk or a TLS record).
    for (int i = 0; i < 3; ++i) {
        sim->control_post("/sim/drop");
        mark = count_of(s, "r/a");
        ASSERT_TRUE(eventually([&] { return count_of(s, "r/a") >= mark + 20; }, 30s)) << "after drop " << i;
    }
    auto seqs = sequences(s);
    EXPECT_FALSE(seqs.contains(""));
    EXPECT_TRUE(contiguous_from(seqs["r/a"], 1));
    EXPECT_TRUE(contiguous_from(seqs["r/b"], 1));
    EXPECT_GE(log_requests(*sim, "a"), 5u);  // the first, after the restart, after each drop
}

// A plain-HTTP server that stamps line `seq` at base + seq ms and tags it as the simulated
// cluster does.
std::string numbered_line(int64_t base_ms, int seq) {
    const int64_t ms = base_ms + seq;
    const std::chrono::sys_seconds t{std::chrono::seconds(ms / 1000)};
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}000000Z INFO  [cut/app seq={:06}] line {}\n", t, ms % 1000,
                       seq, seq);
}

TEST_F(FaultStream, BodyCutInsideAChunkIsReadAgainWithoutDuplicates) {
    const int64_t base_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            10'000;
    constexpr int LINES = 300, CUT_AFTER = 120;
    test::RawHttpServer server([&](int fd, const std::string&, int index) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!test::send_all(fd, head)) return;
        std::string body;
        for (int i = 1; i <= (index == 0 ? CUT_AFTER + 1 : LINES); ++i)
            body += numbered_line(base_ms, i);
        if (index == 0) {
            // The chunk announces more than is sent: the connection ends inside the chunk, and
            // inside line CUT_AFTER + 1.
            const std::string sent = body.substr(0, body.size() - 20);
            test::send_all(fd, fmt::format("{:x}\r\n", body.size() + 4096) + sent);
            return;
        }
        // Everything again, in chunks of odd sizes, then the stream stays open.
        for (size_t at = 0; at < body.size(); at += 777) {
            const std::string piece = body.substr(at, 777);
            if (!test::send_all(fd, fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n")) return;
        }
        while (!server.stopping())
            std::this_thread::sleep_for(20ms);
    });
    const auto path = dir_.path() / "kubeconfig";
    test::write_file(path, test::kubeconfig_text({"raw", server.url(), "", ""}));
    ScopedEnv kc("KUBECONFIG", path.c_str());
    auto& s = open("raw", {pod("default", "cut", {"app"})});
    ASSERT_TRUE(eventually([&] { return count_of(s, "cut/app") >= LINES; })) << count_of(s, "cut/app");
    std::this_thread::sleep_for(200ms);  // room for a wrong duplicate to show
    auto seqs = sequences(s);
    EXPECT_TRUE(contiguous_from(seqs["cut/app"], 1));
    EXPECT_EQ(seqs["cut/app"].size(), static_cast<size_t>(LINES));
    EXPECT_FALSE(seqs.contains(""));  // no half line
    EXPECT_EQ(server.connections(), 2);
}

// A line longer than the limit (1 MiB by default) is kept as its first MiB with a marker; the
// rest of it is dropped as it arrives, and the lines after it follow as usual.
TEST_F(FaultStream, AHundredMegabyteLineIsCutAtTheLimitAndTheLinesAfterItFollow) {
    constexpr size_t LONG_TEXT = 100u << 20;
    auto sim = sim_with(
        dir_, fmt::format(R"({{"name":"long","namespaces":["default"],"pods":[{{"namespace":"default",
        "name":"l","containers":[{{"name":"app","log":{{"rate":20,"history":30,
        "faults":{{"longLines":{{"every":25,"bytes":{}}}}}}}}}]}}]}})",
                          LONG_TEXT));
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    auto& s = open(sim->context(), {pod("default", "l", {"app"})});
    // Line 25 is the long one; line 50 is the next.
    ASSERT_TRUE(eventually([&] { return count_of(s, "l/app") >= 55; }, 60s)) << count_of(s, "l/app");
    auto lines = s.read();
    std::vector<LineRef> long_lines;
    for (const auto& r : lines.lines())
        if (auto t = test::seq_tag(r->raw()); t && t->seq % 25 == 0) long_lines.push_back(r);
    ASSERT_GE(long_lines.size(), 2u);
    const std::string marker = fmt::format(fmt::runtime(LINE_CUT_MARKER), DEFAULT_MAX_LINE_BYTES);
    for (const LineRef& line : long_lines) {
        // Time stamp, text and filler up to exactly the limit, then the marker.
        EXPECT_TRUE(line->date_time().has_value());
        ASSERT_EQ(line->raw().size(), DEFAULT_MAX_LINE_BYTES + marker.size());
        EXPECT_TRUE(line->raw().ends_with(marker));
        const std::string_view kept = line->raw().substr(0, DEFAULT_MAX_LINE_BYTES);
        EXPECT_EQ(kept.substr(kept.size() - 40).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"),
                  std::string_view::npos);
    }
    EXPECT_TRUE(contiguous_from(sequences(s)["l/app"], 1));
}

// A line without end (a hostile server sends "x" for ever, no line feed): memory stays bounded,
// the cut line shows, and the view's other container goes on.
TEST_F(FaultStream, ALineWithoutEndHoldsNoMoreThanTheLimit) {
    auto sim = sim_with(dir_, R"({"name":"endless","namespaces":["default"],"pods":[
        {"namespace":"default","name":"endless","containers":[{"name":"app","log":{"rate":10,"history":10}}]},
        {"namespace":"default","name":"calm","containers":[{"name":"app","log":{"rate":20,"history":10}}]}],
        "respond":[{"target":"log","pod":"endless","answer":"endlessLine","count":1}]})");
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    auto& s = open(sim->context(), {pod("default", "endless", {"app"}), pod("default", "calm", {"app"})});
    ASSERT_TRUE(eventually([&] { return count_of(s, "endless/app") == 1; }, 30s));
    const size_t rss_before = test::resident_bytes();
    auto sent = [&] {
        const auto records = test::sent_records(*sim, "endless", "app");
        return records.empty() ? int64_t{0} : records.front().bytes;
    };
    const int64_t sent_before = sent();
    // Some hundreds of megabytes more of the same line.
    ASSERT_TRUE(eventually([&] { return sent() >= sent_before + (300 << 20); }, 120s))
        << sent() << " bytes sent";
    const size_t rss_after = test::resident_bytes();
    EXPECT_LT(rss_after, rss_before + (150u << 20))
        << "resident memory grew from " << (rss_before >> 20) << " to " << (rss_after >> 20) << " MiB";
    const size_t calm = count_of(s, "calm/app");
    EXPECT_TRUE(eventually([&] { return count_of(s, "calm/app") >= calm + 20; }));
    {
        auto lines = s.read();
        const auto it = std::find_if(lines.lines().begin(), lines.lines().end(),
                                     [](const auto& r) { return r->pod() == "endless"; });
        ASSERT_NE(it, lines.lines().end());
        EXPECT_EQ((*it)->raw().size(),
                  DEFAULT_MAX_LINE_BYTES +
                      fmt::format(fmt::runtime(LINE_CUT_MARKER), DEFAULT_MAX_LINE_BYTES).size());
        EXPECT_NE((*it)->raw().find("endless: xxxx"), std::string_view::npos);
    }
    EXPECT_EQ(count_of(s, "endless/app"), 1u);
    EXPECT_TRUE(contiguous_from(sequences(s)["calm/app"], 1));
}

TEST_F(FaultStream, ServerThatNeverAnswersEndsTheReaderAfterTheIdleLimit) {
    auto sim = std::make_unique<SimCluster>();
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig("hang").c_str());
    test::LogCapture log;
    LogModelOptions o;
    o.idle_timeout = 500ms;
    auto& s = open(sim->context(), {pod("default", "web-1", {"app"})}, o);
    ASSERT_TRUE(eventually([&] { return log.count("Failed to load stream") >= 1; }, 15s)) << log.text();
    EXPECT_NE(log.text().find("No data received for 0.5 seconds"), std::string::npos) << log.text();
    // It never had an answer, so it does not try again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log.count("Failed to load stream"), 1u);
    EXPECT_EQ(s.size(), 0u);
}

TEST_F(FaultStream, ClosingAViewWhoseServerNeverAnswersReturnsAtOnce) {
    auto sim = std::make_unique<SimCluster>();
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig("hang").c_str());
    open(sim->context(), {pod("default", "web-1", {"app"}), pod("default", "web-2", {"app"})});
    std::this_thread::sleep_for(300ms);  // the requests are out and waiting
    const auto start = std::chrono::steady_clock::now();
    for (auto& s : streams_)
        s->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The readers and the worker end without the server ever answering.
    EXPECT_TRUE(test::close_all(streams_));
    EXPECT_TRUE(eventually([&] { return kube_->http().active_transfers() == 0; }, 10s));
}

TEST_F(FaultStream, ListsGiveUpOnAServerThatAcceptsTheRequestAndNeverAnswers) {
    auto sim = std::make_unique<SimCluster>();
    ScopedEnv kc("KUBECONFIG", sim->kubeconfig().c_str());
    auto svc = *KubeSvc::create();
    svc->list_idle_timeout = 700ms;
    sim->control_post("/sim/hang?on=true");
    auto p = svc->get_namespaces(sim->context());
    auto r = test::wait_result(p, 20s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "GET /api/v1/namespaces: No data received for 0.7 seconds");
    sim->control_post("/sim/hang?on=false");
    auto again = svc->get_namespaces(sim->context());
    auto ok = test::wait_result(again, 20s);
    EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
}

}  // namespace
}  // namespace varneth

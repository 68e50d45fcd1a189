// The program against a hostile or broken server, one mode at a time, with the program's own
// settings (back-offs of 1 s doubling to 30 s, lines of at most 1 MiB): a proxy's error page on
// every log request, a pod list that never ends, a log line that never ends, Status messages and
// names full of terminal escapes, answers cut after three lines, headers followed by silence.
// In every mode the program must stay responsive (its worker runs a new search, its lists
// answer, a calm container beside the hostile one keeps flowing), keep its resident memory under
// a cap, keep its request rate under what its back-off allows, and write a diagnostic log
// without a control character (the log is written without colours here, so there are none of
// the program's own either).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "cluster/kube_svc.h"
#include "integration/cluster_test_util.h"
#include "logs/log_model.h"
#include "support/stream_check.h"

// Under AddressSanitizer, freed memory waits in a quarantine of 256 MiB by default before it is
// used again, which would show as growth of the resident memory while bytes stream through; a
// small one keeps the figure about the program's own memory.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

namespace varneth {
namespace {

using namespace std::chrono_literals;
using test::count_of;
using test::eventually;
using test::pod;
using test::ScopedEnv;
using test::SimCluster;

// Resident memory of this process at its highest while the object lives.
class RssPeak {
  public:
    RssPeak() : base_(test::resident_bytes()), peak_(base_) {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                size_t now = test::resident_bytes();
                size_t seen = peak_.load();
                while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    size_t base() const { return base_; }
    size_t growth() const { return peak_.load() - base_; }

  private:
    size_t base_;
    std::atomic<size_t> peak_;
    std::jthread thread_;
};

// Where in the text a control character is, other than the line feeds that end records.
std::string control_character_in(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
            const size_t from = text.rfind('\n', i);
            const size_t to = text.find('\n', i);
            return fmt::format("byte 0x{:02x} in: {}", c,
                               test::to_hex(text.substr(from == std::string::npos ? 0 : from + 1,
                                                        (to == std::string::npos ? text.size() : to) -
                                                            (from == std::string::npos ? 0 : from + 1))));
        }
    }
    return {};
}

struct Mode {
    const char* name;
    std::string pods_json;           // the scenario's pods
    std::string respond_json;        // its answer rules
    std::string hostile_pod;         // the pod whose requests are counted
    std::vector<PodData> view_pods;  // the pods of the log view
    std::chrono::seconds run;
    size_t memory_cap;  // bytes of growth allowed
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    bool list_endless = false;  // the mode is about a pod list, not a log
    // What the view must say about the hostile container (part of one of its rows), if anything,
    // and how many of its lines it must hold at least (answers cut after three lines: progress).
    std::string notice = {};
    size_t min_lines = 0;
};

void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name;
}

const std::string CALM =
    R"({"namespace":"default","name":"calm","containers":[{"name":"app","log":{"rate":20,"history":10}}]})";

std::vector<Mode> modes() {
    const std::string hostile_a =
        R"({"namespace":"default","name":"a","containers":[{"name":"app","log":{"rate":20,"history":10}}]})";
    const std::string cutter =
        R"({"namespace":"default","name":"a","containers":[{"name":"app","log":{"rate":40,"history":10,"faults":{"closeAfter":3}}}]})";
    // Names with escapes, carriage returns and a forged log line, from the hostile scenario.
    const std::string evil_names =
        R"({"namespace":"default","name":"clear\u001b[2Jscreen","containers":[{"name":"c\u001b[31mred\u001b[0m","log":{"rate":5,"history":5}}]},)"
        R"({"namespace":"default","name":"forged\n2026-01-01T00:00:00.000000000Z INFO varneth::app forged","containers":[{"name":"app\r","log":{"rate":5,"history":5}}]},)"
        R"({"namespace":"default","name":"a","containers":[{"name":"app","log":{"rate":20,"history":10}}]})";
    const std::vector<PodData> a_and_calm = {pod("default", "a", {"app"}), pod("default", "calm", {"app"})};
    return {
        {.name = "html_error_page",
         .pods_json = hostile_a + "," + CALM,
         .respond_json = R"([{"target":"log","pod":"a","answer":"html","code":502,"count":null}])",
         .hostile_pod = "a",
         .view_pods = a_and_calm,
         .run = 10s,
         .memory_cap = 200u << 20,
         .notice = "a/app: HTTP status 502: 502 Bad Gateway"},
        {.name = "endless_pod_list",
         .pods_json = hostile_a + "," + CALM,
         .respond_json = R"([{"target":"pods","answer":"endlessList","count":1}])",
         .hostile_pod = "a",
         .view_pods = {pod("default", "calm", {"app"})},
         .run = 10s,
         .memory_cap = 768u << 20,
         .list_endless = true},
        {.name = "endless_line",
         .pods_json = hostile_a + "," + CALM,
         .respond_json = R"([{"target":"log","pod":"a","answer":"endlessLine","count":null}])",
         .hostile_pod = "a",
         .view_pods = a_and_calm,
         .run = 12s,
         .memory_cap = 200u << 20,
         .min_lines = 1},
        {.name = "escapes_in_messages_and_names",
         .pods_json = evil_names + "," + CALM,
         .respond_json =
             R"([{"target":"log","pod":"a","code":500,"hostileText":true,"count":null},)"
             R"({"target":"log","pod":"clear\u001b[2Jscreen","code":404,"hostileText":true,"count":null}])",
         .hostile_pod = "a",
         .view_pods = {pod("default", "clear\x1b[2Jscreen", {"c\x1b[31mred\x1b[0m"}),
                       pod("default", "forged\n2026-01-01T00:00:00.000000000Z INFO varneth::app forged",
                           {"app\r"}),
                       pod("default", "a", {"app"}), pod("default", "calm", {"app"})},
         .run = 10s,
         .memory_cap = 200u << 20,
         .notice = "a/app: hostile \\x1b[2J\\x1b[31mred"},
        {.name = "answers_cut_after_three_lines",
         .pods_json = cutter + "," + CALM,
         .respond_json = "[]",
         .hostile_pod = "a",
         .view_pods = a_and_calm,
         .run = 12s,
         .memory_cap = 200u << 20,
         .notice = "a/app: the server ends every answer before a new line",
         .min_lines = 10},
        {.name = "headers_then_silence",
         .pods_json = hostile_a + "," + CALM,
         .respond_json = R"([{"target":"log","pod":"a","answer":"stall","count":null}])",
         .hostile_pod = "a",
         .view_pods = a_and_calm,
         .run = 12s,
         .memory_cap = 200u << 20,
         .idle_timeout = 2s,
         .notice = "a/app: No data received for 2 seconds"},
    };
}

class HostileServer : public ::testing::TestWithParam<Mode> {};

TEST_P(HostileServer, TheProgramStaysResponsiveBoundedAndPolite) {
    const Mode& mode = GetParam();
    test::TempDir dir;
    const auto scenario = dir.path() / "scenario.json";
    test::write_file(
        scenario, fmt::format(R"({{"name":"hostile-{}","namespaces":["default"],"pods":[{}],"respond":{}}})",
                              mode.name, mode.pods_json, mode.respond_json));
    SimCluster sim(test::SimClusterOptions{scenario.string(), {}, {"--flush-interval", "0.02"}});
    ScopedEnv kc("KUBECONFIG", sim.kubeconfig().c_str());
    ScopedEnv p1("HTTP_PROXY", nullptr), p2("http_proxy", nullptr), p3("HTTPS_PROXY", nullptr),
        p4("https_proxy", nullptr);
    test::LogCapture log("info");
    auto kube = *KubeSvc::create();
    LogModelOptions o;
    o.idle_timeout = mode.idle_timeout;
    std::vector<std::shared_ptr<LogModel>> models;
    models.push_back(get_log_stream(*kube, {}, sim.context(), mode.view_pods, {}, false, 3600, o));
    LogModel& view = *models.back();
    ASSERT_TRUE(eventually([&] { return count_of(view, "calm/app") >= 10; }, 30s));

    const RssPeak rss;
    const auto start = std::chrono::steady_clock::now();
    const size_t calm_before = count_of(view, "calm/app");
    Promise<std::vector<PodData>> list;
    if (mode.list_endless) list = kube->get_pods(sim.context(), {NamespaceData{"default", "default"}});
    // The mode runs; the list one until its list has failed or grown past its cap.
    while (std::chrono::steady_clock::now() - start < mode.run ||
           (mode.list_endless && list.is_pending() && rss.growth() < mode.memory_cap)) {
        std::this_thread::sleep_for(100ms);
        if (std::chrono::steady_clock::now() - start > 300s) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t growth = rss.growth();
    if (mode.list_endless) {
        const bool failed = !list.is_pending() && list.result() && !list.result()->has_value();
        EXPECT_TRUE(failed) << "the endless pod list "
                            << (list.is_pending() ? "is still being read" : "succeeded") << " after "
                            << seconds << " s, memory grown by " << (growth >> 20) << " MiB";
        if (list.is_pending()) kube->http().shutdown();  // stop reading it
    }
    EXPECT_LT(growth, mode.memory_cap)
        << "resident memory grew by " << (growth >> 20) << " MiB from " << (rss.base() >> 20) << " MiB";

    if (!mode.list_endless) {
        // Responsive: the calm container flowed meanwhile and still does, the worker runs a new
        // search over what it stored, and a list answers.
        const size_t calm_now = count_of(view, "calm/app");
        EXPECT_GE(calm_now, calm_before + static_cast<size_t>(seconds * 20 / 4))
            << "the calm container stalled";
        auto search = view.search(std::nullopt, "calm", "calm/app seq=", std::nullopt);
        ASSERT_TRUE(search);
        EXPECT_TRUE(eventually([&] { return view.read().matches((*search)->id).size() >= calm_now; }, 20s));
        auto namespaces = kube->get_namespaces(sim.context());
        auto answered = test::wait_result(namespaces, 30s);
        EXPECT_TRUE(answered.has_value()) << answered.error().to_string();
        EXPECT_TRUE(test::contiguous_from(test::sequences(view)["calm/app"], 1));

        // Polite: one request per first back-off (1 s) at most, from the first one on.
        const size_t requests = test::log_queries(sim, mode.hostile_pod, "app").size();
        EXPECT_LE(requests, static_cast<size_t>(seconds / 1.0) + 3)
            << requests << " log requests in " << seconds << " s";
        const auto rows = test::notices(view);
        for (const auto& row : rows)
            EXPECT_EQ(control_character_in(row), "") << "a row of the view";
        if (!mode.notice.empty()) {
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                    [&](const auto& r) { return r.find(mode.notice) != std::string::npos; }))
                << "no row says \"" << mode.notice
                << "\"; rows: " << fmt::format("{}", fmt::join(rows, " | "));
        }
        EXPECT_GE(count_of(view, mode.hostile_pod + "/app"), mode.min_lines);
    }
    EXPECT_TRUE(test::close_all(models));
    kube->shutdown();
    EXPECT_EQ(control_character_in(log.text()), "") << "the diagnostic log";
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileServer, ::testing::ValuesIn(modes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varneth

// The log view on the headless harness, fed by the simulated cluster through the real Kubernetes
// service: reading tasks, worker queue and worker. Every line carries "POD/CONTAINER seq=N", so
// what the view holds is checked line by line against what the server says it sent.

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <simdjson.h>

#include <filesystem>
#include <map>
#include <thread>

#include "cluster/kube_svc.h"
#include "harness.h"
#include "logs/log_model.h"
#include "logs/log_store.h"
#include "logview_fixture.h"
#include "support/sim_cluster.h"
#include "support/stream_check.h"
#include "support/test_env.h"
#include "views/log_view.h"

namespace varneth::ui_test {
namespace {

using namespace std::chrono;
using test::sequences;

// Two pods, one of them with three containers at different rates, so that lines of several
// streams interleave by time stamp (and some share a time stamp).
constexpr const char* SCENARIO = R"({
  "name": "view-stream",
  "namespaces": ["shop", "default"],
  "defaults": {"history": 25, "format": "text"},
  "pods": [
    {"namespace": "shop", "name": "checkout-7d9f8c6b5-x2kqp", "containers": [
      {"name": "api", "log": {"rate": 20, "levels": {"INFO": 60, "ERROR": 40}}},
      {"name": "sidecar", "log": {"rate": 25, "format": "json"}},
      {"name": "worker", "log": {"rate": 8}}]},
    {"namespace": "default", "name": "web-1", "containers": [
      {"name": "app", "log": {"rate": 16, "levels": {"INFO": 80, "ERROR": 20}}}]}
  ]
})";

struct Source {
    std::string namespace_, pod, container;
    std::string key() const { return pod + "/" + container; }
};

const std::vector<Source> SOURCES = {
    {"shop", "checkout-7d9f8c6b5-x2kqp", "api"},
    {"shop", "checkout-7d9f8c6b5-x2kqp", "sidecar"},
    {"shop", "checkout-7d9f8c6b5-x2kqp", "worker"},
    {"default", "web-1", "app"},
};

std::string rows_out_of_order(const RowSource& rows) {
    for (size_t i = 1; i < rows.size(); ++i)
        if (timestamp_less(rows[i]->timestamp(), rows[i - 1]->timestamp()))
            return fmt::format("row {} ({}) before row {} ({})", i - 1, rows[i - 1]->raw(), i,
                               rows[i]->raw());
    return {};
}

// Consecutive numbers, each once: empty when they are, else where they are not.
std::string gaps(const std::vector<int64_t>& seqs) {
    for (size_t i = 1; i < seqs.size(); ++i)
        if (seqs[i] != seqs[i - 1] + 1)
            return fmt::format("{} follows {} at index {}", seqs[i], seqs[i - 1], i);
    return {};
}

// What the server sent to one container's log responses: the union of their sequence ranges.
struct Sent {
    int64_t first = 0, last = -1;
    bool open = false;
    int64_t count() const { return last - first + 1; }
};

Sent sent_of(const test::SimCluster& sim, const Source& s) {
    const std::string json = sim.control_get(
        fmt::format("/sim/sent?namespace={}&pod={}&container={}", s.namespace_, s.pod, s.container));
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    Sent out;
    if (parser.parse(json).get(list) != simdjson::SUCCESS) {
        ADD_FAILURE() << "bad /sim/sent answer: " << json;
        return out;
    }
    bool any = false;
    for (simdjson::dom::element r : list) {
        std::string_view end;
        if (r["end"].get(end) == simdjson::SUCCESS && end == "open") out.open = true;
        int64_t first = 0, last = 0;
        if (r["firstSeq"].get(first) != simdjson::SUCCESS || r["lastSeq"].get(last) != simdjson::SUCCESS)
            continue;
        out.first = any ? std::min(out.first, first) : first;
        out.last = any ? std::max(out.last, last) : last;
        any = true;
    }
    return out;
}

size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

template <class Pred>
bool eventually(Pred pred, milliseconds limit = 30s) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

class StreamedView : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_file(dir.path() / "scenario.json", SCENARIO);
        sim.emplace(test::SimClusterOptions{
            (dir.path() / "scenario.json").string(), {}, {"--flush-interval", "0.02"}});
        env.emplace("KUBECONFIG", sim->kubeconfig().c_str());
        auto svc = KubeSvc::create();
        ASSERT_TRUE(svc) << svc.error().to_string();
        config = config_without_default_searches();
        ctx.emplace(config, *svc);
        h.set_body([this] { show_filling_display(view.get(), *ctx); });
        threads_before = thread_count();
        stores_before = LogStore::live_stores();
    }
    void TearDown() override {
        view.reset();
        EXPECT_TRUE(eventually([&] { return owned_threads() == 0; }, 20s));
        ctx.reset();  // shuts the runtime down
    }
    // Threads the runtime started for views (their workers) and has not joined yet.
    size_t owned_threads() const { return ctx->kube_svc->runtime().owned_threads(); }

    void open() {
        LoadPodsData request;
        request.context = sim->context();
        request.since = 3600;
        PodData checkout;
        checkout.namespace_ = "shop";
        checkout.name = "checkout-7d9f8c6b5-x2kqp";
        checkout.containers = {"api", "sidecar", "worker"};
        PodData web;
        web.namespace_ = "default";
        web.name = "web-1";
        web.containers = {"app"};
        request.pods = {checkout, web};
        view = std::make_unique<LogView>(*ctx, request);
        ASSERT_TRUE(view->model);
        h.step(2);
    }

    // The rows as the model's read call shows them, kept beyond the frame.
    struct Rows final : RowSource {
        explicit Rows(ModelSnapshotPtr s) : snap(std::move(s)) {}
        uint64_t size() const override { return snap->store.size(); }
        LineRef at(uint64_t i) const override { return snap->store.row(i, snap->searches); }
        LineRef back() const { return at(size() - 1); }
        ModelSnapshotPtr snap;
    };
    Rows rows() const {
        const auto data = view->model->read();
        return Rows(data.snapshot());
    }
    size_t row_count() const { return view->get_row_count(); }

    // Ends the workload and waits until the view holds every line the server sent.
    void stop_workload_and_drain() {
        sim->control_post("/sim/rate?rate=0");
        // Give the last scheduled lines time to leave the server.
        std::this_thread::sleep_for(300ms);
        int64_t total = 0;
        for (const auto& s : SOURCES)
            total += sent_of(*sim, s).count();
        ASSERT_TRUE(eventually([&] { return static_cast<int64_t>(row_count()) >= total; }))
            << row_count() << " rows of " << total << " lines sent";
        h.step(2);
    }

    test::TempDir dir{"varneth-ui-stream"};
    std::optional<test::SimCluster> sim;
    std::optional<test::ScopedEnv> env;
    std::shared_ptr<AppConfig> config;
    std::optional<AppCtx> ctx;
    Harness h;
    std::unique_ptr<LogView> view;
    size_t threads_before = 0;
    size_t stores_before = 0;
};

TEST_F(StreamedView, LinesArriveInTimeOrderAndFollowModeShowsTheNewest) {
    open();
    ASSERT_TRUE(view->follow);
    ASSERT_TRUE(eventually([&] { return row_count() > 0; })) << "no line arrived";

    // While lines stream in, every frame draws the store's last row, and every snapshot of the
    // store is in time order with each container's lines consecutive.
    uint64_t last_seen = 0;
    int growths = 0;
    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(400ms);
        const size_t before = row_count();
        h.step();
        const size_t after = row_count();
        EXPECT_TRUE(view->follow);
        EXPECT_GE(view->last_visible_row + 1, before) << "round " << round;
        EXPECT_LE(view->last_visible_row + 1, after) << "round " << round;
        if (view->last_visible_row > last_seen) ++growths;
        last_seen = view->last_visible_row;

        const auto snapshot = rows();
        ASSERT_EQ(rows_out_of_order(snapshot), "") << "round " << round;
        for (const auto& [source, seqs] : sequences(snapshot)) {
            ASSERT_NE(source, "") << "a row without a tag";
            ASSERT_EQ(gaps(seqs), "") << source << " in round " << round;
        }
    }
    EXPECT_GE(growths, 4) << "the drawn range should move down as lines arrive";

    // Once nothing more arrives, the bottom row on screen is exactly the newest line.
    stop_workload_and_drain();
    const auto all = rows();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(view->last_visible_row, all.size() - 1);
    const Item* newest = h.find(all.back()->data());
    ASSERT_TRUE(newest) << "the newest line is not drawn";
    const Item* number = h.find(std::to_string(all.size()));
    ASSERT_TRUE(number) << "no row number " << all.size();
    EXPECT_NEAR(number->rect.GetCenter().y, newest->rect.GetCenter().y, 1.0f);
    for (const Item& item : h.items())
        if (!item.label.empty() && item.rect.GetCenter().y > newest->rect.Max.y && test::seq_tag(item.label))
            ADD_FAILURE() << "a line drawn below the newest: " << item.label;
}

TEST_F(StreamedView, EveryLineSentIsShownOnceAndSearchesCountWhatWasSent) {
    open();
    ASSERT_TRUE(eventually([&] { return row_count() > 200; })) << row_count() << " rows";
    stop_workload_and_drain();

    // Nothing lost, duplicated or misordered: per container exactly the numbers the server sent,
    // in order, and the whole table in time order.
    const auto all = rows();
    EXPECT_EQ(rows_out_of_order(all), "");
    const auto seqs = sequences(all);
    size_t total = 0;
    for (const auto& s : SOURCES) {
        const Sent sent = sent_of(*sim, s);
        ASSERT_GT(sent.count(), 0) << s.key();
        ASSERT_TRUE(seqs.contains(s.key())) << s.key();
        const auto& got = seqs.at(s.key());
        EXPECT_EQ(got.front(), sent.first) << s.key();
        EXPECT_EQ(got.back(), sent.last) << s.key();
        EXPECT_EQ(static_cast<int64_t>(got.size()), sent.count()) << s.key();
        EXPECT_EQ(gaps(got), "") << s.key();
        total += got.size();
    }
    EXPECT_EQ(total, all.size()) << "rows from elsewhere";

    // Searches typed into the field: the chip counts exactly the lines the server sent that
    // match, counted here over the server's own text of those lines.
    struct Case {
        SearchMode mode;
        const char* text;
        const char* pattern;  // what the program's query means
    } cases[] = {
        {SearchMode::CaseInsensitive, "error", "(?i)error"},
        {SearchMode::Regex, "checkout-7d9f8c6b5-x2kqp/(api|worker) seq=\\d*[05]\\b",
         "checkout-7d9f8c6b5-x2kqp/(api|worker) seq=\\d*[05]\\b"},
    };
    for (const Case& c : cases) {
        const RE2 re(c.pattern);
        ASSERT_TRUE(re.ok());
        int64_t expected = 0;
        for (const auto& s : SOURCES) {
            const Sent sent = sent_of(*sim, s);
            const std::string text = sim->control_get(
                fmt::format("/sim/expected?namespace={}&pod={}&container={}&from={}&to={}&timestamps=false",
                            s.namespace_, s.pod, s.container, sent.first, sent.last));
            size_t lines = 0;
            for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines)
                if (RE2::PartialMatch(re2::StringPiece(text.data() + pos, nl - pos), re)) ++expected;
            ASSERT_EQ(static_cast<int64_t>(lines), sent.count()) << s.key();
        }
        ASSERT_GT(expected, 0) << c.text;

        if (view->search_mode != c.mode) {
            ASSERT_TRUE(h.click(c.mode == SearchMode::Regex ? ".*" : "Cc"));
        }
        ASSERT_TRUE(h.click(fmt::format("##search_box_{}", view->view_number)));
        h.type(c.text);
        h.step();
        h.press(ImGuiKey_Enter);
        const std::string chip = fmt::format("{}: {}##chip", c.text, expected);
        const bool found = eventually(
            [&] {
                h.step();
                return h.find(chip) != nullptr;
            },
            20s);
        std::string chips;
        for (const Item& item : h.items())
            if (item.label.ends_with("##chip")) chips += item.label + "  ";
        EXPECT_TRUE(found) << "expected " << chip << ", have " << chips;
    }
}

TEST_F(StreamedView, ClosingTheViewEndsItsWorkerAndReaders) {
    open();
    ASSERT_TRUE(eventually([&] { return row_count() > 0; }));
    ASSERT_TRUE(eventually([&] { return owned_threads() == 1; }));
    EXPECT_GT(thread_count(), threads_before) << "the worker thread";
    EXPECT_EQ(LogStore::live_stores(), stores_before + 1);

    ctx->log_view_count = 2;
    EXPECT_TRUE(view->on_close(*ctx));
    const std::weak_ptr<LogModel> model = view->model;
    view.reset();
    h.step(2);

    EXPECT_TRUE(eventually([&] { return owned_threads() == 0; }, 20s))
        << owned_threads() << " workers still running";
    EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }, 10s))
        << thread_count() << " threads, " << threads_before << " before the view";
    EXPECT_TRUE(model.expired()) << "the view's model is still held";
    EXPECT_TRUE(eventually([&] { return LogStore::live_stores() == stores_before; }, 10s))
        << "the view's lines are still held";
    // The readers hung up: no transfer is left on our side, and the server sees every log
    // response end.
    EXPECT_TRUE(eventually([&] { return ctx->kube_svc->http().active_transfers() == 0; }, 20s))
        << ctx->kube_svc->http().active_transfers() << " transfers still open";
    std::string open_records;
    EXPECT_TRUE(eventually(
        [&] {
            open_records.clear();
            for (const auto& s : SOURCES)
                if (sent_of(*sim, s).open)
                    open_records += sim->control_get(fmt::format("/sim/sent?namespace={}&pod={}&container={}",
                                                                 s.namespace_, s.pod, s.container));
            return open_records.empty();
        },
        20s))
        << "a log response is still open: " << open_records;
}

}  // namespace
}  // namespace varneth::ui_test

// A view that follows a rule, against the simulated cluster: a deployment rolled out three times
// and a pod that crash-loops. Every line of every container instance arrives once and in order,
// the lines a crashed instance wrote while its follow was cut are fetched after the crash, and
// the rows of the program's own tell the pods' and containers' lives in order.

#include <gtest/gtest.h>

#include <simdjson.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "cluster/kube_svc.h"
#include "cluster_test_util.h"
#include "logs/rule_follower.h"
#include "support/sim_cluster.h"
#include "support/stream_check.h"
#include "support/test_env.h"

using namespace varneth;
using namespace std::chrono_literals;
using test::contiguous_from;
using test::eventually;

namespace {

constexpr const char* SCENARIO = R"({"name":"rules","namespaces":["web","other"],
  "watch":{"window":1000,"bookmarkSeconds":5},
  "defaults":{"rate":10,"history":5},
  "deployments":[{"namespace":"web","name":"shop","replicas":2,"labels":{"tier":"t"},
                  "rolloutEverySeconds":null,"startupSeconds":1,"terminationGraceSeconds":1,
                  "containers":[{"name":"app"}]}],
  "pods":[{"namespace":"web","name":"crashy","labels":{"tier":"t"},
           "containers":[{"name":"worker","log":{"rate":20}}]},
          {"namespace":"web","name":"quiet","labels":{"tier":"u"},"containers":[{"name":"x"}]},
          {"namespace":"other","name":"elsewhere","labels":{"tier":"t"},"containers":[{"name":"y"}]}]})";

// One container instance as the server tells it.
struct ServerInstance {
    std::string source;   // "pod/container" or "pod/container run=K", as the lines are tagged
    int64_t count = 0;    // lines written so far
    bool finite = false;  // ended: `count` is all there will be
};

std::vector<ServerInstance> server_instances(const test::SimCluster& sim, const std::string& ns) {
    const std::string json = sim.control_get("/sim/info?deleted=true");
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(json);
    std::vector<ServerInstance> out;
    for (simdjson::dom::element c : doc["containers"].get_array()) {
        if (std::string_view(c["namespace"].get_string()) != ns) continue;
        const std::string base = std::string(c["pod"].get_string().value()) + "/" +
                                 std::string(c["container"].get_string().value());
        for (simdjson::dom::element i : c["instances"].get_array()) {
            const int64_t n = i["instance"].get_int64();
            if (n < 0) continue;  // a previous instance from before the run
            ServerInstance s;
            s.source = n == 0 ? base : base + " run=" + std::to_string(n);
            s.count = i["countNow"].get_int64();
            s.finite = i["finite"].get_bool();
            out.push_back(std::move(s));
        }
    }
    return out;
}

// The program's rows of one source, with where they stand among the lines.
struct Row {
    size_t index;
    std::string pod, container, text;
    ProgramRow kind;
};

std::vector<Row> program_rows(const LogModel& model) {
    std::vector<Row> out;
    const auto data = model.read();
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i]->from_program())
            out.push_back({i, data[i]->pod(), data[i]->container(), std::string(data[i]->data()),
                           data[i]->program_row()});
    return out;
}

// Store rows of the first and the last line of each tagged source.
std::map<std::string, std::pair<size_t, size_t>> line_spans(const LogModel& model) {
    std::map<std::string, std::pair<size_t, size_t>> out;
    const auto data = model.read();
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i]->from_program()) continue;
        if (auto tag = test::seq_tag(data[i]->raw())) {
            auto [it, fresh] = out.try_emplace(tag->source, i, i);
            if (!fresh) it->second.second = i;
        }
    }
    return out;
}

// The row of an event, which names its pod or container since the columns that would may be hidden.
const Row* find_row(const std::vector<Row>& rows, const std::string& pod, const std::string& container,
                    ProgramRow kind, const std::string& text, size_t after = 0) {
    for (const Row& r : rows)
        if (r.index >= after && r.pod == pod && r.container == container && r.kind == kind && r.text == text)
            return &r;
    return nullptr;
}

// Log requests for the crash-looping container that asked for the previous instance from a time.
int previous_fetches(const test::SimCluster& sim) {
    const std::string json =
        sim.control_get("/sim/sent?namespace=web&pod=crashy&container=worker&previous=true");
    simdjson::dom::parser parser;
    int n = 0;
    for (simdjson::dom::element r : parser.parse(json).get_array()) {
        const std::string_view q = r["query"].get_string();
        if (q.find("sinceTime=") != std::string_view::npos && int64_t(r["lines"].get_int64()) > 0) ++n;
    }
    return n;
}

struct Harness {
    explicit Harness(const char* flush_interval = "0.02")
        : sim(test::SimClusterOptions{scenario(), {}, {"--flush-interval", flush_interval}}),
          env("KUBECONFIG", sim.kubeconfig().c_str()) {
        kube = *KubeSvc::create();
    }
    ~Harness() {
        stream.close();
        if (stream.model) {
            std::vector<std::shared_ptr<LogModel>> models{stream.model};
            EXPECT_TRUE(test::close_all(models));
        }
        kube->shutdown();
    }
    std::string scenario() {
        const auto p = dir.path() / "scenario.json";
        test::write_file(p, SCENARIO);
        return p.string();
    }
    // Lines of a source stored so far.
    size_t count(const std::string& source) { return test::count_of(*stream.model, source); }
    std::vector<std::string> deployment_pods() {
        const std::string json = sim.control_get("/sim/info");
        simdjson::dom::parser parser;
        std::vector<std::string> out;
        for (simdjson::dom::element d : parser.parse(json)["deployments"].get_array())
            for (simdjson::dom::element p : d["pods"].get_array())
                out.emplace_back(p.get_string().value());
        return out;
    }

    test::TempDir dir;
    test::SimCluster sim;
    test::ScopedEnv env;
    std::shared_ptr<KubeSvc> kube;
    RuleStream stream;
};

TEST(RuleFollow, RolloutsAndCrashLoopsLoseNothingAndTellTheirEvents) {
    Harness h;
    FollowRule rule;
    rule.contexts = {h.sim.context()};
    rule.namespaces = {"web"};
    rule.label_selector = "tier=t";
    rule.since = 3600;
    auto compiled = CompiledRule::compile(rule);
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    LogModelOptions mo;
    mo.tick = 30ms;
    // A follow that was cut waits long before it reconnects: the crashes below fall into that wait,
    // so what their instances wrote meanwhile can only come from the fetch after the crash.
    mo.reader.first_backoff = 6s;
    mo.reader.max_backoff = 6s;
    RuleFollowerOptions fo;
    fo.watch.first_backoff = 100ms;
    h.stream = get_rule_stream(*h.kube, {}, std::move(*compiled), {}, mo, fo);
    RuleFollower& follower = *h.stream.follower;

    const std::vector<std::string> first_pods = h.deployment_pods();
    ASSERT_EQ(first_pods.size(), 2u);
    ASSERT_TRUE(
        eventually([&] { return h.count("crashy/worker") > 10 && h.count(first_pods[0] + "/app") > 5; }));
    EXPECT_TRUE(follower.synced());

    // Three crashes, each while the follow is cut and waits to reconnect; the second with a
    // back-off, so the container waits in CrashLoopBackOff before it runs again.
    for (int k = 1; k <= 3; ++k) {
        const std::string running = k == 1 ? "crashy/worker" : "crashy/worker run=" + std::to_string(k - 1);
        ASSERT_TRUE(eventually([&] { return h.count(running) >= 10; })) << running;
        h.sim.control_post("/sim/drop");
        // Lines the cut follow does not receive.
        const size_t before = h.count(running);
        ASSERT_TRUE(eventually([&] {
            for (const auto& i : server_instances(h.sim, "web"))
                if (i.source == running) return i.count >= static_cast<int64_t>(before) + 15;
            return false;
        }));
        h.sim.control_post("/sim/crash?namespace=web&pod=crashy&exitCode=137&backoffSeconds=" +
                           std::string(k == 2 ? "1" : "0"));
        const std::string next = "crashy/worker run=" + std::to_string(k);
        ASSERT_TRUE(eventually([&] { return h.count(next) > 0; }, 30s)) << next;
    }
    EXPECT_GE(previous_fetches(h.sim), 3)
        << "the crashed instances' last lines came from previous=true fetches";

    // Three rollouts; each time the new pods' lines arrive and the old pods go.
    std::vector<std::string> rolled_out, gone = first_pods;
    for (int r = 1; r <= 3; ++r) {
        const std::string before = h.sim.control_get("/sim/info");
        h.sim.control_post("/sim/rollout?namespace=web&deployment=shop");
        std::vector<std::string> now;
        ASSERT_TRUE(eventually(
            [&] {
                now = h.deployment_pods();
                return now.size() == 2 && std::none_of(now.begin(), now.end(), [&](const std::string& p) {
                           return std::find(gone.begin(), gone.end(), p) != gone.end();
                       });
            },
            30s));
        for (const auto& p : now)
            ASSERT_TRUE(eventually([&] { return h.count(p + "/app") >= 5; })) << p;
        if (r < 3) gone.insert(gone.end(), now.begin(), now.end());
        rolled_out.insert(rolled_out.end(), now.begin(), now.end());
    }
    const std::vector<std::string> last_pods(rolled_out.end() - 2, rolled_out.end());

    // Every ended instance complete: wait for the last rows, then compare with the server.
    ASSERT_TRUE(eventually(
        [&] {
            const auto rows = program_rows(*h.stream.model);
            for (const auto& p : gone)
                if (!find_row(rows, p, "", ProgramRow::PodDeleted, "Pod " + p + " deleted")) return false;
            return true;
        },
        30s));
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& i : server_instances(h.sim, "web"))
                if (i.finite && i.source.find("quiet") == std::string::npos &&
                    h.count(i.source) != static_cast<size_t>(i.count))
                    return false;
            return true;
        },
        30s));
    h.stream.follower->close();

    // The log's own lines; the program's rows are checked below.
    std::map<std::string, std::vector<int64_t>> seqs;
    {
        const auto data = h.stream.model->read();
        std::vector<LineRef> lines;
        for (const auto& r : data.lines())
            if (!r->from_program()) lines.push_back(r);
        seqs = test::sequences(lines);
    }
    for (const auto& [source, list] : seqs) {
        SCOPED_TRACE(source);
        EXPECT_NE(source, "") << list.size() << " untagged lines";
        EXPECT_EQ(source.find("quiet"), std::string::npos) << "a pod the selector leaves out";
        EXPECT_EQ(source.find("elsewhere"), std::string::npos) << "a pod of another namespace";
    }
    size_t instances = 0;
    for (const auto& i : server_instances(h.sim, "web")) {
        if (i.source.starts_with("quiet/")) continue;
        SCOPED_TRACE(i.source);
        ++instances;
        const auto it = seqs.find(i.source);
        ASSERT_NE(it, seqs.end()) << "an instance never followed";
        EXPECT_TRUE(contiguous_from(it->second, 1));
        if (i.finite) {
            EXPECT_EQ(static_cast<int64_t>(it->second.size()), i.count) << "the end of the instance";
        }
    }
    EXPECT_EQ(instances,
              2u /* first pods */ + 6u /* three rollouts */ + 4u /* crashy: first and 3 restarts */);

    // The rows, where they stand among the lines.
    const auto rows = program_rows(*h.stream.model);
    const auto spans = line_spans(*h.stream.model);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("restart " + std::to_string(k));
        const auto& before =
            spans.at(k == 1 ? "crashy/worker" : "crashy/worker run=" + std::to_string(k - 1));
        const auto& after = spans.at("crashy/worker run=" + std::to_string(k));
        const Row* end =
            find_row(rows, "crashy", "worker", ProgramRow::ContainerTerminated,
                     "Container crashy/worker terminated: OOMKilled (exit code 137)", before.second);
        ASSERT_TRUE(end);
        const Row* start = find_row(rows, "crashy", "worker", ProgramRow::ContainerStarted,
                                    "Container crashy/worker started", end->index);
        ASSERT_TRUE(start);
        EXPECT_LT(start->index, after.first) << "started before the new instance's first line";
        EXPECT_GT(after.first, before.second);
    }
    for (const auto& p : rolled_out) {
        SCOPED_TRACE(p);
        const auto& span = spans.at(p + "/app");
        const Row* added = find_row(rows, p, "", ProgramRow::PodAdded, "Pod " + p + " added");
        ASSERT_TRUE(added);
        const Row* started = find_row(rows, p, "app", ProgramRow::ContainerStarted,
                                      "Container " + p + "/app started", added->index);
        ASSERT_TRUE(started);
        EXPECT_LT(started->index, span.first);
    }
    for (const auto& p : gone) {
        SCOPED_TRACE(p);
        const auto& span = spans.at(p + "/app");
        const Row* ended =
            find_row(rows, p, "app", ProgramRow::ContainerTerminated,
                     "Container " + p + "/app terminated: Completed (exit code 0)", span.second);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(find_row(rows, p, "", ProgramRow::PodDeleted, "Pod " + p + " deleted", ended->index));
    }
    // The pods there at the start are no news; the last ones are still running.
    for (const auto& p : first_pods)
        EXPECT_FALSE(find_row(rows, p, "", ProgramRow::PodAdded, "Pod " + p + " added")) << p;
    for (const auto& p : last_pods)
        EXPECT_FALSE(find_row(rows, p, "", ProgramRow::PodDeleted, "Pod " + p + " deleted")) << p;

    // The timeline's events, in the order they happened.
    const auto events = follower.events_since(0);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const LifecycleEvent& e) { return e.kind == LifecycleKind::PodAdded; }),
              6);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const LifecycleEvent& e) { return e.kind == LifecycleKind::PodDeleted; }),
              6);
    EXPECT_EQ(follower.events_since(events.size()).size(), 0u);
}

// A pod deleted with a grace period: the watch tells the container's end and the pod's deletion
// at once, while the server still holds the last lines of the follow (it writes at most every
// 1.5 s here). Those lines come only from that follow, since a deleted pod's log cannot be asked
// for again.
TEST(RuleFollow, DeletedPodsFollowReadsOnToItsLastLine) {
    Harness h("1.5");
    FollowRule rule;
    rule.contexts = {h.sim.context()};
    rule.namespaces = {"web"};
    rule.label_selector = "tier=u";  // the pod "quiet" alone
    rule.since = 3600;
    auto compiled = CompiledRule::compile(rule);
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    LogModelOptions mo;
    mo.tick = 30ms;
    h.stream = get_rule_stream(*h.kube, {}, std::move(*compiled), {}, mo);
    ASSERT_TRUE(eventually([&] { return h.count("quiet/x") > 20; }, 30s));

    h.sim.control_post("/sim/delete-pod?namespace=web&pod=quiet&graceSeconds=1");
    int64_t written = -1;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& i : server_instances(h.sim, "web"))
                if (i.source == "quiet/x" && i.finite) written = i.count;
            return written >= 0;
        },
        30s));
    ASSERT_TRUE(eventually(
        [&] {
            return find_row(program_rows(*h.stream.model), "quiet", "", ProgramRow::PodDeleted,
                            "Pod quiet deleted");
        },
        30s));
    EXPECT_TRUE(eventually([&] { return h.count("quiet/x") == static_cast<size_t>(written); }))
        << h.count("quiet/x") << " of " << written << " lines; the server sent "
        << h.sim.control_get("/sim/sent?namespace=web&pod=quiet");
    h.stream.follower->close();
    const auto data = h.stream.model->read();
    std::vector<LineRef> lines;
    for (const auto& r : data.lines())
        if (!r->from_program()) lines.push_back(r);
    const auto seqs = test::sequences(lines);
    ASSERT_TRUE(seqs.contains("quiet/x"));
    EXPECT_TRUE(contiguous_from(seqs.at("quiet/x"), 1));
}

// Two clusters with the same workload, one context each, and a context the kubeconfig lacks.
constexpr const char* TWIN_SCENARIO = R"({"name":"twins","namespaces":["web"],
  "defaults":{"rate":20,"history":5},
  "pods":[{"namespace":"web","name":"solo","labels":{"app":"web"},"containers":[{"name":"main"}]},
          {"namespace":"web","name":"api-0","labels":{"app":"api"},"containers":[{"name":"api"}]}]})";

std::string kubeconfig_of_both(const test::SimCluster& east, const test::SimCluster& west) {
    const auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string e = read(east.kubeconfig()), w = read(west.kubeconfig());
    simdjson::dom::parser pe, pw;
    simdjson::dom::element de = pe.parse(e), dw = pw.parse(w);
    // The simulated cluster names its cluster and user entries after the context: the lists join.
    const auto items = [](simdjson::dom::element list) {
        const std::string text = simdjson::minify(list);
        return text.substr(1, text.size() - 2);
    };
    std::string out = R"({"apiVersion":"v1","kind":"Config","current-context":"east")";
    for (const char* key : {"clusters", "users", "contexts"})
        out += fmt::format(R"(,"{}":[{},{}])", key, items(de[key]), items(dw[key]));
    return out + "}";
}

TEST(RuleFollow, SeveralContextsKeepTheirSourcesApart) {
    test::TempDir dir;
    const auto scenario = dir.path() / "twins.json";
    test::write_file(scenario, TWIN_SCENARIO);
    test::SimCluster east(
        test::SimClusterOptions{scenario.string(), {}, {"--flush-interval", "0.02", "--context", "east"}});
    test::SimCluster west(
        test::SimClusterOptions{scenario.string(), {}, {"--flush-interval", "0.02", "--context", "west"}});
    ASSERT_EQ(east.context(), "east");
    ASSERT_EQ(west.context(), "west");
    const auto kubeconfig = dir.path() / "kubeconfig";
    test::write_file(kubeconfig, kubeconfig_of_both(east, west));
    test::ScopedEnv env("KUBECONFIG", kubeconfig.c_str());
    auto kube = *KubeSvc::create();

    FollowRule rule;
    rule.contexts = {"east", "nowhere", "west"};
    rule.namespaces = {"web"};
    rule.label_selector = "app=web";
    rule.since = 3600;
    auto compiled = CompiledRule::compile(rule);
    ASSERT_TRUE(compiled) << compiled.error().to_string();
    LogModelOptions mo;
    mo.tick = 30ms;
    RuleStream stream = get_rule_stream(*kube, {}, std::move(*compiled), {}, mo);

    // Lines of one context's source.
    const auto lines_of = [&](const std::string& context) {
        const auto data = stream.model->read();
        std::vector<LineRef> out;
        for (const auto& r : data.lines())
            if (!r->from_program() && r->context() == context) out.push_back(r);
        return out;
    };
    const auto count_in = [&](const std::string& context) {
        return test::sequences(lines_of(context))["solo/main"].size();
    };
    ASSERT_TRUE(eventually([&] { return count_in("east") > 20 && count_in("west") > 20; }, 30s));

    // End the containers, so each context's count is known, and wait for all of it.
    for (const auto* sim : {&east, &west})
        sim->control_post("/sim/terminate?namespace=web&pod=solo&exitCode=0");
    std::map<std::string, int64_t> written;
    for (const auto* sim : {&east, &west}) {
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& i : server_instances(*sim, "web"))
                    if (i.source == "solo/main" && i.finite) {
                        written[sim->context()] = i.count;
                        return true;
                    }
                return false;
            },
            30s));
    }
    ASSERT_TRUE(eventually(
        [&] {
            return count_in("east") == static_cast<size_t>(written["east"]) &&
                   count_in("west") == static_cast<size_t>(written["west"]);
        },
        30s))
        << "east " << count_in("east") << "/" << written["east"] << ", west " << count_in("west") << "/"
        << written["west"];
    stream.follower->close();

    for (const std::string context : {"east", "west"}) {
        SCOPED_TRACE(context);
        const auto seqs = test::sequences(lines_of(context));
        ASSERT_EQ(seqs.size(), 1u) << "only solo/main: api-0 is left out";
        EXPECT_TRUE(contiguous_from(seqs.at("solo/main"), 1)) << "each context's instance on its own, whole";
    }
    // Every line belongs to one of the two; the missing context is one row of the program's own.
    const auto rows = program_rows(*stream.model);
    size_t refusals = 0;
    for (const Row& r : rows)
        refusals += r.text.starts_with("Could not follow the rule in context 'nowhere'");
    EXPECT_EQ(refusals, 1u);
    {
        const auto data = stream.model->read();
        for (const auto& r : data.lines())
            if (!r->from_program()) {
                EXPECT_TRUE(r->context() == "east" || r->context() == "west") << r->context();
            }
    }
    stream.close();
    std::vector<std::shared_ptr<LogModel>> models{stream.model};
    EXPECT_TRUE(test::close_all(models));
    kube->shutdown();
}

}  // namespace

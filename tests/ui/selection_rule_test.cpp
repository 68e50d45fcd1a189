// A rule written in the pod list: the pods it matches, live as pods come and go; its errors; and
// the view it opens, which takes in a new pod's lines without any further click.

#include "cluster/follow_rule.h"
#include "selection_fixture.h"
#include "support/stream_check.h"
#include "views/log_view.h"

namespace varneth::ui_test {
namespace {

// Two pods of the deployment should match app=web in namespace web. The other two each miss by one
// condition: api-0 has the right namespace but another label, web-elsewhere the right label but
// another namespace.
constexpr const char* SCENARIO = R"({"name":"ui-rule","namespaces":["web","other"],
  "defaults":{"rate":5,"history":3},
  "deployments":[{"namespace":"web","name":"front","replicas":2,"labels":{"app":"web"},
                  "rolloutEverySeconds":null,"startupSeconds":1,"terminationGraceSeconds":1,
                  "containers":[{"name":"nginx"}]}],
  "pods":[{"namespace":"web","name":"api-0","labels":{"app":"api"},"containers":[{"name":"api"}]},
          {"namespace":"other","name":"web-elsewhere","labels":{"app":"web"},"containers":[{"name":"x"}]}]})";

class RuleInPodList : public SelectionFixture {
  protected:
    // The scenario file is written before the cluster starts, since the cluster is given only its
    // path.
    static void SetUpTestSuite() {
        scenario_dir_ = new test::TempDir("varneth-ui-rule");
        const auto path = scenario_dir_->path() / "scenario.json";
        test::write_file(path, SCENARIO);
        sim_ = new test::SimCluster(test::SimClusterOptions{path.string(), {}, {"--flush-interval", "0.02"}});
    }
    // The base class finishes with the cluster first; only then does the directory with its
    // scenario file go.
    static void TearDownTestSuite() {
        SelectionFixture::TearDownTestSuite();
        delete scenario_dir_;
    }
    // The views go in the reverse order of their creation, while ctx, which the log view was built
    // with, still exists.
    void TearDown() override {
        log_view.reset();
        pods_view.reset();
    }

    // The pods the panel lists, by the names it reports.
    std::vector<std::string> listed() {
        // The prefix "rule pod " is 9 characters long, so "rule pod web-late" gives "web-late".
        // Both this list and front_pods() are sorted, so they can be compared with ==.
        std::vector<std::string> out;
        for (const auto& item : h.items())
            if (item.label.starts_with("rule pod ")) out.push_back(item.label.substr(9));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Asks the simulator which pods its deployments have right now. The scenario does not fix
    // these names, so the tests cannot spell them out.
    std::vector<std::string> front_pods() {
        const std::string json = sim_->control_get("/sim/info");
        // simdjson's DOM elements refer to memory of the parser, so the names are copied into
        // strings before it goes away.
        simdjson::dom::parser parser;
        std::vector<std::string> out;
        for (simdjson::dom::element d : parser.parse(json)["deployments"].get_array())
            for (simdjson::dom::element p : d["pods"].get_array())
                out.emplace_back(p.get_string().value());
        std::sort(out.begin(), out.end());
        return out;
    }

    static inline test::TempDir* scenario_dir_ = nullptr;
    std::unique_ptr<LogView> log_view;
};

TEST_F(RuleInPodList, ShowsWhatTheRuleMatchesLiveAndOpensAViewThatFollowsIt) {
    // Has to be set before start(), so that the views come up with this suite's cluster.
    kubeconfig_env.emplace("KUBECONFIG", sim_->kubeconfig().c_str());
    start();
    ASSERT_TRUE(namespaces_loaded());
    ASSERT_TRUE(h.click("web"));
    ASSERT_TRUE(step_until([&] { return h.find("api-0") != nullptr; })) << "the ticked namespace's pods";

    ASSERT_TRUE(h.click("Follow a rule"));
    // A selector with "in" needs its values in parentheses, as in "app in (web)", so this text
    // fails at "web".
    type_into("##rule_labels", "app in web");
    ASSERT_TRUE(step_until([&] {
        return h.find("Label selector: unable to parse requirement: found 'web' expected: '('") != nullptr;
    })) << "the selector's error, as the server would give it";
    clear_field("##rule_labels");
    type_into("##rule_labels", "app=web");
    const std::vector<std::string> first = front_pods();
    // Equality also means that api-0 and web-elsewhere are absent.
    ASSERT_TRUE(step_until([&] { return listed() == first; }))
        << "only the namespace's pods labelled app=web";
    EXPECT_TRUE(h.find("2 pods match now"));

    // A rollout replaces the pods; the list follows without a click.
    sim_->control_post("/sim/rollout?namespace=web&deployment=front");
    std::vector<std::string> second;
    ASSERT_TRUE(step_until(
        [&] {
            // Read anew on each try, because the rollout goes on meanwhile. The size test skips
            // the overlap in which old and new pods exist together, and the comparison with first
            // skips the time before anything changed. The last value stays in second for the log
            // view check below.
            second = front_pods();
            return second.size() == 2 && second != first && listed() == second;
        },
        30.0));

    ASSERT_TRUE(h.click("Follow rule"));
    h.step();
    ASSERT_EQ(count_published<LoadLogs>(), 1u);
    // A copy, unlike a reference into published, stays valid whatever is published later; the log
    // view is built from it.
    const LoadPodsData request = std::get<LoadLogs>(published.back()).request;
    ASSERT_TRUE(request.rule);
    EXPECT_EQ(request.rule->contexts, std::vector<std::string>{sim_->context()});
    EXPECT_EQ(request.rule->namespaces, std::vector<std::string>{"web"});
    EXPECT_EQ(request.rule->label_selector, "app=web");
    // The test has not touched the states, so this is the panel's default.
    EXPECT_EQ(request.rule->states, STATE_RUNNING);

    // The view of the rule, drawn beside the selection views.
    log_view = std::make_unique<LogView>(*ctx, request);
    EXPECT_EQ(log_view->title(), "Follow [app=web] in web");
    // From here on each frame draws the selection views and then the log view in a window of its
    // own, so both keep working during the waits below.
    h.set_body([this] {
        draw();
        ImGui::SetNextWindowPos(ImVec2(610, 340));
        ImGui::SetNextWindowSize(ImVec2(980, 450));
        ImGui::Begin("log_window", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        const ImVec2 min = ImGui::GetCursorScreenPos();
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        log_view->show(ImRect(min, ImVec2(min.x + avail.x, min.y + avail.y)), *ctx);
        ImGui::End();
    });
    // More than 3, the scenario's history value, so the old lines alone do not end the wait.
    ASSERT_TRUE(step_until([&] { return test::count_of(*log_view->model, second[0] + "/nginx") > 3; }));

    // A pod that starts later: its lines come in while the test only draws frames.
    sim_->control_post("/sim/pods", R"({"namespace":"web","name":"web-late","labels":{"app":"web"},
                                        "containers":[{"name":"nginx","log":{"rate":5}}]})");
    // web-late belongs to no deployment, so its label and namespace alone bring it into the view.
    ASSERT_TRUE(step_until([&] { return test::count_of(*log_view->model, "web-late/nginx") >= 3; }, 30.0));
    bool added_row = false;
    {
        // Kept in a block of its own, so that the read access to the model ends before the test
        // goes on.
        const auto data = log_view->model->read();
        // from_program() is tested first, so program_row() is asked only of the program's own
        // rows.
        for (const auto& r : data.lines())
            added_row |= r->from_program() && r->program_row() == ProgramRow::PodAdded &&
                         r->pod() == "web-late" && r->data() == "Pod web-late added";
        // api-0 is in the same namespace, so only the selector can keep its lines out.
        for (const auto& r : data.lines())
            EXPECT_NE(r->pod(), "api-0") << "a pod the selector leaves out";
    }
    EXPECT_TRUE(added_row);
    EXPECT_TRUE(h.find("Follow a rule")) << "the pod list is still there";
}

}  // namespace
}  // namespace varneth::ui_test

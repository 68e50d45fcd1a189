// The pod list view, fed by the context view, against the simulated cluster.
#include <algorithm>

#include "core/log.h"
#include "selection_fixture.h"
#include "ui/text_clip.h"
#include "ui/ui_state.h"

namespace varneth::ui_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shared steps for the pod list tests. choose() brings both views to a loaded list, pod_names()
// reads the list the view holds, and pod_requests() counts what was asked of the cluster. The
// names come from the view's data and not from the drawn rows, so tests pair them with h.find()
// when it matters what is on screen.
class PodList : public SelectionFixture {
  protected:
    // Starts both views and checks the given namespaces.
    void choose(std::initializer_list<const char*> namespaces) {
        // A failed ASSERT in this helper returns from choose() only: the calling test goes on,
        // with the failure recorded.
        start();
        // The namespace rows can be clicked only once their list has arrived, so this wait has to
        // come before the clicks.
        ASSERT_TRUE(namespaces_loaded());
        for (const char* ns : namespaces)
            ASSERT_TRUE(h.click(ns)) << ns;
        ASSERT_TRUE(pods_loaded());
        // One more frame after the list has arrived, so that callers find its rows drawn and can
        // click them.
        h.step();
    }
    std::vector<std::string> pod_names() {
        // A missing list and a loaded list without pods both come back as an empty vector. A test
        // that must tell them apart checks pods_mut() itself.
        auto* pods = pods_view->pods_mut();
        return pods ? names_of(*pods) : std::vector<std::string>{};
    }
    // Counts only what new_requests() returns, so a test first calls that once and drops the
    // result to start from zero.
    size_t pod_requests() {
        const auto requests = new_requests();
        // The match is on any part of the path: listing a namespace's pods counts, and so would a
        // path that goes on below "/pods", such as a single pod's log.
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [](const SimRequest& r) {
            return r.path.find("/pods") != std::string::npos;
        }));
    }
};

TEST_F(PodList, FollowsTheChosenNamespacesWithPhases) {
    start();
    ASSERT_TRUE(namespaces_loaded());
    EXPECT_TRUE(h.find("No namespace selected"));
    EXPECT_TRUE(pods_view->pod_list.is_none());

    ASSERT_TRUE(h.click("shop"));
    ASSERT_TRUE(pods_loaded());
    h.step();
    EXPECT_FALSE(h.find("No namespace selected"));
    EXPECT_THAT(pod_names(), ElementsAre("checkout-7d9f", "db-0", "migrate-x2"));
    // A reference into the view's own list, read here before the next click makes the view load
    // another one.
    const auto& pods = *pods_view->pods_mut();
    // The phase comes from each pod's last container.
    EXPECT_EQ(pods[0].phase, PodPhase::Running);
    EXPECT_EQ(pods[1].phase, PodPhase::Pending);
    EXPECT_EQ(pods[2].phase, PodPhase::Terminating);
    EXPECT_TRUE(h.find("Pod"));
    EXPECT_TRUE(h.find("Namespace"));
    for (const char* name : {"checkout-7d9f", "db-0", "migrate-x2"})
        EXPECT_TRUE(h.find(name)) << name;

    ASSERT_TRUE(h.click("default"));
    ASSERT_TRUE(pods_loaded());
    h.step();
    // The order is checked as well: the pods of default come first although shop was ticked first,
    // so the list does not follow the order of the clicks.
    EXPECT_THAT(pod_names(), ElementsAre("faulty", "web-1", "checkout-7d9f", "db-0", "migrate-x2"));

    // Unchecking every namespace shows the notice and asks for nothing.
    ASSERT_TRUE(h.click("default"));
    // Shop is still ticked, so a list is loaded once more. It has to arrive before the recorded
    // requests are dropped, or its request could be counted at the end.
    ASSERT_TRUE(pods_loaded());
    (void)new_requests();
    ASSERT_TRUE(h.click("shop"));
    // No choice is held as an optional without a value, not as an empty vector.
    EXPECT_FALSE(ctx->namespaces.has_value());
    EXPECT_TRUE(h.find("No namespace selected"));
    ASSERT_TRUE(h.click("\U0001F503##refresh_pods"));
    h.step(3);
    EXPECT_EQ(pod_requests(), 0u);
}

TEST(PodPhaseLook, IconColourAndHoverTextPerPhase) {
    struct Case {
        PodPhase phase;
        const char* icon;
        ImU32 color;
        const char* hover;
    };
    // Pending, Running and Terminating share one icon and are told apart by colour, while
    // Undefined and Succeeded share one grey and differ by icon. Each row therefore checks both.
    const Case cases[] = {
        {PodPhase::Undefined, "?", IM_COL32(160, 160, 160, 255), "Undefined"},
        {PodPhase::Pending, "\u23FA", IM_COL32(223, 216, 86, 255), "Pending"},
        {PodPhase::Running, "\u23FA", IM_COL32(80, 128, 83, 255), "Running"},
        {PodPhase::Terminating, "\u23FA", IM_COL32(255, 0, 0, 255), "Terminating"},
        {PodPhase::Succeeded, "\u2714", IM_COL32(160, 160, 160, 255), "Succeeded"},
    };
    for (const auto& c : cases) {
        const PodPhaseLook look = pod_phase_look(c.phase);
        // STREQ compares the characters; EXPECT_EQ on two const char* would compare the pointers.
        EXPECT_STREQ(look.icon, c.icon);
        EXPECT_EQ(look.color, c.color);
        EXPECT_STREQ(look.hover_text, c.hover);
    }
}

// In a view as narrow as the side panel, at a large UI scale, the pod's column starts narrower
// so that the namespace keeps its width inside the view; a wide view keeps the pod's 220 points.
// (One table per case: a table keeps its columns' widths once made.)
struct PodColumnsCase {
    float scale;
    float width;  // of the view's window
    float pod_width_at_least, pod_width_at_most;
    float zoom_to = 0.0f;  // a scale the user zooms to once the table is there
};
class PodListColumns : public PodList, public ::testing::WithParamInterface<PodColumnsCase> {};

TEST_P(PodListColumns, ANarrowViewAtALargeScaleKeepsTheNamespaceColumn) {
    const PodColumnsCase& c = GetParam();
    pods_size = ImVec2(c.width, 450);
    ui::ui_state(h.ctx()).pixels_per_point = c.scale;
    choose({"shop"});
    const float scale = c.zoom_to > 0 ? c.zoom_to : c.scale;
    if (c.zoom_to > 0) {
        ui::ui_state(h.ctx()).pixels_per_point = c.zoom_to;
        h.step(3);
    }
    const Item* pod = h.find("Pod");
    const Item* ns = h.find("Namespace");
    ASSERT_TRUE(pod && ns);
    EXPECT_GE(pod->rect.GetWidth(), c.pod_width_at_least);
    EXPECT_LE(pod->rect.GetWidth(), c.pod_width_at_most);
    EXPECT_GE(ns->rect.GetWidth(), 65.0f * scale - 1.0f) << "the namespace keeps its 65 points";
    EXPECT_LE(ns->rect.Max.x, c.width) << "inside the view";
}

INSTANTIATE_TEST_SUITE_P(ScaleAndWidth, PodListColumns,
                         ::testing::Values(PodColumnsCase{1.0f, 600.0f, 220.0f, 226.0f},
                                           PodColumnsCase{1.3f, 600.0f, 286.0f, 293.0f},
                                           PodColumnsCase{1.3f, 320.0f, 78.0f, 220.0f},
                                           PodColumnsCase{1.0f, 320.0f, 78.0f, 220.0f, 1.3f}));

TEST_F(PodList, SelectAllFollowsTheFilter) {
    choose({"shop"});
    // Dear ImGui takes the text after "##" into a widget's ID but does not draw it, which gives
    // the tests a name for a box without visible text.
    ASSERT_TRUE(h.click("##select_all"));
    EXPECT_TRUE(pods_view->select_all);
    EXPECT_THAT(checked_pods(), ElementsAre("checkout-7d9f", "db-0", "migrate-x2"));
    ASSERT_TRUE(pods_view->selected_pods.has_value());
    EXPECT_THAT(names_of(*pods_view->selected_pods), ElementsAre("checkout-7d9f", "db-0", "migrate-x2"));

    // With select-all on, the filter narrows the ticks and selected_pods together: three pods
    // become one for "DB", which matches db-0 without regard to case, and three again once the
    // field is cleared. A load can therefore not take a pod that is filtered out.
    type_into("##pod_filter", "DB");
    EXPECT_THAT(checked_pods(), ElementsAre("db-0")) << "hidden pods are unchecked";
    EXPECT_FALSE(h.find("checkout-7d9f"));
    EXPECT_THAT(names_of(*pods_view->selected_pods), ElementsAre("db-0"));

    clear_field("##pod_filter");
    EXPECT_THAT(checked_pods(), ElementsAre("checkout-7d9f", "db-0", "migrate-x2"))
        << "shown again, checked again";
    EXPECT_THAT(names_of(*pods_view->selected_pods), ElementsAre("checkout-7d9f", "db-0", "migrate-x2"));

    ASSERT_TRUE(h.click("##select_all"));
    EXPECT_THAT(checked_pods(), IsEmpty());
    EXPECT_FALSE(pods_view->selected_pods.has_value());
}

TEST_F(PodList, TogglingOnePodLeavesSelectAll) {
    choose({"shop"});
    ASSERT_TRUE(h.click("##select_all"));
    // A click on one row ends select-all and turns on manual mode but keeps the other ticks: three
    // ticked pods less db-0 leave two.
    ASSERT_TRUE(h.click("db-0"));
    EXPECT_FALSE(pods_view->select_all);
    EXPECT_TRUE(pods_view->manual_selection);
    EXPECT_THAT(checked_pods(), ElementsAre("checkout-7d9f", "migrate-x2"));
    EXPECT_THAT(names_of(*pods_view->selected_pods), ElementsAre("checkout-7d9f", "migrate-x2"));

    // A refreshed list keeps the manual choice mode: the chosen pods it still lists stay chosen.
    ASSERT_TRUE(h.click("\U0001F503##refresh_pods"));
    ASSERT_TRUE(pods_loaded());
    h.step();
    EXPECT_THAT(checked_pods(), ElementsAre("checkout-7d9f", "migrate-x2"));
    EXPECT_THAT(names_of(*pods_view->selected_pods), ElementsAre("checkout-7d9f", "migrate-x2"));
}

TEST_F(PodList, LoadLogsPublishesTheRequestAndResetsTheChoice) {
    choose({"shop"});
    ASSERT_TRUE(h.click("checkout-7d9f"));
    ASSERT_TRUE(h.click("migrate-x2"));
    type_into("##since_text", "1h30m", true);
    // 1h30m is 1 * 3600 + 30 * 60 = 5400 seconds.
    EXPECT_EQ(pods_view->since, 5400);
    // Drops what the clicks so far have published, so that the count of 1 below can come from the
    // load alone.
    published.clear();

    ASSERT_TRUE(h.click("Load logs"));
    ASSERT_EQ(count_published<LoadLogs>(), 1u);
    // This reference into published is used only until the next load is published; the second
    // request gets a reference of its own.
    const LoadPodsData& request = std::get<LoadLogs>(published.back()).request;
    EXPECT_THAT(names_of(request.pods), ElementsAre("checkout-7d9f", "migrate-x2"));
    // The request keeps the order of the list, so entry 0 is checkout-7d9f, with both of its
    // containers.
    EXPECT_EQ(request.pods[0].namespace_, "shop");
    EXPECT_THAT(request.pods[0].containers, ElementsAre("api", "proxy"));
    EXPECT_EQ(request.context, "sim");
    EXPECT_EQ(request.since, 5400);
    EXPECT_FALSE(request.previous);
    // Publishing uses up the choice: ticks, select-all and selected_pods are all reset, so the
    // next load needs a new choice.
    EXPECT_FALSE(pods_view->selected_pods.has_value());
    EXPECT_FALSE(pods_view->select_all);
    EXPECT_THAT(checked_pods(), IsEmpty());

    // Disabled now: a click publishes nothing.
    ASSERT_TRUE(h.click("Load logs"));
    // click() reports success for the disabled button too, so only the unchanged count shows that
    // nothing was sent.
    EXPECT_EQ(count_published<LoadLogs>(), 1u);

    // The previous instances' logs, of every pod.
    ASSERT_TRUE(h.click("##select_all"));
    ASSERT_TRUE(h.click("\U0001F5C4"));
    ASSERT_EQ(count_published<LoadLogs>(), 2u);
    const LoadPodsData& previous = std::get<LoadLogs>(published.back()).request;
    EXPECT_TRUE(previous.previous);
    EXPECT_THAT(names_of(previous.pods), ElementsAre("checkout-7d9f", "db-0", "migrate-x2"));
    EXPECT_FALSE(pods_view->select_all);
    EXPECT_THAT(checked_pods(), IsEmpty());
}

TEST_F(PodList, TheLookBackFieldReadsTypedText) {
    choose({"shop"});
    ASSERT_TRUE(h.click("db-0"));  // enables the load group
    struct Case {
        const char* typed;
        int64_t since;
        const char* shown;
    };
    // 90m is 90 * 60 = 5400 seconds and is shown again in hours and minutes. 2h 1d, with the
    // smaller unit first, gives 60 seconds and not a sum of the two. 40d is cut down to 31 days,
    // 31 * 86400 = 2678400.
    const Case cases[] = {{"90m", 5400, "1h 30m"}, {"2h 1d", 60, "1m"}, {"40d", 2678400, "31d"}};
    for (const auto& c : cases) {
        // A click selects the shown text, so typing replaces it.
        type_into("##since_text", c.typed, true);
        EXPECT_EQ(pods_view->since, c.since) << c.typed;
        h.step();
        EXPECT_EQ(pods_view->since_field_text(), c.shown) << c.typed;
    }
}

TEST_F(PodList, NoLoadWithoutAContext) {
    choose({"shop"});
    ASSERT_TRUE(h.click("db-0"));
    // The pod stays chosen, so the missing context alone keeps the load from being published. That
    // the choice is gone afterwards shows that the click was acted on.
    ctx->kube_ctx.reset();
    published.clear();
    ASSERT_TRUE(h.click("Load logs"));
    EXPECT_THAT(published, IsEmpty());
    EXPECT_FALSE(pods_view->selected_pods.has_value()) << "the chosen pods are dropped";
    EXPECT_THAT(checked_pods(), IsEmpty());
}

TEST_F(PodList, AFailedListIsLoggedOnceAndRefreshTriesAgain) {
    // Declared before the logger and its guard and therefore destroyed after them, so the
    // directory object outlives the open log.
    test::TempDir logs{"varneth-pods-log"};
    log::LoggerOptions options;
    options.dir = logs.path();
    options.ansi = false;
    auto logger = log::Logger::open(options);
    ASSERT_TRUE(logger.has_value());
    log::Guard guard = log::install(*logger);
    // Counts the message in the log file itself. The flush comes first, or a line the logger still
    // holds would be missed. Each search starts one past the last hit, so no hit is counted twice.
    auto failure_lines = [&] {
        (*logger)->flush();
        const std::string text =
            test::read_file(logs.path() / log::log_file_name(std::chrono::system_clock::now()));
        size_t n = 0;
        for (size_t at = text.find("Failed to load pods: "); at != std::string::npos;
             at = text.find("Failed to load pods: ", at + 1))
            ++n;
        return n;
    };

    // A good list comes first, so that db-0 is on screen and its absence after the failure means
    // something.
    choose({"shop"});
    // The same namespaces through a context whose token the cluster refuses.
    ctx->set_kube_ctx("sim-bad-token");
    ASSERT_TRUE(h.click("\U0001F503##refresh_pods"));
    ASSERT_TRUE(step_until([&] { return pods_view->pod_list.state() == PromiseState::Failed; }));
    // The failure is drawn five more times: logging it in each frame would bring the count to five
    // or more instead of 1.
    h.step(5);
    EXPECT_EQ(failure_lines(), 1u) << "one line per failure, not one per frame";
    EXPECT_FALSE(h.find("db-0")) << "the list area stays empty";
    EXPECT_FALSE(h.find("No namespace selected"));
    EXPECT_TRUE(ctx->toasts.pending().empty()) << "no notice for a failed pod list";
    EXPECT_EQ(pods_view->pods_mut(), nullptr);

    // Refresh asks again: the new failure gets its own line.
    ASSERT_TRUE(h.click("\U0001F503##refresh_pods"));
    ASSERT_TRUE(step_until([&] { return pods_view->pod_list.state() == PromiseState::Failed; }));
    h.step(5);
    EXPECT_EQ(failure_lines(), 2u);

    ctx->set_kube_ctx("sim");
    ASSERT_TRUE(h.click("\U0001F503##refresh_pods"));
    ASSERT_TRUE(pods_loaded());
    EXPECT_TRUE(h.find("db-0"));
    // Taken after the list has recovered and compared with itself three frames later, so it shows
    // that the earlier failures are not logged again.
    const size_t after = failure_lines();
    h.step(3);
    EXPECT_EQ(failure_lines(), after);
}

// After Refresh, the chosen pods the new list still has stay chosen; a pod no longer listed is
// not loaded.
TEST_F(PodList, RefreshDropsChosenPodsThatAreNoLongerListed) {
    choose({"shop"});
    ASSERT_TRUE(h.click("checkout-7d9f"));
    ASSERT_TRUE(h.click("db-0"));
    ASSERT_TRUE(pods_view->selected_pods.has_value());

    // The same refresh, once over the same namespace and once over one without these pods.
    ASSERT_TRUE(h.click("\U0001F503##refresh_pods"));
    ASSERT_TRUE(pods_loaded());
    h.step(2);
    EXPECT_THAT(checked_pods(), ElementsAre("checkout-7d9f", "db-0")) << "still listed: still chosen";

    // Set on the context directly, without clicks in the namespace list. The default namespace has
    // neither of the two chosen pods, so the refresh must leave nothing ticked.
    ctx->namespaces = std::vector<NamespaceData>{NamespaceData{.label = "default", .name = "default"}};
    ASSERT_TRUE(h.click("\U0001F503##refresh_pods"));
    ASSERT_TRUE(pods_loaded());
    h.step(2);
    EXPECT_THAT(checked_pods(), IsEmpty());
    published.clear();
    h.click("Load logs");
    EXPECT_EQ(count_published<LoadLogs>(), 0u) << "a pod no longer listed was loaded";
}

// Pods named by a hostile server: each name is shown literally ("##" is no label syntax) and on
// one line (a line break or an escape shows as its escape), with its whole name clickable.
class HostilePodNames : public PodList {
  protected:
    // googletest calls this once, before the first test of the suite; the tests then share the
    // cluster through the inherited static sim_.
    static void SetUpTestSuite() {
        sim_ = new test::SimCluster(test::SimClusterOptions{.scenario = "hostile.json"});
    }
};

TEST_F(HostilePodNames, AreShownLiterallyOnOneLine) {
    // Has to be set before choose(), because that calls start().
    config->context = "sim-hostile";
    choose({"hostile"});
    ASSERT_THAT(pod_names(), ::testing::Contains("evil##pod"));
    // A limit between one line and two. Frame height is the font size plus twice the vertical
    // padding: with 13 and 3 it is 19, so the limit is 28.5, while two lines of text would need
    // 32.
    const float one_line_high = 1.5f * ImGui::GetFrameHeight();
    for (const std::string& name : pod_names()) {
        SCOPED_TRACE(name);
        const std::string shown = ui::one_line(name);
        const Item* item = h.find(shown);
        ASSERT_TRUE(item) << "no pod row labelled " << shown;
        EXPECT_LT(item->rect.GetHeight(), one_line_high) << "the name breaks the line";
        // The last argument, false, makes ImGui measure the text after "##" too. With true,
        // "evil##pod" would be measured as "evil" and a row that is too narrow would pass.
        const float text_w = ImGui::CalcTextSize(shown.c_str(), nullptr, false).x;
        EXPECT_GE(item->rect.GetWidth(), text_w) << "part of the name is not clickable";
    }
    // A click on the end of the name ticks that pod alone.
    const Item* evil = h.find("evil##pod");
    ASSERT_TRUE(evil);
    // Two pixels inside the right edge, on the part of the name that usual label handling would
    // leave out.
    h.click_at(ImVec2(evil->rect.Max.x - 2, evil->rect.GetCenter().y));
    h.step();
    EXPECT_THAT(checked_pods(), ElementsAre("evil##pod"));
}

}  // namespace
}  // namespace varneth::ui_test

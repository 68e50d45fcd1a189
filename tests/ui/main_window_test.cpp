// The main window on the headless harness: initial dock, side views, the log area, shortcuts and
// menus, through the real VarnethApp.

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "cluster/kube_svc.h"
#include "config/config_store.h"
#include "ui/theme.h"

namespace varneth::ui_test {
namespace {

using MainWindow = AppFixture;

const StandInView& stand_in(const ViewDock& tree, size_t node, size_t tab = 0) {
    return dynamic_cast<const StandInView&>(*tree.nodes()[node].tabs[tab].tab);
}

TEST_F(MainWindow, StartsWithContextAndPodsLeftAndThePlaceholderRight) {
    EXPECT_EQ(describe(tree()), "0:H0.20 1:V0.30 2:[Logs] 3:[Context] 4:![Pods]");
    // Subscriptions: the application's own is 1, then the context view, the pod view, the log area.
    EXPECT_EQ(stand_in(tree(), 3).subscription()->id, 2u);
    EXPECT_EQ(stand_in(tree(), 4).subscription()->id, 3u);
    EXPECT_EQ(app->log_main().subscription.id, 4u);
    EXPECT_EQ(ctx().next_subscription_id, 4u);

    const Item* context = h.find("Context");
    const Item* pods = h.find("Pods");
    const Item* logs = h.find("Logs");
    const Item* empty = h.find("No logs loaded.");
    ASSERT_TRUE(context && pods && logs && empty);
    const ImRect& dock = tree().nodes()[0].rect;
    EXPECT_LT(context->rect.Min.x, 10.0f);
    EXPECT_LT(context->rect.Min.y, dock.Min.y + 10.0f);
    EXPECT_LT(pods->rect.Min.x, 10.0f);
    EXPECT_NEAR(pods->rect.Min.y, dock.Min.y + 0.3f * dock.GetHeight(), 8.0f);
    EXPECT_NEAR(logs->rect.Min.x, 0.2f * 1600.0f, 8.0f);
    EXPECT_NEAR(empty->rect.GetCenter().x, (0.2f * 1600.0f + 1600.0f) / 2, 3.0f);
    const ImRect& logs_leaf = tree().nodes()[2].rect;
    EXPECT_GT(empty->rect.Min.y, logs_leaf.Min.y + logs_leaf.GetHeight() / 3);
    EXPECT_LT(empty->rect.Max.y, logs_leaf.Max.y - logs_leaf.GetHeight() / 3);
}

TEST_F(MainWindow, SideViewsOpenOnlyWhenMissingAndInTheirPlaces) {
    // A pod list in a background tab still counts.
    tree().push_to_leaf(4, std::make_unique<StandInView>(ViewType::Log, "other", nullptr));
    const std::string before = describe(tree());
    ASSERT_TRUE(h.click("View"));
    ASSERT_TRUE(h.click("Pods"));
    EXPECT_EQ(describe(tree()), before);
    h.press(ImGuiMod_Alt | ImGuiKey_C, 'c');
    EXPECT_EQ(describe(tree()), before);

    // Saved searches go above the pod list, 35 % of its leaf.
    h.press(ImGuiMod_Alt | ImGuiKey_S, 's');
    EXPECT_EQ(describe(tree()),
              "0:H0.20 1:V0.30 2:[Logs] 3:[Context] 4:V0.35 9:![Saved searches] 10:[Pods,*other]");
}

TEST_F(MainWindow, ReopenedSideViewsFollowTheFocusedLeafAndEachOther) {
    ASSERT_TRUE(h.click("Close Context"));
    ASSERT_TRUE(h.click("Close Pods"));
    EXPECT_EQ(describe(tree()), "0:[Logs]");
    // No pod list: the context view joins the focused leaf; then the pod list goes below it.
    ASSERT_TRUE(h.click("View"));
    ASSERT_TRUE(h.click("Context"));
    EXPECT_EQ(describe(tree()), "0:![Logs,*Context]");
    h.press(ImGuiMod_Alt | ImGuiKey_P, 'p');
    EXPECT_EQ(describe(tree()), "0:V0.35 1:[Logs,*Context] 2:![Pods]");
    // New views take new subscriptions; ids are never reused.
    const auto* pods = dynamic_cast<const StandInView*>(tree().nodes()[2].tabs[0].tab.get());
    ASSERT_TRUE(pods);
    EXPECT_EQ(pods->subscription()->id, 6u);
    EXPECT_FALSE(ctx().subscribers.contains(2));
    EXPECT_FALSE(ctx().subscribers.contains(3));
}

TEST_F(MainWindow, ContextViewGoesAboveAnOpenPodList) {
    ASSERT_TRUE(h.click("Close Context"));
    EXPECT_EQ(describe(tree()), "0:H0.20 1:![Pods] 2:[Logs]");
    h.press(ImGuiMod_Alt | ImGuiKey_C, 'c');
    EXPECT_EQ(describe(tree()), "0:H0.20 1:V0.35 2:[Logs] 3:![Context] 4:[Pods]");
}

TEST_F(MainWindow, LoadLogsReplacesThePlaceholderAndStacksLaterLogsWithTheFirst) {
    load_logs("one");
    EXPECT_EQ(describe(tree()), "0:H0.20 1:V0.30 2:![one] 3:[Context] 4:[Pods]");
    EXPECT_EQ(ctx().log_view_count, 1);

    // Drag the first log tab onto the pod list's tab bar: its old leaf goes away.
    const Item* one = h.find("one");
    const Item* pods = h.find("Pods");
    ASSERT_TRUE(one && pods);
    h.drag(one->rect.GetCenter(), ImVec2(pods->rect.Max.x + 40, pods->rect.GetCenter().y));
    EXPECT_EQ(describe(tree()), "0:V0.30 1:[Context] 2:![Pods,*one]");

    // The next log opens beside the first one, wherever it is now, and becomes active.
    ASSERT_TRUE(h.click("Context"));  // focus elsewhere first
    load_logs("two");
    EXPECT_EQ(describe(tree()), "0:V0.30 1:[Context] 2:![Pods,one,*two]");
    EXPECT_EQ(ctx().log_view_count, 2);
}

TEST_F(MainWindow, ClosingTheLastLogBringsThePlaceholderBackOnTheNextFrame) {
    load_logs("one");
    load_logs("two");
    EXPECT_EQ(describe(tree()), "0:H0.20 1:V0.30 2:![one,*two] 3:[Context] 4:[Pods]");

    // With two logs the closed one goes at once.
    ASSERT_TRUE(h.click("Close two"));
    EXPECT_EQ(describe(tree()), "0:H0.20 1:V0.30 2:![one] 3:[Context] 4:[Pods]");
    EXPECT_EQ(ctx().log_view_count, 1);

    // The last one stays for the frame of the click and is replaced on the next.
    const Item* close = h.find("Close one");
    ASSERT_TRUE(close);
    h.move_mouse(close->rect.GetCenter());
    h.step();
    h.mouse_button(true);
    h.mouse_button(false);  // the close happens in this frame
    EXPECT_TRUE(h.find("one"));
    EXPECT_EQ(ctx().log_view_count, 1);
    h.step();
    EXPECT_EQ(describe(tree()), "0:H0.20 1:V0.30 2:![Logs] 3:[Context] 4:[Pods]");
    EXPECT_EQ(ctx().log_view_count, 0);
    EXPECT_TRUE(h.find("No logs loaded."));
}

TEST_F(MainWindow, ThePlaceholderNeverClosesButAnnouncesTheRequest) {
    Subscription watcher = ctx().subscribe_updates();
    ASSERT_TRUE(h.click("Close Logs"));
    h.step(2);
    EXPECT_EQ(describe(tree()), "0:H0.20 1:V0.30 2:[Logs] 3:[Context] 4:![Pods]");
    auto msg = watcher.poll();
    ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<ViewClosed>(*msg).view_type, ViewType::LogsPlaceholder);
    EXPECT_EQ(ctx().log_view_count, 0);
}

TEST_F(MainWindow, AltSWithASavedSearchesTabInTheBackgroundChangesNothing) {
    h.press(ImGuiMod_Alt | ImGuiKey_S, 's');
    tree().push_to_leaf(9, std::make_unique<StandInView>(ViewType::Log, "front", nullptr));
    h.step();
    const std::string before = describe(tree());
    EXPECT_EQ(before, "0:H0.20 1:V0.30 2:[Logs] 3:[Context] 4:V0.35 9:![Saved searches,*front] 10:[Pods]");
    h.press(ImGuiMod_Alt | ImGuiKey_S, 's');
    EXPECT_EQ(describe(tree()), before);
    ASSERT_TRUE(h.click("View"));
    ASSERT_TRUE(h.click("Saved searches"));
    EXPECT_EQ(describe(tree()), before);
}

TEST_F(MainWindow, AltCNeverReachesAFocusedTextField) {
    ASSERT_TRUE(h.click("Close Context"));
    h.press(ImGuiMod_Alt | ImGuiKey_S, 's');
    ASSERT_TRUE(h.click("Query"));
    h.type("ab");
    auto* field = dynamic_cast<TextFieldView*>(
        tree().nodes()[find_node_by_type(tree().nodes(), ViewType::SavedSearches)->first].tabs[0].tab.get());
    ASSERT_TRUE(field);
    ASSERT_EQ(field->text(), "ab");

    h.press(ImGuiMod_Alt | ImGuiKey_C, 'c');
    h.step(2);
    EXPECT_EQ(field->text(), "ab");
    EXPECT_TRUE(find_node_by_type(tree().nodes(), ViewType::NamespaceList));
    // Plain typing still works.
    h.type("c");
    EXPECT_EQ(field->text(), "abc");
}

TEST_F(MainWindow, FileExitClosesOnTheNextFrameAndTheConfigurationIsSaved) {
    ASSERT_TRUE(h.click("File"));
    const Item* exit = h.find("Exit");
    ASSERT_TRUE(exit);
    h.move_mouse(exit->rect.GetCenter());
    h.step();
    h.mouse_button(true);
    h.mouse_button(false);  // Exit is published in this frame
    EXPECT_FALSE(frame.close_requested());
    EXPECT_TRUE(h.find("Exit")) << "the menu stays open";
    h.step();
    EXPECT_TRUE(frame.close_requested());

    app->save(*store);
    ASSERT_TRUE(store->flush());
    KvStore reread = KvStore::open(dir.path() / "state.kv");
    EXPECT_EQ(load_config(&reread), *ctx().config);
}

TEST_F(MainWindow, ThemeMenuAppliesAtOnceAndIsSaved) {
    ASSERT_EQ(ctx().config->theme, VarnethTheme::Light);
    ASSERT_TRUE(h.click("View"));
    ASSERT_TRUE(h.click("Theme"));
    ASSERT_TRUE(h.click("Mocha"));
    EXPECT_EQ(ctx().config->theme, VarnethTheme::Mocha);
    EXPECT_TRUE(h.find("Macchiato")) << "the menu stays open";
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(bg), ui::catppuccin_palette(VarnethTheme::Mocha)->base);

    app->save(*store);
    ASSERT_TRUE(store->flush());
    KvStore reread = KvStore::open(dir.path() / "state.kv");
    EXPECT_EQ(load_config(&reread).theme, VarnethTheme::Mocha);
}

TEST_F(MainWindow, ASavedSearchThatCannotBeReadIsLeftOutAndToldOnceAtStart) {
    app.reset();
    AppConfig stored = default_config();
    stored.theme = VarnethTheme::Frappe;
    stored.saved_searches.push_back(
        SavedSearch{Uuid::new_v4(), "Broken", *Regex::compile("broken here"), Color32{}, U'x', false});
    std::string text = write_config(stored);
    text.replace(text.find("\"broken here\""), 13, "\"(\"");
    test::write_file(dir.path() / "state.kv", KvStore::serialize({{"config", text}}));
    start();
    h.advance_time(0.5);

    ASSERT_EQ(ctx().config->saved_searches.size(), 2u);
    EXPECT_EQ(ctx().config->theme, VarnethTheme::Frappe) << "the rest of the configuration stays";
    std::string backup;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("state.kv.broken-"))
            backup = e.path().filename().string();
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(test::read_file(dir.path() / backup), KvStore::serialize({{"config", text}}));
    auto toasts_naming = [&](std::string_view what) {
        int n = 0;
        for (const auto& item : h.items())
            if (item.label.find("\"Broken\"") != std::string::npos &&
                item.label.find(what) != std::string::npos)
                ++n;
        return n;
    };
    EXPECT_EQ(toasts_naming(backup), 1) << "one notice names the search and the backup";

    // Told once: the next save adds nothing, and the notice leaves after its time.
    app->save(*store);
    ASSERT_TRUE(store->flush());
    h.advance_time(11.0);
    EXPECT_EQ(toasts_naming("broken-"), 0);
}

TEST_F(MainWindow, ToastsStackAtTheTopRightAndLeaveAfterTheirTime) {
    ctx().toasts.info("first notice");
    ctx().toasts.sticky_error("second notice");
    h.advance_time(0.5);
    const Item* first = h.find("first notice");
    const Item* second = h.find("second notice");
    ASSERT_TRUE(first && second);
    ImGuiWindow* w0 = ImGui::FindWindowByName("##toast_0");
    ImGuiWindow* w1 = ImGui::FindWindowByName("##toast_1");
    ASSERT_TRUE(w0 && w1);
    EXPECT_FLOAT_EQ(w0->Pos.x + w0->Size.x, 1600.0f - 8.0f);
    EXPECT_FLOAT_EQ(w0->Pos.y, 8.0f);
    EXPECT_FLOAT_EQ(w1->Pos.y, w0->Pos.y + w0->Size.y + 8.0f);
    EXPECT_GT(first->rect.Min.x, w0->Pos.x + 9.0f) << "padding 10";

    // The info notice leaves after 3.5 s; the sticky error stays until 10 s or its close button.
    h.advance_time(3.5);
    EXPECT_FALSE(h.find("first notice"));
    EXPECT_TRUE(h.find("second notice"));
    ASSERT_TRUE(h.click("\u2716"));
    h.advance_time(0.5);
    EXPECT_FALSE(h.find("second notice"));
}

}  // namespace
}  // namespace varneth::ui_test

namespace varneth::ui_test {
namespace {

// The limit of list answers is read from the environment at start; a value that is no size is
// told in a notice that stays, and the default limit is kept.
struct ListLimitCase {
    const char* value;  // nullptr: unset
    size_t limit;
    bool notice;
};

class ListLimitSetting : public AppFixture, public ::testing::WithParamInterface<ListLimitCase> {
  protected:
    test::ScopedEnv env_{"VARNETH_MAX_LIST_MB", GetParam().value};
};

TEST_P(ListLimitSetting, ComesFromTheEnvironmentAtStart) {
    EXPECT_EQ(ctx().kube_svc->list_body_limit, GetParam().limit);
    // The notice as the window draws it, still there after an ordinary notice's 3.5 s.
    h.advance_time(4.0);
    std::vector<std::string> shown;
    for (const auto& item : h.items())
        if (item.label.find("VARNETH_MAX_LIST_MB") != std::string::npos) shown.push_back(item.label);
    if (GetParam().notice) {
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(shown[0].starts_with(std::string("VARNETH_MAX_LIST_MB=\"") + GetParam().value +
                                         "\" is not a size"))
            << shown[0];
    } else {
        EXPECT_TRUE(shown.empty()) << shown[0];
    }
}

constexpr size_t MB = 1024 * 1024;
INSTANTIATE_TEST_SUITE_P(Values, ListLimitSetting,
                         ::testing::Values(ListLimitCase{nullptr, 256 * MB, false},
                                           ListLimitCase{"64", 64 * MB, false},
                                           ListLimitCase{"lots", 256 * MB, true}));

}  // namespace
}  // namespace varneth::ui_test

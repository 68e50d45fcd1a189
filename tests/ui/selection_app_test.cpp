// The selection chain in the real application window: context, namespace, pod, "Load logs",
// and a log tab for the request.
#include "app/varneth_app.h"
#include "app/view_factories.h"
#include "config/config_store.h"
#include "selection_fixture.h"

namespace varneth::ui_test {
namespace {

class SelectionInApp : public SelectionFixture {
  protected:
    void start_app() {
        store.emplace(KvStore::open(dir.path() / "state.kv"));
        auto made = make_varneth_app(h.ctx(), &*store, make_view_factories());
        ASSERT_TRUE(made) << made.error().to_string();
        app = std::move(*made);
        app->ctx().kube_svc = kube_svc;
        h.set_body([this] { app->update(h.ctx(), frame); });
    }
    bool shown(std::string_view label) {
        return step_until([&] { return h.find(label) != nullptr; });
    }

    test::TempDir dir{"varneth-selection-app"};
    std::optional<KvStore> store;
    ui::ShellFrame frame;
    std::unique_ptr<VarnethApp> app;
};

TEST_F(SelectionInApp, FromContextToALogTab) {
    start_app();
    ASSERT_TRUE(shown("shop")) << "the namespaces of the first context appear";
    EXPECT_EQ(app->ctx().kube_ctx, "sim");
    EXPECT_TRUE(h.find("No namespace selected"));
    ASSERT_TRUE(h.click("shop"));
    ASSERT_TRUE(shown("db-0"));
    ASSERT_TRUE(h.click("db-0"));
    ASSERT_TRUE(h.click("Load logs"));
    h.step(2);
    EXPECT_EQ(app->ctx().log_view_count, 1);
    // A pod name with one "-" has an empty short name: the tab is titled " (0)".
    EXPECT_TRUE(h.find(" (0)")) << "the log tab is titled after its pod";
    EXPECT_FALSE(h.find("No logs loaded."));
}

TEST_F(SelectionInApp, ThePickedContextIsSavedWithTheConfiguration) {
    start_app();
    ASSERT_TRUE(shown("shop"));
    ASSERT_TRUE(h.click("##cluster_selector"));
    ASSERT_TRUE(h.click("sim-cert"));
    h.step(2);
    app->save(*store);
    app.reset();
    // The next start chooses it first.
    EXPECT_EQ(load_config(&*store).context, "sim-cert");
}

}  // namespace
}  // namespace varneth::ui_test

/*
 * Starts the application for a UI test and turns its dock into text that a test can compare.
 * start() opens the store, builds the application on it, makes the application's update the
 * harness's frame body and runs the first frames. A test then publishes a message or acts through
 * the harness, steps some frames so that the application reacts, and checks describe(tree()).
 */
#pragma once
// The real application object on the headless harness, with stand-in views and a storage file
// in a temporary directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/varneth_app.h"
#include "harness.h"
#include "support/test_env.h"
#include "views/stand_in_view.h"

namespace varneth::ui_test {

// A view with a text field, to check what reaches a focused field.
class TextFieldView final : public AppView {
  public:
    ViewType view_type() const override { return ViewType::SavedSearches; }
    // ImGui shows only the part of the label before "##"; the rest just serves the widget's id.
    void show(const ImRect&, AppCtx&) override { ImGui::InputText("Query##field", buf_, sizeof(buf_)); }
    std::string title() const override { return "Saved searches"; }
    std::string text() const { return buf_; }

  private:
    // The size includes the closing zero, so at most 63 bytes of text fit.
    char buf_[64] = "";
};

inline ViewFactories test_view_factories() {
    ViewFactories f;
    f.namespace_list = [](AppCtx& ctx) -> AppViewBox {
        return std::make_unique<StandInView>(ViewType::NamespaceList, "Context", &ctx);
    };
    f.pod_list = [](AppCtx& ctx) -> AppViewBox {
        return std::make_unique<StandInView>(ViewType::PodList, "Pods", &ctx);
    };
    f.saved_searches = []() -> AppViewBox { return std::make_unique<TextFieldView>(); };
    // The tab is titled with the request's context, so the name given to load_logs turns up in
    // describe().
    f.log = [](AppCtx& ctx, const LoadPodsData& request) -> AppViewBox {
        return std::make_unique<StandInView>(ViewType::Log, request.context, &ctx);
    };
    return f;
}

// The dock as text: "0:H0.20 1:V0.30 2:[Logs] 3:[Context] 4:[*Pods]" ('*' marks active tabs of
// leaves with more than one tab, '!' the focused leaf).
inline std::string describe(const ViewDock& tree) {
    std::string out;
    const auto& nodes = tree.nodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto& n = nodes[i];
        // Unused slots are skipped but keep their index, so the printed numbers can have gaps.
        if (n.kind == ViewDock::Node::Kind::Empty) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(i) + ':';
        if (n.is_split()) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%s%.2f", n.kind == ViewDock::Node::Kind::Horizontal ? "H" : "V",
                          static_cast<double>(n.fraction));
            out += buf;
            continue;
        }
        if (tree.focused_leaf() == i) out += '!';
        out += '[';
        for (size_t t = 0; t < n.tabs.size(); ++t) {
            if (t) out += ',';
            if (n.tabs.size() > 1 && n.active == t) out += '*';
            out += n.tabs[t].tab->title();
        }
        out += ']';
    }
    return out;
}

class AppFixture : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    // Returns void because ASSERT_TRUE needs that. A fatal failure here during SetUp keeps the
    // test body from running. A derived fixture can override SetUp to pass other factories.
    void start(ViewFactories factories = test_view_factories()) {
        store.emplace(KvStore::open(dir.path() / "state.kv"));
        auto made = make_varneth_app(h.ctx(), &*store, std::move(factories));
        ASSERT_TRUE(made) << made.error().to_string();
        app = std::move(*made);
        h.set_body([this] { app->update(h.ctx(), frame); });
        h.step(3);
    }

    AppCtx& ctx() { return app->ctx(); }
    ViewDock& tree() { return app->log_main().tree; }

    void load_logs(const std::string& name) {
        LoadPodsData request;
        request.context = name;
        ctx().publish(LoadLogs{request});
        h.step(2);
    }

    // Order matters: members are destroyed from last to first, so the application goes before the
    // harness and the store it was given pointers to, and the directory goes after the store whose
    // file it holds.
    test::TempDir dir{"varneth-ui"};
    std::optional<KvStore> store;
    Harness h;
    ui::ShellFrame frame;
    std::unique_ptr<VarnethApp> app;
};

}  // namespace varneth::ui_test

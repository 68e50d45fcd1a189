#pragma once
// The real selection views on the headless harness, each in a window of its own, on a context
// whose Kubernetes service talks to the simulated cluster. An extra subscriber records every
// message the views publish.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <simdjson.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/kube_svc.h"
#include "harness.h"
#include "support/sim_cluster.h"
#include "support/test_env.h"
#include "views/namespace_list_view.h"
#include "views/pod_list_view.h"
#include "views/saved_searches_view.h"

namespace varneth::ui_test {

// One answered API request of the simulated cluster.
struct SimRequest {
    std::string path;
    std::string auth;  // "token", "basic", ... or empty
    int status = 0;
};

class SelectionFixture : public ::testing::Test {
  protected:
    // The cluster is shared by the tests of one suite, so its request record can still hold
    // requests of earlier tests.
    static void SetUpTestSuite() { sim_ = new test::SimCluster(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        kubeconfig_env.emplace("KUBECONFIG", sim_->kubeconfig("all").c_str());
        auto svc = KubeSvc::create();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use kube_svc
        // without a check.
        ASSERT_TRUE(svc.has_value()) << svc.error().to_string();
        kube_svc = *svc;
    }

    // Creates the views (context view first, as at start-up) and draws the first frames. Set the
    // environment and the configuration before.
    void start(bool with_cluster_views = true) {
        ctx.emplace(config, kube_svc);
        // Subscribed before the views exist, so that not even a message from their first frames is
        // missed.
        observer.emplace(ctx->subscribe_updates());
        // With false both pointers stay null: draw skips these windows, but the helpers that read
        // namespaces_view or pods_view must not be called.
        if (with_cluster_views) {
            namespaces_view = std::make_unique<NamespaceListView>(*ctx);
            pods_view = std::make_unique<PodListView>(*ctx);
        }
        saved_view = std::make_unique<SavedSearchesView>();
        h.set_body([this] { draw(); });
        h.step(2);
    }

    void draw() {
        auto window = [&](const char* name, ImVec2 pos, ImVec2 size, AppView* view) {
            if (!view) return;
            ImGui::SetNextWindowPos(pos);
            ImGui::SetNextWindowSize(size);
            ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
            const ImVec2 min = ImGui::GetCursorScreenPos();
            const ImVec2 avail = ImGui::GetContentRegionAvail();
            view->show(ImRect(min, ImVec2(min.x + avail.x, min.y + avail.y)), *ctx);
            ImGui::End();
        };
        window("context_window", ImVec2(0, 0), ImVec2(400, 330), namespaces_view.get());
        window("pods_window", ImVec2(0, 340), pods_size, pods_view.get());
        window("saved_window", ImVec2(800, 0), ImVec2(500, 400), saved_view.get());
        while (auto msg = observer->poll())
            published.push_back(std::move(*msg));
    }

    // Draws frames until `done` holds; false after `seconds` of real time.
    bool step_until(const std::function<bool()>& done, double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The condition is tested before the first frame, so one that already holds returns true
        // without drawing; callers that look for drawn items add a step.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Gives the background request real time to finish. At 5 ms a round, the default 20 s
            // allow about 4000 frames.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            h.step();
        }
        return true;
    }

    // Waits for the list and draws it once.
    bool namespaces_loaded() {
        // Ready means only that the request has ended: a failed one also leaves the list Ready,
        // but empty. A list that is already Ready passes at once.
        if (!step_until([&] { return namespaces_view->namespace_list.state() == PromiseState::Ready; }))
            return false;
        h.step();
        return true;
    }
    bool pods_loaded() {
        if (!step_until([&] { return pods_view->pod_list.state() == PromiseState::Ready; })) return false;
        h.step();
        return true;
    }

    std::vector<std::string> namespace_labels() const {
        std::vector<std::string> out;
        for (const auto& n : namespaces_view->namespace_list.value())
            out.push_back(n.label);
        return out;
    }
    // The result is empty both when nothing is chosen and when the chosen list has no entries;
    // tests that care check ctx->namespaces itself.
    std::vector<std::string> chosen_namespaces() const {
        std::vector<std::string> out;
        if (ctx->namespaces)
            for (const auto& n : *ctx->namespaces)
                out.push_back(n.label);
        return out;
    }
    // Labels of the checked entries of the list the view shows (hidden ones included).
    std::vector<std::string> checked_namespaces() const {
        std::vector<std::string> out;
        for (const auto& n : namespaces_view->namespace_list.value())
            if (n.selected) out.push_back(n.label);
        return out;
    }
    std::vector<std::string> checked_pods() {
        std::vector<std::string> out;
        if (auto* pods = pods_view->pods_mut())
            for (const auto& p : *pods)
                if (p.selected) out.push_back(p.name);
        return out;
    }
    static std::vector<std::string> names_of(const std::vector<PodData>& pods) {
        std::vector<std::string> out;
        for (const auto& p : pods)
            out.push_back(p.name);
        return out;
    }

    // Counts from the last published.clear(), or from start if there was none.
    template <class T>
    size_t count_published() const {
        size_t n = 0;
        for (const auto& m : published)
            n += std::holds_alternative<T>(m) ? 1 : 0;
        return n;
    }

    // Clicks a field and types into it (`enter`: then presses Enter).
    void type_into(std::string_view label, std::string_view text, bool enter = false) {
        // A failed ASSERT leaves only this helper, not the calling test, which goes on with its
        // next statement.
        ASSERT_TRUE(h.click(label)) << label;
        h.type(text);
        if (enter) h.press(ImGuiKey_Enter);
    }
    // Selects all of a focused field's text and deletes it.
    void clear_field(std::string_view label) {
        ASSERT_TRUE(h.click(label)) << label;
        h.press(ImGuiMod_Ctrl | ImGuiKey_A);
        h.press(ImGuiKey_Delete);
    }

    // The API requests the simulated cluster answered since the last call.
    std::vector<SimRequest> new_requests() {
        // The mark starts at 0 in each test, so the first call can return requests made before the
        // step under test. Call it once and drop the result before counting.
        const std::string body = sim_->control_get("/sim/requests?since=" + std::to_string(last_request_id_));
        // The string views read below point into the parser's memory; they are copied into the
        // SimRequest before the parser goes.
        simdjson::dom::parser parser;
        simdjson::dom::element doc;
        std::vector<SimRequest> out;
        if (parser.parse(body).get(doc) != simdjson::SUCCESS) {
            ADD_FAILURE() << "not JSON: " << body;
            return out;
        }
        simdjson::dom::array list;
        // Takes either a bare array or an object with a "requests" array; the second form is tried
        // only when the first fails.
        if (doc.get_array().get(list) != simdjson::SUCCESS &&
            doc["requests"].get_array().get(list) != simdjson::SUCCESS) {
            ADD_FAILURE() << "no request list: " << body;
            return out;
        }
        for (simdjson::dom::element r : list) {
            SimRequest req;
            int64_t id = 0;
            if (r["id"].get_int64().get(id) == simdjson::SUCCESS)
                last_request_id_ = std::max(last_request_id_, id);
            std::string_view s;
            // A missing member keeps its default, so a request without an auth method comes out
            // with an empty auth instead of failing the test.
            if (r["path"].get_string().get(s) == simdjson::SUCCESS) req.path = s;
            if (r["auth"]["method"].get_string().get(s) == simdjson::SUCCESS) req.auth = s;
            int64_t status = 0;
            if (r["status"].get_int64().get(status) == simdjson::SUCCESS)
                req.status = static_cast<int>(status);
            out.push_back(std::move(req));
        }
        return out;
    }

    static inline test::SimCluster* sim_ = nullptr;
    std::optional<test::ScopedEnv> kubeconfig_env;
    std::shared_ptr<AppConfig> config = std::make_shared<AppConfig>(default_config());
    std::shared_ptr<KubeSvc> kube_svc;
    Harness h;
    std::optional<AppCtx> ctx;
    std::optional<Subscription> observer;
    std::unique_ptr<NamespaceListView> namespaces_view;
    std::unique_ptr<PodListView> pods_view;
    ImVec2 pods_size{600, 450};  // of the window the pod list is drawn in
    std::unique_ptr<SavedSearchesView> saved_view;
    std::vector<AppMsg> published;

  private:
    int64_t last_request_id_ = 0;
};

}  // namespace varneth::ui_test

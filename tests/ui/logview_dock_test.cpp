// The log view where the user meets it: a tab of the real application's dock, inside the dock's
// child windows, over a model fed by hand.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_fixture.h"
#include "logs/log_model.h"
#include "views/log_view.h"

namespace varneth::ui_test {
namespace {

std::string line_at(int second, const std::string& text) {
    return fmt::format("2023-05-04T10:{:02}:{:02}.000000000Z {}", second / 60 % 60, second % 60, text);
}

class DockedLog : public AppFixture {
  protected:
    void SetUp() override {
        ViewFactories f = test_view_factories();
        f.log = [this](AppCtx& ctx, const LoadPodsData& request) -> AppViewBox {
            auto view = std::make_unique<LogView>(ctx, request, model);
            log_view = view.get();
            return view;
        };
        start(std::move(f));
        LoadPodsData request;
        request.pods = {PodData{}};
        request.pods[0].name = "shop-7d9f8c6b5-x2kqp";
        ctx().publish(LoadLogs{request});
        h.step(2);
        ASSERT_NE(log_view, nullptr);
    }
    void add(int n, int first = 0) {
        auto sink = model->sink("web-1", "app");
        for (int i = first; i < first + n; ++i) {
            std::string l = line_at(i, fmt::format("line {}", i));
            ASSERT_EQ(sink->offer(l), SinkStatus::Taken);
        }
        model->pump();
        h.step(2);
    }
    const Item* search_field() { return h.find(fmt::format("##search_box_{}", log_view->view_number)); }

    std::shared_ptr<LogModel> model = LogModel::create_manual({});
    LogView* log_view = nullptr;
};

// ALT+F over the table moves the keyboard focus into the search field, which starts empty.
TEST_F(DockedLog, AltFFocusesTheSearchField) {
    add(50);
    ASSERT_TRUE(search_field());
    // Text typed before stays until the shortcut empties the field.
    ASSERT_TRUE(h.click(fmt::format("##search_box_{}", log_view->view_number)));
    h.type("abc");
    // A click on a line number: the field loses the focus, which goes to the table's own window.
    const Item* number = h.find("20");
    ASSERT_TRUE(number);
    h.click_at(number->rect.GetCenter());
    EXPECT_EQ(log_view->search_text, "abc");
    EXPECT_EQ(ImGui::GetActiveID(), 0u);

    h.press(ImGuiMod_Alt | ImGuiKey_F);
    h.step(2);
    const Item* field = search_field();
    ASSERT_TRUE(field);
    EXPECT_EQ(ImGui::GetActiveID(), field->id) << "the search field has no keyboard focus";
    EXPECT_EQ(log_view->search_text, "");
    h.type("warn");
    EXPECT_EQ(log_view->search_text, "warn");
}

}  // namespace
}  // namespace varneth::ui_test

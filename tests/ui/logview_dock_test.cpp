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

// Columns switched on through the ⚙ menu get their own width; Content stays readable.
TEST_F(DockedLog, SwitchedOnColumnsLeaveContentItsWidth) {
    add(50);
    const float right = ImGui::GetIO().DisplaySize.x - ImGui::GetStyle().ScrollbarSize;
    for (const char* option : {"Show timestamp", "Show pod", "Show container"}) {
        SCOPED_TRACE(option);
        ASSERT_TRUE(h.click("\u2699"));
        ASSERT_TRUE(h.click(option));
        h.click_at(h.find("40")->rect.GetCenter());  // a line number: closes the menu
        h.step(2);
        const Item* content = h.find("Content");
        ASSERT_TRUE(content);
        EXPECT_GE(right - content->rect.Min.x, 60.0f) << "Content is crushed";
        EXPECT_TRUE(h.find("line 45")) << "the lines are still drawn";
    }
    for (const char* header : {"Timestamp", "Pod", "Container"})
        EXPECT_TRUE(h.find(header)) << header;
}

// The windows of this frame that float over the dock: menus, tooltips, findings and details.
std::vector<ImGuiWindow*> floating_windows() {
    std::vector<ImGuiWindow*> out;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        const std::string_view name = w->Name;
        if (!w->Active || (w->Flags & ImGuiWindowFlags_ChildWindow) || name == "##central" ||
            name == "##MainMenuBar")
            continue;
        out.push_back(w);
    }
    return out;
}

// Every menu, tooltip and window a view opens has the style's padding and border, not the zero
// padding of the dock's own panes.
TEST_F(DockedLog, PopupsAndWindowsHaveRoomInside) {
    add(50);
    ASSERT_TRUE(model->search(std::nullopt, "line", "line 1", std::nullopt));
    model->pump();
    h.step(2);
    const ImGuiStyle& style = ImGui::GetStyle();
    auto expect_room = [&](const char* what, size_t windows) {
        const auto found = floating_windows();
        ASSERT_EQ(found.size(), windows) << what;
        for (ImGuiWindow* w : found) {
            EXPECT_EQ(w->WindowPadding.x, style.WindowPadding.x) << what << ": " << w->Name;
            EXPECT_EQ(w->WindowPadding.y, style.WindowPadding.y) << what << ": " << w->Name;
            EXPECT_GT(w->WindowBorderSize, 0.0f) << what << ": " << w->Name;
        }
    };

    ASSERT_TRUE(h.click("\u2699"));
    expect_room("the column menu", 1);
    h.click_at(h.find("40")->rect.GetCenter());  // a line number: closes the menu

    const Item* save = h.find("\U0001F4BE");
    ASSERT_TRUE(save);
    h.move_mouse(save->rect.GetCenter());
    h.step(2);
    expect_room("the hover text", 1);

    ASSERT_TRUE(h.click("line: 11##chip"));
    h.step(2);
    expect_room("the findings window", 1);

    const Item* line = h.find("line 45");
    ASSERT_TRUE(line);
    h.click_at(line->rect.GetCenter());
    h.step(2);
    expect_room("the findings and details windows", 2);
}

// The window a click opens comes to the front, with the keyboard focus, where the other does not
// hide it: a line clicked in a findings table opens "Log Details" over the findings window.
TEST_F(DockedLog, ClickedWindowsComeToTheFront) {
    add(50);
    ASSERT_TRUE(model->search(std::nullopt, "line", "line 4", std::nullopt));
    model->pump();
    h.step(2);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    auto front = [&] {
        ImGuiWindow* top = nullptr;
        for (ImGuiWindow* w : g.Windows)  // back to front
            if (w->Active && !(w->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Tooltip))) top = w;
        return top;
    };
    auto named = [](const ImGuiWindow* w, std::string_view prefix) {
        return w && std::string_view(w->Name).find(prefix) != std::string_view::npos;
    };

    // The details first, then the findings window over them.
    h.click_at(h.find("line 45")->rect.GetCenter());
    h.step(2);
    EXPECT_TRUE(named(front(), "Log Details"));
    ASSERT_TRUE(h.click("line: 11##chip"));
    h.step(2);
    ImGuiWindow* findings = front();
    ASSERT_TRUE(named(findings, "###findings_")) << (findings ? findings->Name : "none");
    EXPECT_EQ(g.NavWindow ? g.NavWindow->RootWindow : nullptr, findings);

    // A line of the findings table: the details come forward again.
    const auto in_findings = [&](std::string_view label) -> const Item* {
        for (const Item* item : h.find_all(label))
            if (item->window.find("findings_") != std::string::npos) return item;
        return nullptr;
    };
    const Item* line = in_findings("line 41");
    ASSERT_TRUE(line);
    h.click_at(line->rect.GetCenter());
    h.step(2);
    ImGuiWindow* details = front();
    ASSERT_TRUE(named(details, "Log Details")) << (details ? details->Name : "none");
    EXPECT_EQ(g.NavWindow ? g.NavWindow->RootWindow : nullptr, details);
    EXPECT_EQ(log_view->detail.row, 41u);
    // Not at the same place: the findings window's title bar stays in sight.
    EXPECT_GE(details->Pos.y - findings->Pos.y, findings->TitleBarHeight());
}

}  // namespace
}  // namespace varneth::ui_test

// The item map the program writes for the window tests: where each labelled item of a frame is,
// whether a click can reach it, its states; written whole, and only when it changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "harness.h"
#include "support/test_env.h"
#include "ui/item_map.h"
#include "ui/widgets.h"

namespace varneth::ui_test {
namespace {

struct MapItem {
    ImRect rect;
    std::string visibility;
    std::string states;
};

struct Map {
    long frame = -1;
    std::string scale;
    std::map<std::string, MapItem> items;  // by label; the last of a label wins
};

Map read_map(const std::filesystem::path& path) {
    Map map;
    std::istringstream in(test::read_file(path));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        if (f.size() == 2 && f[0] == "frame") map.frame = std::stol(f[1]);
        if (f.size() == 2 && f[0] == "scale") map.scale = f[1];
        if (f.size() == 8 && f[0] == "item")
            map.items[f[7]] = {ImRect(std::stof(f[1]), std::stof(f[2]), std::stof(f[3]), std::stof(f[4])),
                               f[5], f[6]};
    }
    return map;
}

class ItemMap : public ::testing::Test {
  protected:
    ItemMap() : writer(std::make_unique<ui::ItemMapWriter>(h.ctx(), path)) {}

    // Frames drawn by `body`, each followed by its map as the shell writes it; the last map.
    Map frame(const std::function<void()>& body, int n = 1) {
        h.set_body(body);
        for (int i = 0; i < n; ++i) {
            h.step();
            writer->frame_drawn();
        }
        return read_map(path);
    }
    Map click(ImVec2 at, const std::function<void()>& body) {
        ImGui::GetIO().AddMousePosEvent(at.x, at.y);
        frame(body, 2);
        ImGui::GetIO().AddMouseButtonEvent(0, true);
        frame(body);
        ImGui::GetIO().AddMouseButtonEvent(0, false);
        return frame(body, 2);
    }

    static void window(const char* name, ImVec2 pos, ImVec2 size, const std::function<void()>& content) {
        ImGui::SetNextWindowPos(pos);
        ImGui::SetNextWindowSize(size);
        ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        content();
        ImGui::End();
    }

    Harness h;
    test::TempDir dir{"varneth-item-map"};
    std::filesystem::path path = dir.path() / "items.map";
    std::unique_ptr<ui::ItemMapWriter> writer;
};

TEST_F(ItemMap, SaysWhereEachItemIsAndWhetherAClickReachesIt) {
    bool open_popup = false;
    auto body = [&] {
        window("main", ImVec2(0, 0), ImVec2(600, 400), [&] {
            ImGui::SetCursorScreenPos(ImVec2(100, 50));
            ImGui::Button("Under", ImVec2(80, 30));
            ImGui::SetCursorScreenPos(ImVec2(100, 150));
            ImGui::BeginChild("list", ImVec2(200, 60));
            for (int i = 0; i < 8; ++i)
                ImGui::Button(("row " + std::to_string(i)).c_str(), ImVec2(100, 20));
            ui::report_item("beyond", ImRect(100, 300, 150, 320));
            ImGui::EndChild();
            ImGui::SetCursorScreenPos(ImVec2(400, 50));
            ImGui::Button("Tipped");
            ImGui::SetNextWindowPos(ImVec2(390, 45));
            ImGui::BeginTooltip();
            ui::label("over Tipped");
            ImGui::EndTooltip();
            if (open_popup) ImGui::OpenPopup("menu");
            ImGui::SetNextWindowPos(ImVec2(90, 40));
            if (ImGui::BeginPopup("menu")) {
                ImGui::Button("In popup", ImVec2(150, 60));
                ImGui::EndPopup();
            }
        });
    };

    // The tooltip, like every window that sizes itself, is drawn from its second frame.
    Map m = frame(body, 2);
    ASSERT_TRUE(m.items.contains("Under"));
    EXPECT_EQ(m.items["Under"].visibility, "shown");
    const ImRect under = m.items["Under"].rect;
    EXPECT_EQ(std::vector<float>({under.Min.x, under.Min.y, under.Max.x, under.Max.y}),
              std::vector<float>({100, 50, 180, 80}));
    // A child 60 high shows the first rows and cuts the third: a row cut by the edge is given by its
    // visible part. ImGui skips the rows out of view; an item reported there is clipped.
    EXPECT_EQ(m.items["row 0"].visibility, "shown");
    EXPECT_EQ(m.items["row 2"].visibility, "shown");
    EXPECT_EQ(m.items["row 2"].rect.Max.y, 210);
    EXPECT_LT(m.items["row 2"].rect.GetHeight(), 20);
    EXPECT_FALSE(m.items.contains("row 5"));
    EXPECT_EQ(m.items["beyond"].visibility, "clipped");
    // Tooltips take no clicks: they cover nothing, and their own items are shown.
    EXPECT_EQ(m.items["Tipped"].visibility, "shown");
    EXPECT_EQ(m.items["over Tipped"].visibility, "shown");
    EXPECT_FALSE(m.items.contains("In popup"));

    // A popup over "Under": on its first frame it is not drawn yet, then it covers it.
    open_popup = true;
    m = frame(body);
    open_popup = false;
    EXPECT_EQ(m.items["In popup"].visibility, "hidden");
    EXPECT_EQ(m.items["Under"].visibility, "shown");
    m = frame(body);
    EXPECT_EQ(m.items["In popup"].visibility, "shown");
    EXPECT_EQ(m.items["Under"].visibility, "covered");
    EXPECT_EQ(m.items["row 0"].visibility, "shown") << "the popup ends above it";
}

TEST_F(ItemMap, CarriesTheStatesATestWaitsFor) {
    bool ticked = true;
    char text[32] = {};
    auto body = [&] {
        window("main", ImVec2(0, 0), ImVec2(600, 400), [&] {
            ImGui::Checkbox("ticked", &ticked);
            bool off = false;
            ImGui::Checkbox("##unticked", &off);
            ImGui::BeginDisabled();
            ImGui::Button("Load logs");
            ImGui::EndDisabled();
            ImGui::InputText("##field", text, sizeof(text));
            // Custom-drawn items report their own states.
            ImGui::Dummy(ImVec2(20, 20));
            ui::report_item("custom", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                            ImGuiItemStatusFlags_Checkable | ImGuiItemStatusFlags_Checked);
            ui::label("tab\there\\");
        });
    };
    Map m = frame(body);
    EXPECT_EQ(m.items["ticked"].states, "checked");
    EXPECT_EQ(m.items["##unticked"].states, "unchecked");
    EXPECT_EQ(m.items["Load logs"].states, "disabled");
    EXPECT_EQ(m.items["##field"].states, "-");
    EXPECT_EQ(m.items["custom"].states, "checked");
    EXPECT_TRUE(m.items.contains("tab\\there\\\\")) << "tab and backslash are escaped";

    m = click(m.items["##field"].rect.GetCenter(), body);
    EXPECT_EQ(m.items["##field"].states, "active");
    EXPECT_EQ(m.scale, "1.0");
}

TEST_F(ItemMap, IsWrittenWholeAndOnlyWhenItChanged) {
    std::string name = "first";
    auto body = [&] { window("main", ImVec2(0, 0), ImVec2(300, 200), [&] { ImGui::Button(name.c_str()); }); };
    const Map first = frame(body);
    ASSERT_TRUE(first.items.contains("first"));
    // Frames that draw the same leave the file as it is, frame number included.
    const Map same = frame(body);
    EXPECT_EQ(same.frame, first.frame);
    ImGui::GetIO().AddMousePosEvent(10, 10);
    EXPECT_EQ(frame(body, 2).frame, first.frame) << "hovering changes nothing in the map";

    name = "second";
    const Map changed = frame(body);
    EXPECT_GT(changed.frame, first.frame);
    EXPECT_TRUE(changed.items.contains("second"));
    EXPECT_FALSE(changed.items.contains("first"));
    // Only the map itself is left in its directory (the temporary file was renamed over it).
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"items.map"});
}

TEST(ItemMapWriter, OnlyWhenTheVariableNamesAFile) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* ctx = ImGui::CreateContext();
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        test::ScopedEnv env("VARNETH_ITEM_MAP", value);
        EXPECT_EQ(ui::ItemMapWriter::from_environment(ctx), nullptr);
        EXPECT_FALSE(ctx->TestEngineHookItems) << "the hooks stay off";
    }
    {
        test::TempDir dir("varneth-item-map");
        test::ScopedEnv env("VARNETH_ITEM_MAP", (dir.path() / "m").c_str());
        auto writer = ui::ItemMapWriter::from_environment(ctx);
        ASSERT_NE(writer, nullptr);
        EXPECT_TRUE(ctx->TestEngineHookItems);
        writer.reset();
        EXPECT_FALSE(ctx->TestEngineHookItems);
    }
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(previous);
}

}  // namespace
}  // namespace varneth::ui_test

#pragma once
// What the log view tests share: a configuration whose saved searches start with no view, and
// a frame body that draws one view filling the display, as a dock leaf gives it the whole tab.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "config/app_config.h"
#include "logs/log_model.h"
#include "views/app_ctx.h"
#include "views/log_view.h"

namespace varneth::ui_test {

// The default configuration with none of its saved searches running in a new view.
inline std::shared_ptr<AppConfig> config_without_default_searches() {
    auto config = std::make_shared<AppConfig>(default_config());
    for (auto& s : config->saved_searches)
        s.is_default = false;
    return config;
}

// Draws `view`, when there is one, into a window that fills the display.
inline void show_filling_display(LogView* view, AppCtx& ctx) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("tab", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoScrollbar);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    if (view) view->show(ImRect(p, ImVec2(p.x + avail.x, p.y + avail.y)), ctx);
    ImGui::End();
}

// Hands `lines` to `sink`, waiting for room in the worker's queue, and waits (at most 60 s) until
// the model has stored them all.
inline void store_lines(const LogModel& model, const LineSinkPtr& sink,
                        const std::vector<std::string>& lines) {
    using namespace std::chrono;
    const size_t want = model.size() + lines.size();
    for (std::string l : lines) {  // a copy each: the sink may take the text
        SinkStatus status;
        while ((status = sink->offer(l)) == SinkStatus::Full)
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_EQ(status, SinkStatus::Taken);
    }
    const auto deadline = steady_clock::now() + seconds(60);
    while (model.size() != want && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
}

}  // namespace varneth::ui_test

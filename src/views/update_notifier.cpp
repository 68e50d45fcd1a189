#include "views/update_notifier.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "ui/hyperlink.h"
#include "ui/ui_state.h"
#include "ui/util.h"
#include "ui/widgets.h"

extern char** environ;

namespace varneth {

namespace {
constexpr float WINDOW_WIDTH = 300.0f;
constexpr float WINDOW_HEIGHT = 80.0f;
constexpr float GAP = 5.0f;
}  // namespace

void open_in_browser(const std::string& url) {
    std::string program = "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
    // Reap it in the background so no zombie is left.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

UpdateNotifier::UpdateNotifier(std::shared_ptr<AppConfig> config, CheckFn check, OpenUrlFn open_url)
    : config_(std::move(config)), check_fn_(std::move(check)), open_url_(std::move(open_url)) {
    if (!check_fn_) check_fn_ = [] { return check_version(); };
    if (!open_url_) open_url_ = &open_in_browser;
}

bool UpdateNotifier::due() const {
    if (check_.state() != PromiseState::Ready) return false;
    const VersionInfo& info = check_.value();
    if (config_->suppress_version_check && config_->suppress_version_check->contains(info.current))
        return false;
    return info.current != APP_VERSION;
}

void UpdateNotifier::skip_version() {
    if (check_.state() == PromiseState::Ready) {
        if (!config_->suppress_version_check) config_->suppress_version_check.emplace();
        config_->suppress_version_check->insert(check_.value().current);
    }
    open_ = false;
}

void UpdateNotifier::show(ImGuiContext* ctx) {
    if (check_.is_none()) {
        auto [sender, promise] = make_promise<VersionInfo>();
        check_ = std::move(promise);
        // Detached: a check still waiting for the network must not hold up the exit. The
        // promise's shared state outlives whichever side ends first.
        std::thread([sender = std::move(sender), fn = check_fn_]() mutable {
            pthread_setname_np(pthread_self(), "update_check");
            sender.set(fn());
        }).detach();
        return;
    }
    if (!open_ || !due()) return;  // pending, failed (silently), skipped or the same version

    const VersionInfo& info = check_.value();
    const ImRect centred = ui::get_wnd_center_pos(ctx, WINDOW_WIDTH, WINDOW_HEIGHT);
    ImGui::SetNextWindowPos(centred.Min, ImGuiCond_Appearing);
    bool keep_open = true;
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("New version available", &keep_open, flags)) {
        const float scale =
            ui::ui_state().applied_pixels_per_point > 0 ? ui::ui_state().applied_pixels_per_point : 1.0f;
        const float width = WINDOW_WIDTH * scale;
        ImGui::Dummy(ImVec2(width, 2.0f));  // fixes the window's width
        auto centre_next = [&](float item_width) {
            const float avail = ImGui::GetContentRegionAvail().x;
            if (item_width < avail)
                ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - item_width) / 2.0f);
        };
        if (info.msg) {
            centre_next(ImGui::CalcTextSize(info.msg->c_str()).x);
            ui::label(*info.msg);
        }
        const std::string link = "Download version: " + info.current;
        centre_next(ImGui::CalcTextSize(link.c_str()).x);
        if (ui::hyperlink(link)) {
            if (const std::string page = download_page_url(); !page.empty()) open_url_(page);
        }
        const std::string mine = std::string("(Your current version is: ") + std::string(APP_VERSION) + ")";
        ImGui::SetWindowFontScale(0.85f);  // the small text style
        centre_next(ImGui::CalcTextSize(mine.c_str()).x);
        ui::label(mine);
        ImGui::SetWindowFontScale(1.0f);
        ImGui::Dummy(ImVec2(0.0f, GAP * scale));

        // Buttons from the right edge: "Skip this version" rightmost, "Remind me later" left of it.
        const ImGuiStyle& style = ImGui::GetStyle();
        const float skip_w = ImGui::CalcTextSize("Skip this version").x + style.FramePadding.x * 2;
        const float later_w = ImGui::CalcTextSize("Remind me later").x + style.FramePadding.x * 2;
        const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
        ImGui::SetCursorPosX(right - skip_w - style.ItemSpacing.x - later_w);
        if (ImGui::Button("Remind me later")) remind_later();
        ImGui::SameLine();
        ImGui::SetCursorPosX(right - skip_w);
        if (ImGui::Button("Skip this version")) skip_version();
    }
    ImGui::End();
    if (!keep_open) open_ = false;  // the title bar's close button adds nothing to the set
}

}  // namespace varneth

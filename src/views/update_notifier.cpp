#include "views/update_notifier.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "ui/hyperlink.h"
#include "ui/ui_state.h"
#include "ui/util.h"
#include "ui/widgets.h"

namespace varneth {

namespace {
constexpr float WINDOW_WIDTH = 300.0f;
constexpr float WINDOW_HEIGHT = 80.0f;
constexpr float GAP = 5.0f;
}  // namespace

void open_in_browser(const std::string& url) {
    // xdg-open from PATH, found before forking: between fork and exec only async-signal-safe
    // calls are allowed.
    std::string program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty() && program.empty()) {
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/xdg-open";
        if (access(candidate.c_str(), X_OK) == 0) program = candidate;
    }
    if (program.empty()) return;
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    // Through a child that starts xdg-open and ends at once: the launcher is adopted by init,
    // and the one child is reaped right here, so no zombie and no waiting thread is left.
    const pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            execv(argv[0], argv);
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

UpdateNotifier::UpdateNotifier(RuntimeHandle runtime, std::shared_ptr<AppConfig> config, CheckFn check,
                               OpenUrlFn open_url)
    : runtime_(std::move(runtime)),
      config_(std::move(config)),
      check_fn_(std::move(check)),
      open_url_(std::move(open_url)) {
    if (!check_fn_)
        check_fn_ = [](const std::stop_token& stop) {
            VersionCheckOptions options;
            options.stop = stop;
            return check_version(options);
        };
    if (!open_url_) open_url_ = &open_in_browser;
}

UpdateNotifier::~UpdateNotifier() {
    // A check still waiting for the network gives up; the runtime joins its thread.
    thread_.request_stop();
}

bool UpdateNotifier::due() const {
    if (check_.state() != PromiseState::Ready) return false;
    const VersionInfo& info = check_.value();
    const auto& suppressed = config_->suppress_version_check;
    if (suppressed.has_value() && suppressed->contains(info.current)) return false;
    return info.current != APP_VERSION;
}

void UpdateNotifier::skip_version() {
    if (check_.state() == PromiseState::Ready) {
        auto& suppressed = config_->suppress_version_check;
        if (!suppressed) suppressed.emplace();
        suppressed.value().insert(check_.value().current);
    }
    open_ = false;
}

void UpdateNotifier::show(ImGuiContext* ctx) {
    if (check_.is_none()) {
        auto [sender, promise] = make_promise<VersionInfo>();
        check_ = std::move(promise);
        // The promise's shared state outlives whichever side ends first.
        auto started = runtime_.start_thread(
            "update_check", [sender = std::move(sender),
                             fn = check_fn_](const std::stop_token& stop) mutable { sender.set(fn(stop)); });
        if (started) thread_ = std::move(*started);
        // Otherwise the sender is gone with the function, and the check counts as failed.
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

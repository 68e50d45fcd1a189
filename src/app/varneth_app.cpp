#include "app/varneth_app.h"

#include <imgui_internal.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cluster/kube_svc.h"
#include "cluster/list_limit.h"
#include "config/config_store.h"
#include "core/log.h"
#include "ui/fonts.h"
#include "ui/glyph_sample.h"
#include "ui/input.h"
#include "ui/scale.h"
#include "ui/theme.h"
#include "ui/ui_state.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::app";
constexpr float MENU_MARGIN = 5.0f;  // points, inside drop-down menus

constexpr ImGuiKeyChord SHORTCUT_CONTEXT = ImGuiMod_Alt | ImGuiKey_C;
constexpr ImGuiKeyChord SHORTCUT_PODS = ImGuiMod_Alt | ImGuiKey_P;
constexpr ImGuiKeyChord SHORTCUT_SAVED_SEARCHES = ImGuiMod_Alt | ImGuiKey_S;

std::string chord_name(ImGuiKeyChord chord) {
    char buf[64];
    ImGui::GetKeyChordName(chord, buf, sizeof(buf));
    return buf;
}
}  // namespace

VarnethApp::VarnethApp(Subscription subscription, std::unique_ptr<AppCtx> ctx,
                       std::unique_ptr<LogMainView> log_main)
    : subscription_(std::move(subscription)),
      ctx_(std::move(ctx)),
      update_notifier_(std::make_unique<UpdateNotifier>(ctx_->kube_svc->runtime().handle(), ctx_->config)),
      log_main_(std::move(log_main)) {}

void VarnethApp::update(ImGuiContext* imgui, ui::ShellFrame& frame) {
    ui::scale_ui_with_keyboard_shortcuts(imgui);

    if (auto msg = subscription_.poll(); msg && std::holds_alternative<Exit>(*msg)) {
        frame.close();
        exit_requested_ = true;
    }

    update_notifier_->show(imgui);

    handle_view_shortcuts();
    show_menu_bar();

    // The central panel: the log-area step, then the dock over everything below the menu bar.
    log_main_->handle_log_area(*ctx_);
    // The work rectangle as it stands after this frame's menu bar.
    const ImRect area = static_cast<ImGuiViewportP*>(ImGui::GetMainViewport())->GetBuildWorkRect();
    ImGui::SetNextWindowPos(area.Min);
    ImGui::SetNextWindowSize(area.GetSize());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNavFocus;
    const bool shown = ImGui::Begin("##central", nullptr, flags);
    // Only the dock's own window has no padding, border or rounding: the tooltips, menus and
    // windows the views open keep the style's.
    ImGui::PopStyleVar(3);
    if (shown) log_main_->show_dock(area, *ctx_);
    ImGui::End();

    toasts_.show(ctx_->toasts);
    if (show_glyph_sample_) ui::draw_glyph_sample();
}

void VarnethApp::handle_view_shortcuts() {
    if (ui::consume_shortcut(SHORTCUT_CONTEXT)) log_main_->show_context_view(*ctx_);
    if (ui::consume_shortcut(SHORTCUT_PODS)) log_main_->show_pods_view(*ctx_);
    if (ui::consume_shortcut(SHORTCUT_SAVED_SEARCHES)) log_main_->show_saved_searches_view();
}

void VarnethApp::show_menu_bar() {
    const float s =
        ui::ui_state().applied_pixels_per_point > 0 ? ui::ui_state().applied_pixels_per_point : 1.0f;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(MENU_MARGIN * s, MENU_MARGIN * s));
    if (ImGui::BeginMainMenuBar()) {
        if (ImGui::BeginMenu("File")) {
            // Exit acts on the next frame; the menu stays open until then.
            ImGui::PushItemFlag(ImGuiItemFlags_SelectableDontClosePopup, true);
            if (ImGui::MenuItem("Exit")) ctx_->publish(Exit{});
            ImGui::PopItemFlag();
            ImGui::EndMenu();
        }
        if (ImGui::BeginMenu("View")) {
            if (ImGui::MenuItem("Context", chord_name(SHORTCUT_CONTEXT).c_str()))
                log_main_->show_context_view(*ctx_);
            if (ImGui::MenuItem("Pods", chord_name(SHORTCUT_PODS).c_str())) log_main_->show_pods_view(*ctx_);
            if (ImGui::MenuItem("Saved searches", chord_name(SHORTCUT_SAVED_SEARCHES).c_str()))
                log_main_->show_saved_searches_view();
            if (ImGui::BeginMenu("Theme")) {
                ImGui::PushItemFlag(ImGuiItemFlags_SelectableDontClosePopup, true);
                for (VarnethTheme theme : ALL_THEMES) {
                    const std::string name(theme_name(theme));
                    if (ImGui::MenuItem(name.c_str(), nullptr, ctx_->config->theme == theme) &&
                        ctx_->config->theme != theme) {
                        ctx_->config->theme = theme;
                        ui::apply_theme(ImGui::GetCurrentContext(), theme);
                    }
                }
                ImGui::PopItemFlag();
                ImGui::EndMenu();
            }
            ImGui::EndMenu();
        }
        ImGui::EndMainMenuBar();
    }
    ImGui::PopStyleVar();
}

void VarnethApp::save(KvStore& storage) {
    store_config(*ctx_->config, storage);
    // What the previous save found wrong with the store (its ERROR lines are written already).
    for (auto& notice : storage.take_notices())
        ctx_->toasts.sticky_error(std::move(notice));
}

Result<std::unique_ptr<VarnethApp>> make_varneth_app(ImGuiContext* imgui, KvStore* storage,
                                                     ViewFactories factories) {
    AppConfig config = load_config(storage);
    ui::install_fonts(imgui);
    ui::apply_theme(imgui, config.theme);
    auto shared_config = std::make_shared<AppConfig>(std::move(config));
    auto kube_svc = KubeSvc::create();
    // Nothing can reach a cluster without the runtime: start-up stops here.
    if (!kube_svc) return std::unexpected(std::move(kube_svc.error()));
    // The user's limit of list answers; a value that is no size is told and the default kept.
    std::optional<std::string> limit_error;
    if (const char* env = std::getenv(LIST_LIMIT_ENV)) {
        if (auto limit = list_body_limit_from(env)) {
            (*kube_svc)->list_body_limit = *limit;
        } else {
            LOG_ERROR("{}", limit.error());
            limit_error = limit.error().to_string();
        }
    }
    auto ctx = std::make_unique<AppCtx>(shared_config, std::move(*kube_svc));
    if (limit_error) ctx->toasts.sticky_error(std::move(*limit_error));
    // A store that could not be read, or a saved search left out, is told once, at start.
    if (storage) {
        for (auto& notice : storage->take_notices())
            ctx->toasts.sticky_error(std::move(notice));
    }
    Subscription own = ctx->subscribe_updates();
    auto log_main = std::make_unique<LogMainView>(*ctx, std::move(factories));
    LOG_DEBUG("Application created with {} subscriptions", ctx->next_subscription_id);
    return std::make_unique<VarnethApp>(std::move(own), std::move(ctx), std::move(log_main));
}

}  // namespace varneth

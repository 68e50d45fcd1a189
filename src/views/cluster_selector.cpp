/*
 * Fills a combo box with the context names of the kubeconfig files and keeps the choice in step
 * with AppCtx, the bus and the config. `contexts` steers the frames: the first call reads the
 * files and returns, a failed read becomes a notice and an empty list on the next call, and later
 * calls draw. A choice enters `selected_context` and `ctx` before ContextChanged goes out, so
 * receivers already find the new name there.
 */
#include "views/cluster_selector.h"

#include <fmt/format.h>

#include "cluster/kubeconfig.h"
#include "core/log.h"
#include "ui/fonts.h"
#include "ui/text_clip.h"
#include "ui/widgets.h"
#include "views/selection_widgets.h"

namespace varneth {
namespace {
constexpr std::string_view LOG_TARGET = "varneth::views::cluster_selector";
}  // namespace

Result<std::vector<std::string>> read_kube_contexts(const std::vector<std::filesystem::path>& paths) {
    bool any = false;
    std::string looked_at;
    for (const auto& path : paths) {
        // With an error code, a path that cannot be checked counts as missing instead of throwing.
        // Each path enters `looked_at`, found or not, so the message can name them all.
        std::error_code ec;
        any = any || std::filesystem::exists(path, ec);
        if (!looked_at.empty()) looked_at += ':';
        looked_at += path.string();
    }
    if (!any) {
        if (paths.empty()) return make_error("No kubeconfig found: neither KUBECONFIG nor HOME is set");
        return make_error("No kubeconfig found at {}", looked_at);
    }
    auto config = load_kubeconfig(paths);
    if (!config) return std::unexpected(config.error());
    return config->context_names();
}

Result<std::vector<std::string>> read_kube_contexts() {
    return read_kube_contexts(kubeconfig_paths());
}

void show_cluster_selector(AppCtx& ctx, ContextList& contexts, std::optional<std::string>& selected_context) {
    if (std::holds_alternative<ContextsNotRead>(contexts)) {
        auto names = read_kube_contexts();
        if (names) {
            contexts = std::move(*names);
        } else {
            LOG_ERROR("Failed to read the kubeconfig: {}", names.error().to_string());
            contexts = ContextsFailed{"Error: " + names.error().to_string()};
        }
        return;
    }
    if (auto* failed = std::get_if<ContextsFailed>(&contexts)) {
        // Shown once: the list is empty from now on.
        ctx.toasts.sticky_error(std::move(failed->message));
        contexts = std::vector<std::string>{};
        return;
    }
    const auto& names = std::get<std::vector<std::string>>(contexts);

    if (!selected_context) {
        // The stored context is taken even when the files do not list it; then no entry in the
        // list is marked. This first choice is not written to the config, only a pick by the user
        // is.
        if (ctx.config->context) {
            selected_context = *ctx.config->context;
        } else if (!names.empty()) {
            selected_context = names.front();
        } else {
            selected_context = std::string();
        }
        // With nothing stored and nothing listed there is no context to announce.
        if (!selected_context->empty() || ctx.config->context) {
            ctx.set_kube_ctx(*selected_context);
            ctx.publish(ContextChanged{*selected_context});
        }
    }

    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 2 * style.WindowPadding.x);
    const bool open = ImGui::BeginCombo("##cluster_selector", "", ImGuiComboFlags_CustomPreview);
    // ImGui does not name a closed combo box to the test hooks.
    if (!open)
        ui::report_item("##cluster_selector", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
    if (open) {
        std::optional<std::string> picked;
        for (size_t i = 0; i < names.size(); ++i) {
            // The index keeps the ids of the entries apart even if a name occurs twice.
            ImGui::PushID(static_cast<int>(i));
            if (views::literal_radio(names[i], names[i] == *selected_context)) picked = names[i];
            ImGui::PopID();
        }
        // Has to come before EndCombo, while the popup is still the current one. It also closes
        // when the name picked is the one already chosen.
        if (picked) ImGui::CloseCurrentPopup();
        ImGui::EndCombo();
        if (picked && *picked != *selected_context) {
            LOG_DEBUG("Context '{}' chosen", *picked);
            selected_context = *picked;
            ctx.set_kube_ctx(*picked);
            // The namespaces belong to the old context, so they are dropped before receivers hear
            // of the change.
            ctx.namespaces.reset();
            ctx.publish(ContextChanged{*picked});
            ctx.config->context = *picked;
        }
    }
    // The face shows the name literally (ImGui would end a label at "##"), on one line.
    if (ImGui::BeginComboPreview()) {
        const std::string face = ui::one_line(*selected_context);
        ui::want_glyphs(face);
        ImGui::TextUnformatted(face.data(), face.data() + face.size());
        ImGui::EndComboPreview();
    }
}

}  // namespace varneth

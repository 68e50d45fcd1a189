/*
 * Draws the context picker, a refresh button and a filtered checkbox list of namespaces, and
 * passes the choice on through the shared context. A ContextChanged message or the refresh button
 * starts a request; its promise is then looked at anew in each frame. The ticks live in the loaded
 * list itself, so a new list brings its own. A click on a box settles which ticks may stand
 * together, rebuilds ctx.namespaces and publishes NamespacesChanged.
 */
#include "views/namespace_list_view.h"

#include <algorithm>

#include "cluster/kube_svc.h"
#include "core/log.h"
#include "ui/theme.h"
#include "ui/util.h"
#include "ui/widgets.h"
#include "views/selection_widgets.h"

namespace varneth {
namespace {
constexpr std::string_view LOG_TARGET = "varneth::views::namespace_list_view";

// A settled result that is an empty list, for a failure that has been reported.
Promise<std::vector<NamespaceData>> empty_list() {
    // A structured binding is not moved implicitly on return, so the std::move below is needed to
    // hand the promise out.
    auto [sender, promise] = make_promise<std::vector<NamespaceData>>();
    sender.set(std::vector<NamespaceData>{});
    return std::move(promise);
}

}  // namespace

bool NamespaceListView::on_close(AppCtx& ctx) {
    ctx.unsubscribe(subscription.id);
    return true;
}

// Clears the old error first, since show_namespaces would otherwise go on drawing it instead of
// the new list. Without a service it returns earlier and leaves both the list and the error as
// they were.
void NamespaceListView::request_namespaces(AppCtx& ctx, const std::string& context) {
    if (!ctx.kube_svc) {
        LOG_ERROR("No Kubernetes service to load the namespaces of '{}'", context);
        return;
    }
    load_error.reset();
    namespace_list = ctx.kube_svc->get_namespaces(context);
}

void NamespaceListView::show(const ImRect& area, AppCtx& ctx) {
    (void)area;
    show_cluster_selector(ctx, contexts, selected_context);

    // Takes at most one message per frame; a message of another kind is used up without effect.
    if (auto msg = subscription.poll()) {
        if (const auto* changed = std::get_if<ContextChanged>(&*msg))
            request_namespaces(ctx, changed->context);
    }

    ImGui::Separator();
    // Without a context there is nothing to refresh or filter. The second test of kube_ctx, beside
    // the button, guards the dereference.
    ImGui::BeginDisabled(!ctx.kube_ctx.has_value());
    if (ImGui::Button("\U0001F503##refresh_namespaces") && ctx.kube_ctx)
        request_namespaces(ctx, *ctx.kube_ctx);
    views::hover_text("Refresh");
    ImGui::SameLine();
    views::text_field("##namespace_filter", "Filter namespaces", filter, -FLT_MIN);
    ImGui::EndDisabled();
    ImGui::Separator();

    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    show_namespaces(ImRect(min, ImVec2(min.x + avail.x, min.y + avail.y)), ctx);
}

void NamespaceListView::show_namespaces(const ImRect& space, AppCtx& ctx) {
    switch (namespace_list.state()) {
        case PromiseState::None:
            return;
        case PromiseState::Pending:
            views::spinner(space);
            return;
        case PromiseState::Failed: {
            // The whole chain: the reason (a refused certificate, a host name that does not match,
            // an unreachable server) is what the user needs to act on.
            const std::string reason = namespace_list.error().to_string();
            LOG_ERROR("Failed to load namespaces: {}", reason);
            ctx.toasts.error("Failed to load namespaces: " + reason);
            load_error = reason;
            // Putting a settled empty list in place of the failed promise makes the log line and
            // the toast appear once; the next frame finds the state Ready and draws load_error
            // instead.
            namespace_list = empty_list();
            return;
        }
        case PromiseState::Ready:
            break;
    }

    // Without this branch a failed request would look like a context that has no namespaces.
    if (load_error) {
        const std::string text = "Failed to load namespaces: " + *load_error;
        ImGui::PushTextWrapPos(0.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, ui::current_visuals().error_fg);
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
        ui::report_item(text, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
        return;
    }

    std::vector<NamespaceData>& list = namespace_list.value();
    // Maps table rows to list indices: for default, kube-system and shop with the filter "s" it
    // holds {1, 2}. An empty filter matches all names. The name is searched, while the row shows
    // the label.
    std::vector<size_t> shown;
    const std::string lower_filter = views::lower_text(filter);
    for (size_t i = 0; i < list.size(); ++i)
        if (views::lower_text(list[i].name).find(lower_filter) != std::string::npos) shown.push_back(i);

    std::optional<size_t> toggled;
    const float row_height = ui::get_row_height();
    if (ImGui::BeginTable("namespaces", 1, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY,
                          ImVec2(space.GetWidth(), space.GetHeight()))) {
        ImGui::TableSetupColumn("namespace", ImGuiTableColumnFlags_WidthStretch);
        ImGuiListClipper clipper;
        // The clipper works out which rows are in sight from one fixed height, so the rows below
        // have to keep to row_height.
        clipper.Begin(static_cast<int>(shown.size()), row_height);
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                if (row < 0 || static_cast<size_t>(row) >= shown.size()) {
                    LOG_ERROR("Invalid idx for ns");
                    continue;
                }
                const size_t idx = shown[static_cast<size_t>(row)];
                ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
                ImGui::TableSetColumnIndex(0);
                // The id comes from the list index, not the table row, so it stays with its
                // namespace while the filter changes.
                ImGui::PushID(static_cast<int>(idx));
                if (views::literal_checkbox(list[idx].label, &list[idx].selected)) toggled = idx;
                ImGui::PopID();
            }
        }
        ImGui::EndTable();
    }
    if (!toggled) return;

    // "All" and single namespaces exclude each other, across the whole list, hidden rows included.
    const bool all = list[*toggled].all_namespaces;
    // Ticking "shop" clears "All" but leaves "default" ticked; ticking "All" clears both of them.
    for (size_t i = 0; i < list.size(); ++i)
        if (i != *toggled && list[i].all_namespaces != all) list[i].selected = false;
    std::vector<NamespaceData> chosen;
    std::copy_if(list.begin(), list.end(), std::back_inserter(chosen),
                 [](const NamespaceData& n) { return n.selected; });
    // No choice is stored as an absent value rather than an empty vector, because readers test
    // whether ctx.namespaces is set.
    if (chosen.empty()) {
        ctx.namespaces.reset();
    } else {
        ctx.namespaces = std::move(chosen);
    }
    LOG_DEBUG("Namespaces chosen: {}", ctx.namespaces ? ctx.namespaces->size() : 0);
    ctx.publish(NamespacesChanged{});
}

}  // namespace varneth

/*
 * Draws the pod list with its load controls and turns a choice of pods, or a rule, into a LoadLogs
 * message. In each frame show first starts any request that is due through load_pods, then draws
 * the controls, then the list according to the state of the promise. The ticks live in the loaded
 * pods' selected flags, and selected_pods is a copy of the ticked pods, rebuilt at the end of a
 * frame in which something changed. While manual_selection is false, show_table writes select_all
 * into the pods that pass the filter; after a row is toggled, the flags stand by themselves.
 */
#include "views/pod_list_view.h"

#include "cluster/kube_svc.h"
#include "core/log.h"
#include "ui/text_clip.h"
#include "ui/util.h"
#include "ui/widgets.h"
#include "views/selection_widgets.h"

namespace varneth {
namespace {
constexpr std::string_view LOG_TARGET = "varneth::views::pod_list_view";
}  // namespace

// Three phases share one icon and differ in colour and hover text. The switch has no default, so a
// compiler can warn about a phase that is added without a case; Undefined and values outside the
// enum reach the last return. The rule panel's table uses this look too.
PodPhaseLook pod_phase_look(PodPhase phase) {
    switch (phase) {
        case PodPhase::Pending:
            return {"\u23FA", IM_COL32(223, 216, 86, 255), "Pending"};
        case PodPhase::Running:
            return {"\u23FA", IM_COL32(80, 128, 83, 255), "Running"};
        case PodPhase::Terminating:
            return {"\u23FA", IM_COL32(255, 0, 0, 255), "Terminating"};
        case PodPhase::Succeeded:
            return {"\u2714", IM_COL32(160, 160, 160, 255), "Succeeded"};
        case PodPhase::Undefined:
            break;
    }
    return {"?", IM_COL32(160, 160, 160, 255), "Undefined"};
}

// The rule panel may have a live watch running, so it is stopped together with the subscription.
bool PodListView::on_close(AppCtx& ctx) {
    ctx.unsubscribe(subscription.id);
    rule_panel.stop();
    return true;
}

// Does nothing until both a context and namespaces are chosen. Replacing the promise drops the old
// list, so pointers from pods_mut must not be kept across this call.
void PodListView::load_pods(AppCtx& ctx) {
    if (!ctx.kube_ctx || !ctx.namespaces) return;
    if (!ctx.kube_svc) {
        LOG_ERROR("No Kubernetes service to load the pods of '{}'", *ctx.kube_ctx);
        return;
    }
    // The choice is parked only when there is one: a second refresh before the first has finished
    // finds selected_pods empty and leaves the earlier carried_ in place.
    pod_list = ctx.kube_svc->get_pods(*ctx.kube_ctx, *ctx.namespaces);
    // A pod chosen before may be gone from the new list: "Load logs" must not load it.
    if (selected_pods) carried_ = std::exchange(selected_pods, std::nullopt);
    failure_logged_ = false;
}

std::vector<PodData>* PodListView::pods_mut() {
    if (pod_list.state() != PromiseState::Ready) return nullptr;
    return &pod_list.value();
}

void PodListView::show(const ImRect& area, AppCtx& ctx) {
    (void)area;
    // The flag starts out true, so the first frame loads the list.
    if (reload) {
        reload = false;
        load_pods(ctx);
    }

    // First row: messages, refresh, the load group.
    if (auto msg = subscription.poll()) {
        // At most one message is taken per frame.
        if (std::holds_alternative<NamespacesChanged>(*msg)) load_pods(ctx);
    }
    if (ImGui::Button("\U0001F503##refresh_pods")) load_pods(ctx);
    views::hover_text("Refresh");
    ImGui::SameLine();
    // An empty selected_pods disables the whole load group, the duration control included.
    ImGui::BeginDisabled(!selected_pods.has_value());
    const bool load = ImGui::Button("Load logs");
    ImGui::SameLine();
    show_since_control();
    ImGui::SameLine();
    previous = ImGui::Button("\U0001F5C4");
    views::hover_text("Load previous logs");
    ImGui::EndDisabled();

    if (load || previous) {
        // Moving the choice out empties selected_pods, which disables the buttons from the next
        // frame on. The flags below must be cleared too, or the rows would still look ticked with
        // nothing chosen.
        std::optional<std::vector<PodData>> pods = std::exchange(selected_pods, std::nullopt);
        if (pods && ctx.kube_ctx) {
            LOG_DEBUG("Loading logs of {} pods", pods->size());
            ctx.publish(LoadLogs{LoadPodsData{since, std::move(*pods), *ctx.kube_ctx, previous}});
        }
        select_all = false;
        if (auto* list = pods_mut())
            for (auto& pod : *list)
                pod.selected = false;
    }

    ImGui::Dummy(ImVec2(0, views::pt(4.0f)));

    // Second row: select-all and the filter.
    bool changed = false;
    if (ImGui::Checkbox("##select_all", &select_all)) {
        // Going back to automatic mode lets show_table overwrite the single ticks with the new
        // value of select_all.
        manual_selection = false;
        changed = true;
    }
    views::hover_text("Select all pods");
    ImGui::SameLine();
    changed |= views::text_field("##pod_filter", "Filter pods", filter, -FLT_MIN);
    if (auto rule = rule_panel.show_fields(ctx, since)) {
        LOG_DEBUG("Following the rule: {}", rule_title(*rule));
        // A rule is sent with an empty pod list and never asks for previous logs. Braced
        // initialisation runs left to right, so the first context is read before the rule is moved
        // away.
        LoadPodsData request{since, {}, rule->contexts.front(), false, std::move(*rule)};
        ctx.publish(LoadLogs{std::move(request)});
    }
    ImGui::Separator();

    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImRect space(min, ImVec2(min.x + avail.x, min.y + avail.y));
    // An open rule panel takes the place of the list, whatever state the pod request is in.
    if (rule_panel.open) {
        rule_panel.show_pods(ctx, space);
    } else if (!ctx.namespaces) {
        ui::centered_label("No namespace selected", space);
    } else {
        switch (pod_list.state()) {
            case PromiseState::None:
                break;
            case PromiseState::Pending:
                views::spinner(space);
                break;
            case PromiseState::Failed:
                // Stays failed until Refresh asks again; logged once, on the frame it failed.
                if (!failure_logged_) {
                    failure_logged_ = true;
                    LOG_ERROR("Failed to load pods: {}", pod_list.error().to_string());
                }
                carried_.reset();
                break;
            case PromiseState::Ready:
                if (carried_) {
                    // Ticks set by hand are matched again by name and namespace, since the new
                    // list holds new objects. In automatic mode show_table sets them from
                    // select_all instead. This runs before show_table so that the filter still
                    // unticks the pods it hides.
                    if (manual_selection)
                        for (PodData& pod : pod_list.value())
                            pod.selected =
                                std::any_of(carried_->begin(), carried_->end(), [&](const PodData& c) {
                                    return c.name == pod.name && c.namespace_ == pod.namespace_;
                                });
                    carried_.reset();
                    changed = true;
                }
                if (show_table(space)) {
                    // The other rows keep the flags that show_table has already written. With five
                    // pods ticked by select-all, unticking one leaves four ticked.
                    select_all = false;
                    manual_selection = true;
                    changed = true;
                }
                break;
        }
    }

    // This comes after show_table, so that the copy sees this frame's filter and toggles. With
    // nothing ticked, selected_pods stays empty rather than holding an empty vector, because
    // has_value is what enables the load buttons.
    if (changed) {
        selected_pods.reset();
        if (auto* list = pods_mut()) {
            std::vector<PodData> chosen;
            for (const auto& pod : *list)
                if (pod.selected) chosen.push_back(pod);
            if (!chosen.empty()) selected_pods = std::move(chosen);
        }
    }
}

void PodListView::show_since_control() {
    // The slider moves in whole minutes; the field beside it shows "1h 30m" and reads typed text.
    ImGui::SetNextItemWidth(views::pt(80.0f));
    // ImGui lets a user type a value into a slider with Ctrl+click, even one outside its bounds,
    // hence the clamp.
    int64_t value = since;
    const int64_t lo = SINCE_MIN, hi = SINCE_MAX;
    if (ImGui::SliderScalar("##since_slider", ImGuiDataType_S64, &value, &lo, &hi, "%lld"))
        since = clamp_since(value);
    views::hover_text("The duration since logs should be loaded");
    ImGui::SameLine();
    const ImGuiID field_id = ImGui::GetID("##since_text");
    // While the field is being edited its text is left alone; otherwise it follows `since`, so
    // that moving the slider shows here.
    if (ImGui::GetActiveID() != field_id) since_edit_ = format_since(since);
    // Typing replaces the shown value rather than appending to it.
    views::text_field("##since_text", nullptr, since_edit_, views::pt(60.0f),
                      ImGuiInputTextFlags_AutoSelectAll);
    views::hover_text("The duration since logs should be loaded");
    // Text is read only when the edit ends, then written back in the standard form.
    if (ImGui::IsItemDeactivatedAfterEdit()) {
        since = since_from_text(since_edit_);
        since_edit_ = format_since(since);
    }
}

// Must be called only when pod_list is Ready, as it reads the value directly.
bool PodListView::show_table(const ImRect& space) {
    std::vector<PodData>& list = pod_list.value();
    // The filter and select-all apply to the whole list before any row is drawn.
    std::vector<size_t> shown;
    // The filter looks for its text anywhere in the name, ignoring case; empty text matches every
    // pod.
    const std::string lower_filter = views::lower_text(filter);
    for (size_t i = 0; i < list.size(); ++i) {
        PodData& pod = list[i];
        if (views::lower_text(pod.name).find(lower_filter) == std::string::npos) {
            // A hidden pod is unticked, so that logs are never loaded for a row the user cannot
            // see. In manual mode its tick does not return when the filter is cleared.
            pod.selected = false;
            continue;
        }
        if (!manual_selection) pod.selected = select_all;
        shown.push_back(i);
    }

    bool toggled = false;
    const float row_height = ui::get_row_height();
    const float font_size = ui::get_body_font_size();
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY |
                                  ImGuiTableFlags_Resizable | ImGuiTableFlags_SizingFixedFit;
    if (ImGui::BeginTable("pods", 2, flags, ImVec2(space.GetWidth(), space.GetHeight()))) {
        ImGui::TableSetupScrollFreeze(0, 1);
        views::setup_pod_columns(space.GetWidth());
        ImGui::TableNextRow(ImGuiTableRowFlags_Headers, views::pt(20.0f));
        for (int c = 0; c < 2; ++c) {
            ImGui::TableSetColumnIndex(c);
            ImGui::TableHeader(ImGui::TableGetColumnName(c));
            ui::report_item(ImGui::TableGetColumnName(c),
                            ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
        }

        ImGuiListClipper clipper;
        // The clipper works out the visible rows from one fixed height, so each row below must use
        // the same row_height.
        clipper.Begin(static_cast<int>(shown.size()), row_height);
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                if (row < 0 || static_cast<size_t>(row) >= shown.size()) {
                    LOG_ERROR("Invalid pod idx");
                    continue;
                }
                PodData& pod = list[shown[static_cast<size_t>(row)]];
                ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
                ImGui::TableSetColumnIndex(0);
                // The ID is the pod's index in the full list, not its row, so it stays the same
                // when the filter moves the pod up or down.
                ImGui::PushID(static_cast<int>(shown[static_cast<size_t>(row)]));

                // The checkbox's own label is drawn invisibly for its size and hit area; the
                // icon in its phase colour and the name are drawn over it.
                // The name as it is, on one line: "##" in it is no label syntax.
                const PodPhaseLook look = pod_phase_look(pod.phase);
                const std::vector<views::TextRun> runs = {
                    {look.icon, look.color, font_size, 0},
                    {ui::one_line(pod.name), ImGui::GetColorU32(ImGuiCol_Text), font_size, views::pt(2.0f)},
                };
                const ImVec2 runs_size = views::text_runs_size(runs);
                if (ImGui::Checkbox("##pod", &pod.selected)) toggled = true;
                const ImRect square(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
                const ImGuiStyle& style = ImGui::GetStyle();
                // The name's button starts at the box, so no click between the two falls through.
                ImGui::SameLine(0, 0);
                const ImVec2 at(ImGui::GetCursorScreenPos().x + style.ItemInnerSpacing.x,
                                ImGui::GetCursorScreenPos().y);
                // The button covers the gap as well as the text: with a spacing of 4 and runs 100
                // wide it is 104 wide, and the text starts 4 in.
                if (ImGui::InvisibleButton(
                        "##pod_name", ImVec2(style.ItemInnerSpacing.x + runs_size.x, square.GetHeight()))) {
                    pod.selected = !pod.selected;
                    toggled = true;
                }
                const ImRect box(square.Min, ImGui::GetItemRectMax());
                views::draw_text_runs(ImGui::GetWindowDrawList(),
                                      ImVec2(at.x, box.Min.y + (box.GetHeight() - runs_size.y) / 2), runs);
                views::hover_text(look.hover_text);
                // Reported after both click targets, so the checked state already includes a
                // toggle made in this frame.
                ui::report_item(
                    ui::one_line(pod.name), box,
                    ImGuiItemStatusFlags_Checkable | (pod.selected ? ImGuiItemStatusFlags_Checked : 0));

                ImGui::TableSetColumnIndex(1);
                const std::string ns = ui::one_line(pod.namespace_);
                ImGui::TextUnformatted(ns.data(), ns.data() + ns.size());
                ImGui::PopID();
            }
        }
        ImGui::EndTable();
    }
    return toggled;
}

}  // namespace varneth

/*
 * Builds a follow rule from the panel's fields and previews the pods that match it now.
 * show_fields draws the fields and calls refresh, which builds the rule in each frame but restarts
 * the watch, compiles the rule and matches the pods only when their inputs have changed. show_pods
 * draws what refresh left in matched_, so show_fields comes first in a frame. The caller receives
 * the compiled rule in the frame in which the button is pressed.
 */
#include "views/pod_rule_panel.h"

#include <algorithm>

#include <fmt/format.h>

#include "cluster/kube_svc.h"
#include "ui/util.h"
#include "ui/widgets.h"
#include "views/pod_list_view.h"
#include "views/selection_widgets.h"

namespace varneth {

namespace {

// Splits at commas, trims spaces, and drops empty parts and repeats while keeping the order: "a,
// b,,a" gives "a" and "b".
std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The comparison includes the end so that start may equal the size after a trailing comma.
    // That last part is empty and is skipped, and the next start lies past the end.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view part = text.substr(start, comma - start);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        if (!part.empty() && std::find(out.begin(), out.end(), part) == out.end()) out.emplace_back(part);
        start = comma + 1;
    }
    return out;
}

}  // namespace

// Gives no rule without a current context. That context is put first, and refresh and the pod list
// rely on this when they take contexts.front().
std::optional<FollowRule> PodRulePanel::rule(const AppCtx& ctx, int64_t since) const {
    if (!ctx.kube_ctx) return std::nullopt;
    FollowRule r;
    r.contexts.push_back(*ctx.kube_ctx);
    for (auto& c : split_names(more_contexts))
        if (std::find(r.contexts.begin(), r.contexts.end(), c) == r.contexts.end()) r.contexts.push_back(c);
    // The ticked namespaces; "All", or none ticked, is every namespace.
    if (ctx.namespaces) {
        for (const NamespaceData& n : *ctx.namespaces) {
            if (n.all_namespaces) {
                // Names gathered before "All" was met are thrown away, since an empty list stands
                // for every namespace.
                r.namespaces.clear();
                break;
            }
            r.namespaces.push_back(n.name);
        }
    }
    r.pod_regex = pod_regex;
    r.label_selector = label_selector;
    r.container_regex = container_regex;
    r.exclude_regex = exclude_regex;
    // One bit for each ticked state; Running and Waiting together give STATE_RUNNING |
    // STATE_WAITING.
    r.states = static_cast<uint8_t>((running ? STATE_RUNNING : 0) | (waiting ? STATE_WAITING : 0) |
                                    (terminated ? STATE_TERMINATED : 0));
    r.since = since;
    return r;
}

// Ends the watch and forgets what came from it, but keeps the typed fields and the compiled rule.
// The emptied live_key_ makes the next refresh start a new watch, because a built key holds at
// least one newline and so is never empty.
void PodRulePanel::stop() {
    if (live_) live_->stop();
    live_.reset();
    live_key_.clear();
    seen_version_ = 0;
    matched_.clear();
    synced_ = false;
    live_error_.clear();
}

// Three steps, each skipped when its input is unchanged: the watch by its key, the compiled rule
// by comparing rules, and the matching by dirty_.
void PodRulePanel::refresh(AppCtx& ctx, int64_t since) {
    const auto r = rule(ctx, since);
    if (!r) {
        stop();
        compiled_.reset();
        compiled_for_.reset();
        error_ = "Choose a context first";
        return;
    }
    // The preview watches the chosen namespaces of the current context, without the selector:
    // the rule is matched here, so editing it needs no new watch.
    std::string key = r->contexts.front() + "\n";
    // A newline after each name keeps lists apart: "a" and "b" give a different key from "ab". The
    // extra contexts are not in the key, since only the first context is previewed.
    for (const auto& n : r->namespaces)
        key += n + "\n";
    if (key != live_key_ && ctx.kube_svc) {
        // stop also clears live_key_, so the new key must be stored after it.
        stop();
        live_ = LivePods::start(ctx.kube_svc->io(), r->contexts.front(), r->namespaces);
        live_key_ = key;
        dirty_ = true;
    }
    if (!compiled_for_ || *compiled_for_ != *r) {
        // Remembered before compiling, so that a rule that fails is not compiled again in each
        // frame; its error stays until the rule changes.
        compiled_for_ = r;
        auto c = CompiledRule::compile(*r);
        if (c) {
            compiled_ = std::move(*c);
            error_.clear();
        } else {
            compiled_.reset();
            error_ = c.error().to_string();
        }
        dirty_ = true;
    }
    if (live_ && live_->version() != seen_version_) dirty_ = true;
    if (!dirty_) return;
    dirty_ = false;
    matched_.clear();
    if (!live_) return;
    LivePods::Snapshot snap = live_->snapshot();
    // The version comes from the snapshot itself, so an update that arrives after it still shows
    // as a difference in the next frame.
    seen_version_ = snap.version;
    synced_ = snap.synced;
    live_error_ = snap.error.value_or("");
    // With a rule that does not compile the watch state above is still updated, but no pod is
    // listed.
    if (!compiled_) return;
    for (auto& pod : snap.pods)
        if (compiled_->matches_pod(pod)) matched_.push_back(std::move(pod));
}

std::optional<FollowRule> PodRulePanel::show_fields(AppCtx& ctx, int64_t since) {
    // A plain line rather than a framed header: closed, the pod list looks as it always did.
    const ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_SpanAvailWidth |
                                     (open ? ImGuiTreeNodeFlags_DefaultOpen : 0);
    open = ImGui::TreeNodeEx("Follow a rule", flags);
    if (!open) {
        // Folding the panel ends the watch, so a closed panel uses no connection.
        if (live_) stop();
        return std::nullopt;
    }
    views::text_field("##rule_pods", "Pod name expression", pod_regex, -FLT_MIN);
    views::hover_text("A regular expression that pod names must match");
    views::text_field("##rule_labels", "Label selector", label_selector, -FLT_MIN);
    views::hover_text("As kubectl's -l: app=web, tier in (web,api), !canary, env!=dev");
    views::text_field("##rule_containers", "Container expression", container_regex, views::pt(140.0f));
    views::hover_text("A regular expression that container names must match");
    ImGui::SameLine();
    views::text_field("##rule_exclude", "Exclude containers", exclude_regex, -FLT_MIN);
    views::hover_text("Containers whose name matches this expression are left out");
    ImGui::Checkbox("Running", &running);
    ImGui::SameLine();
    ImGui::Checkbox("Waiting", &waiting);
    ImGui::SameLine();
    ImGui::Checkbox("Terminated", &terminated);
    views::text_field("##rule_contexts", "More contexts, comma-separated", more_contexts, -FLT_MIN);
    views::hover_text("The rule also follows its pods in these contexts");

    // Runs after the fields and before the button, so the button acts on the text as edited in
    // this frame.
    refresh(ctx, since);
    std::optional<FollowRule> follow;
    ImGui::BeginDisabled(!compiled_);
    if (ImGui::Button("Follow rule") && compiled_) follow = compiled_->rule();
    ImGui::EndDisabled();
    ImGui::SameLine();
    // One message at a time, in order of urgency: an error in the rule, an error of the watch,
    // loading, then the count.
    if (!error_.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(230, 80, 80, 255));
        ui::label(error_);
        ImGui::PopStyleColor();
    } else if (!live_error_.empty()) {
        ui::label("Pods: " + live_error_);
    } else if (!synced_) {
        ui::label("Loading pods...");
    } else {
        ui::label(matched_.size() == 1 ? std::string("1 pod matches now")
                                       : fmt::format("{} pods match now", matched_.size()));
    }
    return follow;
}

// Draws the matches without checkboxes, because the rule and not the user chooses these pods.
void PodRulePanel::show_pods(AppCtx& ctx, const ImRect& space) {
    (void)ctx;
    const float row_height = ui::get_row_height();
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY |
                                  ImGuiTableFlags_Resizable | ImGuiTableFlags_SizingFixedFit;
    // ImGui wants EndTable only when BeginTable returned true, hence the early return.
    if (!ImGui::BeginTable("rule_pods", 2, flags, ImVec2(space.GetWidth(), space.GetHeight()))) return;
    ImGui::TableSetupScrollFreeze(0, 1);
    views::setup_pod_columns(space.GetWidth());
    ImGui::TableHeadersRow();
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(matched_.size()), row_height);
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const PodInfo& pod = matched_[static_cast<size_t>(row)];
            ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
            ImGui::TableSetColumnIndex(0);
            const PodPhaseLook look = pod_phase_look(pod.phase);
            const std::vector<views::TextRun> runs = {
                {look.icon, look.color, ui::get_body_font_size(), 0},
                {pod.name, ImGui::GetColorU32(ImGuiCol_Text), ui::get_body_font_size(), views::pt(2.0f)},
            };
            // Each row uses the same "##pod" label, so the row number is what keeps their IDs
            // apart.
            ImGui::PushID(row);
            if (views::text_runs_item("##pod", runs, "rule pod " + pod.name))
                views::hover_text(look.hover_text);
            ImGui::PopID();
            ImGui::TableSetColumnIndex(1);
            ui::label(pod.namespace_);
        }
    }
    ImGui::EndTable();
}

}  // namespace varneth

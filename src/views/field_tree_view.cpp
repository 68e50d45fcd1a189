/*
 * Draws a structured line's fields as a three-column table with buttons for copying and for adding
 * a column. The nodes lie in one flat array: a node's descendants follow it directly and its `end`
 * is the index just past them, so folding and counting are jumps within that array. The rows are
 * worked out from the folded set before drawing, and a click on a node changes that set only after
 * the table has ended. A wish for a new column is left in `detail.add_column` for the caller to
 * pick up.
 */
#include "views/field_tree_view.h"

#include <vector>

#include <fmt/format.h>

#include "ui/fonts.h"
#include "ui/widgets.h"
#include "views/components/row_look.h"

namespace varneth {

namespace {

bool is_container(const FieldNode& n) {
    return n.kind == FieldKind::Object || n.kind == FieldKind::Array;
}

// What the value column shows, and what a copy of the field gives.
std::string value_text(const FieldTree& tree, const FieldNode& n) {
    if (is_container(n)) return node_json(tree, n);
    // Of the formats only JSON spells out a null; for the others the cell stays empty and a copy
    // gives an empty text.
    if (n.kind == FieldKind::Null) return tree.format() == FieldFormat::Json ? "null" : "";
    return n.value;
}

// The nodes left shown by the folded ones, in order.
std::vector<uint32_t> shown_nodes(const DetailLogView& detail) {
    const auto nodes = detail.fields->nodes();
    std::vector<uint32_t> out;
    // Starts at 1, so node 0 gets no row. If node 1 is folded and its `end` is 4, the list
    // receives 1 and goes on with 4, leaving out 2 and 3 even when they are folded themselves.
    for (uint32_t i = 1; i < nodes.size();) {
        out.push_back(i);
        i = detail.collapsed.contains(i) ? nodes[i].end : i + 1;
    }
    return out;
}

void hover_text(const char* text) {
    // Belongs to the item drawn last, so the call must directly follow its button.
    if (ImGui::IsItemHovered() && ImGui::BeginTooltip()) {
        ui::label(text);
        ImGui::EndTooltip();
    }
}

}  // namespace

void show_field_tree(DetailLogView& detail) {
    if (!detail.fields) return;
    const FieldTree& tree = *detail.fields;
    if (ImGui::Button("Copy line")) ImGui::SetClipboardText(detail.line.c_str());
    hover_text("Copy the whole line");
    ImGui::SameLine();
    if (ImGui::Button("Copy as JSON")) ImGui::SetClipboardText(node_json(tree, tree.root()).c_str());
    hover_text("Copy the fields as one JSON object");
    if (tree.truncated()) {
        ImGui::SameLine();
        ImGui::TextDisabled("(more fields than are shown)");
    }
    ImGui::Separator();

    const auto nodes = tree.nodes();
    const std::vector<uint32_t> shown = shown_nodes(detail);
    const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg |
                                  ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_Resizable;
    // EndTable may be called only when BeginTable returned true, hence the early return. The size
    // of -FLT_MIN takes all the width and height left.
    if (!ImGui::BeginTable("##fields", 3, flags, ImVec2(-FLT_MIN, -FLT_MIN))) return;
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("Field", ImGuiTableColumnFlags_WidthFixed, ImGui::GetFontSize() * 14);
    ImGui::TableSetupColumn("Value", ImGuiTableColumnFlags_WidthStretch);
    // Room for the two small buttons side by side: padding left and right of each makes four, plus
    // the gap between them.
    ImGui::TableSetupColumn("##actions", ImGuiTableColumnFlags_WidthFixed,
                            ImGui::CalcTextSize("Copy Column").x + 4 * ImGui::GetStyle().FramePadding.x +
                                ImGui::GetStyle().ItemSpacing.x);
    ImGui::TableHeadersRow();
    ImFont* mono = ui::mono_font();
    std::optional<uint32_t> toggle;
    // Only the rows in sight are built, which keeps a line with very many fields cheap to draw.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(shown.size()));
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const uint32_t i = shown[static_cast<size_t>(row)];
            const FieldNode& n = nodes[i];
            // The ID is the node's index and not the row's, so a node keeps its identity when
            // folding above it moves the rows.
            ImGui::PushID(static_cast<int>(i));
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            const float indent = static_cast<float>(n.depth - 1) * ImGui::GetStyle().IndentSpacing;
            // ImGui takes an indent of 0 as "use the default spacing", so nodes of depth 1 must
            // skip the call.
            if (indent > 0) ImGui::Indent(indent);
            if (is_container(n)) {
                // `collapsed` decides what is open, not ImGui's own memory. A click makes
                // TreeNodeEx return the opposite of what was set here: a folded node then returns
                // true while still in `collapsed`, and the two being equal marks the toggle.
                ImGui::SetNextItemOpen(!detail.collapsed.contains(i));
                const bool open = ImGui::TreeNodeEx(
                    "node", ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_SpanAvailWidth, "%s",
                    n.key.c_str());
                if (open == detail.collapsed.contains(i)) toggle = i;
            } else {
                ImGui::TreeNodeEx(
                    "node",
                    ImGuiTreeNodeFlags_Leaf | ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_Bullet,
                    "%s", n.key.c_str());
            }
            if (indent > 0) ImGui::Unindent(indent);

            ImGui::TableSetColumnIndex(1);
            if (mono) ImGui::PushFont(mono);
            if (is_container(n)) {
                // Counts direct members only, by hopping from one child to the next over its
                // descendants. With i = 1 and `end` 6, children 2 (`end` 5) and 5 (`end` 6) give
                // 2.
                const uint32_t members = [&] {
                    uint32_t k = 0;
                    for (uint32_t c = i + 1; c < n.end; c = nodes[c].end)
                        ++k;
                    return k;
                }();
                ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
                // Doubled braces are literal ones in fmt, so three members of an object read {3},
                // and of an array [3].
                ui::label(n.kind == FieldKind::Object ? fmt::format("{{{}}}", members)
                                                      : fmt::format("[{}]", members));
                ImGui::PopStyleColor();
            } else {
                const std::string text = value_text(tree, n);
                ui::want_glyphs(text);
                if (n.kind == FieldKind::String) {
                    ui::label(text);
                } else {
                    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_PlotLinesHovered));
                    ui::label(text);
                    ImGui::PopStyleColor();
                }
            }
            if (mono) ImGui::PopFont();

            ImGui::TableSetColumnIndex(2);
            if (ImGui::SmallButton("Copy")) ImGui::SetClipboardText(value_text(tree, n).c_str());
            hover_text(is_container(n) ? "Copy as JSON" : "Copy the value");
            ImGui::SameLine();
            if (ImGui::SmallButton("Column")) detail.add_column = tree.path_of(n);
            hover_text("Show this field as a column of the table");
            ImGui::PopID();
        }
    }
    ImGui::EndTable();
    // Applied after the loop because `shown` was built from the old set; the rows change in the
    // next frame. An erase that removes nothing means the node was open, so it is folded.
    if (toggle) {
        if (!detail.collapsed.erase(*toggle)) detail.collapsed.insert(*toggle);
    }
}

}  // namespace varneth

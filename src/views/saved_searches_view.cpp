/*
 * Lists the saved searches from the config in a filterable table, where each row can be edited,
 * made a default or deleted. Edits go straight into ctx.config->saved_searches, with no separate
 * draft. Deletion is only noted while the rows are drawn and carried out after the table ends.
 * Colours are stored with their channels multiplied by alpha, so the two conversion functions
 * stand between the stored form and the straight form that ImGui draws and edits.
 */
#include "views/saved_searches_view.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/log.h"
#include "ui/util.h"
#include "ui/widgets.h"

namespace varneth {
namespace {
constexpr std::string_view LOG_TARGET = "varneth::views::saved_searches_view";
}  // namespace

// Undoes the multiplication by alpha: r = 64 with a = 128 gives 64/255 divided by 128/255, which
// is 0.5. Alpha 0 returns early to avoid dividing by zero, and min caps a channel stored larger
// than its alpha at 1.
ImVec4 color_to_straight(Color32 c) {
    if (c.a == 0) return ImVec4(0, 0, 0, 0);
    const float a = c.a / 255.0f;
    auto un = [&](uint8_t v) { return std::min(1.0f, v / 255.0f / a); };
    return ImVec4(un(c.r), un(c.g), un(c.b), a);
}

// The reverse: red 0.5 with alpha 128/255 is stored as r = 64, a = 128. Values are clamped before
// rounding so they fit a byte. Alpha 0 turns the other channels into 0 too, so the hue is not
// kept.
Color32 color_from_straight(const ImVec4& c) {
    auto byte = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    const float a = std::clamp(c.w, 0.0f, 1.0f);
    return Color32{byte(c.x * a), byte(c.y * a), byte(c.z * a), byte(a)};
}

std::vector<views::TextRun> text_for_saved_search(const SavedSearch& search, ImU32 text_color,
                                                  float font_size) {
    return {
        views::TextRun{views::utf8_of(search.icon),
                       ImGui::ColorConvertFloat4ToU32(color_to_straight(search.color)), font_size, 0},
        views::TextRun{search.name, text_color, font_size, views::pt(2.0f)},
    };
}

void SavedSearchesView::show(const ImRect& area, AppCtx& ctx) {
    (void)area;
    views::text_field("##saved_searches_filter", "Filter", filter);
    ImGui::Dummy(ImVec2(0, views::pt(2.0f)));

    // Filled in during the loop and used after it, because erasing from the vector inside the
    // range-for would invalidate its iterators.
    std::optional<SavedSearch> to_delete;
    auto& searches = ctx.config->saved_searches;
    const float row_height = ui::get_row_height();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY |
                                  ImGuiTableFlags_SizingFixedFit;
    if (ImGui::BeginTable("saved_searches", 2, flags,
                          ImVec2(avail.x, std::max(views::pt(200.0f), avail.y)))) {
        ImGui::TableSetupColumn("menu", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize,
                                views::pt(18.0f));
        ImGui::TableSetupColumn("search", ImGuiTableColumnFlags_WidthFixed);
        const std::string lower_filter = views::lower_text(filter);
        for (auto& search : searches) {
            // Both sides go through lower_text, and an empty filter keeps each row. Skipping
            // happens before PushID, so the ID stack stays balanced.
            if (!filter.empty() && views::lower_text(search.name).find(lower_filter) == std::string::npos)
                continue;
            // Tied to the search's id, not its position, so an open menu or active field stays
            // with its search when filtering or deleting moves the rows. It also separates the
            // "menu" popups of different rows.
            ImGui::PushID(search.id.to_string().c_str());
            ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);

            ImGui::TableSetColumnIndex(0);
            if (ImGui::SmallButton("\u2699")) ImGui::OpenPopup("menu");
            if (ImGui::BeginPopup("menu")) {
                // "Save" only leaves edit mode; the name and colour were already written to the
                // search while they were being changed.
                if (ImGui::MenuItem(search.editing ? "Save" : "Edit")) search.editing = !search.editing;
                if (search.is_default) {
                    if (ImGui::MenuItem("Disable default")) search.is_default = false;
                    views::hover_text("Don't search by default in every log");
                } else {
                    if (ImGui::MenuItem("Enable default")) search.is_default = true;
                    views::hover_text("Search by default in every log");
                }
                // Keeps a copy, which stays valid whatever happens to the vector before the
                // deletion below.
                if (ImGui::MenuItem("Delete")) to_delete = search;
                views::hover_text("Delete saved search");
                ImGui::EndPopup();
            }

            ImGui::TableSetColumnIndex(1);
            if (search.editing) {
                // The picker works on a temporary straight colour, written back only when it
                // reports a change, so merely showing the row causes no rounding.
                ImVec4 color = color_to_straight(search.color);
                if (ImGui::ColorEdit4("##color", &color.x,
                                      ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_AlphaBar |
                                          ImGuiColorEditFlags_AlphaPreviewHalf))
                    search.color = color_from_straight(color);
                ui::report_item("##color", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
                ImGui::SameLine();
                views::text_field("##name", nullptr, search.name, views::pt(200.0f));
                // Enter ends editing; leaving the field any other way keeps the row in edit mode.
                if (ImGui::IsItemDeactivated() &&
                    (ImGui::IsKeyPressed(ImGuiKey_Enter) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter)))
                    search.editing = false;
            } else {
                const auto runs = text_for_saved_search(search, ImGui::GetColorU32(ImGuiCol_Text),
                                                        ui::get_body_font_size());
                if (views::text_runs_item("label", runs, search.name)) {
                    ImGui::BeginTooltip();
                    ui::label(search.name + ": " + search.query.source());
                    ImGui::EndTooltip();
                }
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }

    if (to_delete) {
        // Looked up again by id, since the copy does not say where the entry sits. The name is
        // logged before erase, which invalidates the iterator.
        const auto it = std::find_if(searches.begin(), searches.end(),
                                     [&](const SavedSearch& s) { return s.id == to_delete->id; });
        if (it != searches.end()) {
            LOG_DEBUG("Deleting saved search '{}'", it->name);
            searches.erase(it);
        }
    }
}

}  // namespace varneth

/*
 * Draws the searches of a log model as a row of chips and as windows of matching lines, and turns
 * clicks and edits there into commands to the model. The two halves meet in `windows` and
 * `selected_search`: a chip click opens one search's window and closes the others, and closing a
 * window clears the selection. show_windows creates the entries of `windows`, so it has to run
 * before show_chips for a click to find its window. A search to save or a line to show is left in
 * a field for the owner to take.
 */
#include "views/findings_view.h"

#include <imgui_stdlib.h>

#include <fmt/format.h>

#include "core/log.h"
#include "ui/util.h"
#include "ui/widgets.h"
#include "views/components/log_colors.h"
#include "views/selection_widgets.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::views::findings_view";

// A single-line field on a string; true when Enter was pressed (which also ends the editing).
bool text_field(const char* id, std::string& text, float width) {
    ImGui::SetNextItemWidth(width);
    // With this flag ImGui returns true on Enter instead of on each edit, so callers can keep
    // half-typed text in `text` without applying it.
    return ImGui::InputText(id, &text, ImGuiInputTextFlags_EnterReturnsTrue);
}

// Asks about the item drawn last, so the call has to come straight after the widget it describes.
void hover_text(const char* text) {
    if (ImGui::IsItemHovered() && ImGui::BeginTooltip()) {
        ui::label(text);
        ImGui::EndTooltip();
    }
}

std::string utf8(char32_t c) {
    // Zero-filled, so the result stays terminated; one character takes at most four bytes.
    char buf[8] = {};
    ImTextCharToUtf8(buf, static_cast<unsigned>(c));
    return buf;
}

// Scales the colour channels by alpha and rounds to the nearest byte: {1, 0.5, 0, 0.5} gives 128,
// 64, 0, 128.
Color32 premultiplied(const float c[4]) {
    auto byte = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
    return {byte(c[0] * c[3]), byte(c[1] * c[3]), byte(c[2] * c[3]), byte(c[3])};
}

}  // namespace

void FindingsView::show_windows(const LogModel::ReadView& data, const ImRect& area) {
    if (!model) return;
    for (const SearchPtr& search : data.searches()) {
        const Uuid id = search->id;
        const SearchDisplay d = search->display();
        // Leaves an existing entry alone, so text being typed survives from frame to frame; the
        // fields are filled from the search just once, when the entry is new.
        auto [wit, created] = windows.try_emplace(id);
        WndState& w = wit->second;
        if (created) {
            w.window_id = "findings_" + id.to_string();
            w.name_text = d.name;
            w.query_text = w.applied_query = search->regex.source();
            w.color_value = d.color;
        }
        const bool was_open = w.window_open;
        if (!w.window_open) continue;
        const ImRect rect = ui::get_rect_center_pos(area, views::pt(900.0f));
        ImGui::SetNextWindowPos(rect.Min, ImGuiCond_FirstUseEver);
        ImGui::SetNextWindowSize(rect.GetSize(), ImGuiCond_FirstUseEver);
        if (std::exchange(w.to_front, false)) ImGui::SetNextWindowFocus();
        // ImGui takes the window's identity from the part after "###", so renaming the search
        // changes the title but keeps position, size and focus.
        const std::string title = d.name + "###" + w.window_id;
        if (ImGui::Begin(title.c_str(), &w.window_open)) {
            show_window_controls(*search, d, w);
            ImGui::Separator();
            const auto lines = data.matches(id);
            if (lines.empty()) {
                const ImVec2 p = ImGui::GetCursorScreenPos();
                const ImVec2 a = ImGui::GetContentRegionAvail();
                ui::centered_label("No data", ImRect(p, ImVec2(p.x + a.x, p.y + a.y)));
            } else {
                LogDataTable table;
                table.stick_to_bottom = true;
                table.scroll_x = true;
                table.show("findings_table", lines, hidden_columns);
                show_in_log = table.show_in_log;
            }
        }
        // End is due even when Begin returned false, as it does for a collapsed window.
        ImGui::End();
        // The close button has just cleared `window_open`. Dropping the selection lets the same
        // chip be clicked again, since show_chips ignores a click on a selected chip.
        if (was_open && !w.window_open) selected_search = Uuid{};
    }
}

void FindingsView::show_window_controls(const Search& search, const SearchDisplay& d, WndState& w) {
    ui::label("Name:");
    ImGui::SameLine();
    if (text_field("##name", w.name_text, 160)) {
        // The display is replaced as a whole, so the change is made on a copy that carries the
        // other values along.
        SearchDisplay renamed = d;
        renamed.name = w.name_text;
        model->set_search_display(search.id, std::move(renamed));
    }
    hover_text("Update the name and press enter to apply");
    ImGui::SameLine();
    ui::label("Color:");
    ImGui::SameLine();
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(color_u32(w.color_value));
    float rgba[4] = {c.x, c.y, c.z, c.w};
    if (ImGui::ColorEdit4("##color", rgba, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_AlphaBar)) {
        // Stored in the entry at once, so the next frame's editor starts from the new colour
        // whatever display the search still reports.
        w.color_value = premultiplied(rgba);
        SearchDisplay recoloured = d;
        recoloured.color = w.color_value;
        model->set_search_display(search.id, std::move(recoloured));
    }
    ImGui::SameLine();
    ui::label("Search:");
    ImGui::SameLine();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float buttons_w = ImGui::CalcTextSize("\u274C").x + ImGui::CalcTextSize("\u2795").x +
                            4 * style.FramePadding.x + 2 * style.ItemSpacing.x;
    // The field takes what the two buttons leave, but at least 80 pixels: with 100 left and 60
    // needed by the buttons it is 80 wide, not 40.
    const float query_w = std::max(80.0f, ImGui::GetContentRegionAvail().x - buttons_w);
    ui::begin_refusable_field(w.query_error);
    const bool entered = text_field("##query", w.query_text, query_w);
    ui::end_refusable_field(w.query_error);
    // An edit withdraws the old refusal. This comes before the query is applied, so that a refusal
    // from this very frame is not wiped.
    if (ImGui::IsItemEdited()) w.query_error.clear();
    // Enter on an unchanged query does nothing. After a refusal `applied_query` still holds the
    // last accepted text, so Enter on the refused text tries it again.
    if (entered && w.query_text != w.applied_query) {
        // The old search stays until the new one has been run over the stored lines.
        if (auto r = model->replace_query(search.id, w.query_text); !r) {
            w.query_error = r.error().to_string();
            LOG_ERROR("Failed to add: {}", w.query_error);
        } else {
            w.applied_query = w.query_text;
            w.query_error.clear();
        }
    }
    // While a refusal is shown on the field, this hint stays away.
    if (w.query_error.empty()) hover_text("Update the search and press enter to apply");
    ImGui::SameLine();
    if (ImGui::Button("\u2795")) {
        // The view keeps it as a saved search; a copy with the display as it is now.
        add_to_saved = std::make_shared<Search>(search.id, search.regex, d);
    }
    hover_text("Add to saved searches");
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 0, 0, 255));
    if (ImGui::Button("\u274C")) model->remove_search(search.id);
    ImGui::PopStyleColor();
    hover_text("Remove search");
}

void FindingsView::show_chips(const LogModel::ReadView& data) {
    if (!model) return;
    std::optional<Uuid> newly_selected;
    const float size = ui::get_body_font_size();
    // A chip: the icon in the search's colour, then its text. Searches still being matched
    // against the stored lines show how far they are instead of a count, and open no window.
    auto chip = [&](const SearchPtr& search, const std::string& text, bool selectable) {
        // Shared by finished and pending searches. The Selectable has no visible label; it
        // reserves the space and takes the clicks, and icon and text are painted over it in their
        // own colours.
        const SearchDisplay d = search->display();
        const std::string icon = utf8(d.icon);
        ImFont* font = ImGui::GetFont();
        const float icon_w = font->CalcTextSizeA(size, FLT_MAX, 0, icon.c_str()).x;
        const float text_w = font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str()).x;
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        // The chips all use the id "##chip"; the search's address keeps them, and their context
        // menus, apart.
        ImGui::PushID(&*search);
        const bool selected = search->id == selected_search;
        if (ImGui::Selectable("##chip", selected, 0, ImVec2(icon_w + 2 + text_w, size)) && !selected &&
            selectable)
            newly_selected = search->id;
        if (ImGui::IsItemClicked(ImGuiMouseButton_Middle)) model->remove_search(search->id);
        // A right click: whether the main table hides the search's lines.
        const bool hidden = hidden_searches && hidden_searches->contains(search->id);
        if (hidden_searches && ImGui::BeginPopupContextItem("chip_menu")) {
            bool hide = hidden;
            if (ImGui::Checkbox("Hide its lines in the table", &hide)) {
                if (hide)
                    hidden_searches->insert(search->id);
                else
                    hidden_searches->erase(search->id);
            }
            ImGui::EndPopup();
        }
        ImGui::PopID();
        ui::report_item(text + "##chip", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddText(font, size, pos, color_u32(d.color), icon.c_str());
        dl->AddText(font, size, ImVec2(pos.x + icon_w + 2, pos.y),
                    ImGui::GetColorU32(hidden ? ImGuiCol_TextDisabled : ImGuiCol_Text), text.c_str());
        ImGui::SameLine();
    };
    for (const SearchPtr& search : data.searches())
        chip(search, fmt::format("{}: {}", search->display().name, data.matches(search->id).size()), true);
    // The percentage is cut, not rounded: a progress of 0.999 shows as 99%.
    for (const PendingSearch& p : data.pending())
        chip(p.search, fmt::format("{}: {}%", p.search->display().name, static_cast<int>(p.progress() * 100)),
             false);
    // Each chip ends with SameLine, so the row has to be ended here.
    ImGui::NewLine();
    // Applied after the loops, so that the chips of one frame are drawn against the same
    // selection.
    if (newly_selected) {
        selected_search = *newly_selected;
        for (auto& [id, w] : windows) {
            // Exactly the chosen search's window ends up open, and it alone asks for the front.
            w.window_open = id == selected_search;
            w.to_front = w.window_open;
        }
    }
}

}  // namespace varneth

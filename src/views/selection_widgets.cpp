/*
 * Measures, draws and lays out small ImGui pieces, and folds text to lower case for list filters.
 * The literal checkbox and radio button draw a control without a visible label, then add the name
 * as an invisible button with hand-drawn text, so one row answers to clicks on either part. Text
 * runs go through a measuring step that both the drawing and the item layout rely on. The drawing
 * functions need a current ImGui window, while the text functions depend on their arguments alone.
 * Nothing is kept here between calls.
 */
#include "views/selection_widgets.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "ui/fonts.h"
#include "ui/text_clip.h"
#include "ui/ui_state.h"
#include "ui/widgets.h"

namespace varneth::views {

// Uses the scale already applied and falls back to the requested one while the applied value is
// not yet positive. At a scale of 1.5, 220 points give 330 pixels.
float pt(float points) {
    const ui::UiState& state = ui::ui_state();
    const float scale =
        state.applied_pixels_per_point > 0 ? state.applied_pixels_per_point : state.pixels_per_point;
    return points * scale;
}

void setup_pod_columns(float table_width) {
    const float namespace_width = pt(65.0f);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The factor 4 is the padding on both sides of two cells. With scale 1, a table of 300,
    // padding 4 and a scrollbar of 14, the pod column gets 300 - 65 - 16 - 14 = 205 pixels. The
    // floor of 60 points keeps it usable, and positive, in a very narrow table.
    const float room =
        std::max(pt(60.0f), table_width - namespace_width - 4.0f * style.CellPadding.x - style.ScrollbarSize);
    ImGui::TableSetupColumn("Pod", ImGuiTableColumnFlags_WidthFixed, std::min(room, pt(220.0f)));
    ImGui::TableSetupColumn("Namespace", ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoResize,
                            namespace_width);
    // The width given at setup is only a starting value; ImGui keeps the column's width between
    // frames, so one from a wider table or a user's drag has to be cut back here.
    if (const ImGuiTable* table = ImGui::GetCurrentTable(); table && table->Columns[0].WidthRequest > room)
        ImGui::TableSetColumnWidth(0, room);
}

namespace {

// Maps one capital to its small letter by block. Every result needs as many UTF-8 bytes as its
// input, which lower_text relies on for its buffer size.
char32_t lower_code_point(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;  // Latin-1
    // The small form of this letter lies in Latin-1, outside the neighbouring pairs handled below,
    // so it must be caught first.
    if (c == 0x178) return 0xFF;
    // Capitals and small letters alternate in this block. The three code points left out have no
    // partner next to them and would be turned into an unrelated letter.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149) {  // Latin Extended-A
        // In these two stretches the capital is the odd one, so 0x141 becomes 0x142; elsewhere in
        // the block it is the even one, so 0x100 becomes 0x101.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
        return (c % 2 == 0) ? c + 1 : c;
    }
    // 0x3A2 is an unassigned gap in the Greek capitals.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
    if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

// Picks the shortest encoding: 0xE9 becomes the bytes C3 A9. The caller must pass a valid code
// point, as surrogates and values past the Unicode range are not checked for.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

void hover_text(const char* text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_ForTooltip) && ImGui::BeginTooltip()) {
        ui::label(text);
        ImGui::EndTooltip();
    }
}

std::string utf8_of(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::string lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Two-byte sequences cover every letter that changes; other bytes are copied as they are.
        if (b >= 0xC2 && b <= 0xDF && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            // For the bytes C3 89 this gives 3 << 6 | 9 = 0xC9, which is lowered to 0xE9 and
            // written back as C3 A9.
            const char32_t c = (char32_t{b & 0x1Fu} << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            append_utf8(out, lower_code_point(c));
            i += 2;
            continue;
        }
        // A stray or cut-off byte is copied and passed one at a time, so malformed input neither
        // stops the loop nor reads past the end.
        out.push_back(static_cast<char>(b < 0x80 ? lower_code_point(b) : b));
        ++i;
    }
    return out;
}

bool filter_matches(std::string_view name, std::string_view filter) {
    if (filter.empty()) return true;
    return lower_text(name).find(lower_text(filter)) != std::string::npos;
}

namespace {

// The name after the box or circle drawn last, as a button of its own; reports both as one item.
bool literal_name_after(std::string_view name, ImGuiItemStatusFlags status) {
    // Must be read first: the button below becomes ImGui's last item and replaces this rectangle.
    const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const std::string shown = ui::one_line(name);
    ui::want_glyphs(shown);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The button starts right at the box: a click between box and name (the middle of a short
    // name's row) must not fall through.
    ImGui::SameLine(0, 0);
    // The last argument turns off the hiding of text after "##", so the width fits the name as
    // drawn.
    const ImVec2 text = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size(), false);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float gap = style.ItemInnerSpacing.x;
    // The gap belongs to the button, and the minimum of one pixel keeps its width above zero even
    // for an empty name, since ImGui rejects a zero size.
    const bool clicked =
        ImGui::InvisibleButton("##name", ImVec2(gap + std::max(1.0f, text.x), box.GetHeight()));
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + gap, at.y + (box.GetHeight() - text.y) / 2),
                                        ImGui::GetColorU32(ImGuiCol_Text), shown.data(),
                                        shown.data() + shown.size());
    ui::report_item(shown, ImRect(box.Min, ImGui::GetItemRectMax()), status);
    return clicked;
}

}  // namespace

// The IDs inside are the same for every row, so a caller drawing several must give each its own ID
// scope.
bool literal_checkbox(std::string_view name, bool* checked) {
    bool clicked = ImGui::Checkbox("##box", checked);
    if (literal_name_after(name,
                           ImGuiItemStatusFlags_Checkable | (*checked ? ImGuiItemStatusFlags_Checked : 0))) {
        *checked = !*checked;
        clicked = true;
    }
    return clicked;
}

bool literal_radio(std::string_view name, bool active) {
    const bool clicked = ImGui::RadioButton("##radio", active);
    // The name comes before the || on purpose: with the operands swapped, a click on the circle
    // would skip drawing the name for that frame.
    return literal_name_after(name,
                              ImGuiItemStatusFlags_Checkable | (active ? ImGuiItemStatusFlags_Checked : 0)) ||
           clicked;
}

bool text_field(const char* label, const char* hint, std::string& text, float width,
                ImGuiInputTextFlags flags) {
    if (width != 0.0f) ImGui::SetNextItemWidth(width);
    return ImGui::InputTextWithHint(label, hint, &text, flags);
}

void spinner(const ImRect& area) {
    const float radius = std::min(pt(8.0f), std::min(area.GetWidth(), area.GetHeight()) / 2);
    // An empty area also ends the repaint requests.
    if (radius <= 0) return;
    const ImVec2 c = area.GetCenter();
    const float t = static_cast<float>(ImGui::GetTime());
    // Six radians a second is about one turn a second.
    const float start = t * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, radius, start, start + IM_PI * 1.5f, 24);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, pt(2.0f));
    ui::report_item("spinner", ImRect(c.x - radius, c.y - radius, c.x + radius, c.y + radius));
    ui::request_repaint_after(0.0);  // it turns on every frame
}

ImVec2 text_runs_size(const std::vector<TextRun>& runs) {
    ImFont* font = ImGui::GetFont();
    ImVec2 size(0, 0);
    for (const auto& r : runs) {
        const ImVec2 s =
            font->CalcTextSizeA(r.font_size, FLT_MAX, 0.0f, r.text.data(), r.text.data() + r.text.size());
        size.x += r.space_before + s.x;
        size.y = std::max(size.y, s.y);
    }
    return size;
}

// Advances x exactly as text_runs_size adds up widths; change both together, or the text leaves
// its measured rectangle.
void draw_text_runs(ImDrawList* draw_list, ImVec2 pos, const std::vector<TextRun>& runs) {
    ImFont* font = ImGui::GetFont();
    const float height = text_runs_size(runs).y;
    float x = pos.x;
    for (const auto& r : runs) {
        x += r.space_before;
        const ImVec2 s =
            font->CalcTextSizeA(r.font_size, FLT_MAX, 0.0f, r.text.data(), r.text.data() + r.text.size());
        // Runs of different sizes share one baseline region: centre each vertically.
        draw_list->AddText(font, r.font_size, ImVec2(x, pos.y + (height - s.y) / 2), r.color, r.text.data(),
                           r.text.data() + r.text.size());
        x += s.x;
    }
}

bool text_runs_item(const char* id, const std::vector<TextRun>& runs, std::string_view report_as) {
    const ImVec2 size = text_runs_size(runs);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect rect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    // Space is taken even if the item turns out to be clipped, so scrolling does not shift what
    // follows. The position had to be read before this moves the cursor.
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(rect, ImGui::GetID(id))) return false;
    draw_text_runs(ImGui::GetWindowDrawList(), pos, runs);
    ui::report_item(report_as, rect);
    return ImGui::IsItemHovered();
}

}  // namespace varneth::views

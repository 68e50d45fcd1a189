/*
 * Builds the text of one or more log lines from a chosen row on and shows it in a text box, in
 * pages when it is long. set_detail_log_data has to fill the text first, as show_detail_window
 * draws nothing without it. Changing a checkbox runs the fill again, which also returns to the
 * first page.
 */
#include "views/detail_log_view.h"

#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/uuid.h"
#include "logs/log_export.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

namespace varneth {

namespace {

uint64_t line_count_of(float f) {
    if (!(f > 0)) return 0;  // negative and NaN
    // The limit is 2^64, the first float too large for the type; casting it or anything above
    // would be undefined. Smaller values lose their fraction, so 2.9 gives 2.
    if (f >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(f);
}

// Where page `page` of `text` begins: a multiple of the page size, moved back to the start of a
// character.
size_t page_start(std::string_view text, size_t page) {
    // One page's end is the next one's start from this same function, so pages meet without gap or
    // overlap, and a character across the boundary goes whole to the later page.
    size_t at = std::min(text.size(), page * DETAIL_PAGE_BYTES);
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// The page navigation above a long text, and the text of the page shown.
std::string& page_of(DetailLogView& detail) {
    const std::string_view text = *detail.text;
    const size_t pages = (text.size() + DETAIL_PAGE_BYTES - 1) / DETAIL_PAGE_BYTES;
    // Needs a text that is not empty: with no pages, pages - 1 would wrap around. The caller pages
    // only texts longer than one page.
    detail.page = std::min(detail.page, pages - 1);
    if (ImGui::ArrowButton("##previous_page", ImGuiDir_Left) && detail.page > 0) --detail.page;
    ImGui::SameLine();
    ui::label(fmt::format("Page {} of {}", detail.page + 1, pages));
    ImGui::SameLine();
    if (ImGui::ArrowButton("##next_page", ImGuiDir_Right) && detail.page + 1 < pages) ++detail.page;
    if (detail.page_text_of != detail.page) {
        const size_t begin = page_start(text, detail.page);
        const size_t end = page_start(text, detail.page + 1);
        detail.page_text.assign(text.substr(begin, end - begin));
        detail.page_text_of = detail.page;
    }
    return detail.page_text;
}

}  // namespace

DetailLogView::DetailLogView() : window_id("detail_" + Uuid::new_v4().to_string()) {}

void set_detail_log_data(DetailLogView& detail, const RowSource& rows) {
    if (!detail.row) return;
    const uint64_t first = *detail.row;
    const uint64_t n = line_count_of(detail.line_count);
    // Limiting the count to the rows left keeps the sum from overflowing: with first 10, 12 rows
    // and n 5, end is 12. A first row past the end gives an empty text.
    const uint64_t end = first >= rows.size() ? first : first + std::min<uint64_t>(n, rows.size() - first);
    const bool any = detail.show_pod || detail.show_container || detail.show_timestamp;
    std::string text;
    for (uint64_t i = first; i < end; ++i) {
        const LineRef r = rows.at(i);
        if (detail.show_pod) (text += r.pod()) += ' ';
        if (detail.show_container) (text += r.container()) += ' ';
        if (detail.show_timestamp) {
            if (const auto t = r.date_time()) (text += format_log_date_time(*t)) += ' ';
        }
        if (any) text += ' ';
        text += r.data();
        text += '\n';
    }
    ui::want_glyphs(text);
    detail.text = std::move(text);
    detail.page = 0;
    // No page has this number, so page_of copies the new text even if page 0 was already showing.
    detail.page_text_of = SIZE_MAX;
}

void show_detail_window(DetailLogView& detail, bool& open, const ImRect& default_rect, const RowSource& rows,
                        bool to_front) {
    if (!detail.text || !open) return;
    bool changed = false;
    ImGui::SetNextWindowPos(default_rect.Min, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(default_rect.GetSize(), ImGuiCond_FirstUseEver);
    if (to_front) ImGui::SetNextWindowFocus();
    // ImGui takes the window's identity from the part after ###, so views with the same visible
    // title stay separate.
    const std::string title = "Log Details###" + detail.window_id;
    if (ImGui::Begin(title.c_str(), &open)) {
        changed |= ImGui::Checkbox("Show pod", &detail.show_pod);
        ImGui::SameLine();
        changed |= ImGui::Checkbox("Show container", &detail.show_container);
        ImGui::SameLine();
        changed |= ImGui::Checkbox("Show timestamp", &detail.show_timestamp);
        ImGui::Separator();
        std::string* shown = &*detail.text;
        if (detail.text->size() > DETAIL_PAGE_BYTES) shown = &page_of(detail);
        ImFont* mono = ui::mono_font();
        if (mono) ImGui::PushFont(mono);
        ImGui::InputTextMultiline("##detail_text", shown, ImVec2(-FLT_MIN, -FLT_MIN));
        ui::report_item("detail text", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
        if (mono) ImGui::PopFont();
    }
    // ImGui requires End even when Begin returned false for a collapsed window.
    ImGui::End();
    // Waits until the text box is done, since `shown` may point into the text replaced here; the
    // new text appears in the next frame.
    if (changed) set_detail_log_data(detail, rows);
}

}  // namespace varneth

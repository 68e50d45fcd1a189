/*
 * Turns a 64-bit first-row index into a thumb position and back, and runs an ImGui scroll bar on
 * top of that arithmetic. Each frame the bar clamps the caller's row, applies a track click
 * through scroll_by or a thumb drag through row_at_fraction, then draws the thumb from the
 * resulting row. The grab offset lives in the window's state storage between frames. The last two
 * functions keep 64-bit values in that same kind of storage, split into two ints.
 */
#include "ui/big_scroll.h"

#include <algorithm>
#include <cmath>

namespace varneth::ui {

uint64_t max_first_row(uint64_t rows, uint64_t page_rows) {
    return rows > page_rows ? rows - page_rows : 0;
}

double fraction_of_row(uint64_t first_row, uint64_t max_first) {
    if (max_first == 0) return 0.0;
    if (first_row >= max_first) return 1.0;
    return static_cast<double>(first_row) / static_cast<double>(max_first);
}

uint64_t row_at_fraction(double fraction, uint64_t max_first) {
    // The negated test also sends NaN to row 0, so it never reaches llround.
    if (!(fraction > 0.0)) return 0;
    if (fraction >= 1.0) return max_first;
    // Doubles hold every row index below 2^53 exactly.
    const auto row = static_cast<uint64_t>(std::llround(fraction * static_cast<double>(max_first)));
    return std::min(row, max_first);
}

uint64_t scroll_by(uint64_t first_row, int64_t rows, uint64_t max_first) {
    first_row = std::min(first_row, max_first);
    if (rows < 0) {
        // Negating after adding 1 keeps INT64_MIN from overflowing: -3 becomes 2 + 1 = 3.
        const uint64_t up = static_cast<uint64_t>(-(rows + 1)) + 1;
        return up >= first_row ? 0 : first_row - up;
    }
    const auto down = static_cast<uint64_t>(rows);
    // Comparing with the distance left avoids first_row + down wrapping around.
    return max_first - first_row <= down ? max_first : first_row + down;
}

bool big_scroll_bar(ImGuiID id, const ImRect& bar, uint64_t& first_row, uint64_t rows, uint64_t page_rows) {
    ImGuiContext& g = *GImGui;
    ImGuiWindow* window = g.CurrentWindow;
    const uint64_t max_first = max_first_row(rows, page_rows);
    // The list may have shrunk since the last frame; this correction alone does not make the
    // function return true.
    first_row = std::min(first_row, max_first);

    const float track_h = bar.GetHeight();
    const double visible =
        rows == 0 ? 1.0 : std::min(1.0, static_cast<double>(page_rows) / static_cast<double>(rows));
    // With a 200 px track, 10 of 1000 rows and a GrabMinSize of 12, the proportional 2 px grows to
    // 24, leaving 176 px of travel. The inner min keeps the lower bound of clamp from exceeding
    // the upper on a very short track.
    const float thumb_h = std::clamp(static_cast<float>(track_h * visible),
                                     std::min(track_h, g.Style.GrabMinSize * 2), track_h);
    const float travel = track_h - thumb_h;
    auto thumb_top = [&] {
        return bar.Min.y + static_cast<float>(fraction_of_row(first_row, max_first)) * travel;
    };

    if (!ImGui::ItemAdd(bar, id, nullptr, ImGuiItemFlags_NoNav)) return false;
    bool hovered = false, held = false;
    ImGui::ButtonBehavior(bar, id, &hovered, &held,
                          ImGuiButtonFlags_NoNavFocus | ImGuiButtonFlags_PressedOnClick);

    bool moved = false;
    ImGuiStorage* storage = window->DC.StateStorage;
    const ImGuiID grab_key = ImHashStr("grab", 0, id);
    const float mouse_y = g.IO.MousePos.y;
    if (held && max_first > 0) {
        if (g.ActiveIdIsJustActivated) {
            const float top = thumb_top();
            if (mouse_y >= top && mouse_y < top + thumb_h) {
                // Remembering where the thumb was gripped keeps it from jumping under the pointer
                // when the drag starts.
                storage->SetFloat(grab_key, mouse_y - top);  // dragging the thumb
            } else {
                // -1 marks the press as a page click, so holding the button in later frames
                // neither drags nor repeats.
                storage->SetFloat(grab_key, -1.0f);  // a click on the track: one page
                const uint64_t before = first_row;
                first_row = scroll_by(
                    first_row,
                    mouse_y < top ? -static_cast<int64_t>(page_rows) : static_cast<int64_t>(page_rows),
                    max_first);
                moved = first_row != before;
            }
        } else {
            const float grab = storage->GetFloat(grab_key, -1.0f);
            // A travel of 0 would divide by zero below.
            if (grab >= 0 && travel > 0) {
                const uint64_t before = first_row;
                first_row = row_at_fraction((mouse_y - grab - bar.Min.y) / travel, max_first);
                moved = first_row != before;
            }
        }
    }

    ImDrawList* dl = window->DrawList;
    dl->AddRectFilled(bar.Min, bar.Max, ImGui::GetColorU32(ImGuiCol_ScrollbarBg));
    if (max_first > 0) {
        const ImGuiCol col = held      ? ImGuiCol_ScrollbarGrabActive
                             : hovered ? ImGuiCol_ScrollbarGrabHovered
                                       : ImGuiCol_ScrollbarGrab;
        const float top = thumb_top();
        dl->AddRectFilled(ImVec2(bar.Min.x + 2, top), ImVec2(bar.Max.x - 2, top + thumb_h),
                          ImGui::GetColorU32(col), g.Style.ScrollbarRounding);
    }
    return moved;
}

uint64_t load_u64(ImGuiID key, uint64_t fallback) {
    ImGuiStorage* s = ImGui::GetStateStorage();
    const ImGuiID present = ImHashStr("set", 0, key);
    // The flag tells a stored 0 from a key that was never stored.
    if (!s->GetBool(present, false)) return fallback;
    // Going through uint32_t prevents sign extension: a low half of 0x80000000 is held as a
    // negative int and would otherwise fill the high half with ones.
    const auto lo = static_cast<uint32_t>(s->GetInt(ImHashStr("lo", 0, key)));
    const auto hi = static_cast<uint32_t>(s->GetInt(ImHashStr("hi", 0, key)));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

void store_u64(ImGuiID key, uint64_t value) {
    ImGuiStorage* s = ImGui::GetStateStorage();
    s->SetBool(ImHashStr("set", 0, key), true);
    s->SetInt(ImHashStr("lo", 0, key), static_cast<int>(static_cast<uint32_t>(value)));
    s->SetInt(ImHashStr("hi", 0, key), static_cast<int>(static_cast<uint32_t>(value >> 32)));
}

}  // namespace varneth::ui

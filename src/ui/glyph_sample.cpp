/*
 * Paints a white panel and two rows of black glyphs on the foreground list, one row for each text
 * font, and reports a named rectangle for every cell. Positions come from the constants in the
 * header alone, so they do not follow the window layout.
 */
#include "ui/glyph_sample.h"

#include <iterator>

#include <imgui_internal.h>

#include <fmt/format.h>

#include "ui/fonts.h"
#include "ui/ui_state.h"
#include "ui/widgets.h"

namespace varneth::ui {

void draw_glyph_sample() {
    const Fonts& fonts = ui_state().fonts;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    // One cell more than there are icons: the last index falls past ICON_GLYPHS and takes U+E000
    // instead.
    constexpr int CELLS = static_cast<int>(std::size(ICON_GLYPHS)) + 1;
    dl->AddRectFilled(
        ImVec2(GLYPH_SAMPLE_X - 10, GLYPH_SAMPLE_Y - 10),
        ImVec2(GLYPH_SAMPLE_X + CELLS * GLYPH_SAMPLE_CELL, GLYPH_SAMPLE_Y + 2 * GLYPH_SAMPLE_CELL),
        IM_COL32(255, 255, 255, 255));
    ImFont* row_fonts[] = {fonts.regular, fonts.mono};
    for (int row = 0; row < 2; ++row) {
        ImFont* font = row_fonts[row] ? row_fonts[row] : ImGui::GetFont();
        for (int i = 0; i < CELLS; ++i) {
            const char32_t c = i < CELLS - 1 ? ICON_GLYPHS[i] : U'\uE000';
            // A code point takes at most four bytes in UTF-8; the fifth holds the terminating
            // zero.
            char utf8[5] = {};
            ImTextCharToUtf8(utf8, static_cast<unsigned int>(c));
            const ImVec2 at(GLYPH_SAMPLE_X + i * GLYPH_SAMPLE_CELL, GLYPH_SAMPLE_Y + row * GLYPH_SAMPLE_CELL);
            dl->AddText(font, font->FontSize, at, IM_COL32(0, 0, 0, 255), utf8);
            // The window test reads each cell off the screen: "glyph <row> <cell>", the glyph with a
            // margin of 4 pixels.
            report_item(fmt::format("glyph {} {}", row, i),
                        ImRect(ImVec2(at.x - 4, at.y - 4),
                               ImVec2(at.x + GLYPH_SAMPLE_CELL - 8, at.y + font->FontSize + 8)));
        }
    }
}

}  // namespace varneth::ui

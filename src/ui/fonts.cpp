#include "ui/fonts.h"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include "ui/resources.h"
#include "ui/ui_state.h"

namespace varneth::ui {

namespace {

// Vertical glyph offset as a fraction of the font size. Our text fonts sit well in ImGui's line
// box as they are, so no shift is applied.
constexpr float FONT_Y_OFFSET_FACTOR = 0.0f;

// Latin, Latin-1, Latin Extended-A/B, Greek, Cyrillic, General Punctuation, arrows, maths.
constexpr ImWchar TEXT_RANGES[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000,
                                   0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x21FF,
                                   0x2200, 0x22FF, 0x25A0, 0x25FF, 0};

// The whole subset: the icons the program draws and a few spare symbols for saved-search markers.
constexpr ImWchar SYMBOL_RANGES[] = {
    0x2014,  0x2014,  0x2139,  0x2139,  0x2190,  0x2193,  0x23F8,  0x23FA,  0x25A0,  0x25A0,  0x25B2,
    0x25B2,  0x25B6,  0x25B6,  0x25BC,  0x25BC,  0x25CF,  0x25CF,  0x2605,  0x2606,  0x2620,  0x2620,
    0x2691,  0x2691,  0x2699,  0x2699,  0x26A0,  0x26A0,  0x2714,  0x2716,  0x274C,  0x274C,  0x2753,
    0x2753,  0x2757,  0x2757,  0x2764,  0x2764,  0x2795,  0x2795,  0x2934,  0x2934,  0x2B06,  0x2B07,
    0x2B1B,  0x2B1B,  0x2B24,  0x2B24,  0x1F41B, 0x1F41B, 0x1F4A1, 0x1F4A1, 0x1F4BE, 0x1F4BE, 0x1F4C1,
    0x1F4C1, 0x1F4C4, 0x1F4C4, 0x1F4CA, 0x1F4CB, 0x1F503, 0x1F503, 0x1F50E, 0x1F50E, 0x1F512, 0x1F513,
    0x1F525, 0x1F525, 0x1F5C4, 0x1F5C4, 0x1F5D1, 0x1F5D1, 0};

ImFont* add_font(ImFontAtlas* atlas, std::span<const unsigned char> ttf, float size_px, const char* name) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes live in the binary
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    cfg.GlyphOffset = ImVec2(0.0f, FONT_Y_OFFSET_FACTOR * size_px);
    cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    ImStrncpy(cfg.Name, name, sizeof(cfg.Name));
    ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(ttf.data()),
                                               static_cast<int>(ttf.size()), size_px, &cfg, TEXT_RANGES);

    // Symbola: no hinting, which would squash the em dash to nothing.
    ImFontConfig sym;
    sym.FontDataOwnedByAtlas = false;
    sym.MergeMode = true;
    sym.OversampleH = 1;
    sym.OversampleV = 1;
    sym.GlyphOffset = cfg.GlyphOffset;
    sym.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_NoHinting;
    const auto symbols = symbol_font_ttf();
    atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(symbols.data()), static_cast<int>(symbols.size()),
                                size_px, &sym, SYMBOL_RANGES);
    return font;
}

}  // namespace

namespace {

// Fills the atlas with the program's fonts at the given pixel sizes and builds it. Needs no
// ImGui context, so the shell can run it on another thread before the context exists.
Fonts fill_atlas(ImFontAtlas* atlas, float body_px, float mono_px) {
    atlas->Clear();
    Fonts fonts;
    fonts.regular = add_font(atlas, regular_font_ttf(), body_px, "RegularFont");
    fonts.mono = add_font(atlas, mono_font_ttf(), mono_px, "MonoFont");
    atlas->Build();
    return fonts;
}

ImFont* font_named(ImFontAtlas* atlas, std::string_view name) {
    for (ImFont* font : atlas->Fonts)
        if (font->ConfigData && name == font->ConfigData->Name) return font;
    return nullptr;
}

}  // namespace

void build_font_atlas(ImGuiContext* ctx, float pixels_per_point) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    if (ctx) ImGui::SetCurrentContext(ctx);
    UiState& state = ui_state();
    state.fonts = fill_atlas(ImGui::GetIO().Fonts, state.body_font_size * pixels_per_point,
                             state.mono_font_size * pixels_per_point);
    ImGui::GetIO().FontDefault = state.fonts.regular;
    if (state.on_fonts_rebuilt) state.on_fonts_rebuilt();
    if (ctx) ImGui::SetCurrentContext(previous);
}

std::unique_ptr<ImFontAtlas> build_initial_font_atlas(float pixels_per_point) {
    auto atlas = std::make_unique<ImFontAtlas>();
    fill_atlas(atlas.get(), BODY_FONT_SIZE * pixels_per_point, MONO_FONT_SIZE * pixels_per_point);
    return atlas;
}

void install_fonts(ImGuiContext* ctx) {
    UiState& state = ui_state(ctx);
    state.fonts_installed = true;
    state.body_font_size = BODY_FONT_SIZE;
    state.mono_font_size = MONO_FONT_SIZE;
    ImGuiIO& io = ctx ? ctx->IO : ImGui::GetIO();
    Fonts prebuilt;
    if (state.prebuilt_fonts_pixels_per_point == state.pixels_per_point && io.Fonts->IsBuilt()) {
        // The shell built the atlas while it created the window.
        prebuilt.regular = font_named(io.Fonts, "RegularFont");
        prebuilt.mono = font_named(io.Fonts, "MonoFont");
    }
    if (prebuilt.regular && prebuilt.mono) {
        state.fonts = prebuilt;
        io.FontDefault = prebuilt.regular;
        if (state.on_fonts_rebuilt) state.on_fonts_rebuilt();
    } else {
        build_font_atlas(ctx, state.pixels_per_point);
    }
    state.applied_pixels_per_point = state.pixels_per_point;
}

ImFont* mono_font() {
    return ui_state().fonts.mono;
}

}  // namespace varneth::ui

#pragma once
// The program's fonts: `RegularFont` (Arimo) for text and `MonoFont` (Roboto Mono) for log
// lines, each with the symbol font merged behind it so every icon glyph renders.

#include <string_view>

#include <imgui.h>

#include <memory>

namespace varneth::ui {

inline constexpr float BODY_FONT_SIZE = 14.0f;  // points
inline constexpr float MONO_FONT_SIZE = 14.0f;  // points

// Marks the embedded fonts as the context's fonts and builds the atlas at the current scale,
// unless the context was created with the atlas build_initial_font_atlas made for that scale.
void install_fonts(ImGuiContext* ctx);
// The atlas install_fonts builds, made without an ImGui context: the shell builds it on another
// thread while it creates the window and its GL context, and creates the ImGui context with it.
std::unique_ptr<ImFontAtlas> build_initial_font_atlas(float pixels_per_point);
// Rebuilds the atlas for the given scale so text is rasterised at its final pixel size.
void build_font_atlas(ImGuiContext* ctx, float pixels_per_point);

// Notes the characters of `text`, about to be drawn, that the fonts lack. Start-up pays only for
// the embedded faces; a script first seen on screen gets a system face (looked up with
// fontconfig) before the next frame.
void want_glyphs(std::string_view text);
// Between frames: looks up faces for the noted characters and rebuilds the atlas with them. True
// when it was rebuilt.
bool apply_pending_glyphs(ImGuiContext* ctx);

// The monospace font (nullptr before install_fonts).
ImFont* mono_font();

// Every icon code point the program draws; the symbol font covers each of them.
inline constexpr char32_t ICON_GLYPHS[] = {
    U'\u23FA',     U'\u2714',     U'\u2699',     U'\u2934',     U'\u274C',     U'\u2795', U'\u2B07',
    U'\U0001F503', U'\U0001F5C4', U'\U0001F4BE', U'\U0001F4CA', U'\U0001F50E', U'\u2014'};

}  // namespace varneth::ui

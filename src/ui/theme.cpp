/*
 * Turns a theme choice into a set of colours and shapes, then into ImGui's own style. Dark and
 * Light are built whole from constants, while a Catppuccin flavour only recolours the look already
 * held in the UI state. apply_theme drives this: it updates that state first and then has
 * install_visuals copy it into the context's ImGuiStyle at the display scale. Code that draws by
 * itself reads the same state through current_visuals, so both follow one look.
 */
#include "ui/theme.h"

#include <imgui_internal.h>

#include "ui/ui_state.h"

namespace varneth::ui {

namespace {

// Splits 0xRRGGBB into bytes and packs them, opaque, in the channel order IM_COL32 is built with:
// 0xdc8a78 becomes red 220, green 138, blue 120. Being constexpr, it lets the palettes below be
// compile-time constants.
constexpr ImU32 hex(uint32_t rgb) {
    return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 255);
}

ImVec4 rgba(int r, int g, int b, int a = 255) {
    return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
}
ImVec4 gray(int n, int a = 255) {
    return rgba(n, n, n, a);
}
// Unpacks with ImGui's own conversion, so it agrees with the order hex() packed, whatever that
// order is.
ImVec4 col(ImU32 c) {
    return ImGui::ColorConvertU32ToFloat4(c);
}
// Replaces the alpha and ignores the one `c` had; it does not multiply the two.
ImVec4 with_alpha(ImVec4 c, float a) {
    return ImVec4(c.x, c.y, c.z, a);
}
// Linear blend of all four channels: t = 0 gives `a`, t = 1 gives `b`. From grey 140 to grey 27 at
// 0.45 the result is about grey 89. t is not clamped.
ImVec4 mix(ImVec4 a, ImVec4 b, float t) {
    return ImVec4(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t);
}

// Gives the strong and the weak fill the same colour. The two strokes have the same type, so
// swapping background and foreground at a call still compiles.
WidgetVisuals widget(ImVec4 fill, Stroke bg, Stroke fg, float rounding, float expansion) {
    return WidgetVisuals{fill, fill, bg, fg, rounding, expansion};
}

// The palettes are filled by position, so each must follow the field order of CatppuccinPalette.
// Every entry is a plain ImU32, and a swapped pair would compile and only show as wrong colours.
// Latte is the light flavour, with dark text on a pale base; the three after it are dark.
constexpr CatppuccinPalette LATTE{
    hex(0xdc8a78), hex(0xdd7878), hex(0xea76cb), hex(0x8839ef), hex(0xd20f39), hex(0xe64553), hex(0xfe640b),
    hex(0xdf8e1d), hex(0x40a02b), hex(0x179299), hex(0x04a5e5), hex(0x209fb5), hex(0x1e66f5), hex(0x7287fd),
    hex(0x4c4f69), hex(0x5c5f77), hex(0x6c6f85), hex(0x7c7f93), hex(0x8c8fa1), hex(0x9ca0b0), hex(0xacb0be),
    hex(0xbcc0cc), hex(0xccd0da), hex(0xeff1f5), hex(0xe6e9ef), hex(0xdce0e8)};
constexpr CatppuccinPalette FRAPPE{
    hex(0xf2d5cf), hex(0xeebebe), hex(0xf4b8e4), hex(0xca9ee6), hex(0xe78284), hex(0xea999c), hex(0xef9f76),
    hex(0xe5c890), hex(0xa6d189), hex(0x81c8be), hex(0x99d1db), hex(0x85c1dc), hex(0x8caaee), hex(0xbabbf1),
    hex(0xc6d0f5), hex(0xb5bfe2), hex(0xa5adce), hex(0x949cbb), hex(0x838ba7), hex(0x737994), hex(0x626880),
    hex(0x51576d), hex(0x414559), hex(0x303446), hex(0x292c3c), hex(0x232634)};
constexpr CatppuccinPalette MACCHIATO{
    hex(0xf4dbd6), hex(0xf0c6c6), hex(0xf5bde6), hex(0xc6a0f6), hex(0xed8796), hex(0xee99a0), hex(0xf5a97f),
    hex(0xeed49f), hex(0xa6da95), hex(0x8bd5ca), hex(0x91d7e3), hex(0x7dc4e4), hex(0x8aadf4), hex(0xb7bdf8),
    hex(0xcad3f5), hex(0xb8c0e0), hex(0xa5adcb), hex(0x939ab7), hex(0x8087a2), hex(0x6e738d), hex(0x5b6078),
    hex(0x494d64), hex(0x363a4f), hex(0x24273a), hex(0x1e2030), hex(0x181926)};
constexpr CatppuccinPalette MOCHA{
    hex(0xf5e0dc), hex(0xf2cdcd), hex(0xf5c2e7), hex(0xcba6f7), hex(0xf38ba8), hex(0xeba0ac), hex(0xfab387),
    hex(0xf9e2af), hex(0xa6e3a1), hex(0x94e2d5), hex(0x89dceb), hex(0x74c7ec), hex(0x89b4fa), hex(0xb4befe),
    hex(0xcdd6f4), hex(0xbac2de), hex(0xa6adc8), hex(0x9399b2), hex(0x7f849c), hex(0x6c7086), hex(0x585b70),
    hex(0x45475a), hex(0x313244), hex(0x1e1e2e), hex(0x181825), hex(0x11111b)};

// Fills in what Dark and Light have in common. Both builders call it first and then add their own
// colours. It leaves the text override empty, as these two looks give each widget state a text
// colour of its own.
void set_shared_shapes(Visuals& v) {
    v.window_rounding = 6.0f;
    v.menu_rounding = 6.0f;
    v.window_shadow_extent = 32.0f;
    v.popup_shadow_extent = 16.0f;
    v.error_fg = rgba(255, 0, 0);
    v.resize_corner_size = 12.0f;
    v.text_cursor_width = 2.0f;
    v.clip_rect_margin = 3.0f;
    v.button_frame = true;
    v.collapsing_header_frame = false;
    v.indent_has_left_vline = true;
    v.striped = false;
    v.slider_trailing_fill = false;
    v.text_cursor_preview = false;
    v.override_text_color.reset();
}

// Replaces the colours of the look with the flavour's, keeping every size and flag.
void apply_catppuccin(Visuals& v, const CatppuccinPalette& p, bool latte) {
    const ImVec4 text = col(p.text);
    const ImVec4 overlay1 = col(p.overlay1);
    v.window_fill = col(p.base);
    v.panel_fill = col(p.base);
    // Only the colour of a stroke is assigned, here and in the loop below, so its width stays as
    // the earlier look set it.
    v.window_stroke.color = overlay1;
    // install_visuals also takes the dimming behind modal windows from this colour, so a flavour
    // dims towards its own base and not towards black.
    v.window_shadow = col(p.base);
    v.popup_shadow = col(p.base);
    v.override_text_color = text;
    struct StateFill {
        WidgetVisuals* state;
        ImU32 fill;
    };
    // Pairs each widget state with its fill. The pointers lead into `v`, so the loop writes
    // straight to the caller's look. Non-interactive widgets take the base and blend into the
    // panel; the hovered fill, surface2, stands out more than the active one, surface1.
    const StateFill states[] = {{&v.noninteractive, p.base},
                                {&v.inactive, p.surface0},
                                {&v.hovered, p.surface2},
                                {&v.active, p.surface1},
                                {&v.open, p.surface0}};
    for (const auto& [state, fill] : states) {
        state->fg_stroke.color = text;
        state->bg_stroke.color = overlay1;
        state->bg_fill = col(fill);
        state->weak_bg_fill = col(fill);
    }
    // Selection: blue scaled (premultiplied) by 0.2, by 0.4 on the light Latte.
    v.selection_bg = with_alpha(col(p.blue), latte ? 0.4f : 0.2f);
    v.selection_stroke.color = overlay1;
    v.hyperlink = col(p.rosewater);
    v.faint_bg = col(p.surface0);
    // Yellow on the dark flavours; on Latte's light base it is darkened towards the text to stay
    // readable.
    v.flash_fg = latte ? mix(col(p.yellow), text, 0.6f) : col(p.yellow);
    v.extreme_bg = col(p.crust);
    v.code_bg = col(p.mantle);
    v.warn_fg = col(p.peach);
    v.error_fg = col(p.maroon);
}

}  // namespace

// Builds the dark look from scratch, independent of the look in use before. The shared shapes go
// in first and the colours follow.
Visuals dark_visuals() {
    Visuals v;
    set_shared_shapes(v);
    v.dark_mode = true;
    v.window_fill = gray(27);
    v.panel_fill = gray(27);
    v.window_stroke = {1.0f, gray(60)};
    v.faint_bg = gray(38);
    v.flash_fg = rgba(255, 255, 0);
    v.window_shadow = rgba(0, 0, 0, 96);
    v.popup_shadow = rgba(0, 0, 0, 96);
    v.extreme_bg = gray(10);
    v.code_bg = gray(64);
    v.hyperlink = rgba(90, 170, 255);
    v.warn_fg = rgba(255, 143, 0);
    v.selection_bg = rgba(0, 92, 128);
    v.selection_stroke = {1.0f, rgba(192, 222, 255)};
    // The text of the states brightens with interaction, from grey 140 through 180 and 240 to 255.
    // An inactive widget has a background stroke of width 0 and alpha 0, so its outline appears
    // only on hover or press. The last two numbers are rounding and expansion.
    v.noninteractive = widget(gray(27), {1.0f, gray(60)}, {1.0f, gray(140)}, 2, 0);
    v.inactive = widget(gray(60), {0.0f, gray(0, 0)}, {1.0f, gray(180)}, 2, 0);
    v.hovered = widget(gray(70), {1.0f, gray(150)}, {1.5f, gray(240)}, 3, 1);
    v.active = widget(gray(55), {1.0f, gray(255)}, {2.0f, gray(255)}, 2, 1);
    v.open = widget(gray(27), {1.0f, gray(60)}, {1.0f, gray(210)}, 2, 0);
    return v;
}

// Mirror of the dark look, field by field: surfaces are near white and the text of the states
// darkens with interaction, from grey 80 through 60 to 0. A field added to one builder needs its
// counterpart in the other.
Visuals light_visuals() {
    Visuals v;
    set_shared_shapes(v);
    v.dark_mode = false;
    v.window_fill = gray(248);
    v.panel_fill = gray(248);
    v.window_stroke = {1.0f, gray(190)};
    v.faint_bg = gray(236);
    // A dark amber, since the pure yellow of the dark look would hardly show on grey 248.
    v.flash_fg = rgba(160, 100, 0);
    v.window_shadow = rgba(0, 0, 0, 16);
    v.popup_shadow = rgba(0, 0, 0, 20);
    v.extreme_bg = gray(255);
    v.code_bg = gray(230);
    v.hyperlink = rgba(0, 155, 255);
    v.warn_fg = rgba(255, 100, 0);
    v.selection_bg = rgba(144, 209, 255);
    v.selection_stroke = {1.0f, rgba(0, 83, 125)};
    v.noninteractive = widget(gray(248), {1.0f, gray(190)}, {1.0f, gray(80)}, 2, 0);
    v.inactive = widget(gray(230), {0.0f, gray(0, 0)}, {1.0f, gray(60)}, 2, 0);
    v.hovered = widget(gray(220), {1.0f, gray(105)}, {1.5f, gray(0)}, 3, 1);
    v.active = widget(gray(165), {1.0f, gray(0)}, {2.0f, gray(0)}, 2, 1);
    v.open = widget(gray(220), {1.0f, gray(160)}, {1.0f, gray(0)}, 2, 0);
    return v;
}

// Points to one of the constants above, which the caller must not free. Null means the theme has
// no palette, as for Dark and Light.
const CatppuccinPalette* catppuccin_palette(VarnethTheme theme) {
    switch (theme) {
        case VarnethTheme::Latte:
            return &LATTE;
        case VarnethTheme::Frappe:
            return &FRAPPE;
        case VarnethTheme::Macchiato:
            return &MACCHIATO;
        case VarnethTheme::Mocha:
            return &MOCHA;
        default:
            return nullptr;
    }
}

// Copies the look into ImGui's style, with `s` in pixels per point. Sizes are assigned from point
// values and never scaled in place, so repeated calls do not add up: at s = 1.5 the window padding
// is 12 pixels after the first call and after the tenth. Style fields not named here keep their
// values.
void install_visuals(ImGuiStyle& style, const Visuals& v, float s) {
    // Shapes, in pixels.
    style.WindowRounding = v.window_rounding * s;
    style.PopupRounding = v.menu_rounding * s;
    style.ChildRounding = 0.0f;
    // Border widths are not multiplied by `s`, so a stroke of 1 stays one pixel wide at every
    // scale.
    style.WindowBorderSize = v.window_stroke.width;
    style.PopupBorderSize = v.window_stroke.width;
    // ImGui has one frame rounding for all states, so the inactive state's value stands for them;
    // the larger rounding of the hovered state and the expansions are not carried over.
    style.FrameRounding = v.inactive.rounding * s;
    style.GrabRounding = v.inactive.rounding * s;
    style.ScrollbarRounding = v.inactive.rounding * s;
    style.TabRounding = 4.0f * s;
    // Frames get no border from ImGui; of the widget states' background strokes, only the colours
    // are used, for separators and the light table borders.
    style.FrameBorderSize = 0.0f;
    style.WindowPadding = ImVec2(8 * s, 8 * s);
    style.FramePadding = ImVec2(4 * s, 3 * s);
    style.ItemSpacing = ImVec2(8 * s, 4 * s);
    style.ItemInnerSpacing = ImVec2(4 * s, 4 * s);
    style.CellPadding = ImVec2(4 * s, 2 * s);
    style.IndentSpacing = 21 * s;
    style.ScrollbarSize = 14 * s;
    style.GrabMinSize = 12 * s;
    style.TouchExtraPadding = ImVec2(0, 0);
    style.WindowMinSize = ImVec2(32 * s, 32 * s);
    style.DisplaySafeAreaPadding = ImVec2(3 * s, 3 * s);
    style.MouseCursorScale = 1.0f;
    style.SeparatorTextPadding = ImVec2(20 * s, 3 * s);
    style.DisplayWindowPadding = ImVec2(19 * s, 19 * s);
    style.LogSliderDeadzone = 4 * s;
    style.TabMinWidthForCloseButton = 0.0f;
    style.ColumnsMinSpacing = 6 * s;

    // Colours: one ImGui slot per line, taken from the widget states and surfaces of the look.
    const ImVec4 text = v.text_color(v.noninteractive);
    const ImVec4 panel = v.panel_fill;
    const ImVec4 transparent(0, 0, 0, 0);
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = text;
    // Moves the text 45% of the way to the panel colour, so disabled text fades in the right
    // direction on both dark and light looks.
    c[ImGuiCol_TextDisabled] = mix(text, panel, 0.45f);
    c[ImGuiCol_WindowBg] = v.panel_fill;
    // Child windows show the surface of the window they sit in, as the scrollbar track and plain
    // table rows do.
    c[ImGuiCol_ChildBg] = transparent;
    c[ImGuiCol_PopupBg] = v.window_fill;
    c[ImGuiCol_Border] = v.window_stroke.color;
    c[ImGuiCol_BorderShadow] = transparent;
    c[ImGuiCol_FrameBg] = v.extreme_bg;  // text fields, check boxes
    c[ImGuiCol_FrameBgHovered] = v.hovered.weak_bg_fill;
    c[ImGuiCol_FrameBgActive] = v.active.weak_bg_fill;
    c[ImGuiCol_TitleBg] = v.window_fill;
    c[ImGuiCol_TitleBgActive] = v.open.bg_fill;
    c[ImGuiCol_TitleBgCollapsed] = v.window_fill;
    c[ImGuiCol_MenuBarBg] = v.panel_fill;
    c[ImGuiCol_ScrollbarBg] = transparent;
    c[ImGuiCol_ScrollbarGrab] = v.inactive.bg_fill;
    c[ImGuiCol_ScrollbarGrabHovered] = v.hovered.bg_fill;
    c[ImGuiCol_ScrollbarGrabActive] = v.active.bg_fill;
    c[ImGuiCol_CheckMark] = v.text_color(v.inactive);
    c[ImGuiCol_SliderGrab] = v.selection_stroke.color;
    c[ImGuiCol_SliderGrabActive] = v.text_color(v.active);
    c[ImGuiCol_Button] = v.inactive.weak_bg_fill;
    c[ImGuiCol_ButtonHovered] = v.hovered.weak_bg_fill;
    c[ImGuiCol_ButtonActive] = v.active.weak_bg_fill;
    c[ImGuiCol_Header] = v.selection_bg;  // selected rows and entries
    c[ImGuiCol_HeaderHovered] = v.hovered.weak_bg_fill;
    c[ImGuiCol_HeaderActive] = v.active.weak_bg_fill;
    c[ImGuiCol_Separator] = v.noninteractive.bg_stroke.color;
    c[ImGuiCol_SeparatorHovered] = v.hovered.bg_stroke.color;
    c[ImGuiCol_SeparatorActive] = v.active.bg_stroke.color;
    c[ImGuiCol_ResizeGrip] = v.inactive.bg_fill;
    c[ImGuiCol_ResizeGripHovered] = v.hovered.bg_fill;
    c[ImGuiCol_ResizeGripActive] = v.active.bg_fill;
    c[ImGuiCol_Tab] = v.inactive.weak_bg_fill;
    c[ImGuiCol_TabHovered] = v.hovered.weak_bg_fill;
    c[ImGuiCol_TabActive] = v.panel_fill;  // the active tab joins its content
    c[ImGuiCol_TabUnfocused] = v.inactive.weak_bg_fill;
    c[ImGuiCol_TabUnfocusedActive] = v.panel_fill;
    c[ImGuiCol_PlotLines] = v.hyperlink;
    c[ImGuiCol_PlotLinesHovered] = v.warn_fg;
    c[ImGuiCol_PlotHistogram] = v.hyperlink;
    c[ImGuiCol_PlotHistogramHovered] = v.warn_fg;
    c[ImGuiCol_TableHeaderBg] = v.inactive.weak_bg_fill;
    c[ImGuiCol_TableBorderStrong] = v.window_stroke.color;
    c[ImGuiCol_TableBorderLight] = v.noninteractive.bg_stroke.color;
    c[ImGuiCol_TableRowBg] = transparent;
    // ImGui uses this for every second row of tables that ask for row backgrounds with
    // ImGuiTableFlags_RowBg.
    c[ImGuiCol_TableRowBgAlt] = v.faint_bg;
    c[ImGuiCol_TextSelectedBg] = v.selection_bg;
    c[ImGuiCol_DragDropTarget] = v.selection_stroke.color;
    c[ImGuiCol_NavHighlight] = v.selection_stroke.color;
    c[ImGuiCol_NavWindowingHighlight] = v.selection_stroke.color;
    // The shadow lends only its hue; its own alpha is replaced. In the light look that alpha is 16
    // of 255, about 0.06, too faint to set a modal window apart.
    c[ImGuiCol_NavWindowingDimBg] = with_alpha(v.window_shadow, 0.35f);
    c[ImGuiCol_ModalWindowDimBg] = with_alpha(v.window_shadow, 0.35f);
}

// Gives a reference into the UI state and not a copy, so a later change of theme shows through a
// reference that is still held.
const Visuals& current_visuals(ImGuiContext* ctx) {
    return ui_state(ctx).visuals;
}

// Switches the look of `ctx`, or of the current context when `ctx` is null. The UI state and the
// style are both looked up through the current context, so `ctx` has to be made current before
// either is touched.
void apply_theme(ImGuiContext* ctx, VarnethTheme theme) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    if (ctx) ImGui::SetCurrentContext(ctx);
    UiState& state = ui_state();
    switch (theme) {
        case VarnethTheme::Dark:
            state.visuals = dark_visuals();
            break;
        case VarnethTheme::Light:
            state.visuals = light_visuals();
            break;
        // The flavours recolour the look in place, so shapes come from whichever look was there
        // before. A value without a palette leaves the look unchanged, and the style below is
        // simply installed again.
        default:
            if (const auto* palette = catppuccin_palette(theme))
                apply_catppuccin(state.visuals, *palette, theme == VarnethTheme::Latte);
            break;
    }
    // Prefers the scale already applied and falls back to the requested one while none is, that
    // is, while it is 0. With 0 applied and 2 pixels per point, a window rounding of 6 points
    // becomes 12 pixels.
    const float scale =
        state.applied_pixels_per_point > 0 ? state.applied_pixels_per_point : state.pixels_per_point;
    install_visuals(ImGui::GetStyle(), state.visuals, scale);
    // Puts back the caller's context, which may have been null; without a `ctx` nothing was
    // switched.
    if (ctx) ImGui::SetCurrentContext(previous);
}

}  // namespace varneth::ui

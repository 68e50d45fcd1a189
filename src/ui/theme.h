#pragma once
// The six colour themes and how the current look reaches ImGui's style.

#include <imgui.h>

#include "config/app_config.h"
#include "ui/visuals.h"

namespace varneth::ui {

// The standard dark and light looks.
Visuals dark_visuals();
Visuals light_visuals();

// Installs the look of `theme` in the context: Dark and Light as they stand; a Catppuccin flavour
// replaces only the colours of the current look and keeps its shapes.
void apply_theme(ImGuiContext* ctx, VarnethTheme theme);

// Writes the look into an ImGui style at the given scale (points to pixels).
void install_visuals(ImGuiStyle& style, const Visuals& visuals, float pixels_per_point);

// The current look of the context (hyperlink, warning and error colours for the views).
const Visuals& current_visuals(ImGuiContext* ctx = nullptr);

// The 26 colours of a Catppuccin flavour, in the published order.
struct CatppuccinPalette {
    ImU32 rosewater, flamingo, pink, mauve, red, maroon, peach, yellow, green, teal, sky, sapphire, blue,
        lavender, text, subtext1, subtext0, overlay2, overlay1, overlay0, surface2, surface1, surface0, base,
        mantle, crust;
};
const CatppuccinPalette* catppuccin_palette(VarnethTheme theme);  // nullptr for Dark and Light

}  // namespace varneth::ui

#include "ui/source_color.h"

#include <algorithm>
#include <cmath>

namespace varneth::ui {

namespace {

// Saturation of every source colour (HSL) and the lightness it starts from before contrast moves
// it: light on a dark look, dark on a light one.
constexpr float SATURATION = 0.75f;
constexpr float START_ON_DARK = 0.62f;
constexpr float START_ON_LIGHT = 0.40f;

ImVec4 over(ImVec4 top, ImVec4 bottom) {
    const float a = top.w;
    return ImVec4(top.x * a + bottom.x * (1 - a), top.y * a + bottom.y * (1 - a),
                  top.z * a + bottom.z * (1 - a), 1.0f);
}

float channel_luminance(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float luminance(ImVec4 c) {
    return 0.2126f * channel_luminance(c.x) + 0.7152f * channel_luminance(c.y) +
           0.0722f * channel_luminance(c.z);
}

float hue_to_channel(float p, float q, float t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0f / 6) return p + (q - p) * 6 * t;
    if (t < 0.5f) return q;
    if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
    return p;
}

ImVec4 from_hsl(float hue, float s, float l) {
    const float h = hue / 360.0f;
    const float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
    const float p = 2 * l - q;
    return ImVec4(hue_to_channel(p, q, h + 1.0f / 3), hue_to_channel(p, q, h),
                  hue_to_channel(p, q, h - 1.0f / 3), 1.0f);
}

// The colour as it is drawn: 8 bits a channel, rounded as ImGui rounds (a lightness found right
// at the limit would otherwise fall just below it once drawn).
ImVec4 as_drawn(ImVec4 c) {
    auto q = [](float x) { return std::floor(std::clamp(x, 0.0f, 1.0f) * 255.0f + 0.5f) / 255.0f; };
    return ImVec4(q(c.x), q(c.y), q(c.z), c.w);
}

bool readable(ImVec4 colour, const RowBackgrounds& bg) {
    const ImVec4 c = as_drawn(colour);
    return contrast_ratio(c, bg.plain) >= ROW_TEXT_CONTRAST &&
           contrast_ratio(c, bg.striped) >= ROW_TEXT_CONTRAST &&
           contrast_ratio(c, bg.hovered) >= ROW_MARK_CONTRAST &&
           contrast_ratio(c, bg.selected) >= ROW_MARK_CONTRAST;
}

}  // namespace

float name_hue(std::string_view name) {
    // FNV-1a, then a full-avalanche finish (splitmix64) so names that differ in one byte spread.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return static_cast<float>(static_cast<double>(h >> 11) * 0x1.0p-53 * 360.0);
}

RowBackgrounds row_backgrounds(const Visuals& v) {
    const ImVec4 panel = over(v.panel_fill, ImVec4(0, 0, 0, 1));
    return {panel, over(v.faint_bg, panel), over(v.hovered.weak_bg_fill, panel), over(v.selection_bg, panel)};
}

float contrast_ratio(ImVec4 a, ImVec4 b) {
    const float la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

ImVec4 source_color(std::string_view name, const Visuals& v) {
    const float hue = name_hue(name);
    const RowBackgrounds bg = row_backgrounds(v);
    // Move lightness away from the rows' own until every background is far enough: up on a dark
    // look, down on a light one. Contrast grows steadily with that move, so halving finds the
    // nearest lightness that is enough.
    const bool dark = luminance(bg.plain) < 0.18f;
    const float start = dark ? START_ON_DARK : START_ON_LIGHT;
    const float end = dark ? 1.0f : 0.0f;
    if (readable(from_hsl(hue, SATURATION, start), bg)) return as_drawn(from_hsl(hue, SATURATION, start));
    float near = start, far = end;
    for (int i = 0; i < 20; ++i) {
        const float mid = (near + far) / 2;
        if (readable(from_hsl(hue, SATURATION, mid), bg))
            far = mid;
        else
            near = mid;
    }
    return as_drawn(from_hsl(hue, SATURATION, far));
}

}  // namespace varneth::ui

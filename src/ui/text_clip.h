#pragma once
// Text cut to what fits before it is laid out: a line of any length costs only the characters
// that are on screen. ImGui measures and renders a whole string, so a line of ten megabytes would
// cost tens of milliseconds every frame.

#include <string>
#include <string_view>

#include <imgui.h>

namespace varneth::ui {

// The part of `text`, drawn from `start_x` with `font` at `size` pixels, that lies between
// `clip_min_x` and `clip_max_x` (whole characters; the first and last may stand out in part), and
// the x where that part starts. Only the characters up to `clip_max_x` are looked at.
struct TextSlice {
    std::string_view text;
    float x = 0.0f;
};
TextSlice visible_slice(ImFont* font, float size, std::string_view text, float start_x, float clip_min_x,
                        float clip_max_x);

// The width of `text` measured no further than `max_bytes` bytes.
float text_width_capped(ImFont* font, float size, std::string_view text, size_t max_bytes);

// A name from outside (a namespace, pod, container or context) as one line of literal text:
// control characters become escapes (\n, \r, \t, \x1b, ...), so a name can neither break a line
// nor drive the terminal of whoever reads it.
std::string one_line(std::string_view name);

}  // namespace varneth::ui

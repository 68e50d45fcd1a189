#pragma once
// What the shell keeps beside an ImGui context: the UI scale, the visuals of the current theme,
// the fonts and the repaint requests. One per context, reached through io.UserData, so the
// window shell and the headless test harness drive the same code.

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <imgui.h>

#include "ui/visuals.h"

namespace varneth::ui {

struct Fonts {
    ImFont* regular = nullptr;  // `RegularFont`: proportional text, the default font
    ImFont* mono = nullptr;     // `MonoFont`: monospace text
};

// A system font found at run time for characters the embedded fonts lack; merged behind both.
struct FallbackFace {
    std::string path;
    int index = 0;                    // face within the file
    std::vector<unsigned char> data;  // the file, read once
    std::vector<ImWchar> chars;       // the characters asked of it
    std::vector<ImWchar> ranges;      // the same as ImGui ranges (pairs, 0-terminated)
};

struct UiState {
    // The points-to-pixels factor the user asked for, and the one fonts and style are built for.
    float pixels_per_point = 1.0f;
    float applied_pixels_per_point = 0.0f;
    // The display's own scale, taken on the first frame.
    float native_pixels_per_point = 1.0f;
    bool first_frame = true;

    Visuals visuals;  // colours and shapes of the current theme, in points
    Fonts fonts;
    float body_font_size = 14.0f;  // points
    float mono_font_size = 14.0f;  // points
    bool fonts_installed = false;
    // The scale of the atlas the shell built before the context existed; 0: none.
    float prebuilt_fonts_pixels_per_point = 0.0f;

    // Characters that reached the screen without a glyph, to be looked up before the next frame;
    // those no face on this system has; the faces found for the others.
    std::set<ImWchar> wanted_glyphs;
    std::set<ImWchar> unavailable_glyphs;
    std::vector<FallbackFace> fallback_faces;

    // Called after the font atlas was rebuilt (the shell uploads the new texture).
    std::function<void()> on_fonts_rebuilt;

    // Frame in which each consumed shortcut key was last pressed.
    std::unordered_map<int, int> shortcut_pressed_frame;

    // Time (ImGui::GetTime) before which the next frame must be drawn; +inf when nothing waits.
    double repaint_at = 1e300;
};

// The state of the given (or current) context; creates it on first use. The state is deleted by
// destroy_ui_state, which the owner of the context calls before ImGui::DestroyContext.
UiState& ui_state(ImGuiContext* ctx = nullptr);
void destroy_ui_state(ImGuiContext* ctx);

// Asks for another frame after `seconds` (0: as soon as possible). GUI thread.
void request_repaint_after(double seconds);

// After a frame: when the hovered item waits to show a delayed hover text, asks for the frame
// that shows it (nothing else may draw one while the program is idle).
void request_repaint_for_pending_hover();

// Thread-safe: asks the window for a frame now. Any thread (worker results, finished tasks).
void request_repaint();
// The shell installs the waker (glfwPostEmptyEvent); without one request_repaint only sets a flag.
void set_repaint_waker(std::function<void()> waker);
// True once after request_repaint was called from anywhere.
bool take_repaint_request();

}  // namespace varneth::ui

#pragma once
// The application shell: one GLFW window with an OpenGL 3 context and ImGui, the frame loop, the
// key-value storage and the window geometry kept in it. It redraws only on input, on a pending
// animation or on a repaint request from another thread; an idle window sleeps in the event wait.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <imgui.h>

#include "config/kv_store.h"
#include "core/result.h"
#include "ui/icon.h"

namespace varneth::ui {

struct ShellOptions {
    std::string title = "Varneth";
    int width = 1600;  // points
    int height = 800;  // points
    IconData icon;
    double save_interval_s = 30.0;
    // When the process started, for the start-up time logged after the first frame.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Builds the font atlas for a scale without an ImGui context. When set, the shell runs it on
    // a thread of its own while it creates the window and its GL context, and creates the ImGui
    // context with that atlas (see install_fonts).
    std::function<std::unique_ptr<ImFontAtlas>(float pixels_per_point)> prebuild_fonts;
};

// Handed to the application each frame.
class ShellFrame {
  public:
    // Closes the window after this frame (the shell saves first).
    void close() { close_requested_ = true; }
    bool close_requested() const { return close_requested_; }

  private:
    bool close_requested_ = false;
};

class ShellApp {
  public:
    virtual ~ShellApp() = default;
    virtual void update(ImGuiContext* ctx, ShellFrame& frame) = 0;
    // Writes what the application keeps between runs; called periodically and at exit.
    virtual void save(KvStore& storage) = 0;
};

// Builds the application when the window and the ImGui context exist; storage may be absent. An
// error ends the shell with that error.
using AppFactory = std::function<Result<std::unique_ptr<ShellApp>>(ImGuiContext* ctx, KvStore* storage)>;

// The key under which the shell keeps the window's position and size.
inline constexpr std::string_view WINDOW_GEOMETRY_KEY = "window";

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowGeometry&) const = default;
};
std::string format_geometry(const WindowGeometry& g);
std::optional<WindowGeometry> parse_geometry(std::string_view text);

// Runs until the window is closed. Fails when there is no display or no OpenGL 3.3, or when the
// factory fails.
Result<void> run_shell(ShellOptions options, const AppFactory& factory);

}  // namespace varneth::ui

/*
 * Runs the application window from start to exit: opens storage, creates the window and ImGui,
 * builds the app through the factory, then loops until the window or the app asks to close. The
 * loop sleeps while nothing happens; input callbacks and repaint requests wake it for a short run
 * of frames, and deadlines wake it for one. State is saved at intervals and once more at the end,
 * before the parts are taken down in dependency order. GLFW and ImGui are used from the calling
 * thread, which has to be the main thread.
 */
#include "ui/shell.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include "core/data_dir.h"
#include "core/frame_stats.h"
#include "core/log.h"
#include "ui/fonts.h"
#include "ui/item_map.h"
#include "ui/scale.h"
#include "ui/ui_state.h"

// Declared by hand because GLFW_INCLUDE_NONE keeps GLFW from bringing in an OpenGL header.
extern "C" void glClearColor(float, float, float, float);
extern "C" void glClear(unsigned int);
extern "C" void glViewport(int, int, int, int);

namespace varneth::ui {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::ui::shell";
constexpr unsigned int GL_COLOR_BUFFER_BIT_ = 0x00004000;
// Frames drawn after each event, so hover states and layouts settle.
constexpr int FRAMES_AFTER_EVENT = 3;
// While a text field has focus its cursor blinks.
constexpr double CURSOR_BLINK_S = 0.4;
// How often the frame times are summed up in the diagnostic log (DEBUG, only while drawing).
constexpr std::chrono::seconds FRAME_STATS_INTERVAL{5};

// GLFW calls report failure only by their return value; the reason arrives through the callback
// and is kept here for the error messages of run_shell.
std::string last_glfw_error;
void on_glfw_error(int code, const char* text) {
    last_glfw_error = fmt::format("GLFW error {}: {}", code, text ? text : "");
}

// Any input wakes the loop; the ImGui backend chains to these callbacks.
bool event_seen = false;
// A plain bool is enough: GLFW runs these callbacks on the main thread, from inside the poll and
// wait calls of the loop.
void mark_event() {
    event_seen = true;
}
void on_cursor(GLFWwindow*, double, double) {
    mark_event();
}
void on_button(GLFWwindow*, int, int, int) {
    mark_event();
}
void on_scroll(GLFWwindow*, double, double) {
    mark_event();
}
void on_key(GLFWwindow*, int, int, int, int) {
    mark_event();
}
void on_char(GLFWwindow*, unsigned int) {
    mark_event();
}
void on_enter(GLFWwindow*, int) {
    mark_event();
}
void on_focus(GLFWwindow*, int) {
    mark_event();
}
void on_size(GLFWwindow*, int, int) {
    mark_event();
}
void on_refresh(GLFWwindow*) {
    mark_event();
}
void on_scale(GLFWwindow*, float, float) {
    mark_event();
}

// The whole text must be one number: "12" and "-12" pass, while "", "+12", " 12" and "12x" give
// nothing.
std::optional<int> to_int(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

struct Storage {
    std::optional<KvStore> store;
    KvStore* get() { return store ? &*store : nullptr; }
};

// Without a data directory the storage stays empty. The program still runs: the factory gets a
// null store and save_all does nothing.
Storage open_storage() {
    Storage s;
    auto dir = user_data_dir();
    if (!dir) {
        LOG_ERROR("No storage: {}", dir.error().to_string());
        return s;
    }
    s.store = KvStore::open(*dir / KV_STORE_FILE);
    return s;
}

// Collects the app's state and the window geometry in the store, then writes the store out. It
// reads from both the window and the app, so both must still exist.
void save_all(ShellApp* app, GLFWwindow* window, Storage& storage) {
    KvStore* store = storage.get();
    if (!store) return;
    if (app) app->save(*store);
    WindowGeometry g;
    glfwGetWindowPos(window, &g.x, &g.y);
    glfwGetWindowSize(window, &g.width, &g.height);
    // An empty size would be refused by parse_geometry at the next start, so the geometry stored
    // earlier is kept instead.
    if (g.width > 0 && g.height > 0) store->set(std::string(WINDOW_GEOMETRY_KEY), format_geometry(g));
    // A directory or an unreadable file that could not be kept stands in the store's place:
    // nothing is saved over it (that was said once, at start).
    if (store->saving_disabled()) return;
    if (auto flushed = store->flush(); !flushed)
        LOG_ERROR("Failed to save state: {}", flushed.error().to_string());
}

}  // namespace

std::string format_geometry(const WindowGeometry& g) {
    return fmt::format("{},{},{},{}", g.x, g.y, g.width, g.height);
}

// Reads back what format_geometry writes, for example "-20,50,1280,720". The position may be
// negative, but width and height must lie in 1..65535.
std::optional<WindowGeometry> parse_geometry(std::string_view text) {
    int values[4];
    for (int i = 0; i < 4; ++i) {
        // The first three fields end at a comma and the fourth takes all that is left, so a fifth
        // field makes it fail: in "1,2,3,4,5" the last field reads "4,5".
        const size_t comma = i < 3 ? text.find(',') : text.size();
        if (comma == std::string_view::npos) return std::nullopt;
        auto v = to_int(text.substr(0, comma));
        if (!v) return std::nullopt;
        values[i] = *v;
        text = i < 3 ? text.substr(comma + 1) : std::string_view{};
    }
    if (values[2] < 1 || values[3] < 1 || values[2] > 65535 || values[3] > 65535) return std::nullopt;
    return WindowGeometry{values[0], values[1], values[2], values[3]};
}

// Returns an error if a step of the start fails, and an empty result after a normal close. The
// factory receives a context with both backends running.
Result<void> run_shell(ShellOptions options, const AppFactory& factory) {
    using Clock = std::chrono::steady_clock;
    // The steps of the start, for the line logged after the first frame.
    struct {
        Clock::time_point shell, glfw, window, fonts, imgui, app, objects, update, drawn;
    } at;
    at.shell = Clock::now();
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return make_error("cannot initialise GLFW: {}", last_glfw_error);
    at.glfw = Clock::now();
    // Declared before the window guard, so it is destroyed after it and the window is gone by the
    // time GLFW terminates.
    struct GlfwGuard {
        ~GlfwGuard() { glfwTerminate(); }
    } glfw_guard;

    Storage storage = open_storage();
    std::optional<WindowGeometry> geometry;
    if (auto* store = storage.get()) {
        if (auto text = store->get(WINDOW_GEOMETRY_KEY)) geometry = parse_geometry(*text);
    }

    float native_scale = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        float sx = 1.0f, sy = 1.0f;
        glfwGetMonitorContentScale(monitor, &sx, &sy);
        if (sx > 0) native_scale = sx;
    }

    // The font atlas is built while the window and its GL context are made, which take longer;
    // no ImGui context exists until both are done. Declared first, so it outlives the context.
    std::unique_ptr<ImFontAtlas> prebuilt_atlas;
    // A jthread joins in its destructor. Being declared after the atlas it writes to, it is
    // finished before that atlas is destroyed, also when window creation fails and the function
    // returns early.
    std::jthread atlas_builder;
    if (options.prebuild_fonts)
        atlas_builder = std::jthread([&] { prebuilt_atlas = options.prebuild_fonts(native_scale); });

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
    // A stored size is already in window units and is used as it is; only the default is scaled,
    // so a width of 800 at scale 1.5 gives 1200.
    const int width =
        geometry ? geometry->width : static_cast<int>(std::lround(options.width * native_scale));
    const int height =
        geometry ? geometry->height : static_cast<int>(std::lround(options.height * native_scale));
    GLFWwindow* window = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
    if (!window) return make_error("cannot create the window: {}", last_glfw_error);
    struct WindowGuard {
        GLFWwindow* w;
        ~WindowGuard() { glfwDestroyWindow(w); }
    } window_guard{window};
    if (geometry) glfwSetWindowPos(window, geometry->x, geometry->y);
    if (!options.icon.rgba.empty()) {
        GLFWimage image{options.icon.width, options.icon.height, options.icon.rgba.data()};
        glfwSetWindowIcon(window, 1, &image);
    }
    // The swap interval and the OpenGL backend below act on the current context, so this comes
    // before both.
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    // Set before the ImGui backend installs its own callbacks, because it remembers those it finds
    // and calls them too. Set afterwards, these would replace ImGui's and cut it off from the
    // input.
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetMouseButtonCallback(window, on_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetCursorEnterCallback(window, on_enter);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetFramebufferSizeCallback(window, on_size);
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetWindowContentScaleCallback(window, on_scale);

    IMGUI_CHECKVERSION();
    at.window = Clock::now();
    // The join makes the finished atlas visible to this thread; prebuilt_atlas must not be read
    // before it. Without a prebuild function there is no thread to join.
    if (atlas_builder.joinable()) atlas_builder.join();
    at.fonts = Clock::now();
    // With a null atlas the context creates and owns one; a given atlas stays the caller's to
    // free.
    ImGuiContext* ctx = ImGui::CreateContext(prebuilt_atlas.get());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // ImGui's own memory is not kept between runs
    io.LogFilename = nullptr;
    UiState& state = ui_state(ctx);
    // The atlas was built for the primary monitor's scale, which can differ from the scale of the
    // window read below.
    if (prebuilt_atlas) state.prebuilt_fonts_pixels_per_point = native_scale;
    {
        float sx = 1.0f, sy = 1.0f;
        glfwGetWindowContentScale(window, &sx, &sy);
        state.native_pixels_per_point = sx > 0 ? sx : native_scale;
        state.pixels_per_point = state.native_pixels_per_point;
    }
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true) || !ImGui_ImplOpenGL3_Init("#version 330 core")) {
        destroy_ui_state(ctx);
        ImGui::DestroyContext(ctx);
        return make_error("cannot initialise OpenGL 3.3: {}", last_glfw_error);
    }
    // The backend draws from its own texture copy of the atlas, so after a rebuild the old texture
    // has to be replaced.
    state.on_fonts_rebuilt = [] {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    };
    // glfwPostEmptyEvent may be called from any thread and ends a wait in progress. It runs no
    // input callback, so the loop asks take_repaint_request separately.
    set_repaint_waker([] { glfwPostEmptyEvent(); });

    at.imgui = Clock::now();
    auto last_save = Clock::now();
    const auto save_interval = std::chrono::duration<double>(options.save_interval_s);
    auto made = factory(ctx, storage.get());
    if (!made) {
        // Undoes the setup in reverse; the waker goes first, and the backends shut down while
        // their context still exists.
        set_repaint_waker({});
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        destroy_ui_state(ctx);
        ImGui::DestroyContext(ctx);
        return std::unexpected(std::move(made.error()));
    }
    std::unique_ptr<ShellApp> app = std::move(*made);
    // For the window tests, which find widgets by name (VARNETH_ITEM_MAP).
    std::unique_ptr<ItemMapWriter> item_map = ItemMapWriter::from_environment(ctx);
    at.app = Clock::now();
    // Zero equals no real scale, so without installed fonts the first apply_pending_scale cannot
    // return early and does set up the style.
    state.applied_pixels_per_point = state.fonts_installed ? state.applied_pixels_per_point : 0.0f;
    ShellFrame frame;
    int frames_left = FRAMES_AFTER_EVENT;
    bool first_frame_logged = false;
    FrameStats frame_stats(FRAME_STATS_INTERVAL);
    // ImGui's clock only moves when a frame starts; between frames, "now" on that clock is the
    // last frame's time plus the wall time since. Repaint deadlines are kept on ImGui's clock.
    double last_frame_wall = glfwGetTime();
    // For example, if the last frame started at 10.0 on ImGui's clock and 0.5 s have passed since,
    // this gives 10.5.
    auto imgui_now = [&] { return ImGui::GetTime() + (glfwGetTime() - last_frame_wall); };

    while (!glfwWindowShouldClose(window) && !frame.close_requested()) {
        if (frames_left <= 0) {
            // Sleep until input, a repaint request, a pending animation or the next save.
            double timeout =
                std::chrono::duration<double>(save_interval - (Clock::now() - last_save)).count();
            // The nearest deadline wins: with a save due in 20 s, a repaint in 0.1 s and a focused
            // text field, the wait is 0.1 s.
            timeout = std::min(timeout, state.repaint_at - imgui_now());
            if (io.WantTextInput) timeout = std::min(timeout, CURSOR_BLINK_S);
            // A deadline already passed makes the timeout negative, which GLFW does not accept; 0
            // just handles waiting events and returns.
            glfwWaitEventsTimeout(std::max(timeout, 0.0));
        } else {
            glfwPollEvents();
        }
        // The single | evaluates both sides. With || a seen event would skip take_repaint_request
        // and leave its request standing for a later pass.
        const bool woken = std::exchange(event_seen, false) | take_repaint_request();
        // A passed deadline or a cursor blink draws this one frame without refilling frames_left,
        // so the loop goes back to sleep afterwards.
        const bool due = imgui_now() >= state.repaint_at || (io.WantTextInput && frames_left <= 0);
        if (woken) frames_left = FRAMES_AFTER_EVENT;
        if (glfwWindowShouldClose(window)) break;  // a close request is always granted

        if (woken || due || frames_left > 0) {
            const auto frame_start = Clock::now();
            // Scale and glyph changes are applied before NewFrame, because the font atlas must not
            // change while a frame is being built.
            apply_pending_scale(ctx);
            apply_pending_glyphs(ctx);
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            if (!first_frame_logged) at.objects = Clock::now();
            last_frame_wall = glfwGetTime();
            // Means no deadline. Reset before update, so that whatever still needs a later frame
            // has to ask again during this one.
            state.repaint_at = 1e300;
            app->update(ctx, frame);
            request_repaint_for_pending_hover();
            if (!first_frame_logged) at.update = Clock::now();
            state.first_frame = false;
            ImGui::Render();
            int fb_w = 0, fb_h = 0;
            // Asked for separately because the framebuffer is measured in pixels and can differ
            // from the window size in screen coordinates.
            glfwGetFramebufferSize(window, &fb_w, &fb_h);
            glViewport(0, 0, fb_w, fb_h);
            const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
            glClearColor(bg.x, bg.y, bg.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT_);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
            if (item_map) item_map->frame_drawn();
            --frames_left;
            if (auto summary = frame_stats.record(frame_start, Clock::now())) {
                using Ms = std::chrono::duration<double, std::milli>;
                LOG_DEBUG("Frames: {} in {:.1f} s, slowest {:.1f} ms", summary->frames,
                          Ms(summary->span).count() / 1000.0, Ms(summary->slowest).count());
            }
            if (!first_frame_logged) {
                first_frame_logged = true;
                at.drawn = Clock::now();
                auto ms = [](Clock::time_point a, Clock::time_point b) {
                    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
                };
                // Each part runs from one time stamp to the next, so together they cover the whole
                // start. Each is cut to whole milliseconds, so their sum can fall slightly short
                // of the total.
                LOG_INFO(
                    "First frame drawn {} ms after start (before the shell {}, GLFW {}, window {}, waiting "
                    "for "
                    "fonts {}, ImGui {}, application {}, GL objects {}, first update {}, drawing {})",
                    ms(options.started, at.drawn), ms(options.started, at.shell), ms(at.shell, at.glfw),
                    ms(at.glfw, at.window), ms(at.window, at.fonts), ms(at.fonts, at.imgui),
                    ms(at.imgui, at.app), ms(at.app, at.objects), ms(at.objects, at.update),
                    ms(at.update, at.drawn));
            }
        }
        // Checked on every pass, drawn or not, since the wait above ends in time for it. The
        // interval restarts even if the save failed, so a failure is not retried at once.
        if (Clock::now() - last_save >= save_interval) {
            save_all(app.get(), window, storage);
            last_save = Clock::now();
        }
    }

    save_all(app.get(), window, storage);
    // The item map and the app go while the context and OpenGL are still usable, then the
    // backends, then the context. The guards destroy the window and end GLFW on return.
    item_map.reset();
    app.reset();
    set_repaint_waker({});
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    destroy_ui_state(ctx);
    ImGui::DestroyContext(ctx);
    return {};
}

}  // namespace varneth::ui

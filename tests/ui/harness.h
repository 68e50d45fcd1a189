#pragma once
// Headless ImGui for testing views through their real drawing code.
//
// A Harness owns an ImGui context with no window and no renderer: a fixed display size, the
// program's embedded fonts (or ImGui's default one), frames run by the test, mouse and keys
// injected as events, and every widget of the last frame findable by its label.
//
//     ui_test::Harness h;                      // 1600 x 800, real fonts
//     h.set_body([&] { app.update(h.ctx(), frame); });
//     h.step();                                // one frame
//     ASSERT_TRUE(h.find("Context"));          // label before "##", or the whole label
//     h.click("View");  h.click("Theme");  h.click("Mocha");
//     h.press(ImGuiMod_Alt | ImGuiKey_C, 'c'); // key chord, optionally with the character it types
//
// Labels: ImGui reports buttons, menu items, selectables, text fields, checkboxes and our dock
// tabs ("<title>##dock_tab_N", close buttons "Close <title>##...") with their labels; plain text
// is reported when drawn with ui::label / ui::centered_label.
// Frames advance ImGui's clock by 1/60 s each (advance_time for longer waits).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/item_map.h"

namespace varneth::ui_test {

struct Item {
    ImGuiID id = 0;
    std::string label;  // as given to ImGui, "##" suffix included
    ImRect rect;
    ImGuiItemStatusFlags flags = 0;
    std::string window;  // name of the window it was drawn in
};

class Harness {
  public:
    struct Options {
        ImVec2 display{1600, 800};
        bool real_fonts = true;  // the embedded fonts; false: ImGui's default font only
        float pixels_per_point = 1.0f;
    };
    Harness();
    explicit Harness(Options options);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    ImGuiContext* ctx() const { return ctx_; }

    // What every frame draws.
    void set_body(std::function<void()> body) { body_ = std::move(body); }
    // Runs `n` frames (apply pending scale, NewFrame, body, Render).
    void step(int n = 1);
    // Runs frames until `seconds` of ImGui time have passed.
    void advance_time(double seconds);
    int frame_count() const { return frames_; }

    // Items of the last frame.
    const std::vector<Item>& items() const { return items_; }
    // The last item whose label (before "##", or whole) equals `label`.
    const Item* find(std::string_view label) const;
    std::vector<const Item*> find_all(std::string_view label) const;

    // Input. Each helper runs the frames needed for ImGui to see it.
    void move_mouse(ImVec2 pos);
    void mouse_button(bool down, int button = 0);
    // Hovers the item's centre, presses, releases and draws one more frame. False when no such
    // item was drawn.
    bool click(std::string_view label);
    void click_at(ImVec2 pos);
    // Presses a mouse button at `from`, moves to `to` in a few steps, releases.
    void drag(ImVec2 from, ImVec2 to);
    // Key chord down and up; `typed` is queued as text between them (as a real keyboard does).
    void press(ImGuiKeyChord chord, ImWchar typed = 0);
    void key(ImGuiKey key, bool down);
    void type(std::string_view text);

  private:
    ImGuiContext* ctx_ = nullptr;
    std::function<void()> body_;
    std::vector<Item> items_;
    ui::ItemCollector collector_;  // the items the hooks report during a frame
    int frames_ = 0;
};

}  // namespace varneth::ui_test

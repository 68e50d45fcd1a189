/*
 * Runs ImGui frames without a window and records the items each one reports. The constructor hooks
 * an observer into its own context; during a frame the observer fills collector_, and step() then
 * moves the result into items_, which the label lookups read. Input helpers queue events on
 * ImGui's IO and mostly run frames themselves, since ImGui sees an event only at a NewFrame. A
 * pointer from a lookup points into items_, so it dies with the next frame: copy its rect or id
 * before stepping.
 */
#include "harness.h"

#include <unordered_map>

#include "ui/fonts.h"
#include "ui/item_hooks.h"
#include "ui/scale.h"
#include "ui/ui_state.h"

namespace varneth::ui_test {

namespace {
// Cuts at the first "##", so "Close a##b" gives "Close a" and "##field" gives an empty string;
// such an item is found only by its whole label.
std::string_view visible_part(std::string_view label) {
    const size_t hashes = label.find("##");
    return hashes == std::string_view::npos ? label : label.substr(0, hashes);
}
}  // namespace

Harness::Harness() : Harness(Options{}) {}

Harness::Harness(Options options) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    (void)previous;
    // CreateContext leaves an already current context in place, so the new one has to be selected
    // explicitly.
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // No settings file is read or written, so window positions cannot carry over from one test to
    // another.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = options.display;
    io.DeltaTime = 1.0f / 60.0f;
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    ui::UiState& state = ui::ui_state(ctx_);
    state.pixels_per_point = options.pixels_per_point;
    state.native_pixels_per_point = options.pixels_per_point;
    if (options.real_fonts) {
        ui::install_fonts(ctx_);
    } else {
        io.Fonts->AddFontDefault();
        io.Fonts->Build();
    }

    ui::set_item_hook_observer(
        ctx_, ui::ItemHookObserver{
                  .item_add =
                      [this](ImGuiContext* g, ImGuiID id, const ImRect& bb, const ImGuiLastItemData*) {
                          if (g == ctx_) collector_.item_add(g, id, bb);
                      },
                  .item_info =
                      [this](ImGuiContext* g, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
                          if (g == ctx_) collector_.item_info(g, id, label, flags);
                      }});
}

Harness::~Harness() {
    // The observer captures this and reports into collector_, so it is removed before the state
    // and context go.
    ui::set_item_hook_observer(ctx_, {});
    ui::destroy_ui_state(ctx_);
    ImGui::DestroyContext(ctx_);
}

void Harness::step(int n) {
    ImGui::SetCurrentContext(ctx_);
    for (int i = 0; i < n; ++i) {
        ui::apply_pending_scale(ctx_);
        ui::apply_pending_glyphs(ctx_);
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        (void)collector_.take();
        ImGui::NewFrame();
        // Pushed far into the future before the body runs, so that an earlier time found after the
        // step was asked for during this frame.
        ui::ui_state().repaint_at = 1e300;
        if (body_) body_();
        ImGui::Render();
        ui::ui_state().first_frame = false;
        items_.clear();
        // The take() before NewFrame dropped leftovers, so this one holds just the current frame's
        // items.
        for (ui::SeenItem& seen : collector_.take())
            items_.push_back(Item{seen.id, std::move(seen.label), seen.rect, seen.status,
                                  seen.window ? seen.window->Name : ""});
        ++frames_;
    }
}

void Harness::advance_time(double seconds) {
    // Rounds down and adds one frame: 0.5 s gives 31 frames, 0 s still gives one.
    const int n = static_cast<int>(seconds * 60.0) + 1;
    step(n);
}

const Item* Harness::find(std::string_view label) const {
    // Searches backwards, so of several items sharing a label the one reported last wins.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (it->label == label || visible_part(it->label) == label) return &*it;
    }
    return nullptr;
}

std::vector<const Item*> Harness::find_all(std::string_view label) const {
    std::vector<const Item*> out;
    for (const auto& item : items_)
        if (item.label == label || visible_part(item.label) == label) out.push_back(&item);
    return out;
}

void Harness::move_mouse(ImVec2 pos) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().AddMousePosEvent(pos.x, pos.y);
    step();
}

void Harness::mouse_button(bool down, int button) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().AddMouseButtonEvent(button, down);
    step();
}

void Harness::click_at(ImVec2 pos) {
    move_mouse(pos);
    step();  // a frame with the pointer hovering before the press
    mouse_button(true);
    mouse_button(false);
    step();  // what the click changed is drawn
}

bool Harness::click(std::string_view label) {
    const Item* item = find(label);
    if (!item) return false;
    // The centre is copied before any frame runs, as the first step frees the item. True means the
    // item was found, not that the click reached it: a window on top would take it.
    click_at(item->rect.GetCenter());
    return true;
}

void Harness::drag(ImVec2 from, ImVec2 to) {
    move_mouse(from);
    step();
    mouse_button(true);
    constexpr int STEPS = 6;
    for (int i = 1; i <= STEPS; ++i) {
        // t runs from 1/6 to 1, so the sixth move lands exactly on `to` before the release.
        const float t = static_cast<float>(i) / STEPS;
        move_mouse(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t));
    }
    step();
    mouse_button(false);
    step();
}

// Only queues the event and runs no frame, so a modifier can be held down across a following
// drag().
void Harness::key(ImGuiKey k, bool down) {
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().AddKeyEvent(k, down);
}

void Harness::press(ImGuiKeyChord chord, ImWchar typed) {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    const auto k = static_cast<ImGuiKey>(chord & ~ImGuiMod_Mask_);
    const std::pair<ImGuiKeyChord, ImGuiKey> mods[] = {{ImGuiMod_Ctrl, ImGuiKey_LeftCtrl},
                                                       {ImGuiMod_Shift, ImGuiKey_LeftShift},
                                                       {ImGuiMod_Alt, ImGuiKey_LeftAlt},
                                                       {ImGuiMod_Super, ImGuiKey_LeftSuper}};
    // Each modifier is sent both as ImGui's modifier flag and as its left-hand key, down before
    // the main key and up after it, so the key press is seen with the modifiers held.
    for (auto [mod, mod_key] : mods) {
        if (chord & mod) {
            io.AddKeyEvent(static_cast<ImGuiKey>(mod), true);
            io.AddKeyEvent(mod_key, true);
        }
    }
    io.AddKeyEvent(k, true);
    if (typed) io.AddInputCharacter(typed);
    io.AddKeyEvent(k, false);
    for (auto [mod, mod_key] : mods) {
        if (chord & mod) {
            io.AddKeyEvent(static_cast<ImGuiKey>(mod), false);
            io.AddKeyEvent(mod_key, false);
        }
    }
    step(4);  // the event queue hands fast key changes over a few frames
}

void Harness::type(std::string_view text) {
    ImGui::SetCurrentContext(ctx_);
    // Copied into a string because ImGui expects a terminating null, which a string_view need not
    // have.
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    step(2);
}

}  // namespace varneth::ui_test

#pragma once
// ImGui calls these hooks for every item it adds while `TestEngineHookItems` is set; the window
// tests install an observer to find widgets by label and id. The program installs none.

#include <functional>

#include <imgui.h>
#include <imgui_internal.h>

namespace varneth::ui {

struct ItemHookObserver {
    std::function<void(ImGuiContext*, ImGuiID, const ImRect&, const ImGuiLastItemData*)> item_add;
    std::function<void(ImGuiContext*, ImGuiID, const char* label, ImGuiItemStatusFlags)> item_info;
};

// Installs (or, with an empty observer, removes) the observer and switches the hooks on or off
// for the given context.
void set_item_hook_observer(ImGuiContext* ctx, ItemHookObserver observer);

}  // namespace varneth::ui

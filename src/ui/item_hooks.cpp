/*
 * Defines the global hook functions that ImGui expects from its test engine and passes item calls
 * on to one process-wide observer. The observer is shared by all contexts, while the switch that
 * makes ImGui call the hooks belongs to a single context.
 */
#include "ui/item_hooks.h"

namespace varneth::ui {

namespace {
ItemHookObserver& observer() {
    static ItemHookObserver o;
    return o;
}
}  // namespace

void set_item_hook_observer(ImGuiContext* ctx, ItemHookObserver o) {
    // Worked out before the move below, which leaves `o` in an unspecified state.
    const bool on = static_cast<bool>(o.item_add) || static_cast<bool>(o.item_info);
    observer() = std::move(o);
    if (ctx) ctx->TestEngineHookItems = on;
}

}  // namespace varneth::ui

void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, ImGuiID id, const ImRect& bb,
                                 const ImGuiLastItemData* item_data) {
    if (auto& f = varneth::ui::observer().item_add) f(ctx, id, bb, item_data);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* ctx, ImGuiID id, const char* label,
                                  ImGuiItemStatusFlags flags) {
    if (auto& f = varneth::ui::observer().item_info) f(ctx, id, label, flags);
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) {
    return nullptr;
}

#pragma once
// The item map: the labelled items of the last drawn frame with their rectangles in window pixels,
// written to a file for the window tests, which find widgets by name through it instead of by
// position. Set VARNETH_ITEM_MAP=/path/file to have the program write it; without the variable
// nothing is installed and ImGui's item hooks stay off.
//
// The file is replaced whole (temp file + rename) after a drawn frame whose map differs from the
// last one written. Tab-separated lines:
//     frame  <n>                      ImGui's frame number of the frame it describes
//     size   <width> <height>         the window in pixels
//     scale  <ui scale>               e.g. 1.3
//     item   <x0> <y0> <x1> <y1> <visibility> <states> <label>
// Coordinates are window pixels, x1/y1 exclusive; the rectangle is the part left inside the
// item's clip rectangle when there is one. Visibility: "shown", "clipped" (cut away by its window
// or table cell), "covered" (another window that takes the mouse lies over its centre) or
// "hidden" (its window is not shown in this frame, e.g. a popup on its first frame). States,
// comma-separated, or "-": checked/unchecked, open/closed, disabled, active. The label is as
// given to ImGui, "##" part included; tab, line feed, carriage return and backslash are written
// as \t, \n, \r and \\.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace varneth::ui {

struct SeenItem {
    ImGuiID id = 0;
    std::string label;  // as given to ImGui, "##" part included
    ImRect rect;        // the whole item
    ImRect clip;        // its window's clip rectangle when it was added
    ImGuiItemStatusFlags status = 0;
    bool disabled = false;
    ImGuiWindow* window = nullptr;  // the window it was drawn in
    bool is_window = false;         // a window registering itself
};

// Gathers the labelled items of a frame from the item hooks (ItemAdd gives the rectangle,
// ItemInfo the label).
class ItemCollector {
  public:
    void item_add(ImGuiContext* g, ImGuiID id, const ImRect& bb);
    void item_info(ImGuiContext* g, ImGuiID id, const char* label, ImGuiItemStatusFlags flags);
    // The items seen since the last call.
    std::vector<SeenItem> take();

  private:
    std::vector<SeenItem> items_;
    ImGuiID last_added_id_ = 0;
    ImRect last_added_rect_;
};

enum class ItemVisibility { Shown, Clipped, Covered, Hidden };

// After ImGui::Render, when the windows are in display order.
ItemVisibility item_visibility(const ImGuiContext& g, const SeenItem& item);

// The map of a frame without its "frame" line.
std::string format_item_map(const ImGuiContext& g, const std::vector<SeenItem>& items, float scale);

class ItemMapWriter {
  public:
    // Writes to `path` from now on: installs the item hooks on `ctx`.
    ItemMapWriter(ImGuiContext* ctx, std::filesystem::path path);
    ~ItemMapWriter();
    ItemMapWriter(const ItemMapWriter&) = delete;
    ItemMapWriter& operator=(const ItemMapWriter&) = delete;

    // A writer for the file named by VARNETH_ITEM_MAP; none when the variable is unset or empty.
    static std::unique_ptr<ItemMapWriter> from_environment(ImGuiContext* ctx);

    // After a drawn frame: writes its map when it differs from the last one written.
    void frame_drawn();

  private:
    ImGuiContext* ctx_;
    std::filesystem::path path_;
    ItemCollector collector_;
    std::string last_written_;
    bool failing_ = false;
};

}  // namespace varneth::ui

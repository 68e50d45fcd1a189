/*
 * Turns ImGui's item hooks into a text map of the labelled items in a frame. During the frame the
 * collector pairs each label with a rectangle; once the frame is rendered, frame_drawn takes the
 * items, has each one's visibility judged against the window order, and replaces the file if the
 * text changed. Collected items hold plain window pointers, so they are meant to be used right
 * after their own frame.
 */
#include "ui/item_map.h"

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "ui/item_hooks.h"
#include "ui/ui_state.h"

namespace varneth::ui {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::ui::item_map";

// Touching edges count as empty, and so does a NaN coordinate, since a comparison with NaN is
// false.
bool is_empty(const ImRect& r) {
    return !(r.Min.x < r.Max.x && r.Min.y < r.Max.y);
}

// The part of the item a click can reach: inside its clip rectangle, unless it was drawn outside
// every window (over everything).
ImRect visible_rect(const SeenItem& item) {
    // ClipWithFull keeps the result inside the clip rectangle even without overlap: x 10..50
    // against a clip of 60..100 becomes 60..60, which is_empty then recognises.
    ImRect r = item.rect;
    if (item.window && !item.window->IsFallbackWindow) r.ClipWithFull(item.clip);
    return r;
}

// Tabs and line feeds separate fields and lines in the map, so a raw one in a label would break
// the format. Escaping the backslash as well keeps a label's own "\t" apart from an escaped tab.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
}

std::string_view visibility_name(ItemVisibility v) {
    switch (v) {
        case ItemVisibility::Shown:
            return "shown";
        case ItemVisibility::Clipped:
            return "clipped";
        case ItemVisibility::Covered:
            return "covered";
        case ItemVisibility::Hidden:
            break;
    }
    return "hidden";
}

// Joins the words that apply with commas, for example "checked,disabled". A checked or open word
// appears only for items that ImGui marks as checkable or openable.
std::string states(const ImGuiContext& g, const SeenItem& item) {
    std::string out;
    auto add = [&out](std::string_view word) {
        if (!out.empty()) out += ',';
        out += word;
    };
    if (item.status & ImGuiItemStatusFlags_Checkable)
        add(item.status & ImGuiItemStatusFlags_Checked ? "checked" : "unchecked");
    if (item.status & ImGuiItemStatusFlags_Openable)
        add(item.status & ImGuiItemStatusFlags_Opened ? "open" : "closed");
    if (item.disabled) add("disabled");
    // ActiveId is 0 while nothing is active, so without the first test every item with id 0 would
    // then count as active.
    if (item.id != 0 && g.ActiveId == item.id) add("active");
    return out.empty() ? "-" : out;
}

}  // namespace

// Only remembers the latest rectangle; the item is recorded when item_info brings its label. An
// item that is never given a label therefore leaves no entry.
void ItemCollector::item_add(ImGuiContext*, ImGuiID id, const ImRect& bb) {
    last_added_id_ = id;
    last_added_rect_ = bb;
}

void ItemCollector::item_info(ImGuiContext* g, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
    SeenItem item;
    item.id = id;
    item.label = label ? label : "";
    // A window registers under its own id, so finding the id among the windows tells it from an
    // ordinary item.
    item.is_window = g->WindowsById.GetVoidPtr(id) != nullptr;
    item.status = flags;
    item.window = g->CurrentWindow;
    item.clip = g->CurrentWindow ? g->CurrentWindow->ClipRect : ImRect();
    const bool is_last = g->LastItemData.ID == id;
    // LastItemData describes the item only while it is still the last one added; otherwise the
    // flags in force now are the nearest available.
    item.disabled =
        ((is_last ? g->LastItemData.InFlags : g->CurrentItemFlags) & ImGuiItemFlags_Disabled) != 0;
    if (id == last_added_id_) {
        // Also our own report_item: the rectangle it was given.
        item.rect = last_added_rect_;
    } else if (is_last) {
        item.rect = g->LastItemData.Rect;
    } else {
        // Named after other items were added: the rectangle it had when it was named before.
        item.rect = g->LastItemData.Rect;
        // Searched from the newest entry back, so if an id was recorded several times the latest
        // rectangle wins. Without a match the last item's rectangle stays.
        for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
            if (it->id == id) {
                item.rect = it->rect;
                break;
            }
        }
    }
    items_.push_back(std::move(item));
}

std::vector<SeenItem> ItemCollector::take() {
    std::vector<SeenItem> out = std::move(items_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly for the next
    // frame.
    items_.clear();
    last_added_id_ = 0;
    return out;
}

// Tests run from the item's own window outwards: whether it is drawn at all, whether any of the
// item survives clipping, and last whether another window lies over it. Only the centre of the
// visible part is tested, so an item covered at its edges still counts as shown.
ItemVisibility item_visibility(const ImGuiContext& g, const SeenItem& item) {
    const ImGuiWindow* window = item.window;
    if (!window) return ItemVisibility::Hidden;
    // Drawn outside every window (on the foreground list): over everything.
    if (window->IsFallbackWindow) return ItemVisibility::Shown;
    if (!window->Active || window->Hidden) return ItemVisibility::Hidden;
    const ImRect visible = visible_rect(item);
    if (is_empty(visible)) return ItemVisibility::Clipped;
    // Tooltips take no input: nothing counts as lying over them.
    if (window->RootWindow && (window->RootWindow->Flags & ImGuiWindowFlags_NoMouseInputs))
        return ItemVisibility::Shown;
    // The window a click at the item's centre goes to, found as ImGui finds the hovered window.
    const ImVec2 centre = visible.GetCenter();
    // The window list runs from back to front, so walking it from the end meets the topmost window
    // first, and the first one that contains the centre decides.
    for (int i = g.Windows.Size - 1; i >= 0; --i) {
        const ImGuiWindow* w = g.Windows[i];
        if (!w->Active || w->Hidden || (w->Flags & ImGuiWindowFlags_NoMouseInputs)) continue;
        if (!w->OuterRectClipped.Contains(centre)) continue;
        // Roots are compared because a child window is a separate entry in the list; a click on a
        // child of the same root does not count as covered.
        return w->RootWindow == window->RootWindow ? ItemVisibility::Shown : ItemVisibility::Covered;
    }
    return ItemVisibility::Shown;
}

std::string format_item_map(const ImGuiContext& g, const std::vector<SeenItem>& items, float scale) {
    std::string out = fmt::format("size\t{}\t{}\nscale\t{:.1f}\n", std::lround(g.IO.DisplaySize.x),
                                  std::lround(g.IO.DisplaySize.y), scale);
    for (const SeenItem& item : items) {
        // Windows register themselves as items too; the map holds what is drawn in them.
        if (item.is_window || item.label.empty()) continue;
        const ItemVisibility v = item_visibility(g, item);
        // A clipped item has no visible part left, so its whole rectangle is written, which still
        // tells a reader where it lies.
        const ImRect r = v == ItemVisibility::Clipped ? item.rect : visible_rect(item);
        // Rounded outwards so the whole pixels cover the item: x from 10.3 to 20.2 becomes 10 to
        // 21.
        out += fmt::format("item\t{}\t{}\t{}\t{}\t{}\t{}\t", std::floor(r.Min.x), std::floor(r.Min.y),
                           std::ceil(r.Max.x), std::ceil(r.Max.y), visibility_name(v), states(g, item));
        append_escaped(out, item.label);
        out += '\n';
    }
    return out;
}

ItemMapWriter::ItemMapWriter(ImGuiContext* ctx, std::filesystem::path path)
    : ctx_(ctx), path_(std::move(path)) {
    // The callbacks capture `this`, so the writer has to stay at one address and must remove them
    // before it goes.
    set_item_hook_observer(
        ctx_,
        ItemHookObserver{
            .item_add = [this](ImGuiContext* g, ImGuiID id, const ImRect& bb,
                               const ImGuiLastItemData*) { collector_.item_add(g, id, bb); },
            .item_info = [this](ImGuiContext* g, ImGuiID id, const char* label,
                                ImGuiItemStatusFlags flags) { collector_.item_info(g, id, label, flags); },
        });
    LOG_INFO("Writing the item map to {}", path_.string());
}

ItemMapWriter::~ItemMapWriter() {
    // Also clears the hook switch in the context, so the writer must be destroyed before the
    // context is.
    set_item_hook_observer(ctx_, {});
}

std::unique_ptr<ItemMapWriter> ItemMapWriter::from_environment(ImGuiContext* ctx) {
    const char* path = std::getenv("VARNETH_ITEM_MAP");
    if (!path || !*path) return nullptr;
    return std::make_unique<ItemMapWriter>(ctx, path);
}

void ItemMapWriter::frame_drawn() {
    const ImGuiContext& g = *ctx_;
    // Taken before any early return, so items never pile up over several frames and no window
    // pointer is kept beyond its frame.
    const std::vector<SeenItem> items = collector_.take();
    const UiState& state = ui_state(ctx_);
    // The applied scale is 0 until one has been applied; the wanted scale stands in for it then.
    const float scale =
        state.applied_pixels_per_point > 0 ? state.applied_pixels_per_point : state.pixels_per_point;
    std::string map = format_item_map(g, items, scale);
    // The map has no frame number in it yet. With the number included, every frame would differ
    // and the file would be rewritten each time.
    if (map == last_written_) return;
    // A reader sees the old map or the new one whole, never half of it.
    const std::filesystem::path tmp = path_.string() + fmt::format(".{}.tmp", getpid());
    const std::string text = fmt::format("frame\t{}\n", g.FrameCount) + map;
    bool ok = false;
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose stands first so the file is closed even after a short write; it can also report a
        // failure of the buffered data.
        ok = std::fclose(f) == 0 && ok;
    }
    std::error_code ec;
    if (ok) std::filesystem::rename(tmp, path_, ec);
    if (!ok || ec) {
        // Said once per run of failures, not on every frame.
        if (!failing_) LOG_ERROR("Failed to write the item map {}", path_.string());
        failing_ = true;
        std::filesystem::remove(tmp, ec);
        return;
    }
    failing_ = false;
    // Set only after a successful rename, so a failed map is tried again at the next drawn frame
    // even if nothing changed.
    last_written_ = std::move(map);
}

}  // namespace varneth::ui

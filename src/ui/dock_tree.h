#pragma once
// The dock: a binary tree of split nodes whose leaves hold tabs.
//
// Nodes are numbered as a complete binary tree: the root is node 0, the children of node n are
// 2n+1 (left or top) and 2n+2 (right or bottom). A horizontal split gives its left child
// `fraction` of the width, a vertical split its top child `fraction` of the height. The user
// drags separators, clicks and closes tabs, and drags a tab onto another leaf's tab bar (to join
// it) or onto one of its edges (to split it). Leaves left empty are removed.
//
// The tree knows nothing of what a tab is; a viewer draws them:
//     struct Viewer {
//         std::string title(Tab&);
//         void ui(Tab&, const ImRect& area);   // inside a child window covering `area`
//         bool on_close(Tab&);                 // true: the tab may close
//     };

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/dock_style.h"
#include "ui/fonts.h"

namespace varneth::ui {

enum class SplitDir { Left, Right, Above, Below };

// Where a dragged tab would land.
struct DropTarget {
    size_t node = 0;
    std::optional<SplitDir> split;  // none: join the leaf's tabs
    ImRect highlight;
};

template <class Tab>
class DockTree {
  public:
    struct Entry {
        Tab tab;
        uint64_t id = 0;  // stable across moves: keys the tab's widgets
    };
    struct Node {
        enum class Kind : uint8_t { Empty, Leaf, Horizontal, Vertical };
        Kind kind = Kind::Empty;
        float fraction = 0.5f;
        std::vector<Entry> tabs;
        size_t active = 0;
        size_t first_shown = 0;  // when the tabs do not fit: the first one on the bar
        ImRect rect;             // where it was drawn last

        bool is_leaf() const { return kind == Kind::Leaf; }
        bool is_split() const { return kind == Kind::Horizontal || kind == Kind::Vertical; }
    };

    explicit DockTree(Tab first) {
        nodes_.resize(1);
        nodes_[0].kind = Node::Kind::Leaf;
        nodes_[0].tabs.push_back(Entry{std::move(first), next_id_++});
        focused_ = 0;
    }

    const std::vector<Node>& nodes() const { return nodes_; }
    std::vector<Node>& nodes() { return nodes_; }
    std::optional<size_t> focused_leaf() const {
        if (focused_ && *focused_ < nodes_.size() && nodes_[*focused_].is_leaf()) return focused_;
        return std::nullopt;
    }
    void set_focused_node(size_t node) {
        if (node < nodes_.size() && nodes_[node].is_leaf()) focused_ = node;
    }

    // Splits `parent` (a leaf) and puts `tab` into the new leaf, which gets the focus.
    // Returns {old leaf, new leaf}.
    std::array<size_t, 2> split(size_t parent, SplitDir dir, float fraction, Tab tab) {
        const size_t first = 2 * parent + 1, second = 2 * parent + 2;
        if (nodes_.size() <= second) nodes_.resize(second + 1);
        Node old = std::move(nodes_[parent]);
        nodes_[parent] = Node{};
        nodes_[parent].kind =
            (dir == SplitDir::Left || dir == SplitDir::Right) ? Node::Kind::Horizontal : Node::Kind::Vertical;
        nodes_[parent].fraction = fraction;
        const bool new_first = dir == SplitDir::Left || dir == SplitDir::Above;
        const size_t new_leaf = new_first ? first : second;
        const size_t old_leaf = new_first ? second : first;
        nodes_[old_leaf] = std::move(old);
        nodes_[new_leaf] = Node{};
        nodes_[new_leaf].kind = Node::Kind::Leaf;
        nodes_[new_leaf].tabs.push_back(Entry{std::move(tab), next_id_++});
        focused_ = new_leaf;
        return {old_leaf, new_leaf};
    }
    std::array<size_t, 2> split_left(size_t p, float f, Tab t) {
        return split(p, SplitDir::Left, f, std::move(t));
    }
    std::array<size_t, 2> split_right(size_t p, float f, Tab t) {
        return split(p, SplitDir::Right, f, std::move(t));
    }
    std::array<size_t, 2> split_above(size_t p, float f, Tab t) {
        return split(p, SplitDir::Above, f, std::move(t));
    }
    std::array<size_t, 2> split_below(size_t p, float f, Tab t) {
        return split(p, SplitDir::Below, f, std::move(t));
    }

    // Adds the tab to a leaf, makes it that leaf's active tab and focuses the leaf.
    void push_to_leaf(size_t leaf, Tab tab) {
        Node& n = nodes_[leaf];
        n.kind = Node::Kind::Leaf;
        n.tabs.push_back(Entry{std::move(tab), next_id_++});
        n.active = n.tabs.size() - 1;
        focused_ = leaf;
    }
    void push_to_focused_leaf(Tab tab) {
        if (auto leaf = focused_leaf()) {
            push_to_leaf(*leaf, std::move(tab));
        } else {
            push_to_first_leaf(std::move(tab));
        }
    }
    void push_to_first_leaf(Tab tab) {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_[i].is_leaf()) {
                push_to_leaf(i, std::move(tab));
                return;
            }
        }
        nodes_.resize(std::max<size_t>(nodes_.size(), 1));
        push_to_leaf(0, std::move(tab));  // the tree was empty
    }

    // Takes a tab out; a leaf left empty is removed (the root stays, empty).
    Tab remove_tab(size_t node, size_t index) {
        Node& n = nodes_[node];
        Tab tab = std::move(n.tabs[index].tab);
        n.tabs.erase(n.tabs.begin() + static_cast<std::ptrdiff_t>(index));
        if (n.active >= index && n.active > 0) --n.active;
        if (n.tabs.empty()) remove_empty_leaves();
        return tab;
    }

    void set_active_tab(size_t node, size_t index) {
        if (node < nodes_.size() && index < nodes_[node].tabs.size()) nodes_[node].active = index;
    }

    // The first leaf in node order and the first tab in it that satisfies `pred`.
    template <class Pred>
    std::optional<std::pair<size_t, size_t>> find_tab(Pred&& pred) const {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            if (!nodes_[i].is_leaf()) continue;
            for (size_t t = 0; t < nodes_[i].tabs.size(); ++t) {
                if (pred(nodes_[i].tabs[t].tab)) return std::pair{i, t};
            }
        }
        return std::nullopt;
    }

    size_t num_tabs() const {
        size_t n = 0;
        for (const auto& node : nodes_)
            n += node.is_leaf() ? node.tabs.size() : 0;
        return n;
    }

    // Removes every leaf without tabs except a lone root; its sibling takes the parent's place.
    void remove_empty_leaves() {
        for (bool again = true; again;) {
            again = false;
            for (size_t i = 1; i < nodes_.size(); ++i) {
                if (nodes_[i].is_leaf() && nodes_[i].tabs.empty()) {
                    remove_leaf(i);
                    again = true;
                    break;
                }
            }
        }
        while (!nodes_.empty() && nodes_.size() > 1 && nodes_.back().kind == Node::Kind::Empty)
            nodes_.pop_back();
    }

    // Moves a tab to another leaf (join) or into a new leaf split off `target`.
    void move_tab(size_t from_node, size_t from_index, const DropTarget& target) {
        if (target.node >= nodes_.size() || !nodes_[target.node].is_leaf()) return;
        const bool same = target.node == from_node;
        if (same && (!target.split || nodes_[from_node].tabs.size() < 2)) return;
        Node& src = nodes_[from_node];
        Entry entry = std::move(src.tabs[from_index]);
        src.tabs.erase(src.tabs.begin() + static_cast<std::ptrdiff_t>(from_index));
        if (src.active >= from_index && src.active > 0) --src.active;
        if (target.split) {
            auto [old_leaf, new_leaf] = split(target.node, *target.split, 0.5f, std::move(entry.tab));
            (void)old_leaf;
            nodes_[new_leaf].tabs.back().id = entry.id;
        } else {
            Node& dst = nodes_[target.node];
            dst.tabs.push_back(std::move(entry));
            dst.active = dst.tabs.size() - 1;
            focused_ = target.node;
        }
        remove_empty_leaves();
    }

    // Draws the tree over `area`: separators, tab bars and the active tab of every leaf.
    template <class Viewer>
    void show(const ImRect& area, Viewer& viewer, const DockStyle& style);

    // Drag state, public for the tests that drive it.
    struct Drag {
        size_t node = 0;
        size_t index = 0;
        uint64_t id = 0;
        bool active = false;  // moved far enough to be a drag
    };
    const std::optional<Drag>& drag() const { return drag_; }

  private:
    void remove_leaf(size_t leaf) {
        if (leaf == 0) return;
        const size_t parent = (leaf - 1) / 2;
        const size_t sibling = (leaf % 2 == 1) ? leaf + 1 : leaf - 1;
        nodes_[leaf] = Node{};
        // Lift the sibling's subtree into the parent's place.
        std::vector<std::pair<size_t, Node>> moved;  // relative index -> node
        std::optional<size_t> focused_rel;
        collect(sibling, 0, moved, focused_rel);
        clear_subtree(parent);
        for (auto& [rel, node] : moved) {
            const size_t at = absolute(parent, rel);
            if (nodes_.size() <= at) nodes_.resize(at + 1);
            nodes_[at] = std::move(node);
        }
        if (focused_rel) {
            focused_ = absolute(parent, *focused_rel);
        } else if (focused_ && (*focused_ >= nodes_.size() || !nodes_[*focused_].is_leaf())) {
            focused_.reset();
        }
    }
    void collect(size_t at, size_t rel, std::vector<std::pair<size_t, Node>>& out,
                 std::optional<size_t>& focused_rel) {
        if (at >= nodes_.size() || nodes_[at].kind == Node::Kind::Empty) return;
        if (focused_ == at) focused_rel = rel;
        const bool split_node = nodes_[at].is_split();
        out.emplace_back(rel, std::move(nodes_[at]));
        nodes_[at] = Node{};
        if (split_node) {
            collect(2 * at + 1, 2 * rel + 1, out, focused_rel);
            collect(2 * at + 2, 2 * rel + 2, out, focused_rel);
        }
    }
    void clear_subtree(size_t at) {
        if (at >= nodes_.size()) return;
        nodes_[at] = Node{};
        clear_subtree(2 * at + 1);
        clear_subtree(2 * at + 2);
    }
    static size_t absolute(size_t root, size_t rel) {
        if (rel == 0) return root;
        const size_t parent_rel = (rel - 1) / 2;
        const size_t side = rel - (2 * parent_rel + 1);
        return 2 * absolute(root, parent_rel) + 1 + side;
    }

    template <class Viewer>
    void layout_and_draw(size_t node, const ImRect& rect, Viewer& viewer, const DockStyle& style);
    // The widest a tab may be so that all fit in `room` (tabs narrower keep their width), never
    // less than `min_w`.
    static float fit_tab_widths(const std::vector<float>& widths, float room, float spacing, float min_w) {
        float total = 0;
        for (float w : widths)
            total += w + spacing;
        if (total <= room) return FLT_MAX;
        std::vector<float> sorted = widths;
        std::sort(sorted.begin(), sorted.end());
        // With cap c, the tabs below c keep theirs, the others take c each.
        float below = 0;
        const size_t count = sorted.size();
        for (size_t k = 0; k < count; ++k) {
            const float c =
                (room - below - spacing * static_cast<float>(count)) / static_cast<float>(count - k);
            if (c <= sorted[k]) return std::max(c, min_w);
            below += sorted[k];
        }
        return min_w;
    }
    // The button at the bar's right end that lists every tab of the leaf; true when one was picked.
    bool list_button(size_t node, const ImRect& bar, float w, const DockStyle& style,
                     const std::vector<std::string>& titles);
    template <class Viewer>
    void draw_leaf(size_t node, const ImRect& rect, Viewer& viewer, const DockStyle& style);
    std::optional<DropTarget> drop_target(ImVec2 mouse, const DockStyle& style) const;

    std::vector<Node> nodes_;
    std::optional<size_t> focused_;
    uint64_t next_id_ = 1;
    std::optional<Drag> drag_;
    // Structural changes found while drawing, applied after the pass.
    std::optional<std::pair<size_t, size_t>> close_request_;
    std::optional<std::pair<Drag, DropTarget>> drop_;
};

// ---- drawing ----

template <class Tab>
template <class Viewer>
void DockTree<Tab>::show(const ImRect& area, Viewer& viewer, const DockStyle& style) {
    close_request_.reset();
    drop_.reset();
    if (nodes_.empty()) return;
    layout_and_draw(0, area, viewer, style);

    ImGuiIO& io = ImGui::GetIO();
    if (drag_ && drag_->active) {
        if (auto target = drop_target(io.MousePos, style)) {
            ImDrawList* fg = ImGui::GetForegroundDrawList();
            fg->AddRectFilled(target->highlight.Min, target->highlight.Max, style.drop_highlight);
            if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) drop_ = std::pair{*drag_, *target};
        }
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (drag_ && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) drag_.reset();

    if (close_request_) {
        auto [node, index] = *close_request_;
        if (node < nodes_.size() && index < nodes_[node].tabs.size() &&
            viewer.on_close(nodes_[node].tabs[index].tab)) {
            Tab removed = remove_tab(node, index);
            (void)removed;  // destroyed here
        }
    }
    if (drop_) {
        const auto& [drag, target] = *drop_;
        if (drag.node < nodes_.size() && drag.index < nodes_[drag.node].tabs.size() &&
            nodes_[drag.node].tabs[drag.index].id == drag.id)
            move_tab(drag.node, drag.index, target);
    }
}

template <class Tab>
template <class Viewer>
void DockTree<Tab>::layout_and_draw(size_t node, const ImRect& rect, Viewer& viewer, const DockStyle& style) {
    if (node >= nodes_.size()) return;
    Node& n = nodes_[node];
    n.rect = rect;
    if (n.is_leaf()) {
        draw_leaf(node, rect, viewer, style);
        return;
    }
    if (!n.is_split()) return;
    const bool horizontal = n.kind == Node::Kind::Horizontal;
    const float sep = style.separator_width;
    const float total = horizontal ? rect.GetWidth() : rect.GetHeight();
    const float at = (horizontal ? rect.Min.x : rect.Min.y) + std::round(total * n.fraction);
    ImRect first = rect, second = rect, bar = rect;
    if (horizontal) {
        first.Max.x = at - sep / 2;
        second.Min.x = at + sep / 2;
        bar.Min.x = at - sep / 2 - style.separator_grab;
        bar.Max.x = at + sep / 2 + style.separator_grab;
    } else {
        first.Max.y = at - sep / 2;
        second.Min.y = at + sep / 2;
        bar.Min.y = at - sep / 2 - style.separator_grab;
        bar.Max.y = at + sep / 2 + style.separator_grab;
    }
    layout_and_draw(2 * node + 1, first, viewer, style);
    layout_and_draw(2 * node + 2, second, viewer, style);

    // The separator, draggable.
    // Separator and leaf bodies overlap by the grab margin; the separator wins over the bodies.
    const std::string label = "##dock_separator_" + std::to_string(node);
    const ImGuiID id = ImGui::GetID(label.c_str());
    bool hovered = false, held = false;
    if (ImGui::ItemAdd(bar, id, nullptr, ImGuiItemFlags_NoNav))
        ImGui::ButtonBehavior(bar, id, &hovered, &held,
                              ImGuiButtonFlags_FlattenChildren | ImGuiButtonFlags_PressedOnClick);
    if (hovered || held)
        ImGui::SetMouseCursor(horizontal ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    if (held && total > 0) {
        const ImVec2 m = ImGui::GetIO().MousePos;
        const float pos = horizontal ? (m.x - rect.Min.x) : (m.y - rect.Min.y);
        n.fraction = std::clamp(pos / total, style.min_fraction, 1.0f - style.min_fraction);
    }
    const ImU32 color = held ? style.separator_active : hovered ? style.separator_hovered : style.separator;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (horizontal) {
        dl->AddLine(ImVec2(at, rect.Min.y), ImVec2(at, rect.Max.y), color, sep);
    } else {
        dl->AddLine(ImVec2(rect.Min.x, at), ImVec2(rect.Max.x, at), color, sep);
    }
}

template <class Tab>
template <class Viewer>
void DockTree<Tab>::draw_leaf(size_t node, const ImRect& rect, Viewer& viewer, const DockStyle& style) {
    Node& n = nodes_[node];
    ImGuiContext& g = *GImGui;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float bar_h = style.tab_bar_height;
    const ImRect bar(rect.Min, ImVec2(rect.Max.x, rect.Min.y + bar_h));
    dl->AddRectFilled(bar.Min, bar.Max, style.tab_bar_bg);
    dl->AddLine(ImVec2(bar.Min.x, bar.Max.y - 0.5f), ImVec2(bar.Max.x, bar.Max.y - 0.5f), style.tab_outline);
    if (n.active >= n.tabs.size()) n.active = n.tabs.empty() ? 0 : n.tabs.size() - 1;

    // Tabs shrink to fit, widest first, down to a minimum; when even that does not fit, the bar
    // shows the tabs around the active one and a button listing them all.
    std::vector<std::string> titles(n.tabs.size());
    std::vector<float> widths(n.tabs.size());
    const float close_w = style.close_size + style.tab_padding;
    const float min_w = 2 * style.tab_padding + close_w + 3 * ImGui::GetFontSize();
    float natural = 0;
    for (size_t i = 0; i < n.tabs.size(); ++i) {
        titles[i] = viewer.title(n.tabs[i].tab);
        want_glyphs(titles[i]);
        widths[i] =
            ImGui::CalcTextSize(titles[i].c_str(), nullptr, false).x + 2 * style.tab_padding + close_w;
        natural += widths[i] + style.tab_spacing;
    }
    const float bar_w = bar.GetWidth() - style.tab_spacing;
    const float list_w = bar_h;
    const float cap = fit_tab_widths(widths, bar_w, style.tab_spacing, min_w);
    float shrunk = 0;
    for (float& w : widths) {
        w = std::min(w, cap);
        shrunk += w + style.tab_spacing;
    }
    const bool overflow = natural > bar_w && shrunk > bar_w;
    size_t first = 0, last = n.tabs.size();  // shown: [first, last)
    if (overflow) {
        // The active tab stays in view; the window moves only when it has to.
        const float room = bar_w - list_w;
        first = std::min(n.first_shown, n.active);
        auto span = [&](size_t a, size_t b) {
            float w = 0;
            for (size_t i = a; i <= b; ++i)
                w += widths[i] + style.tab_spacing;
            return w;
        };
        while (first < n.active && span(first, n.active) > room)
            ++first;
        last = first;
        float used = 0;
        while (last < n.tabs.size() && (last == first || used + widths[last] + style.tab_spacing <= room)) {
            used += widths[last] + style.tab_spacing;
            ++last;
        }
        // Fill the room left at the end with the tabs before.
        while (first > 0 && used + widths[first - 1] + style.tab_spacing <= room) {
            --first;
            used += widths[first] + style.tab_spacing;
        }
        n.first_shown = first;
        if (list_button(node, bar, list_w, style, titles)) focused_ = node;
    } else {
        n.first_shown = 0;
    }

    float x = bar.Min.x + style.tab_spacing;
    dl->PushClipRect(bar.Min, ImVec2(bar.Max.x - (overflow ? list_w : 0.0f), bar.Max.y), true);
    for (size_t i = first; i < last; ++i) {
        Entry& e = n.tabs[i];
        const std::string& title = titles[i];
        // Titles are shown literally: "##" in a name is no label syntax here.
        const ImVec2 text = ImGui::CalcTextSize(title.c_str(), nullptr, false);
        // A title wider than the rest of the bar (a log of many pods) is cut, so the close button
        // stays in reach.
        const float max_w = std::max(2 * style.tab_padding + close_w, bar.Max.x - style.tab_spacing - x);
        const float w = std::min(widths[i], max_w);
        const ImRect tab(ImVec2(x, bar.Min.y + style.tab_top_margin), ImVec2(x + w, bar.Max.y));
        x += w + style.tab_spacing;
        const std::string label = title + "##dock_tab_" + std::to_string(e.id);
        const ImGuiID id = ImGui::GetID(label.c_str());
        const ImRect close(ImVec2(tab.Max.x - style.tab_padding - style.close_size,
                                  tab.GetCenter().y - style.close_size / 2),
                           ImVec2(tab.Max.x - style.tab_padding, tab.GetCenter().y + style.close_size / 2));
        const std::string close_label = "Close " + title + "##dock_close_" + std::to_string(e.id);
        const ImGuiID close_id = ImGui::GetID(close_label.c_str());

        // The close button first, so it wins over the tab under it.
        bool close_hovered = false, close_held = false, close_pressed = false;
        ImGui::SetCursorScreenPos(close.Min);
        ImGui::ItemSize(close);
        if (ImGui::ItemAdd(close, close_id)) {
            close_pressed = ImGui::ButtonBehavior(close, close_id, &close_hovered, &close_held);
            if (g.TestEngineHookItems) ImGuiTestEngineHook_ItemInfo(&g, close_id, close_label.c_str(), 0);
        }
        bool hovered = false, held = false;
        ImGui::SetCursorScreenPos(tab.Min);
        ImGui::ItemSize(tab);
        if (ImGui::ItemAdd(tab, id)) {
            const bool pressed =
                ImGui::ButtonBehavior(tab, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
            if (g.TestEngineHookItems) ImGuiTestEngineHook_ItemInfo(&g, id, label.c_str(), 0);
            if (pressed && !close_hovered) {
                n.active = i;
                focused_ = node;
                drag_ = Drag{node, i, e.id, false};
            }
        }
        if (drag_ && drag_->id == e.id && !drag_->active &&
            ImGui::IsMouseDragging(ImGuiMouseButton_Left, style.drag_threshold))
            drag_->active = true;

        const bool is_active = n.active == i;
        const ImU32 fill = is_active ? style.tab_active : (hovered ? style.tab_hovered : style.tab_inactive);
        dl->AddRectFilled(tab.Min, tab.Max, fill, style.tab_rounding, ImDrawFlags_RoundCornersTop);
        dl->AddRect(tab.Min, ImVec2(tab.Max.x, tab.Max.y + (is_active ? 1.0f : 0.0f)), style.tab_outline,
                    style.tab_rounding, ImDrawFlags_RoundCornersTop);
        if (is_active)
            dl->AddLine(ImVec2(tab.Min.x + 1, tab.Max.y - 0.5f), ImVec2(tab.Max.x - 1, tab.Max.y - 0.5f),
                        style.tab_active);
        dl->PushClipRect(tab.Min, ImVec2(close.Min.x, tab.Max.y), true);
        dl->AddText(ImVec2(tab.Min.x + style.tab_padding, tab.GetCenter().y - text.y / 2),
                    is_active ? style.tab_text_active : style.tab_text, title.c_str(),
                    title.c_str() + title.size());
        dl->PopClipRect();
        if (close_hovered) dl->AddRectFilled(close.Min, close.Max, style.tab_hovered, style.close_size / 4);
        const float pad = style.close_size * 0.28f;
        const ImU32 cross = close_hovered ? style.tab_text_active : style.tab_text;
        dl->AddLine(ImVec2(close.Min.x + pad, close.Min.y + pad),
                    ImVec2(close.Max.x - pad, close.Max.y - pad), cross);
        dl->AddLine(ImVec2(close.Max.x - pad, close.Min.y + pad),
                    ImVec2(close.Min.x + pad, close.Max.y - pad), cross);
        if (close_pressed) close_request_ = std::pair{node, i};
    }
    dl->PopClipRect();

    // The active tab's content, in a child window that does not scroll: views scroll themselves.
    const ImRect body(ImVec2(rect.Min.x, bar.Max.y), rect.Max);
    if (n.tabs.empty() || body.GetWidth() <= 0 || body.GetHeight() <= 0) return;
    Entry& e = n.tabs[n.active];
    ImGui::SetCursorScreenPos(body.Min);
    const std::string child = "##dock_body_" + std::to_string(e.id);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(style.body_padding, style.body_padding));
    const bool open = ImGui::BeginChild(child.c_str(), body.GetSize(), ImGuiChildFlags_AlwaysUseWindowPadding,
                                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    if (open) {
        if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) &&
            ImGui::IsMouseClicked(ImGuiMouseButton_Left))
            focused_ = node;
        const ImVec2 min = ImGui::GetCursorScreenPos();
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        viewer.ui(e.tab, ImRect(min, ImVec2(min.x + avail.x, min.y + avail.y)));
    }
    ImGui::EndChild();
}

template <class Tab>
bool DockTree<Tab>::list_button(size_t node, const ImRect& bar, float w, const DockStyle& style,
                                const std::vector<std::string>& titles) {
    ImGuiContext& g = *GImGui;
    Node& n = nodes_[node];
    const ImRect r(ImVec2(bar.Max.x - w, bar.Min.y + style.tab_top_margin), bar.Max);
    const std::string label = "All tabs##dock_list_" + std::to_string(node);
    const ImGuiID id = ImGui::GetID(label.c_str());
    const std::string popup = "##dock_list_popup_" + std::to_string(node);
    ImGui::SetCursorScreenPos(r.Min);
    ImGui::ItemSize(r);
    bool hovered = false, held = false;
    if (ImGui::ItemAdd(r, id)) {
        if (ImGui::ButtonBehavior(r, id, &hovered, &held)) ImGui::OpenPopup(popup.c_str());
        if (g.TestEngineHookItems) ImGuiTestEngineHook_ItemInfo(&g, id, label.c_str(), 0);
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (hovered)
        dl->AddRectFilled(r.Min, r.Max, style.tab_hovered, style.tab_rounding, ImDrawFlags_RoundCornersTop);
    ImGui::RenderArrow(
        dl,
        ImVec2(r.GetCenter().x - ImGui::GetFontSize() * 0.5f, r.GetCenter().y - ImGui::GetFontSize() * 0.5f),
        style.tab_text_active, ImGuiDir_Down, 1.0f);
    if (hovered && ImGui::BeginTooltip()) {
        ImGui::TextUnformatted("All tabs");
        ImGui::EndTooltip();
    }
    bool picked = false;
    if (ImGui::BeginPopup(popup.c_str())) {
        for (size_t i = 0; i < titles.size(); ++i) {
            const std::string item = titles[i] + "##dock_list_item_" + std::to_string(n.tabs[i].id);
            if (ImGui::Selectable(item.c_str(), i == n.active)) {
                n.active = i;
                picked = true;
            }
        }
        ImGui::EndPopup();
    }
    return picked;
}

template <class Tab>
std::optional<DropTarget> DockTree<Tab>::drop_target(ImVec2 m, const DockStyle& style) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        if (!n.is_leaf() || !n.rect.Contains(m)) continue;
        const ImRect& r = n.rect;
        const ImRect bar(r.Min, ImVec2(r.Max.x, r.Min.y + style.tab_bar_height));
        if (bar.Contains(m)) return DropTarget{i, std::nullopt, bar};
        const ImRect body(ImVec2(r.Min.x, bar.Max.y), r.Max);
        const float fx = (m.x - body.Min.x) / std::max(1.0f, body.GetWidth());
        const float fy = (m.y - body.Min.y) / std::max(1.0f, body.GetHeight());
        const float e = style.edge_fraction;
        // The nearest edge within the outer band wins; the middle joins.
        const float dl = fx, dr = 1 - fx, du = fy, dd = 1 - fy;
        const float nearest = std::min({dl, dr, du, dd});
        if (nearest >= e) return DropTarget{i, std::nullopt, body};
        const ImVec2 c = body.GetCenter();
        if (nearest == dl) return DropTarget{i, SplitDir::Left, ImRect(body.Min, ImVec2(c.x, body.Max.y))};
        if (nearest == dr) return DropTarget{i, SplitDir::Right, ImRect(ImVec2(c.x, body.Min.y), body.Max)};
        if (nearest == du) return DropTarget{i, SplitDir::Above, ImRect(body.Min, ImVec2(body.Max.x, c.y))};
        return DropTarget{i, SplitDir::Below, ImRect(ImVec2(body.Min.x, c.y), body.Max)};
    }
    return std::nullopt;
}

}  // namespace varneth::ui

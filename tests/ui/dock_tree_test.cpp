// The dock tree: numbering, splits, removal of empty leaves, and the user's drags and closes.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "harness.h"
#include "ui/dock_style.h"
#include "ui/dock_tree.h"
#include "ui/widgets.h"

namespace varneth::ui_test {
namespace {

using Dock = ui::DockTree<std::string>;

// Writes the tree in node order, with '!' before the focused leaf; the active tab is not marked.
// The children of node i sit at 2i+1 and 2i+2, so those of node 4 are 9 and 10, and the numbers in
// between may be missing.
std::string describe(const Dock& d) {
    std::string out;
    for (size_t i = 0; i < d.nodes().size(); ++i) {
        const auto& n = d.nodes()[i];
        if (n.kind == Dock::Node::Kind::Empty) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(i) + ':';
        if (n.is_split()) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%s%.2f", n.kind == Dock::Node::Kind::Horizontal ? "H" : "V",
                          static_cast<double>(n.fraction));
            out += buf;
            continue;
        }
        if (d.focused_leaf() == i) out += '!';
        out += '[';
        for (size_t t = 0; t < n.tabs.size(); ++t)
            out += (t ? "," : "") + n.tabs[t].tab;
        out += ']';
    }
    return out;
}

struct SplitCase {
    ui::SplitDir dir;
    const char* expected;
};

// The fraction is the share of the left or upper child, whichever leaf is new. Splitting to the
// right with 0.2 therefore leaves the old leaf 20% and gives the new one 80%. The new leaf takes
// the focus in all four cases.
TEST(DockTreeSplit, PutsTheNewLeafOnTheAskedSideWithTheFraction) {
    const SplitCase cases[] = {
        {ui::SplitDir::Left, "0:H0.20 1:![new] 2:[old]"},
        {ui::SplitDir::Right, "0:H0.20 1:[old] 2:![new]"},
        {ui::SplitDir::Above, "0:V0.20 1:![new] 2:[old]"},
        {ui::SplitDir::Below, "0:V0.20 1:[old] 2:![new]"},
    };
    for (const auto& c : cases) {
        Dock d("old");
        d.split(0, c.dir, 0.2f, "new");
        EXPECT_EQ(describe(d), c.expected);
    }
}

TEST(DockTreeSplit, RemovingALeafLiftsItsSiblingsSubtree) {
    Dock d("logs");
    // A split moves the old leaf, so its new index is returned along with that of the added one:
    // here logs is 2 and left is 1. Removing a tab can renumber the nodes again, so the later
    // calls use fresh indices.
    auto [logs, left] = d.split_left(0, 0.2f, "context");
    d.split_below(left, 0.3f, "pods");
    d.split_right(4, 0.5f, "extra");
    EXPECT_EQ(describe(d), "0:H0.20 1:V0.30 2:[logs] 3:[context] 4:H0.50 9:[pods] 10:![extra]");
    // Leaf 2 is emptied, so its sibling at 1 takes the root's place and its subtree follows: 3
    // becomes 1, 4 becomes 2, and 9 and 10 become 5 and 6.
    d.remove_tab(logs, 0);
    EXPECT_EQ(describe(d), "0:V0.30 1:[context] 2:H0.50 5:[pods] 6:![extra]");
    d.remove_tab(1, 0);
    EXPECT_EQ(describe(d), "0:H0.50 1:[pods] 2:![extra]");
    d.remove_tab(2, 0);
    d.remove_tab(0, 0);
    EXPECT_EQ(describe(d), "0:[]") << "the root stays, empty";
    // No leaf has the focus now, yet the tab must land somewhere: it goes to the empty root, which
    // becomes focused.
    d.push_to_focused_leaf("again");
    EXPECT_EQ(describe(d), "0:![again]");
}

TEST(DockTreeSplit, FindsInNodeOrderThenTabOrder) {
    Dock d("a");
    d.split_left(0, 0.5f, "b");  // 1:[b] 2:[a]
    d.push_to_leaf(2, "b");      // a second "b", in a later node
    d.push_to_leaf(1, "c");
    // The tree is now 1:[b,c] 2:[a,b], so the "b" in node 1 wins over the one in node 2.
    auto found = d.find_tab([](const std::string& s) { return s == "b"; });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 1u);
    EXPECT_EQ(found->second, 0u);
    found = d.find_tab([](const std::string& s) { return s == "c"; });
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::make_pair(size_t{1}, size_t{1}));
    EXPECT_FALSE(d.find_tab([](const std::string& s) { return s == "z"; }));
}

// Draws the dock over the whole display; tabs may be refused closing.
class DockDrawing : public ::testing::Test {
  protected:
    // Answers the dock's questions about its tabs. It is rebuilt in every frame, so it only points
    // at the fixture's sets, where the record of close requests lasts from frame to frame.
    struct Viewer {
        std::set<std::string>* refuse;
        std::vector<std::string>* closed;
        std::string title(std::string& t) { return t; }
        // The label gives each body a text of its own, by which a test can tell whether it was
        // drawn.
        void ui(std::string& t, const ImRect& area) { ui::centered_label("body of " + t, area); }
        // Returning false keeps the tab. The request is recorded either way, so a test can tell a
        // refusal from a click that never arrived.
        bool on_close(std::string& t) {
            closed->push_back(t);
            return !refuse->contains(t);
        }
    };
    // The host window starts at the origin without padding, so dock coordinates equal display
    // coordinates and the tests can use plain points. On a display 1600 points wide, the fraction
    // 0.25 puts the separator at x = 400.
    void SetUp() override {
        h.set_body([this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
            Viewer v{&refuse, &closed};
            dock.show(ImRect(ImVec2(0, 0), ImGui::GetIO().DisplaySize), v,
                      ui::DockStyle::from_current_style());
            ImGui::End();
            ImGui::PopStyleVar();
        });
        dock.split_left(0, 0.25f, "left");
        h.step(2);
    }
    // A missing item fails the test without ending it; the origin is returned so that nothing
    // reads through a null pointer.
    ImVec2 centre(const char* label) {
        const Item* it = h.find(label);
        EXPECT_TRUE(it) << label;
        return it ? it->rect.GetCenter() : ImVec2(0, 0);
    }

    Harness h;
    Dock dock{"right"};
    std::set<std::string> refuse;
    std::vector<std::string> closed;
};

TEST_F(DockDrawing, DrawsEveryLeafWithItsActiveTab) {
    EXPECT_EQ(describe(dock), "0:H0.25 1:![left] 2:[right]");
    ASSERT_TRUE(h.find("body of left") && h.find("body of right"));
    EXPECT_NEAR(h.find("right")->rect.Min.x, 400.0f, 6.0f);
    // A pushed tab becomes the active one, which hides the body of "right" until its tab is
    // clicked.
    dock.push_to_leaf(2, "second");
    h.step();
    EXPECT_TRUE(h.find("body of second"));
    EXPECT_FALSE(h.find("body of right")) << "only the active tab is drawn";
    ASSERT_TRUE(h.click("right"));
    EXPECT_TRUE(h.find("body of right"));
}

// The fraction follows the pointer: 800 / 1600 = 0.5. The second drag would give 1599 / 1600, but
// the value is held at 0.95 so that the right leaf keeps some room.
TEST_F(DockDrawing, SeparatorsFollowTheDrag) {
    h.drag(ImVec2(400, 400), ImVec2(800, 420));
    EXPECT_NEAR(dock.nodes()[0].fraction, 0.5f, 0.01f);
    h.drag(ImVec2(800, 400), ImVec2(1599, 400));
    EXPECT_NEAR(dock.nodes()[0].fraction, 0.95f, 0.001f) << "kept away from the edge";
}

TEST_F(DockDrawing, TabsDraggedOntoATabBarJoinAndOntoAnEdgeSplit) {
    dock.push_to_leaf(2, "moved");
    h.step();
    // Onto the left leaf's tab bar: joins it.
    h.drag(centre("moved"), ImVec2(300, centre("left").y));
    EXPECT_EQ(describe(dock), "0:H0.25 1:![left,moved] 2:[right]");
    // Onto the bottom edge of the right leaf: splits it below.
    h.drag(centre("moved"), ImVec2(1000, 780));
    // Leaf 2 has become the split, so its halves are numbered 5 and 6. Once 6 is emptied by the
    // next drag, 5 moves back up to 2.
    EXPECT_EQ(describe(dock), "0:H0.25 1:[left] 2:V0.50 5:[right] 6:![moved]");
    // The only tab of a leaf onto the middle of another: the emptied leaf goes away.
    h.drag(centre("moved"), ImVec2(200, 400));
    EXPECT_EQ(describe(dock), "0:H0.25 1:![left,moved] 2:[right]");
    // Dropped back onto its own leaf's middle: nothing moves (the press focused its leaf).
    h.drag(centre("right"), ImVec2(1000, 400));
    EXPECT_EQ(describe(dock), "0:H0.25 1:[left,moved] 2:![right]");
}

TEST_F(DockDrawing, ClosingAsksTheViewerFirst) {
    refuse.insert("right");
    ASSERT_TRUE(h.click("Close right"));
    EXPECT_EQ(closed, std::vector<std::string>{"right"});
    EXPECT_EQ(describe(dock), "0:H0.25 1:![left] 2:[right]");
    ASSERT_TRUE(h.click("Close left"));
    // With the left leaf gone, its sibling becomes the root. The focus is not passed on, hence no
    // '!'.
    EXPECT_EQ(describe(dock), "0:[right]");
    EXPECT_FALSE(h.find("body of left"));
}

TEST_F(DockDrawing, ATitleWiderThanTheBarKeepsItsCloseButtonInReach) {
    // A log of fifty pods has a title of a few thousand points.
    std::string wide;
    // Joins fifty names with " / " into 687 characters, far more than the 1200 points of the right
    // leaf can show.
    for (int i = 0; i < 50; ++i)
        wide += (i ? " / " : "") + std::string("worker (") + std::to_string(i) + ")";
    dock.push_to_leaf(2, wide);
    h.step();
    const Item* close = h.find("Close " + wide);
    ASSERT_TRUE(close);
    EXPECT_LE(close->rect.Max.x, 1600.0f);
    EXPECT_GE(close->rect.Min.x, 400.0f) << "inside the right leaf";
    h.click_at(close->rect.GetCenter());
    EXPECT_EQ(closed, std::vector<std::string>{wide});
    EXPECT_EQ(describe(dock), "0:H0.25 1:[left] 2:![right]");
}

// Each case fills the left leaf with more tabs and checks that a tab is either wholly on the bar
// or can be reached through the "All tabs" list.
TEST_F(DockDrawing, TabsThatDoNotFitShrinkThenScrollAndAllStayReachable) {
    // The left leaf is 400 points wide.
    struct Case {
        int tabs;
        bool needs_list;
    };
    for (const Case c : {Case{4, false}, Case{6, true}, Case{12, true}}) {
        SCOPED_TRACE(c.tabs);
        Dock d("first");
        // The frame body draws the fixture's dock, so the new tree has to be moved into that
        // member.
        dock = std::move(d);
        dock.split_left(0, 0.25f, "logs of pod number 0");
        for (int i = 1; i < c.tabs; ++i)
            dock.push_to_leaf(1, "logs of pod number " + std::to_string(i));
        h.step(2);
        const float leaf_right = 400.0f;
        int on_bar = 0;
        // A tab that is not on the bar is not drawn, so find returns null and it is not counted.
        // Those on the bar may shrink, but not below 40 points.
        for (int i = 0; i < c.tabs; ++i) {
            const Item* tab = h.find("logs of pod number " + std::to_string(i));
            if (!tab) continue;
            ++on_bar;
            EXPECT_LE(tab->rect.Max.x, leaf_right) << i << " is cut";
            EXPECT_GE(tab->rect.GetWidth(), 40.0f) << i;
        }
        // The last tab pushed is the active one, and it must stay visible however many there are.
        const std::string active = "logs of pod number " + std::to_string(c.tabs - 1);
        ASSERT_TRUE(h.find(active)) << "the active tab is on the bar";
        EXPECT_TRUE(h.find("body of " + active));
        // Checked both ways: the list button appears when some tab is missing from the bar, and
        // only then.
        EXPECT_EQ(on_bar == c.tabs, !c.needs_list);
        EXPECT_EQ(h.find("All tabs") != nullptr, c.needs_list);
        if (!c.needs_list) continue;
        // Every tab can be picked from the list; the picked one comes onto the bar.
        for (int i : {0, c.tabs / 2}) {
            const std::string name = "logs of pod number " + std::to_string(i);
            ASSERT_TRUE(h.click("All tabs"));
            // The name may be both on the bar and in the list. ImGui puts "Popup" in the window
            // name of a popup, which singles out the listed entry.
            const Item* listed = nullptr;
            for (const Item* it : h.find_all(name))
                if (it->window.find("Popup") != std::string::npos) listed = it;
            ASSERT_TRUE(listed) << name << " is listed";
            h.click_at(listed->rect.GetCenter());
            h.step();
            EXPECT_TRUE(h.find("body of " + name));
            const Item* tab = h.find(name);
            ASSERT_TRUE(tab) << name << " on the bar";
            EXPECT_LE(tab->rect.Max.x, leaf_right);
        }
    }
}

}  // namespace
}  // namespace varneth::ui_test

// The saved searches view: filter, edit, default flag and deletion, on the shared configuration.
#include "selection_fixture.h"

namespace varneth::ui_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each call makes a new id, so entries of the same name stay distinct. The query must be a valid
// pattern, because the compiled result is dereferenced without a check.
SavedSearch make_search(std::string name, std::string query, bool is_default = false) {
    SavedSearch s;
    s.id = Uuid::new_v4();
    s.name = std::move(name);
    s.query = *Regex::compile(query);
    s.color = Color32{0, 128, 255, 255};
    s.is_default = is_default;
    return s;
}

// The tests rely on two entries from the fixture: Errors at index 0 and Warnings at index 1.
// names() reads the stored configuration, while open_menu() works on the rows on screen, so a
// filter changes what a row number means for the second but not for the first.
class SavedSearches : public SelectionFixture {
  protected:
    void SetUp() override {
        SelectionFixture::SetUp();
        start(false);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& s : config->saved_searches)
            out.push_back(s.name);
        return out;
    }
    // Opens the menu of the n-th shown row.
    void open_menu(size_t row) {
        // Each shown row has one gear, so the n-th gear belongs to the n-th row the filter lets
        // through, which need not be entry n of the configuration.
        const auto gears = h.find_all("\u2699");
        ASSERT_GT(gears.size(), row);
        h.click_at(gears[row]->rect.GetCenter());
    }
};

TEST_F(SavedSearches, FilterComparesNamesWithoutCase) {
    config->saved_searches.push_back(make_search("Ärger", "x"));
    h.step();
    EXPECT_TRUE(h.find("Errors"));
    EXPECT_TRUE(h.find("Warnings"));

    type_into("##saved_searches_filter", "WARN");
    EXPECT_TRUE(h.find("Warnings"));
    EXPECT_FALSE(h.find("Errors"));

    clear_field("##saved_searches_filter");
    // The field still has the focus after clearing, so the text goes straight in. It differs from
    // "Ärger" in the case of each letter typed, the umlaut included, so folding ASCII letters
    // alone would not find it.
    h.type("äRG");
    EXPECT_TRUE(h.find("Ärger"));
    EXPECT_FALSE(h.find("Warnings"));

    clear_field("##saved_searches_filter");
    h.type("zzz");
    EXPECT_THAT(h.find_all("\u2699"), IsEmpty());
    EXPECT_THAT(published, IsEmpty());
}

TEST_F(SavedSearches, HoverShowsNameAndQuery) {
    const Item* label = h.find("Errors");
    ASSERT_TRUE(label);
    h.move_mouse(label->rect.GetCenter());
    // The hover text is not expected in the very frame in which the mouse arrives, hence two
    // frames.
    h.step(2);
    EXPECT_TRUE(h.find(std::string("Errors: ") + std::string(ERRORS_QUERY)));
}

TEST_F(SavedSearches, EditChangesNameUntilEnter) {
    open_menu(0);
    ASSERT_TRUE(h.find("Edit"));
    ASSERT_TRUE(h.click("Edit"));
    EXPECT_TRUE(config->saved_searches[0].editing);
    EXPECT_FALSE(h.find("Edit")) << "the menu closes";
    ASSERT_TRUE(h.find("##name"));
    ASSERT_TRUE(h.find("##color"));

    // The name applies at once; leaving the field by clicking elsewhere keeps editing on.
    ASSERT_TRUE(h.click("##name"));
    // End puts the caret behind the last letter wherever the click left it, so the typed character
    // is appended.
    h.press(ImGuiKey_End);
    h.type("!");
    EXPECT_EQ(config->saved_searches[0].name, "Errors!");
    h.click_at(ImVec2(1200, 380));
    EXPECT_TRUE(config->saved_searches[0].editing);

    ASSERT_TRUE(h.click("##name"));
    h.press(ImGuiKey_End);
    h.type("?");
    h.press(ImGuiKey_Enter);
    EXPECT_FALSE(config->saved_searches[0].editing);
    EXPECT_EQ(config->saved_searches[0].name, "Errors!?");
    EXPECT_TRUE(h.find("Errors!?"));

    // "Save" ends editing from the menu too.
    open_menu(1);
    ASSERT_TRUE(h.click("Edit"));
    ASSERT_TRUE(config->saved_searches[1].editing);
    // While the entry is being edited, the same menu offers "Save" in place of "Edit".
    open_menu(1);
    EXPECT_FALSE(h.find("Edit"));
    ASSERT_TRUE(h.click("Save"));
    EXPECT_FALSE(config->saved_searches[1].editing);
    EXPECT_THAT(published, IsEmpty());
}

TEST_F(SavedSearches, AClearedNameStaysEmptyAndMatchesOnlyTheEmptyFilter) {
    open_menu(1);
    ASSERT_TRUE(h.click("Edit"));
    clear_field("##name");
    h.press(ImGuiKey_Enter);
    EXPECT_EQ(config->saved_searches[1].name, "");
    EXPECT_FALSE(config->saved_searches[1].editing);
    // The empty name still has its row, because the empty filter matches it.
    EXPECT_EQ(h.find_all("\u2699").size(), 2u);
    // "e" occurs in "Errors" when case is ignored but not in an empty name, so one of the two rows
    // is left.
    type_into("##saved_searches_filter", "e");
    EXPECT_EQ(h.find_all("\u2699").size(), 1u);
}

TEST_F(SavedSearches, DefaultFlagToggles) {
    ASSERT_TRUE(config->saved_searches[0].is_default);
    open_menu(0);
    // The menu offers only the action that changes the present state, so the other label must be
    // missing.
    EXPECT_FALSE(h.find("Enable default"));
    ASSERT_TRUE(h.click("Disable default"));
    EXPECT_FALSE(config->saved_searches[0].is_default);

    open_menu(0);
    EXPECT_FALSE(h.find("Disable default"));
    ASSERT_TRUE(h.click("Enable default"));
    EXPECT_TRUE(config->saved_searches[0].is_default);
    EXPECT_FALSE(config->saved_searches[1].is_default) << "only that entry changes";
    EXPECT_THAT(published, IsEmpty());
}

TEST_F(SavedSearches, DeleteRemovesExactlyThatSearchById) {
    // Two entries that share a name and differ in id and query. Deleting by name could take the
    // wrong one or both.
    config->saved_searches.push_back(make_search("Twin", "a"));
    config->saved_searches.push_back(make_search("Twin", "b"));
    const Uuid first_twin = config->saved_searches[2].id;
    h.step();

    // Row 3 is the second twin, after Errors, Warnings and the first twin. The id and the query
    // "a" checked below prove that the first one was kept.
    open_menu(3);
    ASSERT_TRUE(h.click("Delete"));
    EXPECT_THAT(names(), ElementsAre("Errors", "Warnings", "Twin"));
    EXPECT_EQ(config->saved_searches[2].id, first_twin);
    EXPECT_EQ(config->saved_searches[2].query.source(), "a");

    // Through a filter, the row numbers change but the identity does not.
    type_into("##saved_searches_filter", "twin");
    // With the filter on, the remaining twin is row 0 on screen but entry 2 in the configuration.
    // Deleting by row number would remove Errors.
    open_menu(0);
    ASSERT_TRUE(h.click("Delete"));
    EXPECT_THAT(names(), ElementsAre("Errors", "Warnings"));
    EXPECT_THAT(published, IsEmpty());
}

TEST(SavedSearchText, IconInItsColourThenTheName) {
    Harness h;
    std::vector<views::TextRun> runs;
    // The call is made inside the harness's body, so it runs within an ImGui frame. The result is
    // stored outside the lambda to be checked after the step.
    h.set_body([&] {
        SavedSearch s = make_search("Errors", "x");
        s.color = Color32{255, 0, 0, 255};
        runs = text_for_saved_search(s, IM_COL32(1, 2, 3, 255), 17.0f);
    });
    h.step();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].text, "\u23FA");
    // The icon takes the search's own colour, the name the text colour passed in.
    EXPECT_EQ(runs[0].color, IM_COL32(255, 0, 0, 255));
    EXPECT_EQ(runs[0].font_size, 17.0f);
    EXPECT_EQ(runs[1].text, "Errors");
    EXPECT_EQ(runs[1].color, IM_COL32(1, 2, 3, 255));
    EXPECT_EQ(runs[1].space_before, 2.0f);
}

// The colours are premultiplied, so going to straight form divides by alpha and coming back
// multiplies by it. The list includes a partly transparent colour, where rounding could show, and
// one with alpha 0, where a plain division would fail.
TEST(SavedSearchColour, PremultipliedColoursSurviveTheRoundTrip) {
    for (Color32 c :
         {Color32{255, 0, 0, 255}, Color32{207, 111, 57, 255}, Color32{64, 32, 0, 128}, Color32{0, 0, 0, 0}})
        EXPECT_EQ(color_from_straight(color_to_straight(c)), c);
    // Red is 64 / 128 = 0.5 and alpha 128 / 255, about 0.502, hence the tolerance of 0.01.
    const ImVec4 half = color_to_straight(Color32{64, 32, 0, 128});
    EXPECT_NEAR(half.x, 0.5, 0.01);
    EXPECT_NEAR(half.w, 0.5, 0.01);
}

}  // namespace
}  // namespace varneth::ui_test

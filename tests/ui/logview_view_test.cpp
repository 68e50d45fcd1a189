// The log view on the headless harness, over a real log model whose worker is fed with lines
// through its queue.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "core/runtime.h"
#include "harness.h"
#include "logs/log_model.h"
#include "logview_fixture.h"
#include "support/test_env.h"
#include "ui/toasts_ui.h"
#include "ui/ui_state.h"
#include "views/log_view.h"
#include "views/save_log_data_view.h"

namespace varneth::ui_test {
namespace {

using namespace std::chrono;

// Splits the second count into minute and second, so 75 becomes 10:01:15. The hour is fixed, so
// the count has to stay below 3600 for the stamp to be a real time.
std::string line_at(int second, const std::string& text) {
    return fmt::format("2023-05-04T10:{:02}:{:02}.000000000Z {}", second / 60, second % 60, text);
}

// Holds one view over one model and draws it on each harness frame. Tests change things through
// input or `add`, step frames, and then read either the view's fields or the items of the last
// frame.
class View : public ::testing::Test {
  protected:
    // The body reads `view` and `toasts` anew on each frame, so a test may create or replace them
    // after this. It also dereferences `ctx`, which therefore has to be filled before the first
    // frame is drawn.
    void SetUp() override {
        config = config_without_default_searches();
        ctx.emplace(config, nullptr);
        h.set_body([this] {
            show_filling_display(view.get(), *ctx);
            // As the main window draws them, for tests that look at the notices.
            if (toasts) toasts->show(ctx->toasts);
        });
    }
    // The view lets go of the model first and the fixture then drops its own reference, both while
    // the runtime that drives the worker is still running.
    void TearDown() override {
        view.reset();
        model.reset();
        runtime->shutdown();
    }
    // A view over a model whose worker takes its lines without waiting for ticks.
    void open(std::vector<std::string> lines = {}) {
        // The pod and container given to the sink are what rows, details and saved files show as
        // prefixes. The pod name in the request is a different one, so the two sources cannot be
        // mistaken for each other.
        LogModelOptions options;
        options.tick = milliseconds(0);
        model = LogModel::create(runtime->handle(), {}, {}, options);
        sink = model->sink("web-1", "app");
        LoadPodsData request;
        request.pods = {PodData{}};
        request.pods[0].name = "shop-7d9f8c6b5-x2kqp";
        view = std::make_unique<LogView>(*ctx, request, model);
        add(lines);
    }
    // Two frames follow the lines so that fields such as `last_visible_row`, which tests read
    // right after this call, describe the new rows. With an empty list it still draws the frames.
    void add(const std::vector<std::string>& lines) {
        store_lines(*model, sink, lines);
        h.step(2);
    }
    // Polls every 10 ms for up to 60 seconds. `done` runs again for the final check, so it must
    // bear repeated calls. A failed assertion here leaves only this helper; the calling test goes
    // on.
    void wait(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_TRUE(done());
    }
    size_t search_count() { return model->read().searches().size(); }
    // Waits for the worker to run every queued search.
    void settle(size_t searches) {
        // `searches` is the total the model should hold, not the number just added: after a second
        // search a test passes 2. Both conditions are needed, because nothing is in flight before
        // a search is queued either.
        wait([&] { return search_count() == searches && model->searches_in_flight() == 0; });
        h.step(2);
    }
    // This point lies on the table in the harness window at its usual size. The wheel and the
    // shortcuts act only while the pointer is over the view, so tests come here before using them.
    void hover_table() { h.move_mouse(ImVec2(800, 500)); }
    // Focusing the field empties it, so text left by a refused search does not run into the new
    // query. The step lets the field take the typed text before Enter arrives. The result is not
    // awaited; callers use `settle` for that.
    void search_for(const std::string& text) {
        ASSERT_TRUE(h.click(fmt::format("##search_box_{}", view->view_number)));
        h.type(text);
        h.step();
        h.press(ImGuiKey_Enter);
    }

    std::shared_ptr<AppConfig> config;
    // Optional because it can only be built once `SetUp` has made the configuration.
    std::optional<AppCtx> ctx;
    Harness h;
    // Declared ahead of the model and the view, so that member destruction, which runs in reverse,
    // also ends with the runtime outliving them.
    std::shared_ptr<Runtime> runtime = *Runtime::create(RuntimeOptions{2});
    std::shared_ptr<LogModel> model;
    LineSinkPtr sink;
    std::unique_ptr<LogView> view;
    std::optional<ui::ToastsView> toasts;  // drawn when set
};

std::vector<std::string> numbered(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(line_at(i, fmt::format("line {}", i)));
    return out;
}

TEST_F(View, TitleAndViewNumberAndEmptyStates) {
    LoadPodsData request;
    request.pods.resize(3);
    request.pods[0].name = "shop-7d9f8c6b5-x2kqp";
    request.pods[1].name = "single";
    request.pods[2].name = "two-parts";
    const uint64_t before = ctx->next_subscription_id;
    view = std::make_unique<LogView>(*ctx, request, nullptr);
    // The last dash-separated part goes in brackets and the name without its last two parts goes
    // before it. A name without dashes fills both places, while "two-parts" has nothing left for
    // the front, which gives the two spaces after the slash.
    EXPECT_EQ(view->title(), "shop (x2kqp) / single (single) /  (parts)");
    // The view number and the subscription id come from the same counter, number first, so one
    // view uses up two values.
    EXPECT_EQ(view->view_number, before + 1);
    EXPECT_EQ(view->subscription.id, before + 2);
    h.step(2);
    EXPECT_TRUE(h.find("Please select a pod"));

    // From here the view has a model but no lines, which is a different empty state from having no
    // model.
    open();
    h.step(2);
    EXPECT_TRUE(h.find("spinner"));
    EXPECT_FALSE(h.find("Search"));
    // The spinner gives way to the "No data." text on a time limit: it is still there after 10.5
    // seconds and gone one second later.
    h.advance_time(10.5);
    EXPECT_TRUE(h.find("spinner"));
    h.advance_time(1.0);
    EXPECT_TRUE(h.find("No data."));
    EXPECT_FALSE(h.find("spinner"));
}

TEST_F(View, FollowByWheelKeysAndButton) {
    open(numbered(200));
    EXPECT_TRUE(view->follow);
    // 200 lines are rows 0 to 199, so following means that row 199 is in sight.
    EXPECT_EQ(view->last_visible_row, 199u);

    hover_table();
    // A positive wheel value scrolls up, and one notch is enough to leave follow mode.
    ImGui::GetIO().AddMouseWheelEvent(0, 1);
    h.step(2);
    EXPECT_FALSE(view->follow);
    EXPECT_LT(view->last_visible_row, 199u);

    h.press(ImGuiMod_Alt | ImGuiKey_X);
    EXPECT_TRUE(view->follow);
    EXPECT_EQ(view->last_visible_row, 199u);
    // The new line becomes row 200. It comes into view without further input only because follow
    // mode is on again.
    add({line_at(300, "newest")});
    EXPECT_EQ(view->last_visible_row, 200u);

    h.press(ImGuiKey_PageUp);
    EXPECT_FALSE(view->follow);
    ASSERT_TRUE(h.click("\u2B07"));
    EXPECT_TRUE(view->follow);
    EXPECT_EQ(view->last_visible_row, 200u);

    // Keys do nothing while the pointer is elsewhere.
    h.move_mouse(ImVec2(-100, -100));
    h.press(ImGuiKey_PageUp);
    h.press(ImGuiMod_Alt | ImGuiKey_T);
    EXPECT_TRUE(view->follow);
    EXPECT_FALSE(view->show_timeline);
}

TEST_F(View, PageAndArrowKeys) {
    open(numbered(200));
    hover_table();
    const uint64_t end_first = view->first_visible_row;
    // This is one less than the number of rows in sight, so paging by it keeps one row: the row
    // that was first becomes the last.
    const uint64_t page = view->last_visible_row - view->first_visible_row;
    // Makes sure that the 20 presses below reach the top. With the smallest page allowed, 18, the
    // first row at the end is 181 and eleven presses are enough.
    ASSERT_GT(page, 17u);
    // Arrow Down on the last row changes nothing, not even follow mode.
    h.press(ImGuiKey_DownArrow);
    EXPECT_TRUE(view->follow);
    EXPECT_EQ(view->first_visible_row, end_first);

    h.press(ImGuiKey_PageUp);
    EXPECT_FALSE(view->follow);
    EXPECT_EQ(view->first_visible_row, end_first - page);
    h.press(ImGuiKey_PageDown);
    // Page Down undoes Page Up exactly, so the first row is `end_first` again; the sum is written
    // out to show the two moves.
    EXPECT_EQ(view->first_visible_row, end_first - page + page);
    // The count bounds the loop if paging stops moving; the assertion after it then fails instead
    // of the test hanging.
    for (int i = 0; i < 20 && view->first_visible_row > 0; ++i)
        h.press(ImGuiKey_PageUp);
    ASSERT_EQ(view->first_visible_row, 0u);
    for (int i = 0; i < 3; ++i)
        h.press(ImGuiKey_DownArrow);
    ASSERT_EQ(view->first_visible_row, 3u);
    // Page Up from rows 3.. goes to row 0.
    h.press(ImGuiKey_PageUp);
    // Fewer rows than a page lie above row 3. Row numbers are unsigned, so the move has to stop at
    // 0 rather than subtract a whole page.
    EXPECT_EQ(view->first_visible_row, 0u);

    // Arrow Up on row 0 changes nothing, not even follow mode.
    view->follow = true;
    // Follow mode was set by hand while the view stood at the top. As the key is ignored there,
    // the same frames take the view back to the end, which the last check sees.
    h.press(ImGuiKey_UpArrow);
    EXPECT_TRUE(view->follow);
    EXPECT_EQ(view->last_visible_row, 199u) << "following again";
}

TEST_F(View, SearchFieldInBothModes) {
    // The pattern "a.b" matches the first two lines when case is ignored and only the first when
    // it is not, so the count on a chip tells which mode was used.
    open({line_at(0, "aXb here"), line_at(1, "AXB loud"), line_at(2, "nothing")});
    // Enter on an empty field creates nothing.
    search_for("");
    EXPECT_EQ(search_count(), 0u);

    search_for("a.b");
    settle(1);
    EXPECT_TRUE(h.find("a.b: 2##chip")) << "Cc: case-insensitive and still a regular expression";
    // The chips stand on the text line of the mode buttons beside them.
    EXPECT_NEAR(h.find("a.b: 2##chip")->rect.Min.y, h.find("Cc")->rect.Min.y, 1.0f);
    EXPECT_EQ(view->search_text, "");

    ASSERT_TRUE(h.click(".*"));
    EXPECT_EQ(view->search_mode, SearchMode::Regex);
    // The query is the same as before, but the mode differs, and the first search stays beside the
    // new one. That is why two searches are awaited.
    search_for("a.b");
    settle(2);
    EXPECT_TRUE(h.find("a.b: 1##chip"));

    // An invalid expression keeps the text.
    search_for("(");
    h.step(2);
    EXPECT_EQ(search_count(), 2u);
    EXPECT_EQ(view->search_text, "(");
    // Focusing the field again empties it.
    h.press(ImGuiMod_Alt | ImGuiKey_F);
    h.step(2);
    EXPECT_EQ(view->search_text, "");
}

// The labels of the last frame that contain `text`.
bool shows_text_containing(const Harness& h, std::string_view text) {
    for (const Item& it : h.items())
        if (it.label.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(View, RefusedSearchShowsItsReasonOnTheField) {
    open({line_at(0, "a")});
    ASSERT_TRUE(h.click(".*"));
    const std::string field = fmt::format("##search_box_{}", view->view_number);
    struct Case {
        const char* query;
        const char* reason;
    };
    // The first two are syntax errors. The third is well formed, but a Unicode class repeated 1000
    // times exceeds the size allowed for a compiled expression, so refusal at that stage must give
    // its reason too.
    const Case cases[] = {
        {"(", "missing )"}, {"[z-a]", "invalid character class range"}, {"\\p{L}{1000}", "too large"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        search_for(c.query);
        h.step(2);
        EXPECT_EQ(search_count(), 0u);
        // The reason appears only on hover, so the pointer goes to the field first and away again
        // below to show that the text is tied to it.
        h.move_mouse(h.find(field)->rect.GetCenter());
        h.step(2);
        EXPECT_TRUE(shows_text_containing(h, c.reason)) << "the reason is the field's hover text";
        h.move_mouse(ImVec2(800, 500));
        h.step(2);
        EXPECT_FALSE(shows_text_containing(h, c.reason));
    }
    // Typing again takes the mark away.
    ASSERT_TRUE(h.click(field));
    // No Enter follows: editing alone has to clear the mark. The text looked for afterwards is the
    // reason of the last case in the table.
    h.type("b");
    h.step();
    h.move_mouse(h.find(field)->rect.GetCenter());
    h.step(2);
    EXPECT_FALSE(shows_text_containing(h, "too large"));
}

// The 🔎 menu shows each saved search's icon in the search's own colour.
TEST_F(View, SavedSearchesMenuShowsIconsInTheirColours) {
    open({line_at(0, "x")});
    ASSERT_TRUE(h.click("\U0001F50E"));
    const Item* errors = h.find("\u23FA Errors");
    ASSERT_TRUE(errors);
    ImGuiWindow* menu = ImGui::FindWindowByName(errors->window.c_str());
    ASSERT_TRUE(menu);
    // Text vertices carry the colour they are drawn with, so counting exact matches in the menu's
    // draw list shows the icon colours without reading pixels. Icons in the ordinary text colour
    // would leave both counts at zero.
    size_t red = 0, orange = 0;
    for (const ImDrawVert& v : menu->DrawList->VtxBuffer) {
        red += v.col == IM_COL32(255, 0, 0, 255) ? 1 : 0;
        orange += v.col == IM_COL32(207, 111, 57, 255) ? 1 : 0;
    }
    EXPECT_GT(red, 0u) << "no red Errors icon";
    EXPECT_GT(orange, 0u) << "no orange Warnings icon";
}

// In a narrow pane the toolbar wraps instead of running out of it; the search field is 200
// points at every scale.
TEST_F(View, ToolbarWrapsInANarrowPaneAndTheFieldScales) {
    open({line_at(0, "x")});
    const std::string field = fmt::format("##search_box_{}", view->view_number);
    h.step(2);
    EXPECT_NEAR(h.find(field)->rect.GetWidth(), 200.0f, 1.0f);
    // At 1.5 pixels per point the 200 points become 300 pixels. The scale goes back to 1
    // afterwards so that the 360 pixel pane is measured in plain points.
    ui::ui_state(h.ctx()).pixels_per_point = 1.5f;
    h.step(3);
    EXPECT_NEAR(h.find(field)->rect.GetWidth(), 300.0f, 1.0f);
    ui::ui_state(h.ctx()).pixels_per_point = 1.0f;

    ImGui::GetIO().DisplaySize = ImVec2(360, 800);
    h.step(3);
    for (const std::string& label :
         {std::string("\u2699"), std::string("\U0001F4CA"), std::string("\U0001F4BE"), std::string("\u2B07"),
          std::string("\U0001F50E"), field, std::string("Cc"), std::string(".*")}) {
        const Item* it = h.find(label);
        ASSERT_TRUE(it) << label;
        EXPECT_LE(it->rect.Max.x, 360.0f) << label << " runs out of the pane";
    }
    // The top of the field is below the bottom of the gear button, which shows a real line break
    // and not just a narrower field.
    EXPECT_GT(h.find(field)->rect.Min.y, h.find("\u2699")->rect.Max.y) << "the field is on a line of its own";
}

TEST_F(View, SavedSearchPickedTwiceGivesTwoSearches) {
    open({line_at(0, "x ERROR y")});
    // Each pass opens the menu again and picks the same entry. Equal searches are not merged, so
    // two chips carry the same label and `find_all` is needed to count them.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(h.click("\U0001F50E"));
        ASSERT_TRUE(h.click("\u23FA Errors"));
    }
    settle(2);
    EXPECT_EQ(h.find_all("Errors: 1##chip").size(), 2u);
}

TEST_F(View, ChipsAndFindingsWindows) {
    open({line_at(0, "one error"), line_at(1, "two warn"), line_at(2, "three error")});
    search_for("error");
    settle(1);
    ASSERT_TRUE(h.click("error: 2##chip"));
    ASSERT_TRUE(h.find("Name:"));

    // Rename.
    const Item* name = h.find("##name");
    ASSERT_TRUE(name);
    h.click_at(name->rect.GetCenter());
    // Selecting the old text first makes the typing replace it instead of adding to it.
    h.press(ImGuiMod_Ctrl | ImGuiKey_A);
    h.type("Errs");
    h.step();
    h.press(ImGuiKey_Enter);
    h.step();
    // Renaming changes only the label before the count; the query and its two findings stay.
    EXPECT_TRUE(h.find("Errs: 2##chip"));

    // An invalid query keeps the old search; corrected, it applies under the same window.
    const Item* query = h.find("##query");
    ASSERT_TRUE(query);
    h.click_at(query->rect.GetCenter());
    h.press(ImGuiMod_Ctrl | ImGuiKey_A);
    h.type("(");
    h.step();
    h.press(ImGuiKey_Enter);
    // The count was already one, so this checks that the refused query neither removed the search
    // nor added another.
    settle(1);
    EXPECT_TRUE(h.find("Errs: 2##chip"));
    h.move_mouse(h.find("##query")->rect.GetCenter());
    h.step(2);
    EXPECT_TRUE(shows_text_containing(h, "missing )")) << "the refused query says why";
    h.click_at(h.find("##query")->rect.GetCenter());
    h.press(ImGuiMod_Ctrl | ImGuiKey_A);
    h.type("warn");
    h.step();
    h.press(ImGuiKey_Enter);
    // The count stays at one search while the worker replaces the query: wait for its result.
    wait([&] {
        // Chip labels are read from the last drawn frame, so the condition has to draw one before
        // it looks. Without the step it would keep seeing the old count.
        h.step();
        return h.find("Errs: 1##chip") != nullptr;
    });
    EXPECT_TRUE(h.find("Name:")) << "the window stays open under the same id";

    // Add to saved searches.
    const size_t saved = config->saved_searches.size();
    ASSERT_TRUE(h.click("\u2795"));
    EXPECT_EQ(config->saved_searches.size(), saved + 1);
    // The saved entry takes the name given by the rename, not the query text, and is not marked as
    // a default.
    EXPECT_EQ(config->saved_searches.back().name, "Errs");
    EXPECT_FALSE(config->saved_searches.back().is_default);
    ASSERT_FALSE(ctx->toasts.pending().empty());
    EXPECT_EQ(ctx->toasts.pending().back().text, "Added to saved searches");

    // Remove.
    ASSERT_TRUE(h.click("\u274C"));
    h.step();
    EXPECT_EQ(search_count(), 0u);
    EXPECT_FALSE(h.find("Name:"));
}

TEST_F(View, MiddleClickRemovesAChip) {
    open({line_at(0, "a"), line_at(1, "b")});
    search_for("a");
    settle(1);
    search_for("b");
    settle(2);
    const Item* chip = h.find("a: 1##chip");
    ASSERT_TRUE(chip);
    h.move_mouse(chip->rect.GetCenter());
    // Button 2 is the middle one in Dear ImGui's numbering.
    h.mouse_button(true, 2);
    h.mouse_button(false, 2);
    h.step();
    EXPECT_FALSE(h.find("a: 1##chip"));
    EXPECT_TRUE(h.find("b: 1##chip"));
}

// A line of megabytes: the details show it a page at a time, each page a part of the line.
TEST_F(View, ALongLineShowsInTheDetailsAPageAtATime) {
    // Each piece is 11 bytes: seven digits, a space, the two-byte character and a space. It takes
    // 90910 pieces to reach a million bytes.
    std::string long_text;
    for (int i = 0; long_text.size() < 1'000'000; ++i)
        long_text += fmt::format("{:07} \u00e9 ", i);  // two-byte characters across the page ends
    open({line_at(0, long_text), line_at(1, "short")});
    const Item* content = nullptr;
    for (const Item& it : h.items())
        if (it.label.starts_with("0000000 ")) content = &it;
    ASSERT_TRUE(content);
    h.click_at(content->rect.GetCenter());
    h.step();
    ASSERT_TRUE(view->detail.text);
    // Rounds up, so a partly filled last page counts: 10 bytes in pages of 4 would give (10 + 3) /
    // 4 = 3 pages.
    const size_t pages = (view->detail.text->size() + DETAIL_PAGE_BYTES - 1) / DETAIL_PAGE_BYTES;
    ASSERT_GE(pages, 15u);
    ASSERT_TRUE(h.find(fmt::format("Page 1 of {}", pages)));
    std::string joined;
    for (size_t p = 0; p < pages; ++p) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(h.find(fmt::format("Page {} of {}", p + 1, pages)));
        // A UTF-8 character has at most four bytes, so moving a cut to the start of a character
        // shifts it by three bytes at most.
        EXPECT_LE(view->detail.page_text.size(), DETAIL_PAGE_BYTES + 3)
            << "a page, moved to a character's start";
        joined += view->detail.page_text;
        // The button is also clicked on the last page, where it must not move on; the check after
        // the loop relies on that.
        ASSERT_TRUE(h.click("##next_page"));
        h.step();
    }
    EXPECT_EQ(joined, *view->detail.text) << "the pages together are the whole text, cut between characters";
    ASSERT_TRUE(h.find(fmt::format("Page {} of {}", pages, pages))) << "the last page stays";
}

TEST_F(View, ShowInLogAndDetails) {
    auto lines = numbered(300);
    // Replaces the text of row 10 only, so the search has a single hit whose row is known.
    lines[10] = line_at(10, "needle");
    open(lines);
    search_for("needle");
    settle(1);
    ASSERT_TRUE(h.click("needle: 1##chip"));
    view->findings.hidden_columns = HiddenColumns{LogColumn::Pod, LogColumn::Container, LogColumn::Timestamp};
    const auto arrows = h.find_all("\u2934");
    ASSERT_EQ(arrows.size(), 1u) << "the findings table's action";
    h.click_at(arrows[0]->rect.GetCenter());
    h.step();
    EXPECT_FALSE(view->follow);
    // The jump puts the found row at the top of the view and flashes it, and it ends follow mode,
    // which would otherwise pull the view back to the end.
    EXPECT_EQ(view->first_visible_row, 10u);
    ASSERT_TRUE(view->table.flash);
    EXPECT_EQ(view->table.flash->row, 10u);

    // A click on content opens the details from that line.
    const Item* content = h.find("line 12");
    ASSERT_TRUE(content);
    h.click_at(content->rect.GetCenter());
    EXPECT_TRUE(view->detail_open);
    ASSERT_TRUE(view->detail.text);
    EXPECT_TRUE(view->detail.text->starts_with("line 12\nline 13\n"));
    // The details take 100 lines by default, here rows 12 to 111, each ending in a line break.
    EXPECT_EQ(std::count(view->detail.text->begin(), view->detail.text->end(), '\n'), 100);
    ASSERT_TRUE(h.click("Show pod"));
    // The check box rebuilds the text that is already open. Each part of the prefix is followed by
    // a space and one more space separates the prefix from the line, hence two spaces here.
    EXPECT_TRUE(view->detail.text->starts_with("web-1  line 12\n"));
    ASSERT_TRUE(h.click("Show timestamp"));
    EXPECT_TRUE(view->detail.text->starts_with("web-1 2023-05-04 10:00:12 UTC  line 12\n"));
    h.press(ImGuiKey_Escape);
    EXPECT_FALSE(view->detail_open);
}

TEST_F(View, TimelineClickJumpsToTheFirstLineOfTheMinute) {
    std::vector<std::string> lines;
    // One line every three seconds makes 20 lines a minute. Minute 2 starts at second 120, which
    // is row 40.
    for (int i = 0; i < 100; ++i)
        lines.push_back(line_at(i * 3, "error tick"));  // minutes 0..4
    open(lines);
    search_for("error");
    settle(1);
    h.press(ImGuiMod_Alt | ImGuiKey_T);
    ASSERT_TRUE(h.find("Timeline"));
    const Item* bar = h.find("bar 0 2");  // 10:02
    ASSERT_TRUE(bar);
    // The click lands a quarter of the bar's width to the right of its centre, so it shows that
    // the whole minute is meant and not the exact point hit.
    h.click_at(ImVec2(bar->rect.GetCenter().x + bar->rect.GetWidth() / 4, bar->rect.GetCenter().y));
    EXPECT_FALSE(view->follow);
    EXPECT_EQ(view->first_visible_row, 40u);  // 10:02:00 is line 40

    // A minute without lines changes nothing.
    view->follow = true;
    h.step(2);
    // Left of the first bar: 09:59, before every line.
    const Item* first_bar = h.find("bar 0 0");
    ASSERT_TRUE(first_bar);
    h.click_at(ImVec2(first_bar->rect.Min.x - 5, first_bar->rect.GetCenter().y));
    EXPECT_TRUE(view->follow);
}

TEST_F(View, SaveWritesTheChosenFile) {
    test::TempDir dir{"varneth-save"};
    const std::string path = dir.path() / "out.log";
    // Replaces the file dialog with a fixed answer. The hook is static and so shared between
    // tests, which is why the dialog function is put back at the end.
    SaveLogDataView::choose_path = [&] { return std::optional<std::string>(path); };
    open({line_at(0, "first"), line_at(1, "second")});
    view->show_pod = true;
    ASSERT_TRUE(h.click("\U0001F4BE"));
    std::string text;
    // The file is written in the background, so it is polled for about two seconds. The first line
    // alone has 12 bytes, so the limit of 20 keeps the loop from stopping on it.
    for (int i = 0; i < 200 && text.size() < 20; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        text = test::read_file(path);
    }
    EXPECT_EQ(text, "web-1\tfirst\nweb-1\tsecond\n");
    SaveLogDataView::choose_path = gtk_choose_save_path;
}

// A save that fails shows an error notice naming the file and the reason, whether the file
// cannot be created or a write fails part way (a full device; a file size limit standing in for
// a disk that fills up, whose partial file goes). A save that works shows none.
TEST_F(View, AFailedSaveShowsAnErrorNoticeNamingTheFileAndTheReason) {
    test::TempDir dir{"varneth-save-failed"};
    const std::string missing = (dir.path() / "missing" / "out.log").string();
    const std::string cut = (dir.path() / "cut.log").string();
    const std::string good = (dir.path() / "good.log").string();
    struct Case {
        const char* what;
        std::string path;
        std::string notice;  // empty: none
        bool limit_size;
    };
    const Case cases[] = {
        {"no such folder", missing, "Failed to save the log to " + missing + ": No such file or directory",
         false},
        {"full device", "/dev/full",
         "Failed to save the log to /dev/full: No space left on device; the file is incomplete", false},
        {"full disk", cut,
         "Failed to save the log to " + cut + ": File too large; the partial file was removed", true},
        {"written", good, "", false},
    };
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i)
        lines.push_back(line_at(i, fmt::format("line {} {}", i, std::string(80, 'x'))));
    // Has to be set for this test, as the body draws notices only when there is a view for them.
    toasts.emplace();
    open(lines);
    const auto notices = [&] {
        std::vector<std::string> out;
        // Notices are recognised by the name of their window. The entry whose label is the
        // window's own name is skipped, which leaves the texts inside.
        for (const Item& item : h.items())
            if (item.window.starts_with("##toast_") && item.label != item.window) out.push_back(item.label);
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SaveLogDataView::choose_path = [&] { return std::optional<std::string>(c.path); };
        // 4 KiB, below the 17 KiB of the log; the signal is ignored so that the write fails.
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // The default action of this signal ends the process. While it is ignored, a write beyond
        // the limit fails with "File too large" instead.
        auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.limit_size) {
            rlimit small = before;
            // Only the soft limit goes down. The hard limit stays, so the old value can be put
            // back without special rights.
            small.rlim_cur = 4096;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        ASSERT_TRUE(h.click("\U0001F4BE"));
        const auto deadline = steady_clock::now() + seconds(60);
        if (c.notice.empty()) {
            std::string text;
            // Success shows no notice to wait for, so the file itself is watched until its 200
            // line breaks are there. The frames after that give a wrong notice the chance to
            // appear.
            while (std::count(text.begin(), text.end(), '\n') < 200 && steady_clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(10));
                text = test::read_file(c.path);
            }
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
            h.step(3);
            EXPECT_EQ(notices(), std::vector<std::string>{});
        } else {
            // A notice becomes an item only once a frame draws it, so each round has to step.
            while (notices().empty() && steady_clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(10));
                h.step();
            }
            EXPECT_EQ(notices(), std::vector<std::string>{c.notice});
        }
        // The limit applies to the whole process, so it is lifted only after the save has shown
        // its outcome, and before the signal gets its old handler back.
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
        if (c.limit_size) {
            EXPECT_FALSE(std::filesystem::exists(c.path));
        }
        h.advance_time(5.0);  // the notice leaves
        // The list has to be empty before the next case, or its check would find this case's
        // notice.
        ASSERT_EQ(notices(), std::vector<std::string>{});
    }
    SaveLogDataView::choose_path = gtk_choose_save_path;
}

TEST_F(View, ClosingKeepsTheLastLogView) {
    open();
    const uint64_t sub = view->subscription.id;
    ASSERT_TRUE(ctx->subscribers.contains(sub));
    // The count is set by hand because no main window keeps it here. With one log view left the
    // close is refused, yet the view's subscription ends all the same; with two it is allowed.
    ctx->log_view_count = 1;
    EXPECT_FALSE(view->on_close(*ctx));
    EXPECT_FALSE(ctx->subscribers.contains(sub));
    ctx->log_view_count = 2;
    EXPECT_TRUE(view->on_close(*ctx));
}

TEST_F(View, TwoViewsHaveTheirOwnDetailWindows) {
    open({line_at(0, "alpha"), line_at(1, "beta")});
    LoadPodsData request;
    auto other = std::make_unique<LogView>(*ctx, request, nullptr);
    // Dear ImGui tells windows apart by id, so two views sharing one would draw their details into
    // the same window.
    EXPECT_NE(view->detail.window_id, other->detail.window_id);
    EXPECT_NE(view->view_number, other->view_number);
}

TEST(DetailText, PrefixesAndTheEndOfTheLog) {
    std::optional<int64_t> last;
    const StreamRef stream = StreamIdentity::make("web-1", "app");
    std::vector<LogDataPtr> rows;
    // The first line has no timestamp, so it shows what the prefix does when the time is asked for
    // but missing: the part is left out and only the separating space remains.
    for (const char* raw :
         {"no stamp", "2023-05-04T10:00:01.250000000Z one", "2023-05-04T10:00:02.000000000Z two"})
        rows.push_back(make_log_data(stream, raw, last, {}));
    struct Case {
        bool pod, container, timestamp;
        uint64_t row;
        const char* text;
    } cases[] = {
        {false, false, false, 0, "no stamp\none\ntwo\n"},
        {true, false, false, 1, "web-1  one\nweb-1  two\n"},
        {false, true, false, 2, "app  two\n"},
        {false, false, true, 0,
         " no stamp\n2023-05-04 10:00:01.250 UTC  one\n2023-05-04 10:00:02 UTC  two\n"},
        {true, true, true, 2, "web-1 app 2023-05-04 10:00:02 UTC  two\n"},
        {false, false, false, 3, ""},
    };
    for (const Case& c : cases) {
        DetailLogView d;
        d.show_pod = c.pod;
        d.show_container = c.container;
        d.show_timestamp = c.timestamp;
        // Row 3 is just past the three rows. It gives a text that is set but empty, unlike a view
        // without a row, whose text stays unset.
        d.row = c.row;
        set_detail_log_data(d, RecordRows(rows));
        ASSERT_TRUE(d.text);
        EXPECT_EQ(*d.text, c.text) << c.pod << c.container << c.timestamp << " row " << c.row;
    }
    DetailLogView none;
    set_detail_log_data(none, RecordRows(rows));
    EXPECT_FALSE(none.text) << "nothing without a row";
    DetailLogView two;
    two.row = 0;
    // The line count is a float, and its fraction is dropped: 2.7 gives two lines, not three.
    two.line_count = 2.7f;
    set_detail_log_data(two, RecordRows(rows));
    EXPECT_EQ(*two.text, "no stamp\none\n");
    // A negative count acts as zero lines. The text is still set, so the earlier two lines are
    // replaced by an empty string.
    two.line_count = -1;
    set_detail_log_data(two, RecordRows(rows));
    EXPECT_EQ(*two.text, "");
}

}  // namespace
}  // namespace varneth::ui_test

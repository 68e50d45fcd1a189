// The log view's keys, selection, copy, row menu, bookmarks and wrapped rows on the headless
// harness, over a manual model: what each key does where the user sees it, and what reaches the
// clipboard.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>

#include "harness.h"
#include "logs/log_model.h"
#include "logview_fixture.h"
#include "views/log_view.h"
#include "views/log_view_keys.h"

namespace varneth::ui_test {
namespace {

// Puts `second` into the minute and second fields of a fixed hour: 65 gives 10:01:05. It must stay
// within 0 to 3599, because 3600 would give minute 60. Sorting by time then follows the numbers
// that the tests pass in.
std::string stamped(int second, std::string_view text) {
    return fmt::format("2023-05-04T10:{:02}:{:02}.000000000Z {}", second / 60, second % 60, text);
}

std::vector<std::string> numbered(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(stamped(i, fmt::format("line {}", i)));
    return out;
}

// ImGui may return a null pointer when the clipboard has no text, and a std::string can't be built
// from one. Null therefore reads as the empty string, the same value the tests set to clear it.
std::string clipboard() {
    const char* t = ImGui::GetClipboardText();
    return t ? t : "";
}

// Each test calls open() for a model, a sink and a view, then sets the view's public state
// directly, sends keys or clicks through the harness and steps frames before it checks. Nothing is
// stored or searched until the manual model is pumped, which add() and search() do on the test's
// own thread.
class Keys : public ::testing::Test {
  public:
    void SetUp() override {
        config = config_without_default_searches();
        ctx.emplace(config, nullptr);
        // The body looks at `view` anew in each frame, so open() can replace the view without
        // setting the body again. Frames drawn before the first open() show an empty window.
        h.set_body([this] { show_filling_display(view.get(), *ctx); });
    }
    // Replaces the model, sink and view together, so a test may call it again for a fresh start.
    // The requested pod has the same name as the sink's, "web-1". `config` and `ctx` stay as they
    // are.
    void open(const std::vector<std::string>& lines) {
        model = LogModel::create_manual({});
        sink = model->sink("web-1", "app");
        LoadPodsData request;
        request.pods = {PodData{}};
        request.pods[0].name = "web-1";
        view = std::make_unique<LogView>(*ctx, request, model);
        add(lines);
    }
    // Offers a copy of each line and pumps once at the end. Nothing drains the queue in between,
    // so a batch must fit into it: SinkStatus::Full fails the check here instead of being waited
    // out as in store_lines(). A failed ASSERT leaves only this helper, and the test goes on.
    void add(const std::vector<std::string>& lines) {
        for (std::string l : lines)
            ASSERT_EQ(sink->offer(l), SinkStatus::Taken);
        model->pump();
        h.step(3);
    }
    // The view takes its keys only while the pointer is over it, so tests call this before a
    // press. The step lets ImGui take in the new position first.
    void hover_table() {
        h.move_mouse(ImVec2(800, 500));
        h.step();
    }
    // Clicks a line's text, with Shift or Ctrl held when asked.
    void click_line(std::string_view text, ImGuiKey mod = ImGuiKey_None, int button = 0) {
        const Item* it = h.find(text);
        ASSERT_TRUE(it) << text;
        // The centre is copied out so that nothing reads `it` once the frames below have run.
        const ImVec2 at = it->rect.GetCenter();
        h.move_mouse(at);
        h.step();
        if (mod != ImGuiKey_None) {
            // ImGui keeps the modifier state apart from the physical key, so both are sent, as a
            // platform backend does. They go down before the button and up after it, so the whole
            // click sees them. Any `mod` other than LeftShift is sent with Ctrl, which makes
            // LeftShift and LeftCtrl the two usable values.
            h.key(mod == ImGuiKey_LeftShift ? ImGuiMod_Shift : ImGuiMod_Ctrl, true);
            h.key(mod, true);
        }
        h.mouse_button(true, button);
        h.mouse_button(false, button);
        if (mod != ImGuiKey_None) {
            h.key(mod == ImGuiKey_LeftShift ? ImGuiMod_Shift : ImGuiMod_Ctrl, false);
            h.key(mod, false);
        }
        h.step(2);
    }
    // The rows drawn selected, by the lines' texts.
    std::vector<uint64_t> selected() {
        // The selection is kept by line id, so it is matched to the present rows before they are
        // asked for. Otherwise lines sorted in since then could leave old row numbers in the
        // answer.
        view->selection.resolve(model->read().lines());
        return view->selection.selected_rows(model->read().lines(), 1000);
    }
    // Gives the row, not the id, of the current line. UINT64_MAX stands for no current line, or
    // one that has no row, so a missing selection can't pass for row 0.
    uint64_t selected_line() {
        const auto id = view->selection.current();
        EXPECT_TRUE(id);
        return id ? model->read().row_of(*id).value_or(UINT64_MAX) : UINT64_MAX;
    }
    // The field's label holds the view's number, so it is built from the present view at each call
    // and stays right after open() has made another one.
    const Item* search_field() { return h.find(fmt::format("##search_box_{}", view->view_number)); }
    // Starts the search, pumps the model until it is there to read, and selects it as the newest
    // in the list. A second call moves the selection to its own search, so a test that needs an
    // earlier search's id must save it before searching again.
    void search(const std::string& text) {
        ASSERT_TRUE(model->search(std::nullopt, text, text, std::nullopt));
        model->pump();
        h.step(2);
        // The chip selected: its search is the one n and N follow.
        const SearchPtr s = model->read().searches().back();
        view->findings.selected_search = s->id;
        h.step();
    }

    // Shared with `ctx`, which is how a test sees the choices the view saves. Members are
    // destroyed from the last to the first, so the view goes while the model, the harness and the
    // context still exist.
    std::shared_ptr<AppConfig> config;
    std::optional<AppCtx> ctx;
    Harness h;
    std::shared_ptr<LogModel> model;
    LineSinkPtr sink;
    std::unique_ptr<LogView> view;
};

// One key each: what the user sees change. The view starts on 300 lines, following, with the
// line at row 100 selected.
TEST_F(Keys, EveryKeyActsWhereTheUserSeesIt) {
    struct Case {
        const char* key;
        ImGuiKeyChord chord;
        // The character that the key press also types, or 0 for a key or chord that types none.
        // Shifted letters need both parts: "G" is sent as Shift+G with 'G'.
        ImWchar typed;
        std::function<void(Keys&)> check;
    };
    const Case cases[] = {
        {"/", ImGuiKey_Slash, '/',
         [](Keys& t) {
             EXPECT_EQ(ImGui::GetActiveID(), t.search_field()->id) << "the search field has focus";
         }},
        {"Ctrl+F", ImGuiMod_Ctrl | ImGuiKey_F, 0,
         [](Keys& t) { EXPECT_EQ(ImGui::GetActiveID(), t.search_field()->id); }},
        {"g", ImGuiKey_G, 'g',
         [](Keys& t) {
             EXPECT_EQ(t.view->first_visible_row, 0u);
             EXPECT_FALSE(t.view->follow);
         }},
        {"Home", ImGuiKey_Home, 0, [](Keys& t) { EXPECT_EQ(t.view->first_visible_row, 0u); }},
        {"G", ImGuiMod_Shift | ImGuiKey_G, 'G',
         [](Keys& t) {
             EXPECT_EQ(t.view->last_visible_row, 299u);
             EXPECT_FALSE(t.view->follow) << "the end is shown, not followed";
         }},
        {"End", ImGuiKey_End, 0, [](Keys& t) { EXPECT_EQ(t.view->last_visible_row, 299u); }},
        {"n", ImGuiKey_N, 'n', [](Keys& t) { EXPECT_EQ(t.selected_line(), 105u) << "the next match"; }},
        {"N", ImGuiMod_Shift | ImGuiKey_N, 'N', [](Keys& t) { EXPECT_EQ(t.selected_line(), 95u); }},
        {"m", ImGuiKey_M, 'm',
         [](Keys& t) {
             EXPECT_TRUE(t.view->selection.bookmarked(t.model->read().lines().id_at(100)));
             // Three are the two set before the key, at rows 50 and 200, and the new one at row
             // 100.
             EXPECT_EQ(t.view->selection.bookmarks().size(), 3u);
         }},
        {"u", ImGuiKey_U, 'u', [](Keys& t) { EXPECT_EQ(t.selected_line(), 200u) << "the next bookmark"; }},
        {"U", ImGuiMod_Shift | ImGuiKey_U, 'U', [](Keys& t) { EXPECT_EQ(t.selected_line(), 50u); }},
        {"?", ImGuiMod_Shift | ImGuiKey_Slash, '?',
         [](Keys& t) {
             ASSERT_TRUE(t.h.find("Copy the selected lines")) << "the key map lists the keys";
             // Walks the view's own key list, so a key added there is looked for here with no
             // change to this test.
             for (const KeyHelp& k : view_keys())
                 EXPECT_TRUE(t.h.find(k.keys)) << k.keys;
         }},
        {"F1", ImGuiKey_F1, 0, [](Keys& t) { EXPECT_TRUE(t.h.find("Next / previous bookmark")); }},
        {"Alt+W", ImGuiMod_Alt | ImGuiKey_W, 0,
         [](Keys& t) {
             EXPECT_TRUE(t.view->look.wrap);
             EXPECT_TRUE(t.config->log_look.wrap) << "kept in the configuration";
         }},
        {"Ctrl+C", ImGuiMod_Ctrl | ImGuiKey_C, 0,
         [](Keys&) { EXPECT_EQ(clipboard(), "line 100\n") << "the selected line as shown"; }},
    };
    // The model and view are new for each case, but `config` lives for the whole test. What Alt+W
    // stores in it is still there for the cases that follow.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        open(numbered(300));
        // Every fifth line says "five"; two lines are bookmarked.
        search("line \\d*[05]$");
        view->selection.toggle_bookmark(model->read().lines().id_at(50));
        view->selection.toggle_bookmark(model->read().lines().id_at(200));
        // Row 100 lies between the two bookmarks and is itself a match. So u goes to 200 and U to
        // 50, while n must leave the current match for 105 and N for 95.
        view->selection.select_only(model->read().lines().id_at(100));
        // Cleared so that the text of an earlier case or test can't satisfy the Ctrl+C check.
        ImGui::SetClipboardText("");
        hover_table();
        ASSERT_FALSE(h.find("Next / previous bookmark")) << "no key map yet";
        h.press(c.chord, c.typed);
        h.step(2);
        c.check(*this);
    }
}

// n and N land only on rows the table shows: a match that the table's filter hides is passed
// over, one that it shows as context counts.
TEST_F(Keys, NextMatchLandsOnlyOnRowsTheTableShows) {
    open(numbered(300));
    search("line 1(05|10|15)$");  // hidden from the table: 105, 110, 115
    // Saved before the next search() call, which overwrites selected_search.
    const Uuid hidden = view->findings.selected_search;
    search("line \\d*[05]$");  // n and N follow this one
    view->hidden_searches.insert(hidden);
    view->follow = false;
    view->selection.select_only(model->read().lines().id_at(100));
    hover_table();
    struct Step {
        int context;
        ImGuiKeyChord chord;
        ImWchar typed;
        uint64_t line;
    };
    // Each step starts from the line where the previous one ended. With no context, 105, 110 and
    // 115 are hidden, so n goes from 100 to 120 and N comes straight back. With one line of
    // context their neighbours bring them into the table, and n stops at 105 and then 110.
    const Step steps[] = {
        {0, ImGuiKey_N, 'n', 120},
        {0, ImGuiMod_Shift | ImGuiKey_N, 'N', 100},
        {1, ImGuiKey_N, 'n', 105},  // shown beside 104 and 106
        {1, ImGuiKey_N, 'n', 110},
        {1, ImGuiMod_Shift | ImGuiKey_N, 'N', 105},
        {1, ImGuiMod_Shift | ImGuiKey_N, 'N', 100},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(fmt::format("context {}, to line {}", s.context, s.line));
        view->context_lines = s.context;
        // Frames between the change of context and the key, so that the key acts on the table with
        // its new rows.
        h.step(2);
        h.press(s.chord, s.typed);
        h.step(2);
        EXPECT_EQ(selected_line(), s.line);
    }
}

// With no chip selected, n and N take the next match of any search whose lines the table shows.
TEST_F(Keys, NextMatchWithNoChipSelectedTakesAnyShownSearch) {
    open(numbered(300));
    search("line 1(04|05|06)$");
    const Uuid hidden = view->findings.selected_search;
    search("line 10[37]$");
    search("line 1[12]2$");
    view->hidden_searches.insert(hidden);
    // Cleared after the last search(), since each call leaves its own search selected. Two
    // searches remain shown, one matching 103 and 107, the other 112 and 122.
    view->findings.selected_search = Uuid();
    view->follow = false;
    view->selection.select_only(model->read().lines().id_at(100));
    hover_table();
    struct Step {
        ImGuiKeyChord chord;
        ImWchar typed;
        uint64_t line;
    };
    const Step steps[] = {
        {ImGuiKey_N, 'n', 103},
        {ImGuiKey_N, 'n', 107},  // past the hidden 104 to 106
        {ImGuiKey_N, 'n', 112},  // the other search
        {ImGuiKey_N, 'n', 122},
        {ImGuiKey_N, 'n', 122},  // no match after it: stays
        {ImGuiMod_Shift | ImGuiKey_N, 'N', 112},
        {ImGuiMod_Shift | ImGuiKey_N, 'N', 107},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(fmt::format("to line {}", s.line));
        h.press(s.chord, s.typed);
        h.step(2);
        EXPECT_EQ(selected_line(), s.line);
    }
}

TEST_F(Keys, KeysActOnlyOverTheViewAndNeverWhileTypingInAField) {
    open(numbered(300));
    view->selection.select_only(model->read().lines().id_at(100));
    // Pointer outside the view.
    h.move_mouse(ImVec2(-10, -10));
    h.step();
    for (const auto& [chord, typed] : std::vector<std::pair<ImGuiKeyChord, ImWchar>>{
             {ImGuiKey_G, 'g'}, {ImGuiKey_M, 'm'}, {ImGuiKey_F1, 0}})
        h.press(chord, typed);
    h.step(2);
    EXPECT_TRUE(view->follow);
    EXPECT_TRUE(view->selection.bookmarks().empty());
    EXPECT_FALSE(h.find("Show the keys"));

    // Typing in the search field: the letters go into the field.
    ASSERT_TRUE(h.click(fmt::format("##search_box_{}", view->view_number)));
    // The pointer goes back over the table while the field keeps the focus, so only the typing can
    // hold the keys back.
    hover_table();
    h.type("gm?");
    h.step(2);
    EXPECT_EQ(view->search_text, "gm?");
    EXPECT_TRUE(view->follow);
    EXPECT_TRUE(view->selection.bookmarks().empty());
    EXPECT_FALSE(h.find("Show the keys"));
}

TEST_F(Keys, ClicksSelectRowsAndCtrlCCopiesThemInTheirOrderWithTheShownColumns) {
    open(numbered(20));
    h.step(2);
    struct Step {
        const char* what;
        const char* line;
        ImGuiKey mod;
        std::vector<uint64_t> rows;
    };
    const Step steps[] = {
        {"click", "line 5", ImGuiKey_None, {5}},
        {"shift+click below", "line 8", ImGuiKey_LeftShift, {5, 6, 7, 8}},
        {"ctrl+click inside the range", "line 6", ImGuiKey_LeftCtrl, {5, 7, 8}},
        {"ctrl+click outside", "line 2", ImGuiKey_LeftCtrl, {2, 5, 7, 8}},
        {"ctrl+click the dropped line again", "line 6", ImGuiKey_LeftCtrl, {2, 5, 6, 7, 8}},
        {"shift+click above the anchor", "line 3", ImGuiKey_LeftShift, {3, 4, 5}},
        {"click alone again", "line 10", ImGuiKey_None, {10}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        click_line(s.line, s.mod);
        EXPECT_EQ(selected(), s.rows);
    }
    // A plain click also opened the details, as before; Shift and Ctrl clicks do not.
    EXPECT_TRUE(view->detail_open);
    EXPECT_EQ(view->detail.row, 10u);

    // Selected from the bottom up, so the copy below shows that the lines come out in row order
    // and not in the order of the clicks.
    click_line("line 4");
    click_line("line 1", ImGuiKey_LeftShift);
    view->show_timestamp = true;
    view->show_pod = true;
    LogView::show_column(view->hidden_columns, LogColumn::Timestamp, true);
    LogView::show_column(view->hidden_columns, LogColumn::Pod, true);
    h.step(2);
    hover_table();
    ImGui::SetClipboardText("");
    h.press(ImGuiMod_Ctrl | ImGuiKey_C);
    EXPECT_EQ(clipboard(),
              "2023-05-04 10:00:01 UTC\tweb-1\tline 1\n"
              "2023-05-04 10:00:02 UTC\tweb-1\tline 2\n"
              "2023-05-04 10:00:03 UTC\tweb-1\tline 3\n"
              "2023-05-04 10:00:04 UTC\tweb-1\tline 4\n");
}

// A menu that stays open after a choice (the view's ⚙ menu after a box is ticked, the row menu)
// is closed by the next click on a line, and that one click also selects the line and opens its
// details; a click inside the menu, over the rows, reaches only the menu.
TEST_F(Keys, OneClickOnALineClosesAMenuLeftOpenAndSelectsTheLine) {
    // Enough lines for some below the ⚙ menu, which hangs over the table's upper rows.
    open(numbered(34));
    view->follow = false;
    struct Case {
        const char* menu;
        std::function<void(Keys&)> open_menu;
        const char* entry;  // shown while the menu is open
    };
    const Case cases[] = {
        {"the view's menu after a box is ticked",
         [](Keys& t) {
             ASSERT_TRUE(t.h.click("\u2699"));
             ASSERT_TRUE(t.h.click("Show container"));
             t.h.step();
             ASSERT_TRUE(t.view->show_container);
         },
         "Colour by source"},
        {"the row menu", [](Keys& t) { t.click_line("line 3", ImGuiKey_None, ImGuiMouseButton_Right); },
         "Open details"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.menu);
        view->selection.select_only(model->read().lines().id_at(1));
        view->detail_open = false;
        h.step();
        c.open_menu(*this);
        ASSERT_TRUE(h.find(c.entry)) << "the menu is open";
        click_line("line 30");
        EXPECT_FALSE(h.find(c.entry)) << "the click closed the menu";
        EXPECT_EQ(selected(), std::vector<uint64_t>{30});
        EXPECT_TRUE(view->detail_open);
        EXPECT_EQ(view->detail.row, 30u);
    }

    // The menu's entries lie over the table's first rows: a click on one changes the menu only.
    view->selection.select_only(model->read().lines().id_at(15));
    view->detail_open = false;
    ASSERT_TRUE(h.click("\u2699"));
    const Item* entry = h.find("Colour by source");
    ASSERT_TRUE(entry);
    const ImVec2 at = entry->rect.GetCenter();
    // Tells whether some drawn log line has a rectangle that passes `side`. Labels starting with
    // "line " pick out the log lines from the other items.
    auto line_where = [&](auto side) {
        return std::any_of(h.items().begin(), h.items().end(),
                           [&](const Item& it) { return it.label.starts_with("line ") && side(it.rect); });
    };
    // Lines both above and below the click point mean that the entry really covers the table.
    // Without this, the checks after the click would prove nothing about clicks reaching the rows
    // behind.
    ASSERT_TRUE(line_where([&](const ImRect& r) { return r.Max.y < at.y; }) &&
                line_where([&](const ImRect& r) { return r.Min.y > at.y; }))
        << "the entry lies over no rows";
    h.click_at(at);
    h.step();
    EXPECT_TRUE(view->look.source_colors);
    EXPECT_EQ(selected(), std::vector<uint64_t>{15});
    EXPECT_FALSE(view->detail_open);
}

TEST_F(Keys, SelectionAndBookmarksFollowTheirLinesWhenLateLinesAreSortedInAbove) {
    open({stamped(10, "ten"), stamped(20, "twenty"), stamped(30, "thirty")});
    view->follow = false;
    click_line("twenty");
    view->selection.toggle_bookmark(model->read().lines().id_at(2));
    // The rows become five, ten, fifteen, twenty, thirty. "twenty" moves from row 1 to row 3 and
    // "thirty" from row 2 to row 4, whose bookmark label counts from one and so reads "bookmark
    // 5".
    add({stamped(5, "five"), stamped(15, "fifteen")});
    EXPECT_EQ(selected(), std::vector<uint64_t>{3}) << "still the line 'twenty'";
    EXPECT_TRUE(h.find("bookmark 5")) << "the bookmark moved with 'thirty'";
    hover_table();
    h.press(ImGuiMod_Ctrl | ImGuiKey_C);
    EXPECT_EQ(clipboard(), "twenty\n");
}

TEST_F(Keys, RowMenuCopiesBookmarksOpensDetailsAndOffersTheSourceFilter) {
    const std::string json = R"({"level":"warn","msg":"slow"})";
    open({stamped(0, "plain words"), stamped(1, json)});
    view->follow = false;
    struct Case {
        const char* line;
        const char* item;
        std::function<void(Keys&)> check;
    };
    // The cases share one model and view, so their order counts: "Remove bookmark" needs the
    // bookmark set just before it. The source filter comes last, and as both lines come from
    // web-1/app it hides neither, which leaves the plain line there for the click after the loop.
    // "Copy line" adds no newline, unlike Ctrl+C.
    const Case cases[] = {
        {"plain words", "Copy line", [](Keys&) { EXPECT_EQ(clipboard(), "plain words"); }},
        {json.c_str(), "Copy as JSON", [&](Keys&) { EXPECT_EQ(clipboard(), json); }},
        {json.c_str(), "Bookmark", [](Keys& t) { EXPECT_TRUE(t.h.find("bookmark 2")); }},
        {json.c_str(), "Remove bookmark", [](Keys& t) { EXPECT_FALSE(t.h.find("bookmark 2")); }},
        {"plain words", "Open details",
         [](Keys& t) {
             EXPECT_TRUE(t.view->detail_open);
             EXPECT_EQ(t.view->detail.row, 0u);
         }},
        {"plain words", "Filter by this pod/container",
         [](Keys& t) {
             EXPECT_EQ(t.view->source_filter, (SourceCriterion{"web-1", "app", ""}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        view->detail_open = false;
        ImGui::SetClipboardText("");
        click_line(c.line, ImGuiKey_None, ImGuiMouseButton_Right);
        ASSERT_TRUE(h.find("Open details")) << "the row menu is open";
        ASSERT_TRUE(h.click(c.item));
        h.step();
        c.check(*this);
    }
    // A plain line has no JSON to copy.
    click_line("plain words", ImGuiKey_None, ImGuiMouseButton_Right);
    ImGui::SetClipboardText("");
    // The entry is still drawn, so the click finds it and the assertion holds. Only the clipboard,
    // emptied after the menu opened, tells that nothing was copied.
    ASSERT_TRUE(h.click("Copy as JSON"));
    EXPECT_EQ(clipboard(), "") << "disabled";
}

TEST_F(Keys, TimeRelativeToTheNearestBookmarkAbove) {
    open({stamped(0, "a"), stamped(2, "b"), stamped(5, "c"), stamped(65, "d"), stamped(70, "e")});
    view->follow = false;
    view->show_timestamp = true;
    LogView::show_column(view->hidden_columns, LogColumn::Timestamp, true);
    view->look.bookmark_time = true;
    {
        // The block ends this read before the frames below, in which the view reads the model
        // itself.
        const auto data = model->read();
        view->selection.toggle_bookmark(data.lines().id_at(1));
        view->selection.toggle_bookmark(data.lines().id_at(3));
    }
    h.step(2);
    // Above the first bookmark and on a bookmark: the time itself; below: the distance.
    for (const char* shown : {"2023-05-04 10:00:00 UTC", "2023-05-04 10:00:02 UTC", "+3.000s",
                              "2023-05-04 10:01:05 UTC", "+5.000s"})
        EXPECT_TRUE(h.find(shown)) << shown;
    // This is the 63 s from b to d. It would appear if d, a bookmark itself, were measured from
    // the bookmark above it instead of showing its own time.
    EXPECT_FALSE(h.find("+1m03.000s")) << "the nearer bookmark counts";
    // The menu's choice is kept in the configuration.
    view->look.bookmark_time = false;
    // The setting was switched off just before, so that the choice turns it on. The menu stays
    // open after a choice, which lets the next one be clicked without opening it again.
    ASSERT_TRUE(h.click("\u2699"));
    ASSERT_TRUE(h.click("Relative to the bookmark above"));
    EXPECT_TRUE(config->log_look.bookmark_time);
    EXPECT_FALSE(config->log_look.relative_time);
    // The two relative modes exclude each other: choosing one must also clear the other in the
    // configuration.
    ASSERT_TRUE(h.click("Relative to the line above"));
    EXPECT_FALSE(config->log_look.bookmark_time);
    EXPECT_TRUE(config->log_look.relative_time);
}

}  // namespace
}  // namespace varneth::ui_test

namespace varneth::ui_test {
namespace {

// Rows whose line ids are not in row order (late lines sorted in), and a match list of ids.
class IdRows final : public RowSource {
  public:
    // Builds the map from id to row once, so row_of() needs no scan. The ids must be distinct,
    // since a repeated one would keep only its last row.
    explicit IdRows(std::vector<uint64_t> ids) : ids_(std::move(ids)) {
        for (uint64_t r = 0; r < ids_.size(); ++r)
            rows_[ids_[r]] = r;
    }
    uint64_t size() const override { return ids_.size(); }
    // Has no text to give: the cases below are about ids and rows alone.
    LineRef at(uint64_t) const override { return {}; }
    uint64_t id_at(uint64_t i) const override { return ids_[i]; }
    std::optional<uint64_t> row_of(uint64_t id) const override {
        const auto it = rows_.find(id);
        return it == rows_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    }

  private:
    std::vector<uint64_t> ids_;
    std::unordered_map<uint64_t, uint64_t> rows_;
};

TEST(FindMatchRow, NearestMatchOnEitherSideWithFewAndWithManyMatches) {
    // 300,000 rows; row r holds the line id 3 * (300,000 - r): ids run against the rows.
    constexpr uint64_t N = 300'000;
    std::vector<uint64_t> ids(N);
    // Row 0 gets id 900,000 and the last row gets id 3. An answer that took a greater id to mean a
    // lower row would land on the wrong side of the start.
    for (uint64_t r = 0; r < N; ++r)
        ids[r] = 3 * (N - r);
    const IdRows rows(ids);
    // Turns rows into their line ids and keeps the order given, so a list of rising rows becomes a
    // list of falling ids.
    auto matches_at = [&](std::vector<uint64_t> match_rows) {
        std::vector<uint64_t> m;
        for (const uint64_t r : match_rows)
            m.push_back(ids[r]);
        return m;
    };
    std::vector<uint64_t> many;  // more than a walk's worth, all near the top, and one far below
    // The block ends at row MATCH_WALK_ROWS + 4999, and the next match is at 250,000. For that gap
    // to be longer than a walk of MATCH_WALK_ROWS rows, the constant must stay below 122,500. A
    // larger value would call for more rows here.
    for (uint64_t r = 0; r < MATCH_WALK_ROWS + 5000; ++r)
        many.push_back(r);
    many.push_back(250'000);
    struct Case {
        const char* what;
        std::vector<uint64_t> match_rows;
        uint64_t start;
        bool forward;
        std::optional<uint64_t> found;
    };
    // The start counts in both directions, so a match on it is the answer. A start beyond the
    // table, N + 5, searches backwards from the last row and finds 299,999.
    const Case cases[] = {
        {"next below", {10, 20, 30}, 11, true, 20},
        {"the start itself counts", {10, 20, 30}, 20, true, 20},
        {"previous above", {10, 20, 30}, 19, false, 10},
        {"none after the last", {10, 20, 30}, 31, true, std::nullopt},
        {"none before the first", {10, 20, 30}, 9, false, std::nullopt},
        {"start past the end, backwards", {10, 20, 299'999}, N + 5, false, 299'999},
        {"no matches", {}, 0, true, std::nullopt},
        {"many: found by the walk", many, 100, true, 100},
        {"many: beyond the walk", many, MATCH_WALK_ROWS + 5000, true, 250'000},
        {"many: backwards beyond the walk", many, 249'999, false, MATCH_WALK_ROWS + 4999},
        {"many: none after the last", many, 250'001, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint64_t> m = matches_at(c.match_rows);
        // The same matches are handed over in two forms: the set answers whether a given id
        // matches, and `match_list` gives the matches by position. Both must come from one `m`, or
        // the two ways of searching could disagree.
        const std::set<uint64_t> set(m.begin(), m.end());
        const IdRows match_list(m);
        EXPECT_EQ(find_match_row(
                      rows, match_list, [&](uint64_t id) { return set.contains(id); }, c.start, c.forward),
                  c.found);
    }
}

}  // namespace
}  // namespace varneth::ui_test

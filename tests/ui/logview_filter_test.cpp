// The log view's filter, level marks and level keys on the headless harness, over a real log
// model fed through its queue.

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime.h"
#include "harness.h"
#include "logs/log_model.h"
#include "logview_fixture.h"
#include "views/log_view.h"

namespace varneth::ui_test {
namespace {

using namespace std::chrono;

std::string line_at(int second, const std::string& text) {
    return fmt::format("2023-05-04T10:{:02}:{:02}.000000000Z {}", second / 60, second % 60, text);
}

// 200 lines: every 10th an error followed by two lines of its stack trace, every 7th (not
// taken) a warning, the rest info; "timeout" in every 25th.
std::vector<std::string> levelled_lines() {
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
        std::string text;
        if (i % 10 == 0)
            text = fmt::format("ERROR request {} failed", i);
        else if (i % 10 <= 2 && i > 10)
            text = fmt::format("    at com.example.Handler.run(Handler.java:{})", i);
        else if (i % 7 == 0)
            text = fmt::format("WARN request {} slow", i);
        else
            text = fmt::format("INFO request {} ok", i);
        if (i % 25 == 0) text += " timeout";
        out.push_back(line_at(i, text));
    }
    return out;
}

class Filter : public ::testing::Test {
  protected:
    // Tall enough by default for all 200 rows at once.
    explicit Filter(ImVec2 display = ImVec2(1600, 5000)) : h(Harness::Options{display}) {}
    void SetUp() override {
        config = config_without_default_searches();
        ctx.emplace(config, nullptr);
        h.set_body([this] { show_filling_display(view.get(), *ctx); });
        LogModelOptions options;
        options.tick = milliseconds(0);
        model = LogModel::create(runtime->handle(), {}, {}, options);
        sink = model->sink("web-1", "app");
        LoadPodsData request;
        request.pods = {PodData{}};
        request.pods[0].name = "web-1";
        view = std::make_unique<LogView>(*ctx, request, model);
        add(sink, levelled_lines());
    }
    void TearDown() override {
        view.reset();
        model.reset();
        runtime->shutdown();
    }
    void add(const LineSinkPtr& to, const std::vector<std::string>& lines) {
        store_lines(*model, to, lines);
        h.step(2);
    }
    void wait(const std::function<bool()>& done) {
        const auto deadline = steady_clock::now() + seconds(60);
        while (!done() && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_TRUE(done());
    }
    Uuid search(const std::string& query) {
        // Counted before asking: the worker may publish the search before search() returns.
        const size_t n = model->read().searches().size() + 1;
        auto s = model->search(std::nullopt, query, query, std::nullopt);
        EXPECT_TRUE(s);
        wait([&] { return model->read().searches().size() == n && model->searches_in_flight() == 0; });
        h.step(2);
        return (*s)->id;
    }
    std::shared_ptr<AppConfig> config;
    std::optional<AppCtx> ctx;
    Harness h;
    std::shared_ptr<Runtime> runtime = *Runtime::create(RuntimeOptions{2});
    std::shared_ptr<LogModel> model;
    LineSinkPtr sink;
    std::unique_ptr<LogView> view;
};

// What each filter shows: the row count, and the first rows' line numbers (their place in the
// whole log) and texts.
TEST_F(Filter, RowsAndTheirLineNumbersFollowTheFilter) {
    const Uuid timeout = search("timeout");
    const Uuid failed = search("failed");
    struct Case {
        const char* name;
        bool only_searches;
        std::vector<Uuid> hidden;
        LogLevel min_level;
        int context;
        bool fold;
        uint64_t rows;
        std::vector<std::pair<const char*, const char*>> first;  // line number, text
    };
    const Case cases[] = {
        {"no filter", false, {}, LogLevel::None, 0, false, 200, {{"1", "ERROR request 0 failed timeout"}}},
        // Lines 0, 25, 50, ... have timeout; 0, 10, 20, ... failed.
        {"any of the searches",
         true,
         {},
         LogLevel::None,
         0,
         false,
         24,
         {{"1", "ERROR request 0 failed timeout"}, {"11", "ERROR request 10 failed"}}},
        {"one search hidden from the others",
         true,
         {failed},
         LogLevel::None,
         0,
         false,
         4,
         {{"26", "INFO request 25 ok timeout"}, {"76", "INFO request 75 ok timeout"}}},
        {"hiding alone keeps every other line",
         false,
         {timeout, failed},
         LogLevel::None,
         0,
         false,
         176,
         {{"2", "INFO request 1 ok"}}},
        // Errors and their traces (the trace lines take the error's level).
        {"minimum level",
         false,
         {},
         LogLevel::Error,
         0,
         false,
         58,
         {{"1", "ERROR request 0 failed timeout"},
          {"11", "ERROR request 10 failed"},
          {"12", "    at com.example.Handler.run(Handler.java:11)"}}},
        {"minimum level, traces folded",
         false,
         {},
         LogLevel::Error,
         0,
         true,
         20,
         {{"1", "ERROR request 0 failed timeout"}, {"11", "ERROR request 10 failed"}, {"+2", nullptr}}},
        {"warnings and up",
         false,
         {},
         LogLevel::Warn,
         0,
         false,
         78,
         {{"1", "ERROR request 0 failed timeout"}, {"8", "WARN request 7 slow"}}},
        {"context",
         true,
         {failed},
         LogLevel::None,
         1,
         false,
         12,
         {{"25", "INFO request 24 ok"}, {"26", "INFO request 25 ok timeout"}, {"27", "INFO request 26 ok"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view->filter_searches = c.only_searches;
        view->hidden_searches = std::set<Uuid>(c.hidden.begin(), c.hidden.end());
        view->min_level = c.min_level;
        view->context_lines = c.context;
        view->look.fold_traces = c.fold;
        view->follow = false;
        h.step(3);
        EXPECT_EQ(view->get_row_count(), c.rows);
        for (const auto& [number, text] : c.first) {
            EXPECT_TRUE(h.find(number)) << number;
            if (text) {
                EXPECT_TRUE(h.find(text)) << text;
            }
        }
    }
}

// A window that shows a part of the rows.
class FilterScrolled : public Filter {
  protected:
    FilterScrolled() : Filter(ImVec2(1600, 800)) {}
};

// Switching a filter on keeps the line at the top in view (or the next shown one), and
// switching it off, without scrolling in between, goes back to that same line.
TEST_F(FilterScrolled, SwitchingTheFilterKeepsTheTopLineInView) {
    view->follow = false;
    h.step(2);
    // Line 123 (INFO) at the top.
    view->min_level = LogLevel::None;
    h.step();
    ASSERT_FALSE(view->follow);
    // Up from the end, row by row, until line 123 is at the top.
    h.move_mouse(ImVec2(800, 500));
    for (int i = 0; i < 200 && view->first_visible_row > 123; ++i) {
        h.press(ImGuiKey_UpArrow);
        h.step();
    }
    ASSERT_EQ(view->first_visible_row, 123u);
    view->min_level = LogLevel::Error;
    h.step(3);
    // The first error line at or after line 123 is line 130: the 13th error row
    // (errors 0..120 and the traces 11,12,21,22,...,121,122 before it: 13 + 24 rows).
    EXPECT_TRUE(h.find("ERROR request 130 failed"));
    EXPECT_LE(view->first_visible_row, 13u + 24u);
    view->min_level = LogLevel::None;
    h.step(3);
    EXPECT_EQ(view->first_visible_row, 123u);
}

// e / w go to the next error or warning from the line the last jump went to, Shift back;
// traces inside an error are skipped; keys do nothing while a text field has focus.
TEST_F(Filter, LevelKeysJumpToTheNextAndPreviousErrorAndWarning) {
    view->follow = false;
    h.step(2);
    h.move_mouse(ImVec2(800, 500));
    struct Step {
        ImGuiKeyChord key;
        uint64_t row;
    };
    const Step steps[] = {
        {ImGuiKey_E, 0},  // from the top: the first row itself is an error
        {ImGuiKey_E, 10},
        {ImGuiKey_E, 20},  // not 11 or 12: the trace of error 10
        {ImGuiKey_W, 28},  // 21 is a trace line, 28 the next warning
        {ImGuiKey_W, 35},
        {ImGuiMod_Shift | ImGuiKey_W, 28},
        {ImGuiMod_Shift | ImGuiKey_E, 20},
    };
    for (const Step& s : steps) {
        h.press(s.key);
        h.step();
        ASSERT_TRUE(view->table.flash) << "after row " << s.row;
        EXPECT_EQ(view->table.flash->row, s.row);
    }
    // Under a filter, the jump lands on shown rows.
    view->min_level = LogLevel::Warn;
    h.step(2);
    h.press(ImGuiKey_E);
    h.step();
    ASSERT_TRUE(view->table.flash);
    // From line 20 on: shown before line 30 are 0, 7, 10, 11, 12, 14, 20, 21, 22 and 28.
    EXPECT_EQ(view->table.flash->row, 10u);
}

// The row menu's source criterion shows only that container; its indicator in the menu clears
// it. A time range shows only its lines; Escape over the view clears it.
TEST_F(Filter, SourceAndTimeRangeCriteriaAndTheirClearing) {
    auto other = model->sink("db-0", "postgres");
    add(other, {line_at(5, "INFO db ready"), line_at(6, "ERROR db down")});
    view->follow = false;
    h.step(2);
    {
        const auto data = model->read();
        view->filter_to_source(data[data.size() - 1]);  // the last line is web-1's
    }
    h.step(2);
    EXPECT_EQ(view->get_row_count(), 200u);
    {
        const auto data = model->read();
        view->filter_to_source(data[6]);  // db ready
    }
    h.step(2);
    EXPECT_EQ(view->get_row_count(), 2u);
    EXPECT_TRUE(h.find("INFO db ready"));
    // The indicator in the menu clears it.
    ASSERT_TRUE(h.click("\u2699"));
    h.step(2);
    ASSERT_TRUE(h.click("Only db-0/postgres  \u2715"));
    h.step(2);
    EXPECT_FALSE(view->source_filter);
    EXPECT_EQ(view->get_row_count(), 202u);
    h.press(ImGuiKey_Escape);
    h.step(2);

    // 10:00:30 to 10:01:00: 30 lines of web-1.
    const int64_t from = unix_nanos(*parse_rfc3339_utc("2023-05-04T10:00:30Z"));
    view->time_range = TimeRange{from, from + 30'000'000'000LL};
    h.step(2);
    EXPECT_EQ(view->get_row_count(), 30u);
    EXPECT_TRUE(h.find("INFO request 33 ok"));
    h.move_mouse(ImVec2(800, 500));
    h.press(ImGuiKey_Escape);
    h.step(2);
    EXPECT_FALSE(view->time_range);
    EXPECT_EQ(view->get_row_count(), 202u);
}

// A search chip's right-click menu marks the search to hide: its lines leave the table.
TEST_F(Filter, AChipsMenuHidesItsSearchsLines) {
    search("timeout");
    view->follow = false;
    h.step(2);
    const Item* chip = h.find("timeout: 8");
    ASSERT_TRUE(chip);
    h.move_mouse(chip->rect.GetCenter());
    h.step();
    h.mouse_button(true, 1);
    h.step();
    h.mouse_button(false, 1);
    h.step(2);
    ASSERT_TRUE(h.click("Hide its lines in the table"));
    h.step(2);
    EXPECT_EQ(view->hidden_searches.size(), 1u);
    EXPECT_EQ(view->get_row_count(), 192u);
    EXPECT_FALSE(h.find("INFO request 25 ok timeout"));
}

// The timeline by level shows a series per level instead of per search; a Shift-drag across it
// filters the table to that time, and Escape clears the range.
TEST_F(Filter, TimelineByLevelAndItsTimeRange) {
    search("timeout");
    view->follow = false;
    view->show_timeline = true;
    h.step(2);
    EXPECT_TRUE(h.find("timeout"));  // the search's legend entry
    EXPECT_FALSE(h.find("ERROR"));
    view->look.timeline_levels = true;
    h.step(2);
    for (const char* level : {"ERROR", "WARN", "INFO"})
        EXPECT_TRUE(h.find(level)) << level;
    EXPECT_FALSE(h.find("timeout"));
    // Four minutes of lines: from the first minute's bar to the second's is about a minute.
    const Item* first = h.find("bar 0 0");
    const Item* second = h.find("bar 0 1");
    ASSERT_TRUE(first && second);
    const ImVec2 from = first->rect.GetCenter(), to = second->rect.GetCenter();
    const auto shift = static_cast<ImGuiKey>(ImGuiMod_Shift);
    h.key(shift, true);
    h.drag(from, to);
    h.key(shift, false);
    h.step(2);
    ASSERT_TRUE(view->time_range);
    EXPECT_NEAR(static_cast<double>(view->get_row_count()), 60.0, 3.0);
    h.move_mouse(ImVec2(800, 2000));
    h.press(ImGuiKey_Escape);
    h.step(2);
    EXPECT_FALSE(view->time_range);
    EXPECT_EQ(view->get_row_count(), 200u);
}

}  // namespace
}  // namespace varneth::ui_test

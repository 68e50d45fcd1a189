// The log data table on the headless harness: 64-bit scrolling, scroll requests and the flash,
// the cells and the clicks.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "harness.h"
#include "logs/log_model.h"
#include "logs/log_store.h"
#include "views/components/log_data_table.h"
#include "views/components/wrap_text.h"

namespace varneth::ui_test {
namespace {

// 2023-05-01 12:00:00 UTC in nanoseconds.
constexpr int64_t NOON = 1682942400LL * 1'000'000'000;

// Builds one line for the table. The stream is static, so every record shares the same pod and
// container identity; only text, time, searches and id differ. Without a time argument the line
// carries no time stamp at all, which differs from a stamp of 0.
LogDataPtr record(std::string_view data, std::optional<int64_t> ts = std::nullopt, bool parsed = false,
                  std::vector<std::weak_ptr<Search>> searches = {}, uint64_t id = 0) {
    static const StreamRef stream = StreamIdentity::make("web-1", "app");
    LogData::Fields f;
    f.id = id;
    f.timestamp = ts;
    f.has_date_time = parsed;
    f.stream = stream;
    f.raw = data;
    f.searches = std::move(searches);
    return LogData::create(std::move(f));
}

// The pattern never decides a match in these tests: a line counts as matched because the search
// was handed to record(). Lines hold searches by weak_ptr, so the pointer returned here is what
// keeps the search alive.
SearchPtr make_search(const char* name, Color32 color) {
    return std::make_shared<Search>(Uuid::new_v4(), *Regex::compile("x"),
                                    SearchDisplay{name, color, U'\u23FA'});
}

class Table : public ::testing::Test {
  protected:
    void SetUp() override {
        // The body runs once per frame and reads the fixture's members each time, so a test
        // changes them and calls h.step() to see the effect.
        h.set_body([this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(
                ImVec2(width > 0 ? width : ImGui::GetIO().DisplaySize.x, ImGui::GetIO().DisplaySize.y));
            ImGui::Begin("log", nullptr, ImGuiWindowFlags_NoDecoration);
            // The first source that is set wins: source, then store_view, then rows. A test that
            // leaves the first two empty gets its own records.
            if (source)
                table.show("main", *source, hidden);
            else if (store_view)
                table.show("main", StoreRows(&*store_view, nullptr), hidden);
            else
                table.show("main", RecordRows(rows), hidden);
            after_frame();
            ImGui::End();
        });
    }
    // One frame with a scroll request; the request is cleared afterwards as the log view does.
    void request(uint64_t row, uint8_t mode) {
        // Two frames: the first carries the request, the second draws without it, so a caller
        // reads a settled view and later steps do not repeat the scroll.
        table.scroll_to_row = row;
        table.scroll_mode = mode;
        h.step();
        table.scroll_mode = LogDataTable::NO_SCROLL;
        h.step();
    }
    // Finds a row by its line number, which counts from 1: row 0 is labelled "1". Gives -1 when
    // that number is not drawn.
    float row_y(uint64_t row) {
        const Item* item = h.find(std::to_string(row + 1));
        return item ? item->rect.Min.y : -1;
    }
    // Every drawn row stands exactly one pitch below the one before.
    void expect_rows_in_place() {
        // A fatal assertion leaves only this helper, not the calling test; here it keeps the empty
        // optional from being read below.
        ASSERT_TRUE(table.first_visible);
        const float pitch = log_row_pitch();
        const float top = row_y(*table.first_visible);
        // The rows are subtracted as integers before the cast, so the float stays small and exact:
        // with row 5000000 on top, row 5000003 must stand at top + 3 * pitch. Offsets are taken
        // from the first row, so rounding does not add up from row to row.
        for (uint64_t r = *table.first_visible; r <= table.last_visible; ++r)
            ASSERT_EQ(row_y(r), top + static_cast<float>(r - *table.first_visible) * pitch) << "row " << r;
    }

    Harness h;
    LogDataTable table;
    std::vector<LogDataPtr> rows;
    std::optional<StoreView> store_view;  // a store's lines
    // Not owned: the rows pointed to must live as long as frames are drawn.
    const RowSource* source = nullptr;    // rows of any other kind
    // Both no value and an empty set show the full set of columns; ColumnsInOrderAndHidden checks
    // the two.
    std::optional<HiddenColumns> hidden;
    std::function<void()> after_frame = [] {};
    float width = 0;  // of the window; 0: the display's
};

// The shown columns' widths as the user sees them: from one header to the next, Content to the
// table's right edge (left of the scroll bar).
std::map<std::string, float> column_widths(const Harness& h, float window_width) {
    // Headers are collected with their left edge and sorted by it, so the result follows the
    // screen and not the list of names. Hidden columns are not found and drop out.
    std::vector<std::pair<float, std::string>> seen;
    for (const char* name :
         {"Line", "Actions", "Matches", "Timestamp", "Context", "Pod", "Container", "Content"})
        if (const Item* it = h.find(name)) seen.emplace_back(it->rect.Min.x, name);
    std::sort(seen.begin(), seen.end());
    std::map<std::string, float> out;
    for (size_t i = 0; i < seen.size(); ++i) {
        // With headers at x = 0, 60 and 150, the first two columns are 60 and 90 wide. The last
        // has no right neighbour and ends where the scroll bar begins.
        const float end =
            i + 1 < seen.size() ? seen[i + 1].first : window_width - ImGui::GetStyle().ScrollbarSize;
        out[seen[i].second] = end - seen[i].first;
    }
    return out;
}

// Rows made when the table asks for them: scrolling over ten million rows needs no store of
// that size (filling one took minutes under the sanitizers).
class GeneratedRows final : public RowSource {
  public:
    explicit GeneratedRows(uint64_t n) : n_(n) {}
    uint64_t size() const override { return n_; }
    LineRef at(uint64_t i) const override {
        // Each call makes a fresh record. Time stamps rise with the index, and ids start at 1.
        return record("x", static_cast<int64_t>(i), false, {}, i + 1)->ref();
    }

  private:
    uint64_t n_;
};

// Jumps to the end, the middle and back to the start, and checks each time that rows land on exact
// positions, where float scroll offsets over ten million rows would lose precision.
TEST_F(Table, TenMillionRowsScrollExactly) {
    constexpr uint64_t N = 10'000'000;
    const GeneratedRows generated(N);
    source = &generated;
    h.step(2);
    ASSERT_EQ(table.first_visible, 0u);
    const float top = row_y(0);
    // As the first row is 0, this is also the distance from the first to the last drawn row,
    // reused below: a view starting at 5000000 must end at 5000000 + page.
    const uint64_t page = table.last_visible;  // rows 0..page are drawn, the last maybe in part
    expect_rows_in_place();

    request(N - 1, LogDataTable::SCROLL_TO_ROW);
    EXPECT_EQ(table.last_visible, N - 1);
    ASSERT_TRUE(h.find("10000000"));
    // The last index is N - 1 and its label is N, so a label of N + 1 would mean a row drawn past
    // the end.
    EXPECT_FALSE(h.find("10000001"));
    expect_rows_in_place();
    // The last row sits fully inside the table, the rows above it in order.
    const ImRect last = h.find("10000000")->rect;
    EXPECT_LE(last.Max.y, ImGui::GetIO().DisplaySize.y);

    request(5'000'000, LogDataTable::SCROLL_TO_ROW);
    EXPECT_EQ(table.first_visible, 5'000'000u);
    EXPECT_EQ(table.last_visible, 5'000'000u + page);
    EXPECT_EQ(row_y(5'000'000), top);
    expect_rows_in_place();

    request(0, LogDataTable::SCROLL_TO_ROW);
    EXPECT_EQ(table.first_visible, 0u);
    EXPECT_EQ(row_y(0), top);
    // The label of row 5000000, which must be gone after the jump back.
    EXPECT_FALSE(h.find("5000001"));
}

TEST_F(Table, ColumnsInOrderAndHidden) {
    rows = {record("a")};
    // Steps a frame first, so a change to hidden takes effect, then joins the header names from
    // left to right.
    auto headers = [&] {
        h.step();
        std::vector<std::pair<float, std::string>> seen;
        for (const char* name : {"Line", "Actions", "Matches", "Timestamp", "Pod", "Container", "Content"})
            if (const Item* it = h.find(name)) seen.emplace_back(it->rect.Min.x, name);
        std::sort(seen.begin(), seen.end());
        std::string out;
        for (auto& [x, n] : seen)
            out += n + " ";
        return out;
    };
    const std::string all = "Line Actions Matches Timestamp Pod Container Content ";
    EXPECT_EQ(headers(), all);
    hidden = HiddenColumns{};
    EXPECT_EQ(headers(), all);
    hidden = HiddenColumns{LogColumn::Pod, LogColumn::Container, LogColumn::Timestamp, LogColumn::Actions};
    EXPECT_EQ(headers(), "Line Matches Content ");
}

TEST_F(Table, ColumnsKeepTheirWidthsWhenOthersAppearAndContentKeepsItsMinimum) {
    rows = {record("a")};
    const float content_min = 60.0f;
    struct Case {
        const char* what;
        float window;
        HiddenColumns hidden;
    };
    // The cases run in this order on one table, which carries its column state from one to the
    // next; each checks what the previous switch did to the widths.
    const Case cases[] = {
        {"few columns",
         1600,
         {LogColumn::Pod, LogColumn::Container, LogColumn::Timestamp, LogColumn::Context}},
        {"timestamp switched on", 1600, {LogColumn::Pod, LogColumn::Container, LogColumn::Context}},
        {"pod and container switched on", 1600, {}},
        {"timestamp switched off again", 1600, {LogColumn::Timestamp}},
        {"all columns in a narrow window", 420, {}},
        {"back to a wide window",
         1600,
         {LogColumn::Pod, LogColumn::Container, LogColumn::Timestamp, LogColumn::Context}},
    };
    // Filled as columns appear: Pod, for example, is first measured in the third case, and later
    // wide cases are compared with that width.
    std::map<std::string, float> first;  // a column's width when it was first seen
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        width = c.window;
        hidden = c.hidden;
        // Several frames, so that the widths have settled after the switch.
        h.step(3);
        const auto w = column_widths(h, c.window);
        ASSERT_TRUE(w.contains("Content"));
        EXPECT_GE(w.at("Content"), content_min);
        if (c.window < 1000) continue;  // narrow: the fixed columns give way to Content
        for (const auto& [name, px] : w) {
            if (name == "Content") continue;
            // Headers are not cut ("Matche", "Actio").
            EXPECT_GE(px, ImGui::CalcTextSize(name.c_str()).x) << name;
            if (first.contains(name))
                EXPECT_NEAR(px, first[name], 1.0f) << name << " kept its width";
            else
                first[name] = px;
        }
    }
    EXPECT_LT(first.at("Pod"), 400.0f) << "a new column gets its own width, not the rest of the table";
}

TEST_F(Table, LineColumnGrowsWithTheDigits) {
    LogStore store;
    const StreamRef stream = StreamIdentity::make("web-1", "app");
    LineFields f;
    f.data_end = 1;
    for (int64_t i = 0; i < 1'000'000; ++i) {
        f.timestamp = i;
        store.append(stream, "x", f);
    }
    store_view = store.publish();
    hidden = HiddenColumns{LogColumn::Pod, LogColumn::Container, LogColumn::Timestamp};
    // The widest number is in the last row, so the view has to go there: index 999999 is labelled
    // 1000000, seven digits.
    table.jump_to_end = true;
    h.step(3);
    const Item* last = h.find("1000000");
    ASSERT_TRUE(last);
    const Item* next = h.find("Actions");
    ASSERT_TRUE(next);
    // Actions is the column right of Line, so its header's left edge is the limit for the number.
    EXPECT_LE(last->rect.Max.x, next->rect.Min.x) << "the last line's number fits its column";
}

TEST_F(Table, LongLinesAreLaidOutOnlyAsFarAsTheyShow) {
    struct Case {
        const char* what;
        std::string unit;  // repeated to about 10 MB
    };
    const Case cases[] = {
        {"ascii", "0123456789"}, {"two-byte characters", "\u00e9\u00e8"}, {"cjk", "\u65e5\u672c"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string line;
        // The loop stops at the first length of at least 10000000 and may overshoot by less than
        // one unit: six bytes of cjk text end at 10000002. The extra room avoids a reallocation.
        line.reserve(10'000'000 + c.unit.size());
        while (line.size() < 10'000'000)
            line += c.unit;
        rows = {record(line), record("short")};
        h.step(2);
        // The content item is what shows: at most the table's width, and its label the line's start.
        const Item* shown = nullptr;
        // The label is a cut of the line, so it is recognised as a long prefix and not by
        // equality.
        for (const Item& it : h.items())
            if (it.label.size() > 1000 && std::string_view(line).starts_with(it.label)) shown = &it;
        ASSERT_TRUE(shown);
        EXPECT_LE(shown->rect.Max.x, ImGui::GetIO().DisplaySize.x);
        EXPECT_GT(shown->rect.GetWidth(), 500.0f) << "the line fills the rest of the row";
        ASSERT_TRUE(h.find("short"));
        // The row below the huge line must still be in place and take clicks.
        ASSERT_TRUE(h.click("short"));
        EXPECT_EQ(table.details_row, 1u);
        // Cleared so that the next case cannot pass on this case's click.
        table.details_row.reset();
    }
}

TEST_F(Table, HorizontalScrollShiftsTheContentWhenAsked) {
    std::string wide;
    while (wide.size() < 2000)
        wide += "wide line ";
    const std::string medium = "a medium line of some eighty characters, shorter than the table is wide.";
    // The wide line gives the table something to scroll to; the medium one is measured, because it
    // fits whole and its visible part shrinks as it moves left.
    rows = {record(wide), record(medium)};
    auto medium_width = [&] {
        h.step(2);
        const Item* it = h.find(medium);
        return it ? it->rect.GetWidth() : -1.0f;
    };
    // The case without scrolling comes first, so the second starts from an unshifted table.
    for (const bool scroll_x : {false, true}) {
        SCOPED_TRACE(scroll_x ? "with a horizontal scroll bar" : "without");
        table.scroll_x = scroll_x;
        // Wheel input goes to the window under the mouse.
        h.move_mouse(ImVec2(800, 100));
        const float before = medium_width();
        ASSERT_GT(before, 100.0f);
        ImGui::GetIO().AddMouseWheelEvent(-3, 0);  // to the right
        const float after = medium_width();
        if (scroll_x)
            EXPECT_LT(after, before - 50.0f) << "the text moved left";
        else
            EXPECT_EQ(after, before);
    }
}

TEST_F(Table, FlashOnScreenStaysOffScreenMovesToTopAndClearsAfterTwoSeconds) {
    for (int i = 0; i < 200; ++i)
        rows.push_back(record(fmt::format("line {}", i), i));
    h.step(2);
    const float top = row_y(0);

    request(5, LogDataTable::SCROLL_AND_FLASH);
    EXPECT_EQ(table.first_visible, 0u) << "a row on screen does not move the view";
    ASSERT_TRUE(table.flash);
    EXPECT_EQ(table.flash->row, 5u);

    // Row 150 is far below the first page, so this request has to move the view and puts the row
    // on top.
    request(150, LogDataTable::SCROLL_AND_FLASH);
    EXPECT_EQ(table.first_visible, 150u);
    EXPECT_EQ(row_y(150), top);
    h.advance_time(1.5);
    EXPECT_TRUE(table.flash);
    // 1.5 + 0.6 = 2.1 seconds since the request, just past the two seconds a flash lasts.
    h.advance_time(0.6);
    EXPECT_FALSE(table.flash);

    // A plain request scrolls even to a row on screen.
    request(152, LogDataTable::SCROLL_TO_ROW);
    // Row 152 was already visible with 150 on top; unlike the flashing request for row 5, this one
    // still moves it to the top.
    EXPECT_EQ(table.first_visible, 152u);
    EXPECT_FALSE(table.flash);
}

TEST_F(Table, StickToBottomFollowsNewRowsAndJumpToEndIsOneShot) {
    for (int i = 0; i < 100; ++i)
        rows.push_back(record("r", i));
    table.stick_to_bottom = true;
    h.step(2);
    EXPECT_EQ(table.last_visible, 99u);
    for (int i = 100; i < 150; ++i)
        rows.push_back(record("r", i));
    // One frame is enough for the view to follow.
    h.step();
    EXPECT_EQ(table.last_visible, 149u);

    table.stick_to_bottom = false;
    request(0, LogDataTable::SCROLL_TO_ROW);
    for (int i = 150; i < 160; ++i)
        rows.push_back(record("r", i));
    h.step();
    // With sticking off, the ten new rows must not pull the view down.
    EXPECT_EQ(table.first_visible, 0u);
    table.jump_to_end = true;
    h.step();
    // The table clears the flag itself once it has jumped.
    EXPECT_FALSE(table.jump_to_end);
    EXPECT_EQ(table.last_visible, 159u);

    // The wheel moves three rows per notch.
    request(50, LogDataTable::SCROLL_TO_ROW);
    h.move_mouse(ImVec2(400, 300));
    ImGui::GetIO().AddMouseWheelEvent(0, -1);
    h.step();
    // One notch down from row 50: 50 + 3 = 53.
    EXPECT_EQ(table.first_visible, 53u);
}

TEST_F(Table, CellsShowMatchesTimeAndContentClicks) {
    auto errors = make_search("Errors", {255, 0, 0, 255});
    auto warnings = make_search("Warnings", {0, 0, 255, 255});
    const uint64_t id0 = 11, id1 = 12;
    // The second line lies 3.25 seconds after noon and is shown as 12:00:03.250; the first has
    // neither time nor search and gets the "No match" marker.
    rows = {record("unparsed line", std::nullopt, false, {}, id0),
            record("both", NOON + 3'250'000'000, true, {errors, warnings}, id1)};
    h.step(2);
    EXPECT_TRUE(h.find("No match##marker"));
    EXPECT_TRUE(h.find("Matches: Errors / Warnings"));
    EXPECT_TRUE(h.find("2023-05-01 12:00:03.250 UTC"));
    EXPECT_EQ(h.find_all("UTC").size(), 0u);

    // Hovering the marker brings up the names without the "Matches:" prefix.
    h.move_mouse(h.find("Matches: Errors / Warnings")->rect.GetCenter());
    h.step();
    EXPECT_TRUE(h.find("Errors / Warnings"));

    // A removed search vanishes from the line.
    errors.reset();
    h.step();
    EXPECT_TRUE(h.find("Matches: Warnings"));
    EXPECT_FALSE(h.find("Matches: Errors / Warnings"));

    ASSERT_TRUE(h.click("both"));
    EXPECT_EQ(table.details_row, 1u);
    // A click on the content opens the details and also names the line by its id, not its row.
    EXPECT_EQ(table.show_in_log, (ShowInLog{true, id1}));

    table.show_in_log.reset();
    table.details_row.reset();
    const auto buttons = h.find_all("\u2934");
    // One button per line; the first belongs to row 0. Unlike a content click, it passes false and
    // leaves the details closed.
    ASSERT_EQ(buttons.size(), 2u);
    h.click_at(buttons[0]->rect.GetCenter());
    EXPECT_EQ(table.show_in_log, (ShowInLog{false, id0}));
    EXPECT_FALSE(table.details_row);
}

// Wrapped: a long line takes as many visual lines as it needs up to a cap, then a mark says
// more follows; rows below move down by the extra height, and a huge line costs a few lines.
TEST_F(Table, WrappedRowsGrowWithTheirTextUpToACap) {
    std::string medium;  // about three lines at the content width
    while (medium.size() < 400)
        medium += "word ";
    std::string huge(10'000'000, 'x');
    rows = {record("first"), record(medium), record("third"), record(huge), record("last")};
    table.wrap = true;
    h.step(3);
    const float line_h = ImGui::GetTextLineHeight();
    const Item* first = h.find("first");
    const Item* wrapped = h.find(std::string_view(medium).substr(0, 4096));
    ASSERT_TRUE(first && wrapped);
    EXPECT_NEAR(first->rect.GetHeight(), line_h, 0.5f) << "a short line stays one line";
    const int lines = static_cast<int>(std::lround(wrapped->rect.GetHeight() / line_h));
    EXPECT_GE(lines, 2);
    EXPECT_LT(lines, WRAP_MAX_LINES);
    EXPECT_LE(wrapped->rect.Max.x, ImGui::GetIO().DisplaySize.x) << "no visual line is wider than the table";
    // The row below starts below the wrapped text.
    EXPECT_NEAR(row_y(2) - row_y(1), log_row_pitch() + static_cast<float>(lines - 1) * line_h, 1.0f);
    // The huge line: the cap, and the mark.
    const float huge_h = row_y(4) - row_y(3);
    EXPECT_NEAR(huge_h, log_row_pitch() + static_cast<float>(WRAP_MAX_LINES - 1) * line_h, 1.0f);
    EXPECT_TRUE(h.find("more of the line"));

    // Without wrap every row is one pitch high again.
    table.wrap = false;
    h.step(2);
    expect_rows_in_place();
    EXPECT_FALSE(h.find("more of the line"));
}

// Following with wrapped rows keeps the last line whole in view.
TEST_F(Table, WrappedRowsFollowTheEnd) {
    std::string tall;
    while (tall.size() < 3000)
        tall += "wrap me ";
    for (int i = 0; i < 60; ++i)
        rows.push_back(record(i % 3 != 1 ? fmt::format("row {}", i) : tall + std::to_string(i)));
    table.wrap = true;
    table.stick_to_bottom = true;
    h.step(3);
    for (int i = 60; i < 70; ++i)
        rows.push_back(record(i % 3 != 1 ? fmt::format("row {}", i) : tall + std::to_string(i)));
    h.step(2);
    EXPECT_EQ(table.last_visible, 69u);
    const Item* last = h.find("row 69");
    ASSERT_TRUE(last);
    EXPECT_LE(last->rect.Max.y, ImGui::GetIO().DisplaySize.y) << "the last line is whole";
    EXPECT_GT(*table.first_visible, 40u) << "tall rows: fewer of them fill the screen";
}

// Wrapped, the top line stays on top when late lines are sorted in above it; unwrapped, the
// table keeps its first row index as before.
TEST_F(Table, WrappedViewKeepsItsTopLineWhenRowsAreInsertedAbove) {
    for (const bool wrap : {true, false}) {
        SCOPED_TRACE(wrap ? "wrapped" : "one line a row");
        rows.clear();
        for (int i = 0; i < 200; ++i)
            rows.push_back(record(fmt::format("line {}", i), i, false, {}, static_cast<uint64_t>(1000 + i)));
        table.wrap = wrap;
        table.stick_to_bottom = false;
        request(50, LogDataTable::SCROLL_TO_ROW);
        ASSERT_EQ(table.first_visible, 50u);
        rows.insert(rows.begin() + 10, record("late a", 9, false, {}, 5000));
        rows.insert(rows.begin() + 10, record("late b", 9, false, {}, 5001));
        h.step(2);
        EXPECT_EQ(table.first_visible, wrap ? 52u : 50u);
    }
}

// The horizontal position the user chose stays while following brings only short lines, and
// applies again when wide lines show.
TEST_F(Table, HorizontalPositionOutlastsShortLines) {
    std::string wide;
    while (wide.size() < 2000)
        wide += "wide line ";
    const std::string medium = "a medium line of some eighty characters, shorter than the table is wide.";
    rows = {record(wide), record(medium)};
    table.scroll_x = true;
    h.step(2);
    h.move_mouse(ImVec2(800, 100));
    const float full = h.find(medium)->rect.GetWidth();
    ImGui::GetIO().AddMouseWheelEvent(-3, 0);
    h.step(2);
    const float shifted = h.find(medium)->rect.GetWidth();
    ASSERT_LT(shifted, full - 50.0f);
    rows = {record("short 1"), record("short 2")};
    h.step(3);
    EXPECT_TRUE(h.find("short 1"));
    rows = {record(wide), record(medium)};
    h.step(3);
    EXPECT_NEAR(h.find(medium)->rect.GetWidth(), shifted, 1.0f) << "the position was kept";
}

}  // namespace
}  // namespace varneth::ui_test

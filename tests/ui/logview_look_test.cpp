// How the log view shows structured lines and time on the headless harness: field columns, the
// message-only mode, time stamps in UTC, a fixed zone or relative, "Go to time", the source's
// column and mark, and the field tree of "Log Details" with its copy buttons. What the table
// shows is read from what it drew.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>

#include "harness.h"
#include "logs/log_model.h"
#include "logview_fixture.h"
#include "views/log_view.h"

namespace varneth::ui_test {
namespace {

// Feeds hand-written lines into a log model and checks a LogView by the items, glyph colours and
// clipboard text that drawn frames leave behind. The fixture's open() offers the lines to a sink,
// pumps the model by hand and steps the harness; a test then changes view->look or uses keys and
// clicks, and reads the screen through headers(), cells() and in_field_row(). A change reaches
// those readers only once a frame has drawn it, hence the steps in between. stamped() counts
// seconds from 10:00:00: 3661 gives 11:01:01.
std::string stamped(int second, std::string_view text) {
    return fmt::format("2023-05-04T{:02}:{:02}:{:02}.000000000Z {}", 10 + second / 3600, second / 60 % 60,
                       second % 60, text);
}

// Has the three kinds of parts the short name depends on: the source test expects the middle part
// to go, leaving "shop-x2kqp".
constexpr const char* SHOP_POD = "shop-7d9f8c6b5-x2kqp";

class Look : public ::testing::Test {
  protected:
    void SetUp() override {
        config = config_without_default_searches();
        // No cluster service is passed: the lines reach the view only through a sink the test
        // holds.
        ctx.emplace(config, nullptr);
        // The body asks for view.get() again in each frame, so open() can put a new view in place
        // after the body is set.
        h.set_body([this] { show_filling_display(view.get(), *ctx); });
    }
    // A view of the lines of one container of SHOP_POD.
    void open(const std::vector<std::string>& lines) {
        // A manual model takes in offered lines when the test pumps it, which keeps the row count
        // fixed while frames are compared.
        model = LogModel::create_manual({});
        sink = model->sink(SHOP_POD, "app");
        LoadPodsData request;
        request.pods = {PodData{}};
        request.pods[0].name = SHOP_POD;
        view = std::make_unique<LogView>(*ctx, request, model);
        // The loop variable is a copy, so the caller's list stays as it was whatever offer() does
        // with its argument.
        for (std::string l : lines)
            ASSERT_EQ(sink->offer(l), SinkStatus::Taken);
        model->pump();
        h.step(3);
    }
    // Called before Home, the wheel and Ctrl+G, so that the pointer is over the table when the
    // input arrives.
    void hover_table() { h.move_mouse(ImVec2(800, 500)); }

    // The headers of the main table, left to right, with where each column starts.
    std::vector<std::pair<float, std::string>> headers() const {
        std::vector<std::pair<float, std::string>> out;
        // The topmost "Line" item marks the header row, as a cell further down could carry the
        // same text. With no such item top stays FLT_MAX, nothing matches it and the result is
        // empty.
        float top = FLT_MAX;
        for (const Item& it : h.items())
            if (it.window.find("log_table") != std::string::npos && it.label == "Line")
                top = std::min(top, it.rect.Min.y);
        for (const Item& it : h.items())
            if (it.window.find("log_table") != std::string::npos && it.rect.Min.y == top &&
                it.label.find("log_table") == std::string::npos)
                out.emplace_back(it.rect.Min.x, it.label);
        // cells() relies on this order: its column search takes the last header that starts at or
        // before a position.
        std::sort(out.begin(), out.end());
        return out;
    }
    // What row `row` shows under each header: the texts drawn in its cells, left to right.
    std::map<std::string, std::vector<std::string>> cells(uint64_t row) const {
        const auto cols = headers();
        // The column is the last one whose left edge is at most one pixel right of x. With headers
        // at 0, 50 and 120, x = 119.5 belongs to the third; a position left of the first header
        // gives an empty name.
        auto column_at = [&](float x) -> std::string {
            std::string name;
            for (const auto& [left, header] : cols)
                if (x >= left - 1) name = header;
            return name;
        };
        // Row numbers are drawn from 1, so row 0 is looked up as "1". The column check keeps out
        // field values that look like row numbers, such as "2999" in a column "n".
        const Item* number = nullptr;
        for (const Item& it : h.items())
            if (it.window.find("log_table") != std::string::npos && it.label == std::to_string(row + 1) &&
                column_at(it.rect.Min.x) == "Line")
                number = &it;
        std::map<std::string, std::vector<std::string>> out;
        // A row that is not drawn gives an empty map, which open_details_of() recognises by the
        // missing "Content".
        if (!number) return out;
        for (const Item& it : h.items()) {
            if (it.window.find("log_table") == std::string::npos || &it == number) continue;
            // Texts within two pixels of the row number's top count as the same row, which allows
            // for small differences in how cells are placed.
            if (std::abs(it.rect.Min.y - number->rect.Min.y) > 2 || it.label.empty()) continue;
            out[column_at(it.rect.Min.x)].push_back(it.label);
        }
        return out;
    }
    std::vector<std::string> header_names() const {
        std::vector<std::string> out;
        for (const auto& h : headers())
            out.push_back(h.second);
        return out;
    }
    // The item labelled `label` on the same row of the field tree as the field `key`.
    const Item* in_field_row(std::string_view key, std::string_view label) const {
        // Only items of "Log Details" count, since the same key can also be a column header in the
        // table. The pointer returned leads into the harness's item list, so tests look the item
        // up again after each click.
        const Item* k = nullptr;
        for (const Item& it : h.items())
            if (it.label == key && it.window.find("Log Details") != std::string::npos) k = &it;
        if (!k) return nullptr;
        // The part from "##" on is an ImGui id and not shown, so it is cut off before comparing. A
        // label without it is compared whole, because find() then returns npos.
        for (const Item& it : h.items())
            if (it.label.substr(0, it.label.find("##")) == label &&
                std::abs(it.rect.Min.y - k->rect.Min.y) < 3 &&
                it.window.find("Log Details") != std::string::npos)
                return &it;
        return nullptr;
    }
    // Goes from the row to its Content text and from there back to an item to click. The text has
    // to be unique on screen, because the last item with that label is the one clicked. A failed
    // assertion leaves only this function, not the test that called it.
    void open_details_of(uint64_t row) {
        const auto row_cells = cells(row);
        ASSERT_TRUE(row_cells.contains("Content")) << "row " << row << " is not drawn";
        const Item* content = nullptr;
        for (const Item& it : h.items())
            if (it.label == row_cells.at("Content").front()) content = &it;
        ASSERT_TRUE(content);
        h.click_at(content->rect.GetCenter());
        h.step(2);
        ASSERT_TRUE(view->detail_open);
    }

    // Members are destroyed in reverse order, so the view goes first, while the model, harness,
    // context and configuration it was built with still exist.
    std::shared_ptr<AppConfig> config;
    std::optional<AppCtx> ctx;
    Harness h;
    std::shared_ptr<LogModel> model;
    LineSinkPtr sink;
    std::unique_ptr<LogView> view;
};

// Rows as logs write them: JSON with a nested object, logfmt with a flat dotted key, plain text,
// JSON with an array and a "message", a message inside an object, JSON that does not parse.
const std::vector<std::string> STRUCTURED = {
    R"({"level":"info","msg":"started","http":{"status":200,"path":"/a"}})",
    R"(level=warn msg="slow call" http.status=504 took=2.5s)",
    "plain text line with x=1",
    R"({"message":"from message","tags":["a","b"],"ok":true,"n":null})",
    R"({"log":{"level":"error","message":"nested"},"caller":"a.go:12"})",
    R"({"broken": )",
};

TEST_F(Look, FieldColumnsShowEachRowsFieldAndMessageOnlyDimsTheRest) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < STRUCTURED.size(); ++i)
        lines.push_back(stamped(static_cast<int>(i), STRUCTURED[i]));
    open(lines);
    EXPECT_EQ(header_names(), (std::vector<std::string>{"Line", "Matches", "Content"})) << "the default look";

    // Covers a member by its path, the object that holds it, and an array element by index;
    // "tags.1" is the second element, as indexes start at 0.
    view->look.field_columns = {"msg", "http.status", "http", "tags.1"};
    h.step(2);
    EXPECT_EQ(header_names(), (std::vector<std::string>{"Line", "Matches", "msg", "http.status", "http",
                                                        "tags.1", "Content"}));
    using Cells = std::vector<std::string>;
    // One entry for each line of STRUCTURED, in the same order. Row 1 has a status but no "http":
    // its key is the flat text "http.status", so there is no object to show.
    struct Row {
        // message_only lists the texts of the Content cell: the message, then the remaining fields
        // as one text. In row 4 the message comes out of the "log" object, which leaves
        // log.level=error. Lines without fields stay a single text.
        Cells msg, status, http, tag1, message_only;
    } want[] = {
        {{"started"},
         {"200"},
         {R"({"status":200,"path":"/a"})"},
         {},
         {"started", R"(level=info http={"status":200,"path":"/a"})"}},
        {{"slow call"}, {"504"}, {}, {}, {"slow call", "level=warn http.status=504 took=2.5s"}},
        {{}, {}, {}, {}, {"plain text line with x=1"}},
        {{}, {}, {}, {"b"}, {"from message", R"(tags=["a","b"] ok=true n=null)"}},
        {{}, {}, {}, {}, {"nested", "log.level=error caller=a.go:12"}},
        {{}, {}, {}, {}, {R"({"broken": )"}},
    };
    // An empty cell draws an empty label or nothing; both read as no text.
    auto texts = [](std::map<std::string, Cells>& c, const std::string& col) {
        // Indexing the map creates a missing column as an empty list, so a column that drew
        // nothing compares equal to {}.
        Cells out;
        for (const std::string& s : c[col])
            if (!s.empty()) out.push_back(s);
        return out;
    };
    for (uint64_t r = 0; r < STRUCTURED.size(); ++r) {
        auto c = cells(r);
        EXPECT_EQ(texts(c, "msg"), want[r].msg) << "row " << r;
        EXPECT_EQ(texts(c, "http.status"), want[r].status) << "row " << r;
        EXPECT_EQ(texts(c, "http"), want[r].http) << "row " << r;
        EXPECT_EQ(texts(c, "tags.1"), want[r].tag1) << "row " << r;
        // The expected text has no time stamp: the one that stamped() put in front is not part of
        // the Content cell.
        EXPECT_EQ(texts(c, "Content"), Cells{STRUCTURED[r]})
            << "row " << r << ": whole line without the mode";
    }
    // The field columns stay on, and a field with its own column is still listed in Content: row 1
    // keeps http.status=504 there.
    view->look.message_only = true;
    h.step(2);
    for (uint64_t r = 0; r < STRUCTURED.size(); ++r) {
        auto c = cells(r);
        EXPECT_EQ(texts(c, "Content"), want[r].message_only) << "row " << r;
    }
}

// "Message only" draws a structured line's other fields dimmed, wrapped or not; a plain line is
// drawn in the text colour alone. Read from the colours of the glyphs drawn in the Content cell.
TEST_F(Look, MessageOnlyDimsTheOtherFieldsAlsoWhenWrapped) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < STRUCTURED.size(); ++i)
        lines.push_back(stamped(static_cast<int>(i), STRUCTURED[i]));
    open(lines);
    view->look.message_only = true;
    // Text and dimmed glyphs drawn right of the Content header, between row `row`'s number and
    // the next row's.
    auto colours = [&](uint64_t row) {
        float content_x = -1;
        for (const auto& [x, name] : headers())
            if (name == "Content") content_x = x;
        // The band runs from this row's number down to the next one, so all lines of a wrapped row
        // count for it. For the last row bottom stays FLT_MAX and the band is open below.
        float top = -1, bottom = FLT_MAX;
        for (const Item& it : h.items()) {
            // Only items left of Content can be row numbers; otherwise a digit within a log line
            // could move the band.
            if (it.window.find("log_table") == std::string::npos || it.rect.Min.x >= content_x) continue;
            if (it.label == std::to_string(row + 1)) top = it.rect.Min.y;
            if (it.label == std::to_string(row + 2)) bottom = it.rect.Min.y;
        }
        const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
        // These are counts of vertices, not glyphs, since ImGui draws a glyph as a quad. The tests
        // therefore only ask whether a count is zero.
        std::pair<int, int> seen;  // text, dimmed
        // ImGui keeps the draw data of the last rendered frame until the next one starts, so this
        // has to run between steps.
        const ImDrawData* d = ImGui::GetDrawData();
        EXPECT_TRUE(content_x >= 0 && top >= 0 && d);
        for (int l = 0; d && l < d->CmdListsCount; ++l)
            for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
                if (v.pos.x >= content_x && v.pos.y >= top && v.pos.y < bottom) {
                    seen.first += v.col == text;
                    seen.second += v.col == dim;
                }
        return seen;
    };
    for (const bool wrap : {false, true}) {
        SCOPED_TRACE(wrap ? "wrapped" : "not wrapped");
        view->look.wrap = wrap;
        h.step(3);
        const auto [text, dimmed] = colours(1);  // level=warn msg="slow call" http.status=504 took=2.5s
        EXPECT_GT(text, 0) << "the message";
        EXPECT_GT(dimmed, 0) << "the other fields";
        const auto [plain_text, plain_dimmed] = colours(2);  // plain text line with x=1
        EXPECT_GT(plain_text, 0);
        EXPECT_EQ(plain_dimmed, 0);
    }
}

TEST_F(Look, FieldsAreParsedOnlyForTheRowsDrawn) {
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i)
        lines.push_back(stamped(i, fmt::format(R"({{"msg":"m{}","n":{}}})", i, i)));
    open(lines);
    view->look.field_columns = {"n"};
    h.step(3);
    // Both ends are visible rows, hence the + 1: rows 2960 to 2999 make 40.
    const uint64_t drawn = view->last_visible_row - view->first_visible_row + 1;
    EXPECT_EQ(cells(view->last_visible_row)["n"], std::vector<std::string>{"2999"});
    // Twice the drawn rows leaves room for some parsed beyond the screen, yet stays far below
    // 3000. With 40 rows drawn the limit is 80.
    EXPECT_LE(view->table.fields.size(), 2 * drawn);
    // Scrolled to the top: the rows left behind are forgotten.
    hover_table();
    h.press(ImGuiKey_Home);
    // Following keeps the newest line in view, so it has to be off before the table can stay at
    // the top.
    view->follow = false;
    // Scrolls up one frame at a time until row 0 shows. The limit of 40 frames ends the loop if it
    // never does, and the assertion after it reports that.
    for (int i = 0; i < 40 && view->first_visible_row > 0; ++i) {
        ImGui::GetIO().AddMouseWheelEvent(0, 1000);
        h.step();
    }
    ASSERT_EQ(view->first_visible_row, 0u);
    h.step(3);
    EXPECT_EQ(cells(0)["n"], std::vector<std::string>{"0"});
    EXPECT_LE(view->table.fields.size(), 2 * drawn);
}

// Sets TZ for the life of the value, and puts the one before back.
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        // The old value is copied at once, because the string getenv() returns may change with the
        // setenv() below.
        if (const char* old = std::getenv("TZ")) old_ = old;
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        // The C library reads TZ again here; without this call a zone read earlier could stay in
        // use.
        tzset();
    }
    ~ZoneScope() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Empty when TZ was not set at all, which the destructor must tell apart from TZ set to an
    // empty string.
    std::optional<std::string> old_;
};

TEST_F(Look, TimeStampsInUtcAFixedZoneOrRelative) {
    open({"2023-05-04T10:00:01.250000000Z one", "2023-05-04T10:00:02.000000000Z two",
          "2023-05-04T10:02:03.500000000Z three", "no time of its own",
          "2023-05-04T23:00:00.000000000Z late"});
    // Two settings are needed here: the time stamp switch, and the column taken out of the view's
    // set of hidden columns.
    view->show_timestamp = true;
    LogView::show_column(view->hidden_columns, LogColumn::Timestamp, true);
    // "utc" runs under a foreign TZ to show that the zone has no effect unless local is set.
    // Kolkata is 5:30 ahead, so 23:00 becomes 04:30 of the next day; Etc/GMT+3 has the POSIX sign
    // and lies three hours behind UTC. Relative times count from the row before: 10:00:02 to
    // 10:02:03.5 is 121.5 s, shown as +2m01.500s.
    struct Case {
        const char* name;
        const char* tz;
        bool local, relative;
        std::vector<std::string> want;  // rows 0..4; the line without a time shows none
    } cases[] = {
        {"utc",
         "Asia/Kolkata",
         false,
         false,
         {"2023-05-04 10:00:01.250 UTC", "2023-05-04 10:00:02 UTC", "2023-05-04 10:02:03.500 UTC", "",
          "2023-05-04 23:00:00 UTC"}},
        {"kolkata",
         "Asia/Kolkata",
         true,
         false,
         {"2023-05-04 15:30:01.250 IST", "2023-05-04 15:30:02 IST", "2023-05-04 15:32:03.500 IST", "",
          "2023-05-05 04:30:00 IST"}},
        {"zone_without_a_name",
         "Etc/GMT+3",
         true,
         false,
         {"2023-05-04 07:00:01.250 -03:00", "2023-05-04 07:00:02 -03:00", "2023-05-04 07:02:03.500 -03:00",
          "", "2023-05-04 20:00:00 -03:00"}},
        {"relative",
         "Asia/Kolkata",
         false,
         true,
         {"2023-05-04 10:00:01.250 UTC", "+0.750s", "+2m01.500s", "", "2023-05-04 23:00:00 UTC"}},
        {"relative_in_a_zone",
         "Asia/Kolkata",
         true,
         true,
         {"2023-05-04 15:30:01.250 IST", "+0.750s", "+2m01.500s", "", "2023-05-05 04:30:00 IST"}},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the step and the reads below happen under the case's
        // zone, and the old zone is back before the next case.
        ZoneScope zone(c.tz);
        view->look.local_time = c.local;
        view->look.relative_time = c.relative;
        h.step(2);
        for (uint64_t r = 0; r < c.want.size(); ++r) {
            auto row = cells(r);
            const std::string got = row["Timestamp"].empty() ? "" : row["Timestamp"].front();
            EXPECT_EQ(got, c.want[r]) << c.name << " row " << r;
        }
    }
}

TEST_F(Look, GoToTimeSelectsTheFirstLineAtOrAfterIt) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i)  // 10:00:00 to 11:39:30, every 30 seconds
        lines.push_back(stamped(i * 30, fmt::format("tick {}", i)));
    open(lines);
    // Row i is at 10:00:00 plus 30 s times i, so 10:30:00 is row 60 and 10:30:10 falls to row 61.
    // 16:00 at +05:30 is again 10:30 UTC. Row 199 at 11:39:30 is the last, so one second later is
    // refused, and so is "5m", since five minutes ago is long after 2023.
    struct Case {
        const char* entry;
        std::optional<uint64_t> row;  // nothing: refused, with `error` in the menu
        const char* error = "";
    } cases[] = {
        {"2023-05-04T10:30:00Z", 60},
        {"2023-05-04T10:30:10Z", 61},
        {"2023-05-04 10:30:00.000Z", 60},
        {"2023-05-04T16:00:00+05:30", 60},
        {"2023-05-04T09:00:00Z", 0},
        {"2023-05-04T11:39:30Z", 199},
        {"2023-05-04T11:39:31Z", std::nullopt, "No line at or after 2023-05-04 11:39:31 UTC"},
        {"5m", std::nullopt, "No line at or after"},
        {"soon", std::nullopt, "Not a time"},
    };
    for (const Case& c : cases) {
        // From the end of the log, following, the menu closed.
        h.press(ImGuiKey_Escape);
        // Each case starts at the end of the log again, so that a refused entry can be seen to
        // change neither the following nor the position.
        view->follow = true;
        view->go_to_text.clear();
        h.step(3);
        ASSERT_TRUE(view->table.first_visible);
        // Taken after the steps, when the table has settled at the end, to compare with after a
        // refused entry.
        const uint64_t first_before = *view->table.first_visible;
        hover_table();
        h.press(ImGuiMod_Ctrl | ImGuiKey_G);
        h.step(2);
        h.type(c.entry);
        h.press(ImGuiKey_Enter);
        h.step(3);
        if (c.row) {
            EXPECT_FALSE(view->follow) << c.entry;
            ASSERT_TRUE(view->table.flash) << c.entry;
            EXPECT_EQ(view->table.flash->row, *c.row) << c.entry;
            EXPECT_LE(view->first_visible_row, *c.row) << c.entry;
            EXPECT_GE(view->last_visible_row, *c.row) << c.entry;
        } else {
            EXPECT_TRUE(view->follow) << c.entry;
            EXPECT_EQ(*view->table.first_visible, first_before) << c.entry;
            // The reason, right under the field.
            const Item* field = h.find("Go to time");
            ASSERT_TRUE(field);
            // The nearest item under the field in the same window is the error. It is compared by
            // its beginning, because for "5m" the time in the text depends on the clock.
            const Item* below = nullptr;
            for (const Item& it : h.items())
                if (it.window == field->window && it.rect.Min.y > field->rect.Max.y &&
                    (!below || it.rect.Min.y < below->rect.Min.y))
                    below = &it;
            ASSERT_TRUE(below) << c.entry;
            EXPECT_TRUE(below->label.starts_with(c.error)) << c.entry << ": " << below->label;
        }
        // Without this, the mark of one case could still be there and satisfy the check of the
        // next.
        view->table.flash.reset();
    }
}

TEST_F(Look, GoToADurationAgoCountsBackFromNow) {
    using namespace std::chrono;
    const auto now = time_point_cast<nanoseconds>(system_clock::now());
    std::vector<std::string> lines;
    // The lines sit a minute or more away from the times asked for. "5m" means the line of 4
    // minutes ago, row 2, and stays right as long as less than a minute passes between building
    // the lines and entering the time.
    for (const int minutes_ago : {30, 10, 4, 1})
        lines.push_back(format_rfc3339(now - minutes(minutes_ago), 9) +
                        fmt::format(" {} minutes ago", minutes_ago));
    open(lines);
    for (const auto& [entry, row] : {std::pair{"5m", 2u}, {"1h", 0u}, {"15m ago", 1u}}) {
        h.press(ImGuiKey_Escape);
        view->go_to_text.clear();
        h.step(2);
        hover_table();
        h.press(ImGuiMod_Ctrl | ImGuiKey_G);
        h.step(2);
        h.type(entry);
        h.press(ImGuiKey_Enter);
        h.step(3);
        ASSERT_TRUE(view->table.flash) << entry;
        EXPECT_EQ(view->table.flash->row, row) << entry;
        view->table.flash.reset();
    }
}

TEST_F(Look, SourceColumnAndMarkTakeTheShortPodName) {
    open({stamped(0, "one"), stamped(1, "two")});
    // A second sink on the same model gives the view a second source; its line is later than the
    // two others and so becomes row 2.
    auto sidecar = model->sink("web-1", "sidecar");
    std::string line = stamped(2, "three");
    ASSERT_EQ(sidecar->offer(line), SinkStatus::Taken);
    model->pump();
    h.step(2);
    EXPECT_TRUE(cells(0)["Source"].empty());
    // The mark's label carries the full pod name, while the column shows the short one.
    EXPECT_FALSE(h.find("source mark shop-7d9f8c6b5-x2kqp/app"));
    view->look.source_column = true;
    view->look.source_colors = true;
    h.step(2);
    EXPECT_EQ(header_names(), (std::vector<std::string>{"Line", "Matches", "Source", "Content"}));
    EXPECT_EQ(cells(0)["Source"], std::vector<std::string>{"shop-x2kqp/app"});
    EXPECT_EQ(cells(2)["Source"], std::vector<std::string>{"web-1/sidecar"});
    EXPECT_TRUE(h.find("source mark shop-7d9f8c6b5-x2kqp/app"));
    EXPECT_TRUE(h.find("source mark web-1/sidecar"));
    EXPECT_NE(source_color_u32(SHOP_POD, "app"), source_color_u32("web-1", "sidecar"));

    // With three or more parts the one before the last is dropped, whatever it looks like:
    // "db-0-x" becomes "db-x". Names of one or two parts stay whole.
    struct Case {
        const char* pod;
        const char* shown;
    } cases[] = {{"shop-7d9f8c6b5-x2kqp", "shop-x2kqp"},
                 {"payments-worker-5c9f7d8b4-k2m9z", "payments-worker-k2m9z"},
                 {"web-1", "web-1"},
                 {"single", "single"},
                 {"db-0-x", "db-x"}};
    for (const Case& c : cases)
        EXPECT_EQ(short_pod_name(c.pod), c.shown) << c.pod;
}

TEST_F(Look, TheMenuChangesTheLookKeepsItInTheConfigurationAndANewViewStartsWithIt) {
    open({stamped(0, R"({"msg":"hello","http":{"status":200}})")});
    ASSERT_TRUE(h.click("\u2699"));
    for (const char* item : {"Show source", "Colour by source", "Message only", "Local time"})
        ASSERT_TRUE(h.click(item)) << item;
    // The second path has blanks around it, and the configuration is expected to hold it trimmed
    // as "msg".
    for (const char* path : {"http.status", " msg "}) {
        ASSERT_TRUE(h.click("Add column"));
        h.type(path);
        h.press(ImGuiKey_Enter);
        h.step();
    }
    EXPECT_EQ(config->log_look.field_columns, (std::vector<std::string>{"http.status", "msg"}));
    EXPECT_TRUE(config->log_look.source_column);
    EXPECT_TRUE(config->log_look.source_colors);
    EXPECT_TRUE(config->log_look.message_only);
    EXPECT_TRUE(config->log_look.local_time);
    EXPECT_FALSE(config->log_look.relative_time);
    EXPECT_TRUE(view->show_timestamp) << "choosing how time reads shows it";
    EXPECT_EQ(cells(0)["http.status"], std::vector<std::string>{"200"});

    ASSERT_TRUE(h.click("\u2716##remove http.status"));
    EXPECT_EQ(config->log_look.field_columns, std::vector<std::string>{"msg"});
    h.press(ImGuiKey_Escape);
    h.step(2);
    // Timestamp is there because "Local time" switched it on, and the added columns stand between
    // Source and Content.
    EXPECT_EQ(header_names(),
              (std::vector<std::string>{"Line", "Matches", "Timestamp", "Source", "msg", "Content"}));

    // Stored and read back, the next view starts with it.
    auto back = read_config(write_config(*config));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->log_look, config->log_look);
    LoadPodsData request;
    // This view takes its look from the context's configuration, the object the menu wrote to; the
    // comparison above shows that the copy read back is equal to it.
    EXPECT_EQ(LogView(*ctx, request, nullptr).look, config->log_look);
}

TEST_F(Look, DetailsShowTheFieldTreeAndCopyFieldsAndTheLine) {
    const std::string json =
        R"({"level":"info","msg":"started","http":{"status":200,"path":"/a"},"tags":["x","y"]})";
    open(
        {stamped(0, json), stamped(1, R"(level=warn msg="slow call" took=2.5s)"), stamped(2, "plain words")});
    open_details_of(0);
    ASSERT_TRUE(h.find("Fields"));
    ASSERT_TRUE(h.find("Lines"));
    // Every field, nested ones under their parent, with its value.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"level", "info"},
                                                                                     {"msg", "started"},
                                                                                     {"http", "{2}"},
                                                                                     {"status", "200"},
                                                                                     {"path", "/a"},
                                                                                     {"tags", "[2]"},
                                                                                     {"0", "x"},
                                                                                     {"1", "y"}}) {
        // Looking a key up on its own row shows that it is drawn at all. Objects and arrays show
        // their number of entries, so "http" with status and path reads {2}, and array elements
        // have their index as key.
        const Item* k = in_field_row(key, key);
        ASSERT_TRUE(k) << key;
        EXPECT_TRUE(in_field_row(key, value)) << key << " shows " << value;
    }
    EXPECT_GT(in_field_row("status", "status")->rect.Min.x, in_field_row("http", "http")->rect.Min.x)
        << "a member is indented under its object";

    // A string is copied without quotes, an object or array as compact JSON, and the whole line
    // without its time stamp.
    struct Copy {
        const char* key;  // nothing: the buttons above the tree
        const char* button;
        std::string text;
    } copies[] = {
        {"status", "Copy", "200"},
        {"msg", "Copy", "started"},
        {"http", "Copy", R"({"status":200,"path":"/a"})"},
        {"tags", "Copy", R"(["x","y"])"},
        {nullptr, "Copy line", json},
        {nullptr, "Copy as JSON", json},
    };
    for (const Copy& c : copies) {
        // Cleared before each click, because the last two buttons give the same text and the
        // second would otherwise pass on what the first one left.
        ImGui::SetClipboardText("");
        const Item* button = c.key ? in_field_row(c.key, c.button) : h.find(c.button);
        ASSERT_TRUE(button) << c.button << " " << (c.key ? c.key : "");
        h.click_at(button->rect.GetCenter());
        EXPECT_EQ(std::string(ImGui::GetClipboardText()), c.text) << c.button << " " << (c.key ? c.key : "");
    }

    // Folding an object hides its members until it is opened again.
    h.click_at(in_field_row("http", "http")->rect.GetCenter());
    // Only the folded object's own members go; its neighbour "tags" stays in the tree.
    EXPECT_FALSE(in_field_row("status", "status"));
    EXPECT_TRUE(in_field_row("tags", "tags"));
    h.click_at(in_field_row("http", "http")->rect.GetCenter());
    EXPECT_TRUE(in_field_row("status", "status"));

    // A field made a column: in the table, in the configuration.
    h.click_at(in_field_row("status", "Column")->rect.GetCenter());
    h.step(2);
    // The row is labelled "status", but the column gets the full path, which is what finds the
    // value in other lines.
    EXPECT_EQ(view->look.field_columns, std::vector<std::string>{"http.status"});
    EXPECT_EQ(config->log_look.field_columns, std::vector<std::string>{"http.status"});
    EXPECT_EQ(cells(0)["http.status"], std::vector<std::string>{"200"});

    // logfmt: the same tree; its JSON copy is of strings.
    open_details_of(1);
    ASSERT_TRUE(in_field_row("took", "2.5s"));
    ImGui::SetClipboardText("");
    h.click("Copy as JSON");
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), R"({"level":"warn","msg":"slow call","took":"2.5s"})");

    // A plain line: the lines as text, as before.
    open_details_of(2);
    // Without fields there is no tree, so the absence of "Fields" and the presence of the text
    // item together show which form was drawn.
    EXPECT_FALSE(h.find("Fields"));
    EXPECT_TRUE(h.find("detail text"));
    ASSERT_TRUE(view->detail.text);
    // Only the beginning is compared, as the detail text may go on after the selected line.
    EXPECT_TRUE(view->detail.text->starts_with("plain words\n"));
}

}  // namespace
}  // namespace varneth::ui_test

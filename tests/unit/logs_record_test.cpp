/*
 * Checks a log line's way from raw text to its place in the store. parse_log_line splits the line
 * into time stamp and text, and a table and a random comparison with RE2 pin down what it accepts.
 * make_log_data builds a record from the result and passes the last parsed time from call to call,
 * so that a line without a time can borrow it. The remaining tests append lines to a LogStore,
 * publish a view and check that its rows are sorted by time, with equal times in order of arrival.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "logs/log_data.h"
#include "logs/log_model.h"
#include "logs/log_store.h"

using namespace varneth;

namespace {

// Turns a readable time into nanoseconds since the epoch for comparison. It takes fractions of
// other lengths than nine digits, and none at all, so expected values can be written short.
int64_t nanos(const std::string& rfc3339) {
    auto t = parse_rfc3339_utc(rfc3339);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and so
    // do not compile in a function that returns one. The 0 below only avoids reading an empty
    // optional once the failure is recorded.
    EXPECT_TRUE(t) << rfc3339;
    return t ? unix_nanos(*t) : 0;
}

// One line with either the error it must give or the parts it must split into. The last two fields
// have defaults so that a row for an error can end after its message.
struct ParseCase {
    const char* name;
    std::string line;
    const char* error;      // nullptr: parses
    const char* time = "";  // expected time stamp (RFC 3339) when it parses
    std::string data = "";  // expected data when it parses
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, SplitsTimeStampAndText) {
    const auto& c = GetParam();
    // On success the result points into c.line. That is sound here because `c` refers to the
    // test's parameter, which outlives the result.
    auto r = parse_log_line(c.line);
    if (c.error) {
        // Has to stop the test when the line parsed after all, since a result that holds a value
        // has no error to read on the next line.
        ASSERT_FALSE(r) << "parsed: " << c.line;
        EXPECT_EQ(r.error().to_string(), c.error);
        // Rows with an error have an empty time, which nanos() would report as a failure of its
        // own.
        return;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    // Compared as numbers and not as text, so the leap second 23:59:60.5 on 2016-12-31 can be
    // expected as 00:00:00.5 on the next day.
    EXPECT_EQ(unix_nanos(r->date_time), nanos(c.time));
    EXPECT_EQ(r->data, c.data);
    // The text is a view into the line itself.
    EXPECT_GE(r->data.data(), c.line.data());
    // The end may equal the end of the line but not pass it. With empty text after the time stamp
    // the view has length 0 and both of its ends lie there.
    EXPECT_LE(r->data.data() + r->data.size(), c.line.data() + c.line.size());
}

// The two messages mark two stages. "Regex does not match" means the line lacks the shape: nine
// fraction digits, Z, then white space. "No timestamp" means the shape was found but is no usable
// time, as with month 13, or a comma or a three-byte character where the dot belongs. The limits
// in 1677 and 2262 are the smallest and largest count of nanoseconds a signed 64-bit integer
// holds, and the rows one nanosecond beyond each must fail.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTable,
    ::testing::Values(
        ParseCase{"plain", "2023-05-04T10:11:12.123456789Z hello", nullptr, "2023-05-04T10:11:12.123456789Z",
                  "hello"},
        ParseCase{"tab_and_carriage_return", "2023-05-04T10:11:12.000000001Z\tERROR x\r", nullptr,
                  "2023-05-04T10:11:12.000000001Z", "ERROR x\r"},
        ParseCase{"empty_text", "2023-05-04T10:11:12.123456789Z ", nullptr, "2023-05-04T10:11:12.123456789Z",
                  ""},
        ParseCase{"keeps_inner_spaces", "2023-05-04T10:11:12.123456789Z  two  spaces ", nullptr,
                  "2023-05-04T10:11:12.123456789Z", " two  spaces "},
        ParseCase{"not_anchored", "[web] 2023-05-04T10:11:12.123456789Z hi", nullptr,
                  "2023-05-04T10:11:12.123456789Z", "hi"},
        ParseCase{"first_match_counts", "x 2023-05-04T10:11:12.123456789Z a 2024-01-01T00:00:00.000000000Z b",
                  nullptr, "2023-05-04T10:11:12.123456789Z", "a 2024-01-01T00:00:00.000000000Z b"},
        ParseCase{"leap_year_day", "2024-02-29T23:59:59.999999999Z x", nullptr,
                  "2024-02-29T23:59:59.999999999Z", "x"},
        ParseCase{"leap_second_is_the_next_second", "2016-12-31T23:59:60.500000000Z x", nullptr,
                  "2017-01-01T00:00:00.5Z", "x"},
        ParseCase{"earliest_nanosecond", "1677-09-21T00:12:43.145224192Z x", nullptr,
                  "1677-09-21T00:12:43.145224192Z", "x"},
        ParseCase{"latest_nanosecond", "2262-04-11T23:47:16.854775807Z x", nullptr,
                  "2262-04-11T23:47:16.854775807Z", "x"},
        ParseCase{"six_fraction_digits", "2023-05-04T10:11:12.123456Z hello", "Regex does not match"},
        ParseCase{"no_fraction", "2023-05-04T10:11:12Z hello", "Regex does not match"},
        ParseCase{"no_space_after_z", "2023-05-04T10:11:12.123456789Zhello", "Regex does not match"},
        ParseCase{"empty_line", "", "Regex does not match"},
        ParseCase{"plain_text", "Starting server on :8080", "Regex does not match"},
        ParseCase{"comma_before_fraction", "2023-05-04T10:11:12,123456789Z hello", "No timestamp"},
        ParseCase{"multibyte_before_fraction",
                  "2023-05-04T10:11:12\xE2\x82\xAC"
                  "123456789Z hello",
                  "No timestamp"},
        ParseCase{"month_13", "2023-13-04T10:11:12.123456789Z hello", "No timestamp"},
        ParseCase{"february_30", "2023-02-30T10:11:12.123456789Z hello", "No timestamp"},
        ParseCase{"february_29_not_leap", "2023-02-29T10:11:12.123456789Z hello", "No timestamp"},
        ParseCase{"hour_24", "2023-05-04T24:11:12.123456789Z hello", "No timestamp"},
        ParseCase{"second_61", "2023-05-04T10:11:61.123456789Z hello", "No timestamp"},
        ParseCase{"before_1677", "1600-01-01T00:00:00.000000000Z x", "No timestamp"},
        ParseCase{"one_ns_too_early", "1677-09-21T00:12:43.145224191Z x", "No timestamp"},
        ParseCase{"one_ns_too_late", "2262-04-11T23:47:16.854775808Z x", "No timestamp"},
        ParseCase{"year_9999", "9999-12-31T23:59:59.999999999Z x", "No timestamp"},
        ParseCase{"year_0000", "0000-01-01T00:00:00.000000000Z x", "No timestamp"}),
    [](const auto& info) { return std::string(info.param.name); });

// The hand-written fast path must agree with the expression on every line: compare against RE2
// itself on time-stamped lines with random bytes mutated in.
TEST(ParseLine, AgreesWithThePatternOnMutatedLines) {
    const std::string base = "2023-05-04T10:11:12.123456789Z ERROR some text here\r";
    const std::string alphabet = std::string("0123456789 -:.TZ\t\n\r\f\vaZ\xE2\x82\xAC\xFF\xC3", 26);
    // With a fixed seed std::mt19937 gives the same sequence on each run, so a line that fails can
    // be reproduced.
    std::mt19937 rng(12345);
    int parsed = 0, unparsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = base;
        // One to three edits keep the line close to a valid one. More would break the time stamp
        // nearly every time and leave few lines that parse.
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // May equal line.size(), one past the last byte. Inserting there appends, while
            // replacing and erasing have no byte to work on and check for it.
            const size_t pos = rng() % (line.size() + 1);
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    if (pos < line.size()) line[pos] = c;
                    break;
                case 1:
                    line.insert(line.begin() + static_cast<std::ptrdiff_t>(pos), c);
                    break;
                default:
                    if (pos < line.size()) line.erase(pos, 1);
                    break;
            }
        }
        // Views into `line`, filled by the match below. They hold only until the next round builds
        // a new line.
        re2::StringPiece ts, data;
        const bool re_match =
            RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), log_line_pattern(), &ts, &data);
        auto r = parse_log_line(line);
        if (!re_match) {
            ASSERT_FALSE(r) << line;
            ASSERT_EQ(r.error().to_string(), "Regex does not match") << line;
            ++unparsed;
            continue;
        }
        // The pattern checks only the shape, so it also matches a time such as hour 30. The
        // general parser decides whether the matched text is a real time, and parse_log_line must
        // accept and refuse the same ones.
        const auto t = parse_rfc3339_utc(std::string_view(ts.data(), ts.size()));
        ASSERT_EQ(r.has_value(), t.has_value()) << line;
        if (!r) {
            ++unparsed;
            continue;
        }
        ++parsed;
        ASSERT_EQ(r->data, std::string_view(data.data(), data.size())) << line;
        ASSERT_EQ(r->date_time, *t) << line;
    }
    // Both sides of the comparison were exercised.
    EXPECT_GT(parsed, 1000);
    EXPECT_GT(unparsed, 1000);
}

// A positive offset is subtracted: 12:11:12.5+02:00 is 10:11:12.5Z; a negative one is added, so
// 08:11:12-02:00 is 10:11:12Z. Refused are a time without a zone, a dot without digits after it
// and an offset whose hour has one digit.
TEST(Rfc3339, OffsetsAreConvertedToUtc) {
    EXPECT_EQ(nanos("2023-05-04T12:11:12.5+02:00"), nanos("2023-05-04T10:11:12.5Z"));
    EXPECT_EQ(nanos("2023-05-04T08:11:12-02:00"), nanos("2023-05-04T10:11:12Z"));
    EXPECT_FALSE(parse_rfc3339_utc("2023-05-04T10:11:12"));
    EXPECT_FALSE(parse_rfc3339_utc("2023-05-04T10:11:12.Z"));
    EXPECT_FALSE(parse_rfc3339_utc("2023-05-04T10:11:12+2:00"));
}

StreamRef stream(const char* pod = "pod", const char* container = "c") {
    return StreamIdentity::make(pod, container);
}

TEST(LogRecord, ParsedLineKeepsRawTextOnceWithDataAsItsTail) {
    std::optional<int64_t> last;
    const std::string line = "2023-05-04T10:11:12.123456789Z hello";
    auto rec = make_log_data(stream("web", "nginx"), line, last, {});
    EXPECT_EQ(rec->raw(), line);
    EXPECT_EQ(rec->data(), "hello");
    // The time stamp takes 30 bytes (10 for the date, T, 8 for the time, the dot, 9 digits, Z) and
    // the space one more. Equal pointers show that the text is not stored a second time.
    EXPECT_EQ(rec->data().data(), rec->raw().data() + 31);
    EXPECT_EQ(rec->pod(), "web");
    EXPECT_EQ(rec->container(), "nginx");
    ASSERT_TRUE(rec->date_time());
    EXPECT_EQ(to_civil(*rec->date_time()), (CivilTime{2023, 5, 4, 10, 11, 12, 123456789}));
    EXPECT_EQ(rec->timestamp(), nanos("2023-05-04T10:11:12.123456789Z"));
    EXPECT_EQ(last, rec->timestamp());
    // The key is the start of the minute in seconds, not nanoseconds, hence the division: 10:11:12
    // falls to 10:11:00.
    EXPECT_EQ(rec->minute_key(), nanos("2023-05-04T10:11:00Z") / 1'000'000'000);
    EXPECT_FALSE(rec->has_search_list());
    EXPECT_NE(rec->id(), 0u);
    // The same line made again is a new record with a new id, so an id names a record and not its
    // content.
    EXPECT_NE(rec->id(), make_log_data(stream(), line, last, {})->id());
}

TEST(LogRecord, UnparsedLineFallsBackToTheLastParsedTimestamp) {
    // Shared by all calls in this test, which therefore depend on their order: a parsed line sets
    // it, the others only read it.
    std::optional<int64_t> last;
    auto first = make_log_data(stream(), "no time stamp yet", last, {});
    EXPECT_FALSE(first->timestamp());
    EXPECT_FALSE(first->date_time());
    EXPECT_FALSE(first->minute_key());
    EXPECT_EQ(first->data(), "no time stamp yet");
    EXPECT_FALSE(last);

    auto parsed = make_log_data(stream(), "2023-05-04T10:11:12.123456789Z a", last, {});
    auto short_frac = make_log_data(stream(), "2023-05-04T10:11:13.123Z b", last, {});
    // Three fraction digits do not parse, so the record takes 10:11:12.123456789 from the line
    // before and not the 10:11:13.123 it prints. The empty date_time is what tells a borrowed time
    // from a line's own.
    EXPECT_EQ(short_frac->timestamp(), parsed->timestamp());
    EXPECT_FALSE(short_frac->date_time());
    EXPECT_EQ(short_frac->data(), "2023-05-04T10:11:13.123Z b");
    // Out of range: treated as a line that did not parse, the worker goes on.
    auto far = make_log_data(stream(), "2300-01-01T00:00:00.000000000Z c", last, {});
    EXPECT_EQ(far->timestamp(), parsed->timestamp());
    EXPECT_EQ(last, parsed->timestamp());
}

// `data` is what the pattern's `.*` takes: it stops at a line feed or at a byte that is not
// UTF-8, while the record still keeps the whole raw line. Records on their own and lines of a
// store alike.
TEST(LogRecord, DataEndsWhereThePatternStops) {
    struct Case {
        std::string line;
        std::string data;
    };
    // In the fourth row 0xC3 opens a two-byte character but 0x28 cannot continue it, so the text
    // ends before its first byte and is empty, not missing: the line still parses.
    const Case cases[] = {
        {"2023-05-04T10:11:12.123456789Z whole text", "whole text"},
        {"2023-05-04T10:11:12.123456789Z first\nsecond", "first"},
        {"2023-05-04T10:11:12.123456789Z ok \xFF tail", "ok "},
        {"[x] 2023-05-04T10:11:12.123456789Z \xC3\x28 after", ""},
        // The line feed and the invalid byte in the second sixteen bytes of the text.
        {"2023-05-04T10:11:12.123456789Z text past sixteen\nsecond line and more", "text past sixteen"},
        {"2023-05-04T10:11:12.123456789Z text past sixteen \xFF then more text", "text past sixteen "},
    };
    LogStore store;
    for (const auto& c : cases) {
        auto parsed = parse_log_line(c.line);
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(parsed->data, c.data);
        std::optional<int64_t> last;
        const LogDataPtr own = make_log_data(stream(), c.line, last, {});
        std::optional<int64_t> store_last;
        const uint64_t id = store.append(stream(), c.line, store_last);
        // Reads go through a published view, so publish() comes after the append. The id picks out
        // this line among those left in the store by earlier cases.
        const LineRef stored = store.publish().line(id);
        for (const LineRef& rec : {own->ref(), stored}) {
            EXPECT_EQ(rec->raw(), c.line);
            EXPECT_EQ(rec->data(), c.data) << c.line;
            // The record and the store hold their own copies of the line, so the pointers
            // themselves differ. What has to agree is the distance from the start of the raw text
            // to the start of the data.
            EXPECT_EQ(rec->data().data(), rec->raw().data() + (parsed->data.data() - c.line.data()));
        }
    }
}

TEST(LogRecord, MinuteKeyBeforeTheEpochRoundsDown) {
    std::optional<int64_t> last;
    auto rec = make_log_data(stream(), "1969-12-31T23:59:30.500000000Z x", last, {});
    // The time is 29.5 seconds before the epoch. Integer division in C++ cuts towards zero and
    // would put it in minute 0, together with the first minute after the epoch; rounding down
    // gives the minute that starts at -60.
    EXPECT_EQ(rec->minute_key(), -60);
}

// ---- the store ----------------------------------------------------------------------------

struct Inserted {
    std::string label;
    std::optional<int64_t> ts;
};

// Fills the fields by hand instead of parsing, so that small numbers serve as times and the label
// is the whole raw text. data_end is an offset into that text and must not exceed its length.
void insert(LogStore& store, const std::string& label, std::optional<int64_t> ts) {
    static const StreamRef stream = StreamIdentity::make("p", "c");
    LineFields f;
    f.timestamp = ts;
    f.has_date_time = ts.has_value();
    f.data_end = static_cast<uint32_t>(label.size());
    store.append(stream, label, f);
}

std::string order(LogStore& store) {
    std::string out;
    // Kept in a local because StoreRows gets only its address; the view has to live as long as the
    // loop.
    const StoreView lines = store.publish();
    for (const auto& r : StoreRows(&lines, nullptr)) {
        if (!out.empty()) out += ' ';
        out += r->raw();
    }
    return out;
}

struct InsertCase {
    const char* name;
    std::vector<Inserted> arrivals;
    const char* expected;
};

class InsertTable : public ::testing::TestWithParam<InsertCase> {};

// Arrivals go in one by one and the view is taken once at the end, so a row checks the final order
// and not the steps between.
TEST_P(InsertTable, KeepsTimeOrderAndArrivalOrderForEqualTimes) {
    LogStore store;
    for (const auto& a : GetParam().arrivals)
        insert(store, a.label, a.ts);
    EXPECT_EQ(order(store), GetParam().expected);
}

// An arrival goes behind the last line whose time is not later. In out_of_order_in_the_middle x
// (25) lands between b (20) and c (30), then y (20) goes behind b, its equal, but before x, and z
// (45) goes before e (50). Lines without a time come before those with one and keep their arrival
// order among themselves.
INSTANTIATE_TEST_SUITE_P(
    Orders, InsertTable,
    ::testing::Values(
        InsertCase{"in_order", {{"a", 1}, {"b", 2}, {"c", 3}}, "a b c"},
        InsertCase{"equal_times_keep_arrival", {{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}}, "a b c d"},
        InsertCase{"equal_to_first_goes_after_it", {{"a", 5}, {"b", 9}, {"c", 5}}, "a c b"},
        InsertCase{"older_than_all_goes_first", {{"a", 5}, {"b", 6}, {"c", 1}}, "c a b"},
        InsertCase{"absent_sorts_first", {{"a", 5}, {"b", std::nullopt}, {"c", std::nullopt}}, "b c a"},
        InsertCase{"out_of_order_in_the_middle",
                   {{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}, {"e", 50}, {"x", 25}, {"y", 20}, {"z", 45}},
                   "a b y x c d z e"},
        InsertCase{"equal_run_in_the_middle",
                   {{"a", 1}, {"b", 3}, {"c", 3}, {"d", 3}, {"e", 9}, {"f", 3}, {"g", 2}},
                   "a g b c d f e"}),
    [](const auto& info) { return std::string(info.param.name); });

// Against a plain stable sort on many random arrivals with many equal timestamps.
TEST(LogStore, MatchesAStableSortOfTheArrivals) {
    // Draws from 200 times for 3000 lines, so about 14 share each time, and about one line in
    // twenty has none. Ties are thus the common case here.
    std::mt19937 rng(7);
    LogStore store;
    // Pairs each time with its arrival number, which is also the label in the store, so the label
    // shows which of several equal lines stands in a row.
    std::vector<std::pair<std::optional<int64_t>, int>> expect;
    for (int i = 0; i < 3000; ++i) {
        std::optional<int64_t> ts;
        if (rng() % 20 != 0) ts = static_cast<int64_t>(rng() % 200);
        insert(store, std::to_string(i), ts);
        expect.emplace_back(ts, i);
    }
    // The sort compares times only. Being stable, it leaves equal ones in arrival order, which is
    // the order the store has to reach by inserting one line at a time.
    std::stable_sort(expect.begin(), expect.end(),
                     [](const auto& a, const auto& b) { return timestamp_less(a.first, b.first); });
    const StoreView lines = store.publish();
    // Stops on a different count, since the loop below reads a row for each expected entry.
    ASSERT_EQ(lines.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i)
        ASSERT_EQ(lines.row(i).raw(), std::to_string(expect[i].second)) << i;
}

}  // namespace

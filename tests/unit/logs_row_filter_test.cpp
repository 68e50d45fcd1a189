// The main table's filter against a plain model of it: a line passes when a chosen search's
// expression matches its text (any of them), no excluding one does, its level is at least the
// minimum, its time stamp lies in the range and its pod and container are the chosen ones; a row
// is shown when a passing row lies at most `context` rows away in the merged order, unless it
// is a folded continuation line. And the level each line is given on arrival, as read back from
// the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/time_util.h"
#include "logs/log_model.h"
#include "logs/row_filter.h"

using namespace varneth;

namespace {

constexpr int64_t SECOND = 1'000'000'000;
constexpr int64_t BASE = 1'700'000'000 * SECOND;

std::string stamped(int64_t ts, const std::string& text) {
    return format_rfc3339(DateTime(std::chrono::nanoseconds(ts)), 9) + " " + text;
}

// What the plain model decides for one line, read through the line's own accessors.
bool simple_pass(const LineRef& line, const RowFilterSpec& spec, const std::vector<SearchPtr>& searches) {
    auto search = [&](const Uuid& id) -> const Search* {
        for (const SearchPtr& s : searches)
            if (s->id == id) return s.get();
        return nullptr;
    };
    if (spec.time) {
        const auto ts = line.timestamp();
        if (!ts || *ts < spec.time->from || *ts >= spec.time->to) return false;
    }
    if (spec.source && (line.pod() != spec.source->pod ||
                        (!spec.source->container.empty() && line.container() != spec.source->container)))
        return false;
    if (line.from_program()) return !spec.log_lines_only;
    if (line.level().level < spec.min_level) return false;
    if (spec.max_level != LogLevel::None && line.level().level > spec.max_level) return false;
    if (!spec.show.empty() && std::ranges::none_of(spec.show, [&](const Uuid& id) {
            const Search* s = search(id);
            return s && s->matches(line.raw());
        }))
        return false;
    return std::ranges::none_of(spec.exclude, [&](const Uuid& id) {
        const Search* s = search(id);
        return s && s->matches(line.raw());
    });
}

// The store rows the plain model shows.
std::vector<uint64_t> simple_rows(const LogModel::ReadView& data, const RowFilterSpec& spec) {
    const uint64_t n = data.size();
    std::vector<char> pass(n), cont(n);
    for (uint64_t r = 0; r < n; ++r) {
        const LineRef line = data[r];
        pass[r] = simple_pass(line, spec, data.searches());
        cont[r] = !line.from_program() && line.level().continuation;
    }
    // Passing rows before each row: a row is near one when a window around it holds any.
    std::vector<uint64_t> before(n + 1, 0);
    for (uint64_t r = 0; r < n; ++r)
        before[r + 1] = before[r] + (pass[r] ? 1 : 0);
    std::vector<uint64_t> rows;
    const uint64_t c = spec.context;
    for (uint64_t r = 0; r < n; ++r) {
        const bool near = before[std::min(n, r + c + 1)] > before[r < c ? 0 : r - c];
        if (near && !(spec.fold && cont[r])) rows.push_back(r);
    }
    return rows;
}

void expect_filter_equals_model(const LogModel::ReadView& data, RowFilter& filter, const RowFilterSpec& spec,
                                const std::string& where) {
    SCOPED_TRACE(where +
                 fmt::format(" (show {}, exclude {}, level {}, time {}, source {}, context {}, fold {})",
                             spec.show.size(), spec.exclude.size(), static_cast<int>(spec.min_level),
                             spec.time.has_value(), spec.source.has_value(), spec.context, spec.fold));
    filter.update(*data.snapshot(), spec);
    const std::vector<uint64_t> want = simple_rows(data, spec);
    ASSERT_EQ(filter.size(), want.size());
    const FilteredRows rows(&data.snapshot()->store, data.snapshot()->searches, &filter);
    size_t k = 0;
    for (uint64_t r = 0; r < data.size(); ++r) {
        const uint64_t id = data.lines().id_at(r);
        const bool shown = k < want.size() && want[k] == r;
        ASSERT_EQ(filter.row_at_or_after(r), k) << "store row " << r;
        if (shown) {
            ASSERT_EQ(filter.store_row_at(k), r) << "filtered row " << k;
            ASSERT_EQ(rows.id_at(k), id);
            ASSERT_EQ(rows.at(k).id(), id);
            ASSERT_EQ(rows.line_number(k), r + 1);
            ASSERT_EQ(filter.row_of(id), k);
            ++k;
        } else {
            ASSERT_EQ(filter.row_of(id), std::nullopt) << "hidden store row " << r;
        }
    }
    EXPECT_EQ(filter.row_at_or_after(data.size()), filter.size());
}

// The nearest row both filters show, from every store row on either side, against the plain
// model's rows of both.
void expect_nearest_equals_model(const LogModel::ReadView& data, const RowFilter& filter,
                                 const std::vector<uint64_t>& want, const RowFilter& other,
                                 const std::vector<uint64_t>& other_want) {
    std::vector<uint64_t> both;
    std::ranges::set_intersection(want, other_want, std::back_inserter(both));
    const uint64_t n = data.size();
    // Every fifth row (so every position within a word of bits comes up), and the ends.
    for (uint64_t r = 0; r <= n + 1; r += (r + 5 < n ? 5 : 1)) {
        const auto after = std::ranges::lower_bound(want, r);
        const auto both_after = std::ranges::lower_bound(both, r);
        const auto at_or_before = [](const std::vector<uint64_t>& rows,
                                     uint64_t row) -> std::optional<uint64_t> {
            const auto it = std::ranges::upper_bound(rows, row);
            return it == rows.begin() ? std::nullopt : std::optional<uint64_t>(*std::prev(it));
        };
        ASSERT_EQ(filter.nearest_shown(r, true), after == want.end() ? std::nullopt : std::optional(*after))
            << "forward from store row " << r;
        ASSERT_EQ(filter.nearest_shown(r, false), at_or_before(want, r)) << "backward from store row " << r;
        ASSERT_EQ(filter.nearest_shown(r, true, &other),
                  both_after == both.end() ? std::nullopt : std::optional(*both_after))
            << "both, forward from store row " << r;
        ASSERT_EQ(filter.nearest_shown(r, false, &other), at_or_before(both, r))
            << "both, backward from store row " << r;
    }
}

// Random lines of three pods (late lines among them, so leaves split in the middle), notices,
// stack traces and searches added on the way; after every batch a random filter on the
// same filter object (its cache carried over) equals the plain model, and so does the nearest
// row it and the filter before it both show.
TEST(RowFilter, EqualsThePlainModelOnRandomLinesFiltersAndLateInserts) {
    const std::vector<std::string> words = {"INFO ready", "WARN slow", "ERROR failed",   "level=debug x",
                                            "timeout",    "ok",        "{\"level\":50}", "E0102 klog"};
    const std::vector<std::string> queries = {"timeout", "(?i)fail", "ok|slow", "x$"};
    for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto model = LogModel::create_manual({});
        const std::vector<std::pair<std::string, std::string>> sources = {
            {"api", "main"}, {"api", "side"}, {"db", "main"}};
        std::vector<LineSinkPtr> sinks;
        for (const auto& [pod, container] : sources)
            sinks.push_back(model->sink(pod, container));
        std::vector<int64_t> clock(sources.size(), BASE);
        std::vector<SearchPtr> searches;
        RowFilter filter, other;
        RowFilterSpec last;
        for (int step = 0; step < 14; ++step) {
            const int n = step == 0 ? 3000 : 1 + static_cast<int>(rng() % 1500);
            for (int i = 0; i < n; ++i) {
                const size_t s = rng() % sources.size();
                // Now and then a stream lags far behind: its lines go into old leaves.
                clock[s] += rng() % 50 == 0 ? -static_cast<int64_t>(rng() % (60 * SECOND))
                                            : static_cast<int64_t>(rng() % (2 * SECOND));
                const unsigned what = rng() % 20;
                if (what == 0) {
                    sinks[s]->notice("stream restarted", clock[s], ProgramRow::Notice);
                    continue;
                }
                std::string text =
                    what < 4 ? "    at com.example.Handler.run(Handler.java:" + std::to_string(i) + ")"
                             : words[rng() % words.size()] + " " + words[rng() % words.size()];
                std::string line = what == 4 ? text : stamped(clock[s], text);
                ASSERT_EQ(sinks[s]->offer(line), SinkStatus::Taken);
            }
            model->pump();
            if (step % 3 == 1) {
                auto s = model->search(std::nullopt, "q", queries[rng() % queries.size()], std::nullopt);
                ASSERT_TRUE(s);
                model->pump();
                searches.push_back(*s);
            }
            const auto data = model->read();
            for (int f = 0; f < 3; ++f) {
                RowFilterSpec spec;
                for (const SearchPtr& s : searches) {
                    if (rng() % 3 == 0)
                        spec.show.push_back(s->id);
                    else if (rng() % 4 == 0)
                        spec.exclude.push_back(s->id);
                }
                if (rng() % 3 == 0) spec.min_level = static_cast<LogLevel>(rng() % 6);
                if (rng() % 4 == 0) {
                    const int64_t from = BASE + static_cast<int64_t>(rng() % 200) * SECOND;
                    spec.time = TimeRange{from, from + static_cast<int64_t>(rng() % 600) * SECOND};
                }
                if (rng() % 4 == 0) {
                    const auto& [pod, container] = sources[rng() % sources.size()];
                    spec.source = SourceCriterion{pod, rng() % 2 ? container : std::string()};
                }
                const unsigned c = rng() % 4;
                spec.context = c == 0 ? 0 : c == 1 ? 1 : c == 2 ? 3 : 900;  // the last across whole leaves
                spec.fold = rng() % 3 == 0;
                // What a jump asks for: only the log's lines, up to a level.
                spec.log_lines_only = rng() % 3 == 0;
                if (rng() % 4 == 0) spec.max_level = static_cast<LogLevel>(1 + rng() % 6);
                ASSERT_NO_FATAL_FAILURE(expect_filter_equals_model(
                    data, filter, spec, "step " + std::to_string(step) + " filter " + std::to_string(f)));
                // Against the last filter, brought to this version.
                other.update(*data.snapshot(), last);
                ASSERT_NO_FATAL_FAILURE(expect_nearest_equals_model(data, filter, simple_rows(data, spec),
                                                                    other, simple_rows(data, last)));
                last = spec;
            }
        }
    }
}

// Rows in merged order that go back and forth between more chunks than the filter keeps pinned at
// once: each pod's history arrives whole, one pod after another, over the same seconds, and its
// long lines fill about a chunk of its own. The level and continuation read for each row are its
// own line's.
TEST(RowFilter, RowsThatInterleaveManyChunksReadTheirOwnLines) {
    auto model = LogModel::create_manual({});
    constexpr int PODS = 20, LINES = 130;
    const std::string filler(70000, 'x');
    for (int p = 0; p < PODS; ++p) {
        const LineSinkPtr sink = model->sink("pod-" + std::to_string(p), "app");
        for (int i = 0; i < LINES; ++i) {
            const int k = i + 3 * p;
            const char* level = k % 7 == 0 ? "ERROR" : k % 5 == 0 ? "WARN" : "INFO";
            const std::string text = k % 11 == 3 ? "    at com.example.Handler.run"
                                                 : fmt::format("{} pod {} line {} {}", level, p, i, filler);
            std::string line = stamped(BASE + i * SECOND + p, text);
            if (sink->offer(line) == SinkStatus::Full) {
                model->pump();
                ASSERT_EQ(sink->offer(line), SinkStatus::Taken);
            }
        }
        model->pump();
    }
    auto search = model->search(std::nullopt, "q", "line 1[0-9] ", std::nullopt);
    ASSERT_TRUE(search);
    model->pump();
    const auto data = model->read();
    ASSERT_EQ(data.size(), static_cast<uint64_t>(PODS * LINES));
    ASSERT_GE(data.snapshot()->store.chunk_count(), static_cast<size_t>(PODS))
        << "the rows must come from more chunks than are kept pinned";
    std::vector<RowFilterSpec> specs(4);
    specs[0].min_level = LogLevel::Warn;
    specs[1].min_level = LogLevel::Error;
    specs[1].fold = true;
    specs[2].show = {(*search)->id};
    specs[3].min_level = LogLevel::Error;
    specs[3].context = 2;
    RowFilter filter;
    for (size_t i = 0; i < specs.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(
            expect_filter_equals_model(data, filter, specs[i], "spec " + std::to_string(i)));
}

// The same filter over the next version of the store recomputes only the leaves that changed.
TEST(RowFilter, ANewVersionRecomputesOnlyTheChangedLeaves) {
    auto model = LogModel::create_manual({});
    auto sink = model->sink("api", "main");
    int64_t t = BASE;
    for (int i = 0; i < 50'000; ++i) {
        std::string line = stamped(t += SECOND, i % 7 ? "INFO fine" : "ERROR broken");
        ASSERT_EQ(sink->offer(line), SinkStatus::Taken);
        if (i % 5000 == 0) model->pump();
    }
    model->pump();
    RowFilter filter;
    RowFilterSpec spec;
    spec.min_level = LogLevel::Error;
    filter.update(*model->read().snapshot(), spec);
    EXPECT_GT(filter.recomputed(), 40u);
    const uint64_t errors = filter.size();
    // Ten lines at the end: the last leaf (or two, where it splits) changes.
    for (int i = 0; i < 10; ++i) {
        std::string line = stamped(t += SECOND, "ERROR again");
        ASSERT_EQ(sink->offer(line), SinkStatus::Taken);
    }
    model->pump();
    filter.update(*model->read().snapshot(), spec);
    EXPECT_LE(filter.recomputed(), 2u);
    EXPECT_EQ(filter.size(), errors + 10);
    // Nothing new: nothing recomputed; another filter: everything.
    filter.update(*model->read().snapshot(), spec);
    EXPECT_EQ(filter.recomputed(), 0u);
    spec.min_level = LogLevel::Warn;
    filter.update(*model->read().snapshot(), spec);
    EXPECT_GT(filter.recomputed(), 40u);
}

// A search still scanning the stored lines shows nothing; the moment its scan is in, its
// matches are shown, although the store did not change.
TEST(RowFilter, ASearchWhoseScanFinishesChangesTheRows) {
    auto model = LogModel::create_manual({});
    auto sink = model->sink("api", "main");
    for (int i = 0; i < 100; ++i) {
        std::string line = stamped(BASE + i * SECOND, i % 10 ? "fine" : "needle");
        ASSERT_EQ(sink->offer(line), SinkStatus::Taken);
    }
    model->pump();
    RowFilter filter;
    auto s = model->search(std::nullopt, "needle", "needle", std::nullopt);
    ASSERT_TRUE(s);
    RowFilterSpec spec;
    spec.show = {(*s)->id};
    filter.update(*model->read().snapshot(), spec);
    EXPECT_EQ(filter.size(), 0u);
    model->pump();
    filter.update(*model->read().snapshot(), spec);
    EXPECT_EQ(filter.size(), 10u);
}

// Levels as the store keeps them per line: the line's own, or its first line's for the inside
// of a stack trace of the same container; a notice between ends the trace.
TEST(StoredLevel, EachLineKeepsTheLevelFoundOnArrival) {
    struct Case {
        const char* container;
        const char* text;  // "!" : a notice of that container instead of a line
        LogLevel level;
        bool continuation;
    };
    const Case cases[] = {
        {"a", "2024-01-02 10:00:00 INFO starting", LogLevel::Info, false},
        {"a", "[warn] disk almost full", LogLevel::Warn, false},
        {"a", R"({"level":"error","msg":"boom"})", LogLevel::Error, false},
        {"a", R"({"severity":"WARNING","message":"slow"})", LogLevel::Warn, false},
        {"a", R"({"log":{"level":"debug"},"msg":"x"})", LogLevel::Debug, false},
        {"a", R"({"lvl":"trace"})", LogLevel::Trace, false},
        {"a", R"({"level":30,"msg":"pino info"})", LogLevel::Info, false},
        {"a", R"({"level":60,"msg":"pino fatal"})", LogLevel::Fatal, false},
        {"a", "time=2024-01-02T10:00:00Z level=warn msg=\"retrying\"", LogLevel::Warn, false},
        {"a", "I0102 10:00:00.000000       1 main.go:10] serving", LogLevel::Info, false},
        {"a", "E0102 10:00:00.000000       1 main.go:20] failed to sync", LogLevel::Error, false},
        {"a", "F0102 10:00:00.000000       1 main.go:30] cannot go on", LogLevel::Fatal, false},
        {"a", "just some text", LogLevel::None, false},
        // A Java trace: the lines inside take the first line's level.
        {"a", "ERROR Request failed", LogLevel::Error, false},
        {"a", "java.lang.IllegalStateException: closed", LogLevel::Error, true},
        // Another container's line between: it does not continue this trace.
        {"b", "    at com.example.Other.run(Other.java:3)", LogLevel::None, false},
        {"a", "    at com.example.Handler.run(Handler.java:42)", LogLevel::Error, true},
        {"a", "Caused by: java.io.IOException: reset", LogLevel::Error, true},
        {"a", "    ... 12 more", LogLevel::Error, true},
        // A notice of the container ends the trace.
        {"a", "!", LogLevel::None, false},
        {"a", "    at com.example.Handler.run(Handler.java:43)", LogLevel::None, false},
        // A Python traceback after a warning.
        {"b", "WARNING worker retry", LogLevel::Warn, false},
        {"b", "Traceback (most recent call last):", LogLevel::Warn, true},
        {"b", "  File \"app.py\", line 3, in <module>", LogLevel::Warn, true},
    };
    auto model = LogModel::create_manual({});
    auto a = model->sink("pod", "a");
    auto b = model->sink("pod", "b");
    int64_t t = BASE;
    for (const Case& c : cases) {
        auto& sink = std::string_view(c.container) == "a" ? a : b;
        t += SECOND;
        if (std::string_view(c.text) == "!") {
            sink->notice("stream restarted", t, ProgramRow::Notice);
            continue;
        }
        std::string line = stamped(t, c.text);
        ASSERT_EQ(sink->offer(line), SinkStatus::Taken);
    }
    model->pump();
    const auto data = model->read();
    ASSERT_EQ(data.size(), std::size(cases));
    for (uint64_t r = 0; r < data.size(); ++r) {
        const Case& c = cases[r];
        const LineRef line = data[r];
        SCOPED_TRACE(c.text);
        if (std::string_view(c.text) == "!") {
            EXPECT_TRUE(line.from_program());
            EXPECT_EQ(line.program_row(), ProgramRow::Notice);
            continue;
        }
        EXPECT_EQ(line.level(), (LineLevel{c.level, c.continuation}));
    }
}

}  // namespace

// The store and the searches against a plain model of what a view shows: the merged order is a
// stable sort of the arrivals by time stamp; a search's findings are the lines stored before it
// came (in the merged order of that moment), then the later ones in arrival order; counts and
// per-minute histograms follow from those lists; the Matches column lists the live searches
// that matched the line, in the order they became active.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "logs/log_model.h"
#include "logs/log_store.h"

using namespace varneth;

namespace {

constexpr int64_t SECOND = 1'000'000'000;
constexpr int64_t BASE = 1'700'000'000 * SECOND;

// ---- the merged order ----------------------------------------------------------------------

struct Arrival {
    std::optional<int64_t> ts;
    std::string text;
};

// Ids in merged order: a stable sort of the arrivals by time stamp, absent first.
std::vector<uint64_t> sorted_model(const std::vector<Arrival>& arrivals, size_t count) {
    std::vector<uint64_t> ids(count);
    for (size_t i = 0; i < count; ++i)
        ids[i] = i;
    std::stable_sort(ids.begin(), ids.end(),
                     [&](uint64_t a, uint64_t b) { return timestamp_less(arrivals[a].ts, arrivals[b].ts); });
    return ids;
}

struct OrderCase {
    const char* name;
    unsigned seed;
    int streams;
    size_t lines;
    int untimed_percent;     // lines without a time stamp of their own
    int reconnect_permille;  // a stream reconnects and sends its last lines again
    size_t publish_every;
};

// Every published view, also one kept while many lines arrive after it, shows exactly the
// model's order as it stood then; the lookups by id and by time agree with it.
TEST(StoreOrder, EqualsAStableSortOnRandomInterleavingsWithReconnectionDuplicates) {
    const OrderCase cases[] = {
        // Few lines, many without a time stamp, a view every few lines.
        {"small", 7, 3, 3000, 20, 10, 30},
        // Five overlapping histories, long enough that leaves and their parents split in the
        // middle as well as at the end.
        {"five histories", 11, 5, 400'000, 1, 2, 150'000},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(c.seed);
        LogStore store;
        std::vector<StreamRef> streams;
        std::vector<int64_t> clock(static_cast<size_t>(c.streams), BASE);
        std::vector<std::vector<Arrival>> sent(static_cast<size_t>(c.streams));
        for (int s = 0; s < c.streams; ++s)
            streams.push_back(StreamIdentity::make("pod", "c" + std::to_string(s)));
        std::vector<Arrival> arrivals;
        std::vector<std::pair<size_t, StoreView>> views;  // (lines then, the view)
        auto append = [&](size_t s, const Arrival& a) {
            LineFields f;
            f.timestamp = a.ts;
            f.has_date_time = a.ts.has_value();
            f.data_end = static_cast<uint32_t>(a.text.size());
            const uint64_t id = store.append(streams[s], a.text, f);
            ASSERT_EQ(id, arrivals.size());
            arrivals.push_back(a);
            if (arrivals.size() % c.publish_every == 0) views.emplace_back(arrivals.size(), store.publish());
        };
        while (arrivals.size() < c.lines) {
            const size_t s = rng() % streams.size();
            if (static_cast<int>(rng() % 1000) < c.reconnect_permille && !sent[s].empty()) {
                // The stream starts over a little before its last line: those lines come again,
                // older than the newest of the other streams.
                const size_t again = std::min<size_t>(sent[s].size(), 1 + rng() % 50);
                for (size_t k = sent[s].size() - again; k < sent[s].size() && arrivals.size() < c.lines; ++k)
                    append(s, sent[s][k]);
                continue;
            }
            Arrival a;
            clock[s] += static_cast<int64_t>(rng() % (3 * SECOND / 1000));  // often equal stamps
            if (static_cast<int>(rng() % 100) >= c.untimed_percent) a.ts = clock[s];
            a.text = "s" + std::to_string(s) + " n" + std::to_string(arrivals.size());
            sent[s].push_back(a);
            append(s, a);
        }
        views.emplace_back(arrivals.size(), store.publish());

        for (size_t v = 0; v < views.size(); ++v) {
            const auto& [count, view] = views[v];
            ASSERT_EQ(view.size(), count);
            const std::vector<uint64_t> expected = sorted_model(arrivals, count);
            // Every row, read one at a time and in one pass.
            for (uint64_t row = 0; row < count; ++row)
                ASSERT_EQ(view.id_at(row), expected[row]) << "row " << row << " of " << count;
            // The text of each row, in one pass from a row in the middle (the first and last views).
            if (v == 0 || v + 1 == views.size()) {
                const uint64_t from = count / 3;
                uint64_t next = from;
                view.for_each_row(from, count, nullptr, [&](uint64_t row, const LineRef& line) {
                    EXPECT_EQ(row, next);
                    EXPECT_EQ(line.id(), expected[row]);
                    EXPECT_EQ(line.raw(), arrivals[expected[row]].text);
                    ++next;
                    return true;
                });
                ASSERT_EQ(next, count);
            }
            // Row of an id, and first row from a time, for a sample of lines.
            std::vector<uint64_t> row_of(count);
            for (uint64_t row = 0; row < count; ++row)
                row_of[expected[row]] = row;
            for (int k = 0; k < 200; ++k) {
                const uint64_t id = rng() % count;
                ASSERT_EQ(view.row_of(id), std::optional<uint64_t>(row_of[id])) << "id " << id;
                const int64_t t = arrivals[id].ts.value_or(BASE) + static_cast<int64_t>(rng() % 3) - 1;
                const auto first = std::partition_point(expected.begin(), expected.end(), [&](uint64_t x) {
                    return timestamp_less(arrivals[x].ts, t);
                });
                ASSERT_EQ(view.first_row_from(t), static_cast<uint64_t>(first - expected.begin()))
                    << "time " << t;
            }
            EXPECT_EQ(view.row_of(count), std::nullopt);
        }
    }
}

// ---- searches ------------------------------------------------------------------------------

// What the view should show, kept the simple way.
struct SimpleView {
    struct Line {
        std::string raw;
        std::optional<int64_t> ts;
        bool dated = false;
        bool program = false;
    };
    struct Active {
        SearchPtr search;
        std::vector<uint64_t> findings;
        std::set<uint64_t> found;
        std::map<int64_t, uint32_t> histogram;
        bool has_histogram = false;
        uint64_t marked_from = 0;  // order of becoming active, for the Matches column
    };
    std::vector<Line> lines;
    std::vector<Active> active;
    std::set<int64_t> minutes;
    std::optional<int64_t> last;
    uint64_t activations = 0;

    void arrive(const std::string& raw) {
        const LineFields f = read_line_fields(raw, last);
        const uint64_t id = lines.size();
        lines.push_back({raw, f.timestamp, f.has_date_time, false});
        if (f.has_date_time) minutes.insert(minute_key_of(*f.timestamp));
        for (Active& a : active)
            if (a.search->matches(std::string_view(raw))) count(a, id);
    }
    void notice(const std::string& text, int64_t ts) { lines.push_back({text, ts, true, true}); }
    void count(Active& a, uint64_t id) {
        a.findings.push_back(id);
        a.found.insert(id);
        if (lines[id].dated) {
            ++a.histogram[minute_key_of(*lines[id].ts)];
            a.has_histogram = true;
        }
    }
    std::vector<uint64_t> order() const {
        std::vector<uint64_t> ids(lines.size());
        for (size_t i = 0; i < ids.size(); ++i)
            ids[i] = i;
        std::stable_sort(ids.begin(), ids.end(),
                         [&](uint64_t a, uint64_t b) { return timestamp_less(lines[a].ts, lines[b].ts); });
        return ids;
    }
    Active made(const SearchPtr& s) {
        Active a{s, {}, {}, {}, true, activations++};
        for (uint64_t id : order())
            if (!lines[id].program && s->matches(std::string_view(lines[id].raw))) count(a, id);
        a.has_histogram = true;  // a search added later has a histogram (maybe empty) at once
        return a;
    }
    void add(const SearchPtr& s) { active.push_back(made(s)); }
    void replace(const Uuid& id, const SearchPtr& s) {
        for (Active& a : active)
            if (a.search->id == id) a = made(s);
    }
    void remove(const Uuid& id) {
        std::erase_if(active, [&](const Active& a) { return a.search->id == id; });
    }
    // The searches the Matches column shows for a line.
    std::vector<Uuid> marks_of(uint64_t id) const {
        std::vector<const Active*> by_activation;
        for (const Active& a : active)
            if (a.found.contains(id)) by_activation.push_back(&a);
        std::sort(by_activation.begin(), by_activation.end(),
                  [](const Active* x, const Active* y) { return x->marked_from < y->marked_from; });
        std::vector<Uuid> out;
        for (const Active* a : by_activation)
            out.push_back(a->search->id);
        return out;
    }
};

SearchPtr make_search(std::string_view query, Uuid id) {
    auto re = Regex::compile(query);
    EXPECT_TRUE(re) << query;
    return std::make_shared<Search>(id, std::move(*re),
                                    SearchDisplay{std::string(query), Color32{1, 2, 3, 255}});
}

void expect_same(const LogModel& model, const SimpleView& simple, const std::string& step) {
    SCOPED_TRACE(step);
    const auto data = model.read();
    ASSERT_EQ(data.size(), simple.lines.size());
    // Rows and their Matches column.
    const std::vector<uint64_t> order = simple.order();
    std::map<uint64_t, uint64_t> row_of;
    for (uint64_t row = 0; row < order.size(); ++row) {
        const LineRef line = data[row];
        ASSERT_EQ(line.raw(), simple.lines[order[row]].raw) << "row " << row;
        row_of[line.id()] = row;
        std::vector<Uuid> marks;
        for (const SearchPtr& s : line.searches())
            marks.push_back(s->id);
        ASSERT_EQ(marks, simple.marks_of(order[row])) << "marks of row " << row << ": " << line.raw();
        for (const auto& a : simple.active)
            ASSERT_EQ(line.matched_by(a.search->id), std::ranges::find(marks, a.search->id) != marks.end());
    }
    // The searches, their findings, counts and histograms.
    ASSERT_EQ(data.searches().size(), simple.active.size());
    for (size_t i = 0; i < simple.active.size(); ++i) {
        const SimpleView::Active& a = simple.active[i];
        ASSERT_EQ(data.searches()[i]->id, a.search->id) << "search " << i;
        EXPECT_EQ(data.searches()[i]->regex.source(), a.search->regex.source());
        const MatchRows matches = data.matches(a.search->id);
        ASSERT_EQ(matches.size(), a.findings.size()) << a.search->regex.source();
        for (uint64_t k = 0; k < matches.size(); ++k)
            ASSERT_EQ(matches[k].raw(), simple.lines[a.findings[k]].raw)
                << a.search->regex.source() << " finding " << k;
        const MinuteCounts* h = data.histogram(a.search->id);
        ASSERT_EQ(h != nullptr, a.has_histogram) << a.search->regex.source();
        if (h) {
            EXPECT_EQ(h->to_map(), a.histogram) << a.search->regex.source();
        }
    }
    EXPECT_EQ(data.minutes().to_set(), simple.minutes);
}

// Random lines, notices, added, replaced, removed and re-added searches: after every step the
// model shows exactly what the simple view shows.
TEST(SearchModel, MatchesCountsAndHistogramsEqualTheSimpleViewAfterRandomAddsAndRemoves) {
    const std::vector<std::string> queries = {"error",
                                              "(?i)TIMEOUT|refused",
                                              "\\d{3}",
                                              "code=5\\d\\d",
                                              "a",
                                              "^2023-11-1",
                                              "(?i)(error|timeout|refused|denied|panic)",
                                              "zzz"};
    const std::vector<std::string> words = {"error",    "Timeout", "REFUSED", "ok",  "code=503",
                                            "code=200", "panic",   "denied",  "zzz", "é"};
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // A search of the view's start: held by the simple view only, so that its removal ends it.
        SimpleView simple;
        simple.active.push_back(
            {make_search("error", Uuid::new_v4()), {}, {}, {}, false, simple.activations++});
        auto model = LogModel::create_manual({simple.active[0].search});
        std::map<std::string, LineSinkPtr> sinks;
        std::vector<Uuid> removed;
        // Every stream's own clock, minutes apart so that the histograms have several bars.
        std::vector<int64_t> clock = {BASE, BASE + 90 * SECOND, BASE - 200 * SECOND};
        for (int step = 0; step < 40; ++step) {
            const unsigned what = rng() % 10;
            if (what < 6) {
                const int n = 1 + static_cast<int>(rng() % 200);
                for (int i = 0; i < n; ++i) {
                    const size_t s = rng() % clock.size();
                    clock[s] += static_cast<int64_t>(rng() % (5 * SECOND));
                    std::string text = words[rng() % words.size()] + " " + words[rng() % words.size()];
                    std::string raw;
                    switch (rng() % 8) {
                        case 0:
                            raw = text;  // no time stamp: takes the last one
                            break;
                        case 1:
                            model->sink("pod", "c" + std::to_string(s))->notice("notice " + text, clock[s]);
                            simple.notice("notice " + text, clock[s]);
                            continue;
                        default:
                            raw =
                                format_rfc3339(DateTime(std::chrono::nanoseconds(clock[s])), 9) + " " + text;
                    }
                    auto& sink = sinks["c" + std::to_string(s)];
                    if (!sink) sink = model->sink("pod", "c" + std::to_string(s));
                    std::string line = raw;
                    ASSERT_EQ(sink->offer(line), SinkStatus::Taken);
                    simple.arrive(raw);
                }
                model->pump();
            } else if (what < 8 || simple.active.empty()) {
                // A new search, or one removed before coming back with its id.
                const std::string& q = queries[rng() % queries.size()];
                Uuid id = Uuid::new_v4();
                if (!removed.empty() && rng() % 2 == 0) {
                    id = removed.back();
                    removed.pop_back();
                }
                auto s = model->search(id, q, q, std::nullopt);
                ASSERT_TRUE(s);
                model->pump();
                simple.add(*s);
            } else if (what == 8) {
                const Uuid id = simple.active[rng() % simple.active.size()].search->id;
                const std::string& q = queries[rng() % queries.size()];
                ASSERT_TRUE(model->replace_query(id, q));
                model->pump();
                SearchPtr now;
                for (const SearchPtr& s : model->read().searches())
                    if (s->id == id) now = s;
                ASSERT_TRUE(now);
                simple.replace(id, now);
            } else {
                const Uuid id = simple.active[rng() % simple.active.size()].search->id;
                model->remove_search(id);
                model->pump();
                simple.remove(id);
                removed.push_back(id);
            }
            ASSERT_EQ(model->searches_in_flight(), 0);
            ASSERT_NO_FATAL_FAILURE(expect_same(*model, simple, "step " + std::to_string(step)));
        }
    }
}

}  // namespace

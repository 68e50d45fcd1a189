/*
 * Tests searches in a LogModel whose worker side runs only when a test calls pump(). Lines go in
 * through a sink and searches through add_search(), search() or replace_query(), and they wait in
 * a bounded queue until pump() applies them, whereas remove_search() needs no pump to take effect.
 * read() returns a view that holds locks of the model while it lives and gives access to lines,
 * matches, histograms and minutes. Tests about waiting use a second thread, so that one side can
 * pump while the other waits or reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/app_config.h"
#include "logs/log_model.h"

using namespace varneth;

namespace {

// Each call draws a new id, so searches made from the same query are still distinct to the model.
SearchPtr make_search(std::string_view query, const char* name = "s") {
    auto re = Regex::compile(query);
    EXPECT_TRUE(re) << query;
    return std::make_shared<Search>(Uuid::new_v4(), std::move(*re),
                                    SearchDisplay{name, Color32{1, 2, 3, 255}});
}

// A view's model with its worker side driven by hand: every step happens when the test says.
struct Fixture {
    explicit Fixture(std::vector<SearchPtr> initial = {}, LogModelOptions options = {})
        : model(LogModel::create_manual(std::move(initial), std::move(options))) {}
    void arrive(const std::string& line, const char* container = "c") {
        std::string l = line;
        ASSERT_EQ(sink(container)->offer(l), SinkStatus::Taken);
        model->pump();
    }
    // Hands every queued message to the worker side, as the stream worker does.
    void drain() { model->pump(); }
    // Returns copies of the text, because the read view, and its locks with it, is gone when the
    // function returns.
    std::vector<std::string> matched_raw(const SearchPtr& s) {
        const auto data = model->read();
        std::vector<std::string> out;
        for (const auto& r : data.matches(s->id))
            out.emplace_back(r->raw());
        return out;
    }
    MinuteCounts histogram_of(const SearchPtr& s) {
        const auto data = model->read();
        // A search without an entry gives a null pointer, which becomes empty counts here so that
        // two histograms can be compared directly.
        const MinuteCounts* h = data.histogram(s->id);
        return h ? *h : MinuteCounts{};
    }
    LineSinkPtr sink(const std::string& container) {
        auto& slot = sinks[container];
        if (!slot) slot = model->sink("pod", container);
        return slot;
    }

    std::shared_ptr<LogModel> model;
    std::map<std::string, LineSinkPtr> sinks;
};

template <class Pred>
bool test_eventually(Pred pred) {
    // Polls for about ten seconds at most, 2000 waits of 5 ms. The condition is asked once more on
    // return, so it must bear being called again and must still hold then.
    for (int i = 0; i < 2000 && !pred(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

std::string line_at(int second, const std::string& text) {
    // Second 3000 becomes 10:50:00. Values must stay below 3600, which would give minute 60 and no
    // valid time. The nine fraction digits are what the parser asks for.
    return fmt::format("2023-05-04T10:{:02}:{:02}.000000000Z {}", second / 60, second % 60, text);
}

TEST(SearchSvc, AddedSearchMarksStoredLinesThenFollowsArrivingOnes) {
    Fixture f;
    std::vector<std::string> expected;
    // Out of order on purpose so that store order differs from arrival order.
    for (int i = 0; i < 1000; ++i) {
        // 7919 and 1000 share no factor, so every second from 0 to 999 comes up once, in scrambled
        // order: 0, 919, 838 and so on. Of these, 334 are divisible by 3, which is the number of
        // marks expected below.
        const int sec = (i * 7919) % 1000;
        f.arrive(line_at(sec, sec % 3 == 0 ? "level=warn hit" : "level=info"));
    }
    {
        // Collected in store order, and so by time, which is the order in which a search added
        // later lists the lines already stored.
        const auto data = f.model->read();
        for (const auto& r : data.lines())
            if (r->raw().find("hit") != std::string_view::npos) expected.emplace_back(r->raw());
    }
    auto s = make_search("hit");
    ASSERT_TRUE(f.model->add_search(s));
    f.drain();
    EXPECT_EQ(f.matched_raw(s), expected);
    {
        const auto data = f.model->read();
        int marked = 0;
        for (const auto& r : data.lines()) {
            const bool hit = r->raw().find("hit") != std::string_view::npos;
            EXPECT_EQ(r->matched_by(s->id), hit) << r->raw();
            marked += hit;
        }
        EXPECT_EQ(marked, 334);
    }
    // Later lines, in arrival order, whatever their time.
    f.arrive(line_at(3000, "late hit"));
    // This time is older than nearly all stored lines, yet the match goes to the end of the list:
    // only the lines found when the search was added stand in time order.
    f.arrive(line_at(10, "early hit"));
    auto got = f.matched_raw(s);
    ASSERT_EQ(got.size(), 336u);
    EXPECT_EQ(got[334], line_at(3000, "late hit"));
    EXPECT_EQ(got[335], line_at(10, "early hit"));
    const auto data = f.model->read();
    ASSERT_EQ(data.searches().size(), 1u);
    EXPECT_EQ(data.searches()[0], s);
    uint32_t total = 0;
    for (const auto& [minute, count] : *data.histogram(s->id))
        total += count;
    EXPECT_EQ(total, 336u);
}

// A search gives the same answer for a line whether it was stored before the search was added
// or arrived after.
TEST(SearchSvc, AnswerDoesNotDependOnWhenTheSearchWasAdded) {
    // Times rise with arrival, and the two lines that do not parse borrow the time of the line
    // before them, so store order equals arrival order. That lets the match lists be compared
    // directly, although one grows by arrival and the other comes from a run over the store.
    const std::vector<std::string> lines = {
        line_at(1, "ERROR disk full"),
        line_at(2, "request failed with 500"),
        line_at(3, "all good"),
        "ERROR without time stamp",
        line_at(4, "WARN slow response"),
        line_at(5, "user=warn"),
        line_at(6, "fatal: giving up now"),
        "2023-05-04T10:00:07.123Z Error short fraction",
    };
    // The anchored queries and "Z ERROR" depend on whether a search sees the raw line or only the
    // text behind the time stamp, so a difference between the two paths would show here.
    const std::vector<std::string> queries = {std::string(ERRORS_QUERY),
                                              std::string(WARNINGS_QUERY),
                                              "^ERROR",
                                              "^2023-05-04T10:00:0[1-3]",
                                              "(?i)error",
                                              "failed$",
                                              "Z ERROR"};
    for (const auto& q : queries) {
        auto before = make_search(q);
        Fixture present({before});
        for (const auto& l : lines)
            present.arrive(l);

        Fixture later;
        for (const auto& l : lines)
            later.arrive(l);
        auto after = make_search(q);
        ASSERT_TRUE(later.model->add_search(after));
        later.drain();

        EXPECT_EQ(present.matched_raw(before), later.matched_raw(after)) << q;
        EXPECT_EQ(present.histogram_of(before), later.histogram_of(after)) << q;
    }
}

TEST(SearchSvc, DefaultSearchesFindTheirWordsBetweenWhitespace) {
    auto errors = make_search(ERRORS_QUERY, "Errors");
    auto warnings = make_search(WARNINGS_QUERY, "Warnings");
    Fixture f({errors, warnings});
    f.arrive(line_at(1, "ERROR disk full"));
    f.arrive(line_at(2, "job Failed again"));
    // The word needs whitespace around it, so this line is in neither list, while "Failed" above
    // counts whatever its case.
    f.arrive(line_at(3, "errors=0"));
    f.arrive(line_at(4, "WARN low memory"));
    f.arrive(line_at(5, "nothing here"));
    EXPECT_EQ(f.matched_raw(errors),
              (std::vector<std::string>{line_at(1, "ERROR disk full"), line_at(2, "job Failed again")}));
    EXPECT_EQ(f.matched_raw(warnings), (std::vector<std::string>{line_at(4, "WARN low memory")}));
    const auto data = f.model->read();
    auto marks = data[0]->searches();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0], errors);
}

TEST(SearchSvc, UnparsedLinesCountInMatchesButNotInHistogramsOrMinutes) {
    auto s = make_search("boom");
    Fixture f({s});
    // Matches hold all three lines, the histogram only one. This line has no time, and the third,
    // with its one-digit fraction, merely borrows the time of the line before it, which is not
    // enough to count in a minute.
    f.arrive("boom without a time stamp");
    f.arrive(line_at(61, "boom"));
    f.arrive("2023-05-04T10:05:00.1Z boom with a short fraction");
    EXPECT_EQ(f.matched_raw(s).size(), 3u);
    const int64_t minute = unix_nanos(*parse_rfc3339_utc("2023-05-04T10:01:00Z")) / 1'000'000'000;
    const auto data = f.model->read();
    EXPECT_EQ(data.minutes(), (std::set<int64_t>{minute}));
    EXPECT_EQ(*data.histogram(s->id), (std::map<int64_t, uint32_t>{{minute, 1}}));
}

TEST(SearchSvc, RemovingASearchKeepsTheOthersInOrderAndDropsItsMarks) {
    auto a = make_search("x", "a");
    auto b = make_search("x", "b");
    auto c = make_search("x", "c");
    Fixture f({a, b, c});
    f.arrive(line_at(1, "x"));
    std::weak_ptr<Search> weak_b = b;
    // Removal is by id.
    f.model->remove_search(b->id);
    {
        const auto data = f.model->read();
        EXPECT_EQ(data.searches(), (std::vector<SearchPtr>{a, c}));
        EXPECT_TRUE(data.matches(b->id).empty());
        EXPECT_EQ(data.histogram(b->id), nullptr);
        EXPECT_EQ(data.minutes().size(), 1u);
    }
    const auto data = f.model->read();
    EXPECT_EQ(data[0]->searches(), (std::vector<SearchPtr>{a, b, c}));  // still held here
    // This was the last owner: the model let go of the search on removal, and the mark on the
    // record does not keep it alive. Once the search is gone its mark drops out of searches(),
    // even in a view that is already open, while the other two stay in order.
    b.reset();
    EXPECT_TRUE(weak_b.expired());
    EXPECT_EQ(data[0]->searches(), (std::vector<SearchPtr>{a, c}));
    EXPECT_TRUE(data[0]->matched_by(a->id));
}

TEST(SearchSvc, ArrivingLineAfterRemovalDoesNotRecreateTheEntry) {
    auto s = make_search("x");
    Fixture f({s});
    // The test still holds s, so it is the model that must have forgotten it: a line that matches
    // the query must not bring the entry back.
    f.model->remove_search(s->id);
    f.arrive(line_at(1, "x"));
    const auto data = f.model->read();
    EXPECT_TRUE(data.searches().empty());
    EXPECT_TRUE(data.matches(s->id).empty());
    EXPECT_EQ(data.histogram(s->id), nullptr);
}

TEST(SearchSvc, SameQueryGetsTheSameColourInEveryView) {
    Fixture one, two;
    // The random part makes a query that no other test has put into COLORS, which both models
    // share.
    const std::string query = "colour-" + Uuid::new_v4().to_string();
    auto a = one.model->search(std::nullopt, "a", query, std::nullopt);
    auto b = two.model->search(std::nullopt, "b", query, std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->display().color, (*b)->display().color);
    EXPECT_EQ((*a)->display().color.a, 255);
    EXPECT_EQ((*a)->display().icon, U'\u23FA');
    EXPECT_NE((*a)->id, (*b)->id);

    // A colour passed in is used unchanged and not stored.
    const std::string other = "given-" + Uuid::new_v4().to_string();
    const Color32 given{9, 8, 7, 100};
    auto c = one.model->search(std::nullopt, "c", other, given);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->display().color, given);
    std::shared_lock lock(COLORS.mutex);
    EXPECT_FALSE(COLORS.map.contains(other));
    EXPECT_TRUE(COLORS.map.contains(query));
}

TEST(SearchSvc, SearchWithAGivenIdAndAnInvalidQuery) {
    Fixture f;
    const Uuid id = Uuid::new_v4();
    auto ok = f.model->search(id, "named", "a+", std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)->id, id);
    EXPECT_EQ((*ok)->display().name, "named");

    auto bad = f.model->search(std::nullopt, "bad", "(unclosed", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("missing )"), std::string::npos) << bad.error().to_string();
    EXPECT_EQ(f.model->pump(), 1u);  // only the valid one was queued
}

TEST(SearchSvc, AddSearchFailsOnceTheWorkerIsGone) {
    Fixture f;
    f.model->close();  // queues Stop; the worker side takes it and is gone
    EXPECT_EQ(f.model->pump(), 0u);
    auto r = f.model->add_search(make_search("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "channel closed");
    auto s = f.model->search(std::nullopt, "x", "x", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "channel closed");
}

// add_search waits for room in a full queue without holding a lock of the model: the worker
// side can take its locks meanwhile and drain the queue.
TEST(SearchSvc, WaitingForRoomDoesNotHoldTheServiceLock) {
    LogModelOptions options;
    options.queue_capacity = 2;
    Fixture f({}, options);
    // Both places in the queue are taken and nothing has pumped yet, so add_search finds no room
    // until the loop below drains it.
    for (int i = 0; i < 2; ++i) {
        std::string line = line_at(i, "x");
        ASSERT_EQ(f.sink("c")->offer(line), SinkStatus::Taken);
    }
    std::atomic<bool> added{false};
    std::thread gui([&] {
        EXPECT_TRUE(f.model->add_search(make_search("x")));
        added = true;
    });
    // The worker side drains until the search has come through (it would hang if add_search
    // held a lock the worker needs while waiting).
    for (int i = 0; i < 10000 && !added; ++i) {
        f.model->pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gui.join();
    // The flag says that the search got into the queue, not that it has run, so one more pump
    // applies it.
    f.model->pump();
    EXPECT_TRUE(added);
    const auto data = f.model->read();
    ASSERT_EQ(data.searches().size(), 1u);
    // Both lines were queued ahead of the search, which therefore finds them as stored lines.
    EXPECT_EQ(data.matches(data.searches()[0]->id).size(), 2u);
}

// A view gives commands while it draws from a read view: they wait for the view to be released,
// and then take effect. With the queue full, a command that waited for room at once would hang:
// the worker side needs the locks the view holds to make room.
TEST(SearchSvc, CommandsGivenWhileReadingRunWhenTheViewIsReleased) {
    LogModelOptions options;
    options.queue_capacity = 1;
    auto kept = make_search("x", "kept");
    auto gone = make_search("x", "gone");
    Fixture f({kept, gone}, options);
    f.arrive(line_at(1, "x"));
    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};
    std::thread worker_side([&] {
        // Waits for the flag so that the filler is still in the queue when the commands are given.
        while (!reading)
            std::this_thread::yield();
        while (!done) {
            f.model->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        const auto data = f.model->read();
        std::string filler = line_at(2, "x");
        ASSERT_EQ(f.sink("c")->offer(filler), SinkStatus::Taken);  // the queue is full now
        reading = true;
        f.model->remove_search(gone->id);
        f.model->set_search_display(kept->id, SearchDisplay{"renamed", Color32{1, 1, 1, 255}});
        // Success here means that the query compiled and the command was accepted; the open view
        // goes on showing the two old searches.
        ASSERT_TRUE(f.model->search(std::nullopt, "later", "x", std::nullopt));
        EXPECT_EQ(data.searches().size(), 2u);
        EXPECT_EQ(kept->display().name, "kept");
    }
    // The rename has run by the time the view is released, so no polling is needed for it. The new
    // search still has to pass through the queue, which the filler may occupy, hence the wait that
    // follows.
    EXPECT_EQ(kept->display().name, "renamed");
    const bool all_through = test_eventually([&] {
        const auto data = f.model->read();
        // The number of searches is checked before searches()[1] is read, as that place is empty
        // until the new search has come through.
        return data.size() == 2 && data.searches().size() == 2 &&
               data.searches()[1]->display().name == "later";
    });
    done = true;
    worker_side.join();
    EXPECT_TRUE(all_through);
    const auto data = f.model->read();
    EXPECT_EQ(data.searches()[0], kept);
    EXPECT_EQ(data.matches(data.searches()[1]->id).size(), 2u);
}

// A new query for a search runs over the stored lines before it replaces the old one, in place.
TEST(SearchSvc, ReplacingAQueryKeepsThePlaceIdAndDisplay) {
    auto a = make_search("alpha", "a");
    auto b = make_search("beta", "b");
    Fixture f({a, b});
    f.arrive(line_at(1, "alpha"));
    f.arrive(line_at(2, "beta gamma"));
    ASSERT_TRUE(f.model->replace_query(a->id, "gamma"));
    {
        // Until the worker has run it, the old search stands.
        const auto data = f.model->read();
        EXPECT_EQ(data.searches()[0], a);
    }
    f.drain();
    const auto data = f.model->read();
    ASSERT_EQ(data.searches().size(), 2u);
    // The entry keeps its id, so lookups by a->id go on working, now with the matches of the new
    // query alone: the alpha line has left the list.
    EXPECT_EQ(data.searches()[0]->id, a->id);
    EXPECT_EQ(data.searches()[0]->regex.source(), "gamma");
    EXPECT_EQ(data.searches()[0]->display().name, "a");
    EXPECT_EQ(data.searches()[1], b);
    ASSERT_EQ(data.matches(a->id).size(), 1u);
    EXPECT_EQ(data.matches(a->id)[0]->raw(), line_at(2, "beta gamma"));
    EXPECT_FALSE(f.model->replace_query(a->id, "(unclosed"));
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/app_config.h"
#include "logs/search_svc.h"

using namespace varneth;

namespace {

SearchPtr make_search(std::string_view query, const char* name = "s") {
    auto re = Regex::compile(query);
    EXPECT_TRUE(re) << query;
    return std::make_shared<Search>(Uuid::new_v4(), std::move(*re),
                                    SearchDisplay{name, Color32{1, 2, 3, 255}});
}

// A view's search service with its worker side driven by hand.
struct Fixture {
    explicit Fixture(std::vector<SearchPtr> initial = {}) {
        auto [tx, rx] = bounded_channel<WorkerMsg>(WORKER_QUEUE_CAPACITY);
        receiver = std::move(rx);
        svc = std::make_shared<SearchSvc>(std::move(initial), std::move(tx));
    }
    void arrive(const std::string& line, const char* container = "c") {
        LogLine msg{StreamIdentity::make("pod", container), line};
        svc->handle_log_line(store, last, msg);
    }
    // Hands every queued message to the worker side, as the stream worker does.
    void drain() {
        std::vector<WorkerMsg> batch;
        while (receiver.recv_batch(batch, 5000, std::chrono::milliseconds(0)) == RecvStatus::Ok) {
            for (auto& m : batch) {
                if (auto* a = std::get_if<AddSearch>(&m)) svc->handle_add_search(store, a->search);
                if (auto* l = std::get_if<LogLine>(&m)) svc->handle_log_line(store, last, *l);
            }
            batch.clear();
        }
    }
    std::vector<std::string> matched_raw(const SearchPtr& s) {
        std::shared_lock lock(svc->mutex());
        std::vector<std::string> out;
        for (const auto& r : svc->matches.at(s->id))
            out.emplace_back(r->raw());
        return out;
    }

    LogStore store;
    std::optional<int64_t> last;
    WorkerReceiver receiver;
    SearchSvcPtr svc;
};

std::string line_at(int second, const std::string& text) {
    return fmt::format("2023-05-04T10:{:02}:{:02}.000000000Z {}", second / 60, second % 60, text);
}

TEST(SearchSvc, AddedSearchMarksStoredLinesThenFollowsArrivingOnes) {
    Fixture f;
    std::vector<std::string> expected;
    // Out of order on purpose so that store order differs from arrival order.
    for (int i = 0; i < 1000; ++i) {
        const int sec = (i * 7919) % 1000;
        f.arrive(line_at(sec, sec % 3 == 0 ? "level=warn hit" : "level=info"));
    }
    {
        auto lines = f.store.read();
        for (const auto& r : lines.lines())
            if (r->raw().find("hit") != std::string_view::npos) expected.emplace_back(r->raw());
    }
    auto s = make_search("hit");
    ASSERT_TRUE(f.svc->add_search(s));
    f.drain();
    EXPECT_EQ(f.matched_raw(s), expected);
    {
        auto lines = f.store.read();
        int marked = 0;
        for (const auto& r : lines.lines()) {
            const bool hit = r->raw().find("hit") != std::string_view::npos;
            EXPECT_EQ(r->matched_by(s->id), hit) << r->raw();
            marked += hit;
        }
        EXPECT_EQ(marked, 334);
    }
    // Later lines, in arrival order, whatever their time.
    f.arrive(line_at(3000, "late hit"));
    f.arrive(line_at(10, "early hit"));
    auto got = f.matched_raw(s);
    ASSERT_EQ(got.size(), 336u);
    EXPECT_EQ(got[334], line_at(3000, "late hit"));
    EXPECT_EQ(got[335], line_at(10, "early hit"));
    std::shared_lock lock(f.svc->mutex());
    ASSERT_EQ(f.svc->searches.size(), 1u);
    EXPECT_EQ(f.svc->searches[0], s);
    uint32_t total = 0;
    for (auto& [minute, count] : f.svc->histograms.at(s->id))
        total += count;
    EXPECT_EQ(total, 336u);
}

// A search gives the same answer for a line whether it was stored before the search was added
// or arrived after.
TEST(SearchSvc, AnswerDoesNotDependOnWhenTheSearchWasAdded) {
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
        ASSERT_TRUE(later.svc->add_search(after));
        later.drain();

        EXPECT_EQ(present.matched_raw(before), later.matched_raw(after)) << q;
        std::shared_lock l1(present.svc->mutex()), l2(later.svc->mutex());
        const auto h1 = present.svc->histograms.contains(before->id) ? present.svc->histograms.at(before->id)
                                                                     : std::map<int64_t, uint32_t>{};
        EXPECT_EQ(h1, later.svc->histograms.at(after->id)) << q;
    }
}

TEST(SearchSvc, DefaultSearchesFindTheirWordsBetweenWhitespace) {
    auto errors = make_search(ERRORS_QUERY, "Errors");
    auto warnings = make_search(WARNINGS_QUERY, "Warnings");
    Fixture f({errors, warnings});
    f.arrive(line_at(1, "ERROR disk full"));
    f.arrive(line_at(2, "job Failed again"));
    f.arrive(line_at(3, "errors=0"));
    f.arrive(line_at(4, "WARN low memory"));
    f.arrive(line_at(5, "nothing here"));
    EXPECT_EQ(f.matched_raw(errors),
              (std::vector<std::string>{line_at(1, "ERROR disk full"), line_at(2, "job Failed again")}));
    EXPECT_EQ(f.matched_raw(warnings), (std::vector<std::string>{line_at(4, "WARN low memory")}));
    auto lines = f.store.read();
    auto marks = lines[0]->searches();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0], errors);
}

TEST(SearchSvc, UnparsedLinesCountInMatchesButNotInHistogramsOrMinutes) {
    auto s = make_search("boom");
    Fixture f({s});
    f.arrive("boom without a time stamp");
    f.arrive(line_at(61, "boom"));
    f.arrive("2023-05-04T10:05:00.1Z boom with a short fraction");
    EXPECT_EQ(f.matched_raw(s).size(), 3u);
    std::shared_lock lock(f.svc->mutex());
    const int64_t minute = unix_nanos(*parse_rfc3339_utc("2023-05-04T10:01:00Z")) / 1'000'000'000;
    EXPECT_EQ(f.svc->minutes, (std::set<int64_t>{minute}));
    EXPECT_EQ(f.svc->histograms.at(s->id), (std::map<int64_t, uint32_t>{{minute, 1}}));
}

TEST(SearchSvc, RemovingASearchKeepsTheOthersInOrderAndDropsItsMarks) {
    auto a = make_search("x", "a");
    auto b = make_search("x", "b");
    auto c = make_search("x", "c");
    Fixture f({a, b, c});
    f.arrive(line_at(1, "x"));
    std::weak_ptr<Search> weak_b = b;
    {
        std::unique_lock lock(f.svc->mutex());
        // Removal by id works with a different shared value of the same search.
        f.svc->remove_search(std::make_shared<Search>(b->id, b->regex, SearchDisplay{}));
        EXPECT_EQ(f.svc->searches, (std::vector<SearchPtr>{a, c}));
        EXPECT_FALSE(f.svc->matches.contains(b->id));
        EXPECT_FALSE(f.svc->histograms.contains(b->id));
        EXPECT_EQ(f.svc->minutes.size(), 1u);
    }
    auto lines = f.store.read();
    EXPECT_EQ(lines[0]->searches(), (std::vector<SearchPtr>{a, b, c}));  // still held here
    b.reset();
    EXPECT_TRUE(weak_b.expired());
    EXPECT_EQ(lines[0]->searches(), (std::vector<SearchPtr>{a, c}));
    EXPECT_TRUE(lines[0]->matched_by(a->id));
}

TEST(SearchSvc, ArrivingLineAfterRemovalDoesNotRecreateTheEntry) {
    auto s = make_search("x");
    Fixture f({s});
    {
        std::unique_lock lock(f.svc->mutex());
        f.svc->remove_search(s);
    }
    f.arrive(line_at(1, "x"));
    std::shared_lock lock(f.svc->mutex());
    EXPECT_TRUE(f.svc->searches.empty());
    EXPECT_TRUE(f.svc->matches.empty());
    EXPECT_TRUE(f.svc->histograms.empty());
}

TEST(SearchSvc, SameQueryGetsTheSameColourInEveryView) {
    Fixture one, two;
    const std::string query = "colour-" + Uuid::new_v4().to_string();
    auto a = one.svc->search(std::nullopt, "a", query, std::nullopt);
    auto b = two.svc->search(std::nullopt, "b", query, std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->display().color, (*b)->display().color);
    EXPECT_EQ((*a)->display().color.a, 255);
    EXPECT_EQ((*a)->display().icon, U'\u23FA');
    EXPECT_NE((*a)->id, (*b)->id);

    // A colour passed in is used unchanged and not stored.
    const std::string other = "given-" + Uuid::new_v4().to_string();
    const Color32 given{9, 8, 7, 100};
    auto c = one.svc->search(std::nullopt, "c", other, given);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->display().color, given);
    std::shared_lock lock(COLORS.mutex);
    EXPECT_FALSE(COLORS.map.contains(other));
    EXPECT_TRUE(COLORS.map.contains(query));
}

TEST(SearchSvc, SearchWithAGivenIdAndAnInvalidQuery) {
    Fixture f;
    const Uuid id = Uuid::new_v4();
    auto ok = f.svc->search(id, "named", "a+", std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)->id, id);
    EXPECT_EQ((*ok)->display().name, "named");

    auto bad = f.svc->search(std::nullopt, "bad", "(unclosed", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("missing )"), std::string::npos) << bad.error().to_string();
    EXPECT_EQ(f.receiver.len(), 1u);  // only the valid one was queued
}

TEST(SearchSvc, AddSearchAndStopFailOnceTheWorkerIsGone) {
    Fixture f;
    ASSERT_TRUE(f.svc->stop());
    auto msg = f.receiver.try_recv();
    ASSERT_TRUE(msg);
    EXPECT_TRUE(std::holds_alternative<Stop>(*msg));
    f.receiver.close();
    auto r = f.svc->add_search(make_search("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "channel closed");
    EXPECT_FALSE(f.svc->stop());
}

// add_search waits for room in a full queue without holding the service lock: the worker can
// take the write lock meanwhile and drain the queue.
TEST(SearchSvc, WaitingForRoomDoesNotHoldTheServiceLock) {
    auto [tx, rx] = bounded_channel<WorkerMsg>(2);
    auto svc = std::make_shared<SearchSvc>(std::vector<SearchPtr>{}, tx);
    LogStore store;
    WorkerSender producer = tx;
    for (int i = 0; i < 2; ++i) {
        WorkerMsg m = LogLine{StreamIdentity::make("p", "c"), line_at(i, "x")};
        ASSERT_TRUE(producer.try_send(m));
    }
    std::atomic<bool> added{false};
    std::thread gui([&] {
        EXPECT_TRUE(svc->add_search(make_search("x")));
        added = true;
    });
    // Give the GUI side time to start waiting; the worker then takes the write lock (which would
    // hang if add_search held the lock while waiting) and drains.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::optional<int64_t> last;
    int handled = 0;
    while (handled < 3) {
        std::vector<WorkerMsg> batch;
        ASSERT_EQ(rx.recv_batch(batch, 5000, std::chrono::seconds(10)), RecvStatus::Ok);
        for (auto& m : batch) {
            std::unique_lock lock(svc->mutex());
            lock.unlock();
            if (auto* l = std::get_if<LogLine>(&m)) svc->handle_log_line(store, last, *l);
            if (auto* a = std::get_if<AddSearch>(&m)) svc->handle_add_search(store, a->search);
            ++handled;
        }
    }
    gui.join();
    EXPECT_TRUE(added);
    std::shared_lock lock(svc->mutex());
    ASSERT_EQ(svc->searches.size(), 1u);
    EXPECT_EQ(svc->matches.at(svc->searches[0]->id).size(), 2u);
}

}  // namespace

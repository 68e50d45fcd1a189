// Saving a log view's lines to a file: the record layout, the date form, chunking and failures.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "logs/log_export.h"
#include "logs/log_store.h"
#include "support/test_env.h"

namespace varneth {
namespace {

using namespace std::chrono;

struct StoreFixture {
    void add(const std::string& raw, const char* pod = "web-1", const char* container = "app") {
        store->append(StreamIdentity::make(pod, container), raw, last);
        store->publish();
    }
    LogStorePtr store = std::make_shared<LogStore>();
    std::optional<int64_t> last;
};

// Captures the diagnostic log of the export while alive.
struct LogCapture {
    LogCapture() {
        log::LoggerOptions o;
        o.dir = dir.path();
        o.ansi = false;
        o.filter = log::Filter::parse("varneth::logs::log_export=info");
        logger = *log::Logger::open(o);
        guard = log::install(logger);
    }
    std::string text() {
        logger->flush();
        return test::read_file(dir.path() / log::log_file_name(system_clock::now()));
    }
    size_t count(std::string_view needle) {
        const std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1))
            ++n;
        return n;
    }
    test::TempDir dir{"varneth-export-log"};
    std::shared_ptr<log::Logger> logger;
    log::Guard guard;
};

std::string export_to_string(const LogStore& store, ExportFields fields) {
    test::TempDir dir{"varneth-export"};
    const std::string path = dir.path() / "out.log";
    auto file = create_export_file(path);
    EXPECT_TRUE(file) << file.error().to_string();
    // What a save does: the lines as they stand when it starts.
    write_log_file(store.snapshot(), path, std::move(*file), fields);
    return test::read_file(path);
}

struct LayoutCase {
    ExportFields fields;
    const char* expected;
};

TEST(LogExport, RecordLayoutForEveryFieldCombination) {
    StoreFixture f;
    // The first line has no time stamp: it sorts first and never gets a time field.
    f.add("plain start", "web-1", "app");
    f.add("2023-05-01T12:00:00.000000000Z hello", "web-1", "app");
    f.add("2023-05-01T12:00:00.500000000Z world\twide", "db-0", "pg");
    const LayoutCase cases[] = {
        {{false, false, false}, "plain start\nhello\nworld\twide\n"},
        {{true, false, false},
         "plain start\n2023-05-01 12:00:00 UTC\thello\n2023-05-01 12:00:00.500 UTC\tworld\twide\n"},
        {{false, true, false}, "web-1\tplain start\nweb-1\thello\ndb-0\tworld\twide\n"},
        {{false, false, true}, "app\t\tplain start\napp\t\thello\npg\t\tworld\twide\n"},
        {{true, true, true},
         "web-1\tapp\t\tplain start\n"
         "2023-05-01 12:00:00 UTC\tweb-1\tapp\t\thello\n"
         "2023-05-01 12:00:00.500 UTC\tdb-0\tpg\t\tworld\twide\n"},
        {{true, false, true},
         "app\t\tplain start\n2023-05-01 12:00:00 UTC\tapp\t\thello\n2023-05-01 12:00:00.500 "
         "UTC\tpg\t\tworld\twide\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(export_to_string(*f.store, c.fields), c.expected)
            << c.fields.show_timestamp << c.fields.show_pod << c.fields.show_container;
    }
}

TEST(LogExport, DateTimeFractionOnlyWhenNotZeroInGroupsOfThree) {
    const struct {
        int64_t nanos;
        const char* text;
    } cases[] = {
        {0, "2023-05-01 12:00:00 UTC"},
        {500'000'000, "2023-05-01 12:00:00.500 UTC"},
        {1'000, "2023-05-01 12:00:00.000001 UTC"},
        {120'000, "2023-05-01 12:00:00.000120 UTC"},
        {123'456'789, "2023-05-01 12:00:00.123456789 UTC"},
        {100, "2023-05-01 12:00:00.000000100 UTC"},
    };
    const DateTime noon = *from_civil({2023, 5, 1, 12, 0, 0, 0});
    for (const auto& c : cases)
        EXPECT_EQ(format_log_date_time(noon + nanoseconds(c.nanos)), c.text) << c.nanos;
    EXPECT_EQ(format_log_date_time(*from_civil({1999, 12, 31, 23, 59, 59, 0})), "1999-12-31 23:59:59 UTC");
}

TEST(LogExport, WritesEveryLineInOrderAcrossChunks) {
    StoreFixture f;
    for (int i = 0; i < 250; ++i)
        f.add(fmt::format("2023-05-01T12:{:02}:{:02}.000000000Z line {}", i / 60, i % 60, i));
    LogCapture log;
    const std::string text = export_to_string(*f.store, {});
    std::string expected;
    for (int i = 0; i < 250; ++i)
        expected += fmt::format("line {}\n", i);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(log.count("Saving 250 lines to file "), 1u);
    EXPECT_EQ(log.count("Done saving to file"), 1u);
}

TEST(LogExport, WritesTheLinesPresentAtTheStartWhileOthersArrive) {
    StoreFixture f;
    for (int i = 0; i < 300; ++i)
        f.add(fmt::format("2023-05-01T12:00:00.{:09}Z line {}", i, i));
    LogCapture log;
    std::atomic<bool> done = false;
    // Appends (after every stored line) while the writer runs, between its chunks.
    std::thread appender([&] {
        std::optional<int64_t> last;
        const StreamRef stream = StreamIdentity::make("p", "c");
        for (int i = 0; !done && i < 100000; ++i) {
            f.store->append(stream, "2024-01-01T00:00:00.000000000Z late", last);
            f.store->publish();
        }
    });
    const std::string text = export_to_string(*f.store, {});
    done = true;
    appender.join();
    // Exactly the N lines the writer counted when it started, each once, in store order.
    const std::string logged = log.text();
    const size_t at = logged.find("Saving ");
    ASSERT_NE(at, std::string::npos);
    const size_t n = std::stoul(logged.substr(at + 7));
    ASSERT_GE(n, 300u);
    std::string expected;
    const StoreView lines = f.store->snapshot();
    for (size_t i = 0; i < n; ++i)
        (expected += lines.row(i).data()) += '\n';
    EXPECT_EQ(text, expected);
}

// A lagging container's lines sort in before the stored ones while the save runs: every row
// moves, and the file must still hold the lines of the start exactly once each, in order.
TEST(LogExport, LinesSortedInBeforeTheStoredOnesShiftNothingInTheFile) {
    StoreFixture f;
    constexpr int N = 5000;
    for (int i = 0; i < N; ++i)
        f.add(fmt::format("2023-05-01T12:00:00.{:09}Z line {}", i, i));
    LogCapture log;
    std::atomic<bool> started = false, done = false;
    std::thread early([&] {
        std::optional<int64_t> last;
        const StreamRef stream = StreamIdentity::make("p", "lagging");
        for (int i = 0; !done && i < 20000; ++i) {
            f.store->append(stream, fmt::format("2023-05-01T11:00:00.{:09}Z early {}", i, i), last);
            f.store->publish();
            started = true;
        }
    });
    while (!started)
        std::this_thread::yield();
    const std::string text = export_to_string(*f.store, {});
    done = true;
    early.join();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Whatever early lines the save saw come first, each once and in the order inserted; the
    // lines of the start follow, each once and in order.
    size_t k = 0;
    while (k < lines.size() && lines[k].starts_with("early ")) {
        ASSERT_EQ(lines[k], fmt::format("early {}", k));
        ++k;
    }
    ASSERT_EQ(lines.size() - k, size_t{N});
    for (int i = 0; i < N; ++i)
        ASSERT_EQ(lines[k + i], fmt::format("line {}", i)) << "row " << k + i;
    EXPECT_EQ(log.count(fmt::format("Saving {} lines to file ", N + k)), 1u);
}

// A write that fails (a full disk, a file size limit) ends the export at once: one line says why,
// "Done saving to file" is not claimed, and a partial file of our own is removed (a device the
// user named is left alone).
TEST(LogExport, AFailingWriteStopsTheExportAndRemovesThePartialFile) {
    StoreFixture f;
    for (int i = 0; i < 200; ++i)
        f.add(fmt::format("2023-05-01T12:00:00.{:09}Z line {} {}", i, i, std::string(80, 'x')));
    test::TempDir dir{"varneth-export-full"};
    struct Case {
        const char* what;
        std::string path;
        const char* reason;
        bool removed;
    };
    const Case cases[] = {
        {"full device", "/dev/full", "No space left on device", false},
        {"file size limit", (dir.path() / "cut.log").string(), "File too large", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto file = create_export_file(c.path);
        ASSERT_TRUE(file) << file.error().to_string();
        // A 4 KiB file size limit stands in for a disk that fills up (the signal it raises is
        // ignored, so the write fails with EFBIG instead).
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto written =
            write_log_file(f.store->snapshot(), c.path, std::move(*file), {false, true, false});
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().to_string(),
                  fmt::format("{}; {}", c.reason,
                              c.removed ? "the partial file was removed" : "the file is incomplete"));
        EXPECT_EQ(log.count("Failed to write data: "), 1u) << "one line, not one per piece";
        EXPECT_EQ(log.count(fmt::format("Failed to write data: {}", c.reason)), 1u);
        EXPECT_EQ(log.count("Done saving to file"), 0u);
        EXPECT_EQ(log.count(c.removed ? "the partial file was removed" : "the file is incomplete"), 1u);
        EXPECT_EQ(std::filesystem::exists(c.path), !c.removed);
    }
}

TEST(LogExport, StartingWithoutAStreamLeavesAnEmptyFile) {
    test::TempDir dir{"varneth-export"};
    const std::string path = dir.path() / "old.log";
    test::write_file(path, "previous content\n");
    EXPECT_FALSE(start_log_export(RuntimeHandle(), std::nullopt, path, {true, true, true}));
    EXPECT_EQ(test::read_file(path), "");
}

TEST(LogExport, AFileThatCannotBeCreatedIsLogged) {
    LogCapture log;
    StoreFixture f;
    f.add("x");
    test::TempDir dir{"varneth-export"};
    auto runtime = *Runtime::create(RuntimeOptions{1});
    auto [done, outcome] = make_promise<void>();
    EXPECT_FALSE(start_log_export(runtime->handle(), f.store->snapshot(),
                                  (dir.path() / "missing" / "out.log").string(), {}, std::move(done)));
    EXPECT_EQ(log.count("Failed to write file: No such file or directory"), 1u);
    ASSERT_EQ(outcome.state(), PromiseState::Failed) << "settled at once, with the reason";
    EXPECT_EQ(outcome.error().to_string(), "No such file or directory");
}

TEST(LogExport, WritesInTheBackgroundAndOutlivesItsCaller) {
    test::TempDir dir{"varneth-export"};
    const std::string path = dir.path() / "bg.log";
    auto runtime = *Runtime::create(RuntimeOptions{1});
    {
        StoreFixture f;
        for (int i = 0; i < 1000; ++i)
            f.add(fmt::format("2023-05-01T12:00:00.{:09}Z l{}", i, i));
        ASSERT_TRUE(start_log_export(runtime->handle(), f.store->snapshot(), path, {}));
    }  // the view's handle is gone; the writer keeps its own
    std::string text;
    for (int i = 0; i < 500 && std::count(text.begin(), text.end(), '\n') < 1000; ++i) {
        std::this_thread::sleep_for(milliseconds(20));
        text = test::read_file(path);
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
    EXPECT_TRUE(text.starts_with("l0\nl1\n"));
    EXPECT_TRUE(text.ends_with("l999\n"));
}

}  // namespace
}  // namespace varneth

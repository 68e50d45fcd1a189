#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "core/data_dir.h"
#include "core/log.h"
#include "support/test_env.h"

using namespace varneth;
using namespace varneth::log;
using std::chrono::system_clock;

namespace {

struct FilterCase {
    const char* spec;
    const char* target;
    Level level;
    bool written;
    int notes;
};
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << "\"" << c.spec << "\" " << c.target;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesWhatIsWritten) {
    const FilterCase& c = GetParam();
    int notes = 0;
    const Filter f = Filter::parse(c.spec, [&](const std::string&) { ++notes; });
    EXPECT_EQ(f.enabled(c.target, c.level), c.written) << "spec '" << c.spec << "' target " << c.target;
    EXPECT_EQ(notes, c.notes) << "spec '" << c.spec << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        // unset or empty: ERROR from every target
        FilterCase{"", "varneth::cluster", Level::Error, true, 0},
        FilterCase{"", "varneth::cluster", Level::Info, false, 0},
        FilterCase{"", "hyper::client", Level::Error, true, 0},
        // a bare level covers every target
        FilterCase{"info", "varneth::cluster", Level::Info, true, 0},
        FilterCase{"info", "curl", Level::Info, true, 0}, FilterCase{"info", "curl", Level::Debug, false, 0},
        FilterCase{"INFO", "curl", Level::Warn, true, 0},
        // a target directive alone: nothing from other targets, not even errors
        FilterCase{"varneth=debug", "varneth::logs::search_svc", Level::Debug, true, 0},
        FilterCase{"varneth=debug", "varneth", Level::Trace, false, 0},
        FilterCase{"varneth=debug", "glib", Level::Error, false, 0},
        // garbage holds no valid directive: the ERROR default
        FilterCase{"garbage", "varneth::x", Level::Error, true, 1},
        FilterCase{"garbage", "varneth::x", Level::Warn, false, 1},
        FilterCase{"=info,x=,[y]=warn", "varneth::x", Level::Error, true, 3},
        // mixed valid and invalid: the valid ones alone decide
        FilterCase{"bogus,varneth::cluster=trace", "varneth::cluster::log_reader", Level::Trace, true, 1},
        FilterCase{"bogus,varneth::cluster=trace", "varneth::logs", Level::Error, false, 1},
        // the most specific target wins over the bare level
        FilterCase{"warn,varneth::cluster=off", "varneth::cluster", Level::Error, false, 0},
        FilterCase{"warn,varneth::cluster=off", "varneth::logs", Level::Warn, true, 0},
        FilterCase{"error, varneth = trace ,", "varneth::logs", Level::Trace, true, 0},
        FilterCase{"off", "varneth", Level::Error, false, 0}));

TEST(LogLayout, OneLineWithTimestampLevelThreadTargetMessage) {
    const auto t =
        system_clock::time_point(std::chrono::microseconds(1709812800123456));  // 2024-03-07T12:00:00.123456Z
    EXPECT_EQ(format_line(t, Level::Info, 3, "varneth::cluster", "Starting log stream", false),
              "2024-03-07T12:00:00.123456Z  INFO ThreadId(03) varneth::cluster: Starting log stream");
    const std::string coloured = format_line(t, Level::Error, 1, "varneth::x", "boom", true);
    EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[2m2024-03-07T12:00:00.123456Z\x1b[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[2mvarneth::x:\x1b[0m boom"), std::string::npos);
    EXPECT_EQ(coloured.find('\n'), std::string::npos);
    EXPECT_EQ(log_file_name(t), "varneth.log.2024-03-07");
}

TEST(Logger, EventsOnEitherSideOfUtcMidnightLandInTwoFiles) {
    test::TempDir dir;
    std::atomic<int64_t> now_us{1709855999999000};  // 2024-03-07T23:59:59.999Z
    LoggerOptions o;
    o.dir = dir.path() / "logs";
    o.filter = Filter::parse("info");
    o.ansi = false;
    o.clock = [&] { return system_clock::time_point(std::chrono::microseconds(now_us.load())); };
    auto logger = Logger::open(o);
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
    (*logger)->log(Level::Info, "varneth::t", "before midnight");
    now_us = 1709856000000500;  // 2024-03-08T00:00:00.0005Z
    (*logger)->log(Level::Info, "varneth::t", "after midnight");
    (*logger)->flush();
    const std::string day1 = test::read_file(o.dir / "varneth.log.2024-03-07");
    const std::string day2 = test::read_file(o.dir / "varneth.log.2024-03-08");
    EXPECT_NE(day1.find("before midnight"), std::string::npos);
    EXPECT_EQ(day1.find("after midnight"), std::string::npos);
    EXPECT_NE(day2.find("after midnight"), std::string::npos);
    EXPECT_EQ(day2.find("before midnight"), std::string::npos);
}

TEST(Logger, FullQueueDropsInsteadOfBlocking) {
    // The day's log "file" is a pipe nobody reads: the writer thread stalls once the pipe buffer
    // is full, so the queue fills up and emitters must drop lines rather than wait.
    test::TempDir dir;
    std::signal(SIGPIPE, SIG_IGN);
    const auto fifo = dir.path() / log_file_name(system_clock::now());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    LoggerOptions o;
    o.dir = dir.path();
    o.capacity = 1000;
    o.filter = Filter::parse("info");
    auto logger = Logger::open(o);
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
    constexpr int LINES = 100000;  // about 8 MB, far beyond the pipe buffer and the queue
    int accepted = 0;
    for (int i = 0; i < LINES; ++i)
        accepted += (*logger)->log(Level::Info, "varneth::t", "a line of text") ? 1 : 0;
    EXPECT_GT((*logger)->dropped(), 0u);
    EXPECT_EQ(static_cast<uint64_t>(LINES - accepted), (*logger)->dropped());
    ::close(reader);  // the writer's next write fails and it drains the queue
    (*logger)->shutdown();
}

TEST(Logger, EveryAcceptedLineIsWrittenOnceInOrderAcrossTheRingsSegmentsAndLaps) {
    // The ring is allocated in segments on first use. A capacity that is not a whole number of
    // segments, several emitters and many laps: every line log() accepted is in the file exactly
    // once, each emitter's lines in its order, and nothing else is. The emitters wait for the
    // writer now and then, so the ring goes round many times.
    test::TempDir dir;
    LoggerOptions o;
    o.dir = dir.path();
    o.capacity = 5000;
    o.ansi = false;
    o.filter = Filter::parse("info");
    auto logger = Logger::open(o);
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
    constexpr int THREADS = 4, LINES = 20000;
    std::vector<std::vector<int>> accepted(THREADS);
    {
        std::vector<std::jthread> emitters;
        for (int t = 0; t < THREADS; ++t)
            emitters.emplace_back([&, t] {
                for (int i = 0; i < LINES; ++i) {
                    if ((*logger)->log(Level::Info, "varneth::t", fmt::format("e{} n{}", t, i)))
                        accepted[t].push_back(i);
                    if (i % 500 == 499) (*logger)->flush();
                }
            });
    }
    (*logger)->flush();
    std::vector<std::vector<int>> written(THREADS);
    std::istringstream text(test::read_file(dir.path() / log_file_name(system_clock::now())));
    size_t total = 0;
    for (std::string line; std::getline(text, line);) {
        int t = -1, i = -1;
        const auto at = line.find("varneth::t: e");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "varneth::t: e%d n%d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        written[t].push_back(i);
        ++total;
    }
    size_t accepted_total = 0;
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(written[t], accepted[t]) << "emitter " << t;
        accepted_total += accepted[t].size();
    }
    EXPECT_EQ(total, accepted_total);
    EXPECT_EQ((*logger)->dropped(), THREADS * LINES - accepted_total);
    EXPECT_GT(accepted_total, static_cast<size_t>(3 * o.capacity));  // the ring went round
}

TEST(Logger, UnwritableDirectoryIsAnError) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    LoggerOptions o;
    o.dir = dir.path() / "file" / "logs";
    auto logger = Logger::open(o);
    ASSERT_FALSE(logger.has_value());
    EXPECT_NE(logger.error().to_string().find("Failed to create log directory"), std::string::npos);
}

TEST(Logger, ProcessWideLogFiltersAndFlushesOnGuardDrop) {
    test::TempDir dir;
    LoggerOptions o;
    o.dir = dir.path();
    o.ansi = false;
    o.filter = Filter::parse("varneth::unit=info");
    auto logger = Logger::open(o);
    ASSERT_TRUE(logger.has_value());
    const std::string file = dir.path() / log_file_name(system_clock::now());
    {
        Guard g = install(*logger);
        constexpr std::string_view LOG_TARGET = "varneth::unit::test";
        LOG_INFO("written {}", 1);
        LOG_DEBUG("not written {}", 2);
        emit(Level::Error, "library", "not written either");
    }
    emit(Level::Error, "varneth::unit", "after the guard is gone");
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find("varneth::unit::test: written 1"), std::string::npos);
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_EQ(text.find("after the guard"), std::string::npos);
}

struct DataDirCase {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: error
};
void PrintTo(const DataDirCase& c, std::ostream* os) {
    *os << (c.xdg ? c.xdg : "(unset)");
}

class DataDirTable : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirTable, FollowsTheXdgRule) {
    const auto& c = GetParam();
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv home("HOME", c.home);
    auto dir = user_data_dir();
    if (c.expected) {
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->string(), c.expected);
    } else if (dir) {
        // Without HOME the password database may still name a home directory.
        EXPECT_TRUE(dir->is_absolute());
    } else {
        EXPECT_EQ(dir.error().to_string(), "Failed to get project dirs");
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, DataDirTable,
                         ::testing::Values(DataDirCase{"/data", "/home/u", "/data/varneth"},
                                           DataDirCase{"relative/dir", "/home/u",
                                                       "/home/u/.local/share/varneth"},
                                           DataDirCase{"", "/home/u", "/home/u/.local/share/varneth"},
                                           DataDirCase{nullptr, "/home/u", "/home/u/.local/share/varneth"},
                                           DataDirCase{nullptr, nullptr, nullptr}));

}  // namespace

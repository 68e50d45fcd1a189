/*
 * Checks the log from its filter rules to the bytes in the day's file, and the rule for the data
 * directory. Filter decides by target and level, format_line() lays out a record, and Logger
 * passes accepted lines through a bounded queue to a writer thread, so a test has to flush, shut
 * down or drop the guard before it reads the file. One table of awkward texts serves two tests: it
 * is escaped directly and then sent through a real logger.
 */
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
#include "core/utf8.h"
#include "support/test_env.h"

using namespace varneth;
using namespace varneth::log;
using std::chrono::system_clock;

namespace {

struct FilterCase {
    const char* spec;
    const char* target;
    Level level;
    // Whether an event with this target and level passes the filter.
    bool written;
    // How many directives of the spec are reported as invalid.
    int notes;
};
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << "\"" << c.spec << "\" " << c.target;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesWhatIsWritten) {
    const FilterCase& c = GetParam();
    int notes = 0;
    // The callback runs once for each directive that is ignored, so "=info,x=,[y]=warn" counts
    // three.
    const Filter f = Filter::parse(c.spec, [&](const std::string&) { ++notes; });
    EXPECT_EQ(f.enabled(c.target, c.level), c.written) << "spec '" << c.spec << "' target " << c.target;
    EXPECT_EQ(notes, c.notes) << "spec '" << c.spec << "'";
}

// A target covers the modules below it: "varneth=debug" also lets varneth::logs::search_svc
// through. Blanks around the parts and a trailing comma are accepted without a note.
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
    // The level is padded on the left to five characters, hence the two blanks before INFO, and
    // the thread number has at least two digits.
    EXPECT_EQ(format_line(t, Level::Info, 3, "varneth::cluster", "Starting log stream", false),
              "2024-03-07T12:00:00.123456Z  INFO ThreadId(03) varneth::cluster: Starting log stream");
    const std::string coloured = format_line(t, Level::Error, 1, "varneth::x", "boom", true);
    // With colours on, the level is wrapped in its own colour (31 is red) and the time and target
    // are dimmed (2). Each part is reset by itself, so the message is left in the terminal's
    // normal colour.
    EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[2m2024-03-07T12:00:00.123456Z\x1b[0m"), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[2mvarneth::x:\x1b[0m boom"), std::string::npos);
    // The layout holds no line end; it is not part of what format_line() returns.
    EXPECT_EQ(coloured.find('\n'), std::string::npos);
    EXPECT_EQ(log_file_name(t), "varneth.log.2024-03-07");
}

TEST(Logger, EventsOnEitherSideOfUtcMidnightLandInTwoFiles) {
    test::TempDir dir;
    // Atomic because the clock function may be called from a thread other than the test's. It is
    // declared before the logger, so it outlives the function that refers to it.
    std::atomic<int64_t> now_us{1709855999999000};  // 2024-03-07T23:59:59.999Z
    LoggerOptions o;
    o.dir = dir.path() / "logs";
    o.filter = Filter::parse("info");
    o.ansi = false;
    o.clock = [&] { return system_clock::time_point(std::chrono::microseconds(now_us.load())); };
    auto logger = Logger::open(o);
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
    (*logger)->log(Level::Info, "varneth::t", "before midnight");
    // Moves the clock on by 1.5 ms, across midnight, without a flush in between. The first line
    // may still be queued then, yet it must go into the file of the day on which it was logged.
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
    // Once the reader is closed, a write to the pipe raises this signal, which would end the
    // process by default.
    std::signal(SIGPIPE, SIG_IGN);
    // The pipe takes the very name the logger will use today, so the logger opens it in place of a
    // regular file.
    const auto fifo = dir.path() / log_file_name(system_clock::now());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening without blocking returns at once although nobody writes yet. It has to come before
    // Logger::open(), since opening a pipe for writing would otherwise wait for a reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    LoggerOptions o;
    o.dir = dir.path();
    // Small against the number of lines sent, so the queue is full long before the loop ends.
    o.capacity = 1000;
    o.filter = Filter::parse("info");
    auto logger = Logger::open(o);
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
    constexpr int LINES = 100000;  // about 8 MB, far beyond the pipe buffer and the queue
    int accepted = 0;
    for (int i = 0; i < LINES; ++i)
        accepted += (*logger)->log(Level::Info, "varneth::t", "a line of text") ? 1 : 0;
    EXPECT_GT((*logger)->dropped(), 0u);
    // Each call of log() either returns true or is counted as dropped, so the two numbers must add
    // up to the calls made.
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
    // Lines are parsed further down, and colour codes would come between the target and the
    // message.
    o.capacity = 5000;
    o.ansi = false;
    o.filter = Filter::parse("info");
    auto logger = Logger::open(o);
    ASSERT_TRUE(logger.has_value()) << logger.error().to_string();
    constexpr int THREADS = 4, LINES = 20000;
    // Each emitter appends to its own inner vector, so they need no lock among themselves.
    std::vector<std::vector<int>> accepted(THREADS);
    {
        // The threads are joined when this scope ends, so the results are complete before they are
        // read.
        std::vector<std::jthread> emitters;
        for (int t = 0; t < THREADS; ++t)
            emitters.emplace_back([&, t] {
                for (int i = 0; i < LINES; ++i) {
                    // Notes a number only if the line was accepted; refused lines are expected in
                    // the dropped count and not in the file.
                    if ((*logger)->log(Level::Info, "varneth::t", fmt::format("e{} n{}", t, i)))
                        accepted[t].push_back(i);
                    // Waits at 499, 999 and so on, 40 times per emitter. Without these pauses most
                    // lines could be dropped and the ring would hardly go round.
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
        // The search starts the parsing at the target, past the digits of the time stamp and the
        // thread number.
        const auto at = line.find("varneth::t: e");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "varneth::t: e%d n%d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        written[t].push_back(i);
        ++total;
    }
    size_t accepted_total = 0;
    for (int t = 0; t < THREADS; ++t) {
        // Comparing the sequences finds a lost, a doubled and a misplaced line alike. The order
        // between different emitters is not fixed and so not checked.
        EXPECT_EQ(written[t], accepted[t]) << "emitter " << t;
        accepted_total += accepted[t].size();
    }
    EXPECT_EQ(total, accepted_total);
    EXPECT_EQ((*logger)->dropped(), THREADS * LINES - accepted_total);
    // More than 15000 accepted lines with room for 5000 means at least three full laps.
    EXPECT_GT(accepted_total, static_cast<size_t>(3 * o.capacity));  // the ring went round
}

TEST(Logger, UnwritableDirectoryIsAnError) {
    test::TempDir dir;
    // A regular file where a parent directory is needed makes creating the log directory fail,
    // whatever rights the user has.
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
        // The logging macros take their target from the name LOG_TARGET in scope, as the record
        // checked below shows.
        constexpr std::string_view LOG_TARGET = "varneth::unit::test";
        LOG_INFO("written {}", 1);
        LOG_DEBUG("not written {}", 2);
        // An error, but from a target the filter does not name, so the level does not help it
        // through.
        emit(Level::Error, "library", "not written either");
    }
    // The filter would let this one pass; it is missing from the file because no logger is
    // installed any more.
    emit(Level::Error, "varneth::unit", "after the guard is gone");
    // There is no explicit flush here: dropping the guard must have written what was queued.
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find("varneth::unit::test: written 1"), std::string::npos);
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_EQ(text.find("after the guard"), std::string::npos);
}

// Text from outside that tries to drive the terminal showing the log or to forge records.
struct HostileCase {
    const char* name;
    // A std::string and not a plain pointer, because one case contains a zero byte that would end
    // a C string.
    std::string text;
    std::string escaped;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

const HostileCase HOSTILE[] = {
    {"clear_screen", "\x1b[2J\x1b[H500 Internal", "\\u{1b}[2J\\u{1b}[H500 Internal"},
    {"window_title", "\x1b]0;owned\x07pod", "\\u{1b}]0;owned\\u{7}pod"},
    {"carriage_return", "real\rfake", "real\\rfake"},
    {"forged_record", "oops\n2024-03-07T12:00:00.000000Z  INFO ThreadId(01) varneth::app: all fine",
     "oops\\n2024-03-07T12:00:00.000000Z  INFO ThreadId(01) varneth::app: all fine"},
    {"nul", std::string("a\0b", 3), "a\\u{0}b"},
    {"tab_and_del", "a\tb\x7f", "a\\tb\\u{7f}"},
    {"c1_csi",
     "x\xc2\x9b"
     "2Jy\xc2\x85z",
     "x\\u{9b}2Jy\\u{85}z"},
    {"line_separator",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xae"
     "c",
     "a\\u{2028}b\\u{202e}c"},
    {"invalid_utf8", "bad \xff\xc3 \x9b end", "bad \\xff\\xc3 \\x9b end"},
    {"plain_utf8_kept", "caf\xc3\xa9 \xe2\x8f\xba \xf0\x9f\x94\x8e",
     "caf\xc3\xa9 \xe2\x8f\xba \xf0\x9f\x94\x8e"},
};

class HostileText : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileText, IsEscapedReadably) {
    // Compares the exact escaped form, so the text stays readable in the log and nothing is
    // silently removed.
    EXPECT_EQ(escape_controls(GetParam().text), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileText, ::testing::ValuesIn(HOSTILE),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends the same table through an installed logger with colours on. The file may then contain the
// logger's own colour codes and line ends, but no control character that came in with a message or
// a target.
TEST(LogLayout, HostileTextStaysInsideOneRecordWithOnlyTheProgramsColours) {
    test::TempDir dir;
    LoggerOptions o;
    o.dir = dir.path();
    o.ansi = true;  // as the program writes its file
    auto logger = Logger::open(o);
    ASSERT_TRUE(logger.has_value());
    {
        Guard g = install(*logger);
        constexpr std::string_view LOG_TARGET = "varneth::cluster::kube_svc";
        for (const auto& c : HOSTILE)
            LOG_ERROR("Failed to load pods: {}", c.text);
        // a library's target is outside text too
        emit(Level::Error, "gtk\x1b[2J", "from a library");
    }
    // Read after the guard's scope has ended, when the queued records are in the file.
    std::string text = test::read_file(dir.path() / log_file_name(system_clock::now()));
    // Every record is one line that starts with the coloured time stamp.
    size_t lines = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "the last record has no line end";
        // The six bytes are the four of the dimming code and the "20" of the year. A line that
        // came from a break inside a message would not begin like this.
        EXPECT_TRUE(text.compare(pos, 6, "\x1b[2m20") == 0) << test::to_hex(text.substr(pos, end - pos));
        ++lines;
        pos = end + 1;
    }
    // One record for each table entry and one for the library. If the line break in
    // "forged_record" got through, there would be one more.
    EXPECT_EQ(lines, std::size(HOSTILE) + 1);
    // Without the program's own colour codes and line ends, no control character is left.
    for (std::string_view own :
         {"\x1b[0m", "\x1b[2m", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"}) {
        // Removes just the colour sequences the program uses; other escape characters remain and
        // are found by the loop below.
        for (size_t at; (at = text.find(own)) != std::string::npos;)
            text.erase(at, own.size());
    }
    std::erase(text, '\n');
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        // Gives the number of bytes of the character at i, or 0 if they are not valid UTF-8.
        // Stopping on 0 also keeps the loop from standing still.
        const size_t n = decode_utf8(text, i, c);
        ASSERT_GT(n, 0u) << "invalid UTF-8 at " << i << ": " << test::to_hex(text.substr(i, 8));
        // Covers the controls below 0x20, the range from 0x7f to 0x9f, and the line separator and
        // direction override used in the table. Tabs count too, as they should have been written
        // as \t.
        EXPECT_FALSE(c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x202e)
            << "control U+" << std::hex << static_cast<uint32_t>(c) << " at " << std::dec << i;
        i += n;
    }
    EXPECT_NE(text.find("varneth::cluster::kube_svc: Failed to load pods: \\u{1b}[2J\\u{1b}[H500 Internal"),
              std::string::npos);
    EXPECT_NE(text.find("gtk\\u{1b}[2J: from a library"), std::string::npos);
}

TEST(Filter, NoteAboutAnInvalidDirectiveEscapesIt) {
    std::string note;
    // The whole of "info" with its tail is one directive and thus invalid. The note quotes it, so
    // the quoted text has to be escaped like a message.
    Filter::parse("info\x1b]0;x\x07", [&](const std::string& n) { note = n; });
    EXPECT_EQ(note, "ignoring `info\\u{1b}]0;x\\u{7}`: invalid filter directive");
}

struct DataDirCase {
    // A null pointer means that the variable is not set, which is a different case from an empty
    // value.
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: error
};
void PrintTo(const DataDirCase& c, std::ostream* os) {
    *os << (c.xdg ? c.xdg : "(unset)");
}

class DataDirTable : public ::testing::TestWithParam<DataDirCase> {};

// An absolute XDG_DATA_HOME is used with "varneth" appended. An unset, empty or relative value is
// passed over in favour of .local/share below HOME: "relative/dir" with /home/u gives
// /home/u/.local/share/varneth.
TEST_P(DataDirTable, FollowsTheXdgRule) {
    const auto& c = GetParam();
    // Both variables are set before the call, so the result does not depend on the environment the
    // tests run in.
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv home("HOME", c.home);
    auto dir = user_data_dir();
    // With an expected path the result must match exactly. The case without one accepts two
    // outcomes, since the machine decides whether a home directory can still be found.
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

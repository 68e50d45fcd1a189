/*
 * Checks how a log level is read from a single line of text and how it is carried on to the lines
 * of a stack trace. Tables of named lines go through detect_level, where the answer depends on the
 * line alone, so those rows can stand in any order. The trace tables feed whole sequences to a
 * LevelTracker, which remembers the line above, so there the order of the lines is part of the
 * case. The last test covers the one-byte form of LineLevel, the pair of level and continuation
 * flag that the tracker returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logs/log_level.h"

using namespace varneth;

namespace {

using L = LogLevel;

// One row of the level tables. The name becomes the last part of the test's name through the
// lambda that closes each suite, so googletest needs it to be unique within its suite and made of
// letters, digits and underscores.
struct LevelCase {
    const char* name;
    // Owned text rather than a pointer like the name, because some rows build their line at run
    // time, such as 300 times 'x' followed by " ERROR late".
    std::string line;  // the text after the Kubernetes time stamp
    // L::None is an expectation like the others: the line must yield no level, so a false hit
    // fails the row just as a missed level does.
    LogLevel level;
};

// Carries only the row. The suites below share this one fixture and are told apart by their
// prefix, which is why short names such as "info" do not clash with rows elsewhere.
class DetectLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DetectLevel, ReadsTheLevelTheLinePrints) {
    // The streamed text is evaluated only when the comparison fails, so the second call to
    // detect_level costs nothing on a pass. It goes through level_name so that the report shows a
    // word and not the number of the enum value.
    EXPECT_EQ(detect_level(GetParam().line), GetParam().level)
        << "got " << level_name(detect_level(GetParam().line)) << " for: " << GetParam().line;
}

// Lines in the shapes common loggers print them.
INSTANTIATE_TEST_SUITE_P(
    Plain, DetectLevel,
    ::testing::Values(
        LevelCase{"logback",
                  "12:00:00.123 [http-nio-8080-exec-1] ERROR c.a.OrderController - order 17 failed",
                  L::Error},
        LevelCase{
            "spring_boot",
            "2024-01-02T12:00:00.123Z  WARN 1 --- [           main] o.s.b.StartupInfoLogger : slow start",
            L::Warn},
        LevelCase{"python_default", "WARNING:root:disk almost full", L::Warn},
        LevelCase{"python_format", "2024-01-02 12:00:00,123 - worker.tasks - CRITICAL - queue lost",
                  L::Fatal},
        LevelCase{"nginx_lower_in_brackets", "2024/01/02 12:00:00 [error] 7#7: *1 open() failed", L::Error},
        LevelCase{"envoy_lower_in_brackets", "[2024-01-02 12:00:00.123][1][info][main] starting", L::Info},
        LevelCase{"elasticsearch_padded", "[2024-01-02T12:00:00,123][INFO ][o.e.n.Node] started", L::Info},
        LevelCase{"rust_env_logger", "[2024-01-02T12:00:00Z DEBUG hyper::proto] flushed 42 bytes", L::Debug},
        LevelCase{"rust_tracing", "2024-01-02T12:00:00.123456Z TRACE app::db: query took 3ms", L::Trace},
        LevelCase{"go_log_brackets", "2024/01/02 12:00:00 [WARN] retrying in 5s", L::Warn},
        LevelCase{"logrus_tty", "ERRO[0003] cannot reach upstream", L::Error},
        LevelCase{"logrus_tty_warn", "WARN[0000] config file not found", L::Warn},
        LevelCase{"zerolog_console", "12:00PM WRN slow request path=/api", L::Warn},
        LevelCase{"zap_console_lower", "2024-01-02T12:00:00.000Z\tinfo\tserver/main.go:42\tlistening",
                  L::Info},
        LevelCase{"git_style_lower_colon", "fatal: not a git repository", L::Fatal},
        LevelCase{"go_panic", "panic: runtime error: index out of range [3] with length 2", L::Fatal},
        LevelCase{"capital_first_word", "Error connecting to database: timeout", L::Error},
        LevelCase{"celery_level_before_a_slash", "[2024-01-02 12:00:00,123: INFO/MainProcess] ready",
                  L::Info},
        LevelCase{"php_notice_before_a_colon", "Notice: Undefined variable $x in /app/a.php", L::Info},
        LevelCase{"lower_trace_first_word", "trace  db query took 3ms", L::Trace},
        LevelCase{"upper_trace_first_word", "TRACE db query took 3ms", L::Trace},
        LevelCase{"ruby_logger", "E, [2024-01-02T12:00:00.123 #1] ERROR -- : boom", L::Error},
        LevelCase{"err_short", "[ERR] lost connection", L::Error},
        LevelCase{"postgres_fatal", "2024-01-02 12:00:00.123 UTC [42] FATAL:  password authentication failed",
                  L::Fatal},
        LevelCase{"jul_severe", "SEVERE: Servlet.service() threw exception", L::Error},
        LevelCase{"zap_dpanic", "2024-01-02T12:00:00.000Z\tDPANIC\tmain.go:9\tinvariant broken", L::Fatal}),
    [](const auto& info) { return std::string(info.param.name); });

// Words that name a level inside a sentence, or look like one, are not levels.
INSTANTIATE_TEST_SUITE_P(
    NotALevel, DetectLevel,
    ::testing::Values(
        LevelCase{"empty", "", L::None}, LevelCase{"plain_message", "GET /healthz 200 1.2ms", L::None},
        LevelCase{"access_log_path",
                  R"(10.0.0.1 - - [02/Jan/2024:12:00:00 +0000] "GET /info HTTP/1.1" 200 17)", L::None},
        LevelCase{"lower_word_in_sentence", "retrying after an error in the cache", L::None},
        LevelCase{"info_in_sentence", "loaded user info for 42 accounts", L::None},
        LevelCase{"part_of_identifier", "ERROR_CODE_TABLE loaded, InfoService ready", L::None},
        LevelCase{"in_a_longer_word", "Errors=0 Warnings=0 informational", L::None},
        LevelCase{"mixed_case", "eRRoR is not a level", L::None},
        LevelCase{"url_scheme_after_word", "see error://not-a-level", L::None},
        // a path segment names a resource, not the line's level
        LevelCase{"upper_word_in_a_path", "GET /api/ERROR 404 3ms", L::None},
        LevelCase{"upper_word_in_a_url", "fetching https://host/v1/WARN/list?x=1 took 4ms", L::None},
        // "Trace" and "Notice" begin sentences ("Trace id ...", "Notice that ..."); as levels
        // loggers print them upper-case, in brackets or before a colon
        LevelCase{"sentence_starting_trace", "Trace id 4bf92f3577b34da6 started", L::None},
        LevelCase{"sentence_starting_notice", "Notice that the cache is cold", L::None},
        LevelCase{"level_key_without_level", "level=3 severity=high", L::None},
        LevelCase{"value_only_word_as_text", "Verbose mode is on", L::None},
        // upper-case words one letter off a level word, of each length up to the longest
        LevelCase{"near_level_words", "ERRORS INFOS WARNINGS DEBUGGER CRITICALLY INFORMATIONS PANICKED",
                  L::None},
        LevelCase{"value_near_a_level_word", "level=informations severity=emergencies", L::None},
        // the word scan reads only the start of a long line
        LevelCase{"word_beyond_window", std::string(300, 'x') + " ERROR late", L::None},
        LevelCase{"level_word_cut_by_window", std::string(252, ' ') + "INFORMATIONAL", L::None}),
    [](const auto& info) { return std::string(info.param.name); });

// Here a key names the level. In logfmt the first key with a level decides: `level=info msg="no
// error found"` is Info. In whole JSON only the line's own level counts, so "error" inside "user"
// gives None, while "level" inside "log" is accepted. Words in a JSON message are data, but JSON
// that is cut off is read as text and still gives Error. Numbers run from 10 to 60 and round down
// to a ten: 35 counts as 30, Info, whereas 5, 600 and 5000 give None.
INSTANTIATE_TEST_SUITE_P(
    Fields, DetectLevel,
    ::testing::Values(
        LevelCase{"logfmt", "time=2024-01-02T12:00:00Z level=warn msg=\"disk almost full\"", L::Warn},
        LevelCase{"logfmt_quoted_upper", "ts=1704196800 level=\"ERROR\" caller=main.go:10 msg=boom",
                  L::Error},
        LevelCase{"logfmt_message_says_error_first_level_wins", "level=info msg=\"no error found\"", L::Info},
        LevelCase{"logfmt_log15_dbug", "t=2024-01-02T12:00:00+0000 lvl=dbug msg=x", L::Debug},
        LevelCase{"logfmt_log15_eror", "t=2024-01-02T12:00:00+0000 lvl=eror msg=x", L::Error},
        LevelCase{"not_a_level_key", "lvl2=crit msg=x", L::None},
        LevelCase{"logfmt_longest_value_words", "lvl=Emergency level=information", L::Fatal},
        LevelCase{"high_bytes_end_a_word", "\xC3\xA9t\xC3\xA9 WARN\xC2\xA0x", L::Warn},
        LevelCase{"logfmt_lvl_crit", "t=2024-01-02T12:00:00+0000 lvl=crit msg=\"db gone\"", L::Fatal},
        LevelCase{"yaml_like", "severity: WARNING message: cert expires soon", L::Warn},
        LevelCase{"json_level", R"({"time":"2024-01-02T12:00:00Z","level":"error","msg":"boom"})", L::Error},
        LevelCase{"json_level_last", R"({"msg":"all fine","user":{"level":"admin"},"level":"debug"})",
                  L::Debug},
        LevelCase{"json_nested_level_is_not_the_lines", R"({"msg":"x","user":{"level":"error"}})", L::None},
        LevelCase{"json_severity_gcp", R"({"severity":"WARNING","message":"quota"})", L::Warn},
        LevelCase{"json_ecs_flat", R"({"@timestamp":"2024-01-02T12:00:00Z","log.level":"info"})", L::Info},
        LevelCase{"json_ecs_nested", R"({"log":{"logger":"app","level":"ERROR"},"message":"x"})", L::Error},
        LevelCase{"json_lvl_capital_key", R"({"Lvl":"Fatal"})", L::Fatal},
        LevelCase{"json_serilog", R"({"@t":"2024-01-02T12:00:00Z","@l":"Information","@m":"hi"})", L::Info},
        LevelCase{"json_message_words_are_data", R"({"msg":"ERROR in upstream","code":502})", L::None},
        LevelCase{"json_key_escaped", R"({"lev\u0065l":"warn"})", L::Warn},
        LevelCase{"json_indented", R"(  {"level":"trace"})", L::Trace},
        LevelCase{"json_cut_falls_back_to_text", R"({"level":"error","msg":"unterminated)", L::Error},
        LevelCase{"json_array_is_text", R"(["ERROR", 1])", L::Error},
        LevelCase{"pino_10", R"({"level":10,"msg":"x"})", L::Trace},
        LevelCase{"pino_20", R"({"level":20,"msg":"x"})", L::Debug},
        LevelCase{"pino_30", R"({"level":30,"msg":"x"})", L::Info},
        LevelCase{"pino_40", R"({"level":40,"msg":"x"})", L::Warn},
        LevelCase{"pino_50", R"({"level":50,"msg":"x"})", L::Error},
        LevelCase{"pino_60", R"({"level":60,"msg":"x"})", L::Fatal},
        LevelCase{"pino_custom_35_rounds_down", R"({"level":35})", L::Info},
        LevelCase{"number_below_pino_range", R"({"level":5})", L::None},
        LevelCase{"number_far_above", R"({"level":600})", L::None},
        LevelCase{"logfmt_pino_number", "level=50 msg=x", L::Error},
        LevelCase{"logfmt_long_number", "level=5000 msg=x", L::None}),
    [](const auto& info) { return std::string(info.param.name); });

// The klog header is a level letter joined to month and day as four digits, then the time: I0102
// is Info on January 2. Both halves are required. X0102 has the digits but no level letter, I01
// has too few digits, and "Watch 12:00:00" starts with a W and is followed by a time, yet is an
// ordinary word.
INSTANTIATE_TEST_SUITE_P(
    Klog, DetectLevel,
    ::testing::Values(
        LevelCase{"info", "I0102 12:00:00.123456       1 controller.go:42] Starting workers", L::Info},
        LevelCase{"warning", "W0102 12:00:00.123456       1 reflector.go:324] watch ended", L::Warn},
        LevelCase{"error", "E0102 12:00:00.123456       1 leaderelection.go:330] lost lease", L::Error},
        LevelCase{"fatal", "F0102 12:00:00.123456       1 server.go:99] cannot bind", L::Fatal},
        LevelCase{"not_klog_letter", "X0102 12:00:00.123456 1 a.go:1] hi", L::None},
        LevelCase{"not_klog_shape", "I01 12:00:00 hi", L::None},
        LevelCase{"word_before_a_time", "Watch 12:00:00 resumed from bookmark", L::None}),
    [](const auto& info) { return std::string(info.param.name); });

// A stack trace as one container prints it: the first line names the level, the rest follow it.
struct TraceCase {
    // Used as the test's name, under the same rules as the name of a LevelCase.
    const char* name;
    // In the order the container prints them; swapping two lines makes a different case.
    std::vector<std::string> lines;
    // Holds one entry for each line, at the same index.
    std::vector<LineLevel> expected;
};

// The tracker is not a member here but a local of the test body, so a row shows everything that
// its result depends on.
class Continuation : public ::testing::TestWithParam<TraceCase> {};

TEST_P(Continuation, TakesTheLevelOfTheLineAbove) {
    // A new tracker for each case, so nothing is above the first line. The case no_level_above
    // relies on this: its first frame has to come out without a level.
    LevelTracker tracker;
    const auto& c = GetParam();
    // Must stop the test and not just record a failure, since the loop indexes `expected` with the
    // positions of `lines` and would read past its end if it were shorter.
    ASSERT_EQ(c.lines.size(), c.expected.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
        // Called exactly once for each line, because the call also moves the tracker on. Both
        // checks below look at the stored result; a second call in one of them would count the
        // line twice.
        const LineLevel got = tracker.next(c.lines[i]);
        EXPECT_EQ(got.level, c.expected[i].level) << "line " << i << ": " << c.lines[i];
        // Checked apart from the level because the level cannot tell the two kinds of line apart:
        // in the java case the first seven lines are all Error, and only the flag separates the
        // line that printed it from the six that took it over.
        EXPECT_EQ(got.continuation, c.expected[i].continuation) << "line " << i << ": " << c.lines[i];
    }
}

// OWN_ marks a line that prints its level itself, CONT_ one that takes it from above, and the
// letter at the end is the level. NONE is a default LineLevel, for lines that have no level and
// continue nothing.
const LineLevel OWN_E{L::Error, false}, CONT_E{L::Error, true}, OWN_W{L::Warn, false}, CONT_W{L::Warn, true},
    OWN_I{L::Info, false}, NONE{};

// In the python case the warning passes its level to the header, the frame, the indented source
// line and "ValueError: bad value", whose own word "Error" does not count. "next plain line" then
// gets nothing. The end is final: in no_level_above the last frame stays without a level although
// "ERROR boom" stands two lines above it. In the java case a line with its own INFO ends the trace
// by replacing the level.
INSTANTIATE_TEST_SUITE_P(
    Traces, Continuation,
    ::testing::Values(
        TraceCase{"java",
                  {"12:00:00.123 [main] ERROR c.a.Service - request failed",
                   "java.lang.IllegalStateException: connection pool exhausted",
                   "\tat com.acme.Pool.borrow(Pool.java:88)", "\tat com.acme.Service.handle(Service.java:12)",
                   "Caused by: java.net.SocketTimeoutException: Read timed out",
                   "\tat java.base/java.net.SocketInputStream.read(SocketInputStream.java:168)",
                   "\t... 42 more", "12:00:01.000 [main] INFO c.a.Service - recovered"},
                  {OWN_E, CONT_E, CONT_E, CONT_E, CONT_E, CONT_E, CONT_E, OWN_I}},
        TraceCase{"python",
                  {"WARNING:root:retrying",
                   "Traceback (most recent call last):", "  File \"/app/main.py\", line 3, in <module>",
                   "    main()", "ValueError: bad value", "next plain line"},
                  {OWN_W, CONT_W, CONT_W, CONT_W, CONT_W, NONE}},
        TraceCase{"frame_without_tab_and_go_panic",
                  {"[error] worker died", "at com.acme.Job.run(Job.java:5)", "goroutine 1 [running]:"},
                  {OWN_E, CONT_E, CONT_E}},
        // A frame's own words ("warn(", "info") are not levels of the frame.
        TraceCase{"frame_words_are_not_levels",
                  {"ERROR c.a.Log - failed", "\tat org.slf4j.Logger.warn(Logger.java:1)",
                   "  File \"/app/log.py\", line 9, in info"},
                  {OWN_E, CONT_E, CONT_E}},
        // Without a level above, a trace has none; a plain line ends the trace.
        TraceCase{"no_level_above",
                  {"starting", "\tat com.acme.Main.main(Main.java:1)", "ERROR boom", "plain",
                   "\tat com.acme.Main.main(Main.java:1)"},
                  {NONE, NONE, OWN_E, NONE, NONE}},
        // A blank line is not a continuation; an indented line with its own level keeps it.
        TraceCase{"blank_and_own_level",
                  {"ERROR boom", "   ", "\tat x.y(Z.java:1)", "WARN a", "    INFO nested"},
                  {OWN_E, NONE, NONE, OWN_W, OWN_I}}),
    [](const auto& info) { return std::string(info.param.name); });

// Packs and unpacks each listed level with the flag off and on, 14 pairs in all, so neither half
// may spill into the other within the byte.
TEST(LineLevel, PacksIntoOneByte) {
    // The list is written by hand, so a level added to the enum is not covered until it is added
    // here.
    for (auto level : {L::None, L::Trace, L::Debug, L::Info, L::Warn, L::Error, L::Fatal}) {
        for (bool cont : {false, true}) {
            const LineLevel l{level, cont};
            // Compares whole LineLevel values, so a lost flag fails as well as a wrong level. The
            // flag prints as 0 or 1 after the level's name.
            EXPECT_EQ(LineLevel::unpack(l.pack()), l) << level_name(level) << cont;
        }
    }
    // A byte need not come from pack(). One that matches no level has to unpack to None, so that
    // code which switches on the level or prints its name does not meet a value outside the enum.
    EXPECT_EQ(LineLevel::unpack(7).level, L::None) << "a byte out of range is no level";
}

}  // namespace

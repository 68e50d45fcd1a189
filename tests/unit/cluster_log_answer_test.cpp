// What a log reader makes of what the server sends besides ordinary lines: over-long lines,
// refusals (Status objects, proxies' pages), text with control characters, and the pod's word on
// whether a container will run again.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cluster/kube_api.h"
#include "cluster/line_cutter.h"
#include "cluster/log_refusal.h"
#include "cluster/log_text.h"

namespace varneth {
namespace {

std::string marker(size_t max) {
    return fmt::format(fmt::runtime(LINE_CUT_MARKER), max);
}

struct Cut {
    std::vector<std::string> lines;
    std::string pending;
};

Cut feed(LineCutter& cutter, const std::vector<std::string>& chunks) {
    Cut out;
    for (const auto& c : chunks)
        cutter.feed(c, [&](std::string line) { out.lines.push_back(std::move(line)); });
    out.pending = std::string(cutter.pending());
    return out;
}

TEST(LineCutterTest, ALineLongerThanTheLimitIsCutAndItsRestDropped) {
    struct Case {
        const char* name;
        size_t max;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string pending;
    };
    const std::string m8 = marker(8);
    const Case cases[] = {
        {"at_the_limit_kept", 8, {"12345678\nx"}, {"12345678"}, "x"},
        {"one_over_cut", 8, {"123456789\nnext\n"}, {"12345678" + m8, "next"}, ""},
        // The same bytes in other chunks: the cut comes as soon as the limit is passed, and the
        // rest up to the line feed is dropped however it arrives.
        {"cut_across_chunks", 8, {"1234", "56789ab", "cdef", "g\nnext\n"}, {"12345678" + m8, "next"}, ""},
        {"endless_line_holds_nothing",
         8,
         {"1234567890", std::string(1000, 'x'), std::string(1000, 'y')},
         {"12345678" + m8},
         ""},
        // Never inside a character: "é" is two bytes, the limit falls between them.
        {"cut_on_a_character_boundary", 8, {"1234567\xC3\xA9zz\n"}, {"1234567" + m8}, ""},
        {"four_byte_character", 8, {"123456\xF0\x9F\x98\x80zz\n"}, {"123456" + m8}, ""},
        {"lines_after_a_cut_follow", 4, {"abcdefgh\nab\ncd", "\n"}, {"abcd" + marker(4), "ab", "cd"}, ""},
    };
    for (const Case& c : cases) {
        LineCutter cutter(c.max);
        const Cut got = feed(cutter, c.chunks);
        EXPECT_EQ(got.lines, c.lines) << c.name;
        EXPECT_EQ(got.pending, c.pending) << c.name;
    }
}

// Whole lines are handed on as one block per chunk: however the same bytes are split, the block
// holds the same lines, each repaired, cut and ended by a line feed, and the count matches.
TEST(LineCutterTest, ABlockOfLinesIsTheSameHoweverTheBytesAreSplit) {
    const std::string bytes = std::string("one\n") +
                              "bad \xFF\xC3 here\r\n" +           // invalid UTF-8, a carriage return
                              "x\xE2\x82\n" +                     // a sequence cut by the line feed
                              std::string(20, 'L') + "\n" +       // longer than the limit, mid-block
                              "\xE2\x82\xAC" + "euro\n" + "\n" +  // an empty line
                              "partial";
    const std::string expected = std::string("one\n") + "bad \xEF\xBF\xBD\xEF\xBF\xBD here\r\n" +
                                 "x\xEF\xBF\xBD\n" + std::string(16, 'L') + marker(16) + "\n" +
                                 "\xE2\x82\xAC" + "euro\n" + "\n";
    for (size_t a = 0; a <= bytes.size(); ++a) {
        for (size_t b = a; b <= bytes.size(); b += 7) {
            LineCutter cutter(16);
            std::string out;
            size_t n = cutter.feed_lines(std::string_view(bytes).substr(0, a), out);
            n += cutter.feed_lines(std::string_view(bytes).substr(a, b - a), out);
            n += cutter.feed_lines(std::string_view(bytes).substr(b), out);
            ASSERT_EQ(out, expected) << "split at " << a << " and " << b;
            ASSERT_EQ(n, 6u) << "split at " << a << " and " << b;
            ASSERT_EQ(cutter.pending(), "partial") << "split at " << a << " and " << b;
        }
    }
}

TEST(LogTextTest, ServerTextIsEscapedAndCutOnACharacterBoundary) {
    // The simulated cluster's hostile text: erase screen, colours, a window title, a carriage
    // return and a line feed followed by a forged log line.
    const std::string hostile =
        "hostile \x1b[2J\x1b[31mred\x1b[0m \x1b]0;pwned title\x07 cr\rover ## hash\n"
        "2026-01-01T00:00:00.000000000Z INFO varneth::app forged line";
    const std::string escaped = escape_controls(hostile);
    EXPECT_EQ(escaped,
              "hostile \\x1b[2J\\x1b[31mred\\x1b[0m \\x1b]0;pwned title\\x07 cr\\rover ## hash\\n"
              "2026-01-01T00:00:00.000000000Z INFO varneth::app forged line");
    // C1 controls (a one-byte CSI) and DEL; invalid UTF-8 becomes U+FFFD; tabs are visible.
    EXPECT_EQ(escape_controls("a\xC2\x9B"
                              "31m\x7F\xFF\tb"),
              "a\\u009b31m\\x7f\xEF\xBF\xBD\\tb");
    EXPECT_EQ(escape_controls("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC");
    // A right-to-left override and a line separator, which would reorder or break what follows.
    EXPECT_EQ(escape_controls("a\xE2\x80\xAE"
                              "b\xE2\x80\xA8"
                              "c\xE2\x81\xA6"
                              "d\xE2\x80\x94"),
              "a\\u202eb\\u2028c\\u2066d\xE2\x80\x94");

    EXPECT_EQ(cut_text("short", 10), "short");
    EXPECT_EQ(cut_text("abcdef", 3), "abc\u2026");
    EXPECT_EQ(cut_text("ab\xC3\xA9", 3), "ab\u2026");  // not inside the "é"
}

TEST(LogTextTest, TheResumeSecondComesFromTheLinesOwnTimeStamp) {
    EXPECT_EQ(server_timestamp("2026-12-16T10:00:07.123456789Z INFO x"), "2026-12-16T10:00:07.123456789Z");
    EXPECT_FALSE(server_timestamp("2026-12-16T10:00:07.123Z INFO x"));
    EXPECT_FALSE(server_timestamp("{\"kind\":\"Status\"}"));
    EXPECT_EQ(whole_second("2026-12-16T10:00:07.999999999Z"), "2026-12-16T10:00:07Z");
    EXPECT_EQ(whole_second("2026-12-16T23:59:59.500000000Z", 1), "2026-12-17T00:00:00Z");
    EXPECT_EQ(whole_second("2024-02-28T23:59:59.000000001Z", 1), "2024-02-29T00:00:00Z");
    const auto t = server_timestamp_instant("1970-01-01T00:00:01.000000002Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(unix_nanos(*t), 1'000'000'002);
}

TEST(LogRefusalTest, EachAnswerSaysWhatItSaysAndWhatFollows) {
    const std::string status_404 =
        R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"pods \"web-1\" not found","reason":"NotFound","code":404})";
    const std::string status_400 =
        R"({"kind":"Status","status":"Failure","message":"container \"app\" in pod \"web-1\" is waiting to start: CrashLoopBackOff","reason":"BadRequest","code":400})";
    const std::string html =
        "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
        "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    const std::string hostile_status =
        R"({"kind":"Status","message":"bad \u001b[2J\u001b]0;title\u0007\r\n2026-01-01T00:00:00.000000000Z forged","code":500})";
    struct Case {
        long code;
        std::string body;
        bool is_status;
        std::string text;
        RefusalAction action;
    };
    const Case cases[] = {
        {404, status_404, true, "pods \"web-1\" not found", RefusalAction::End},
        {400, status_400, true, "container \"app\" in pod \"web-1\" is waiting to start: CrashLoopBackOff",
         RefusalAction::AskThePod},
        {401, R"({"kind":"Status","message":"Unauthorized","code":401})", true, "Unauthorized",
         RefusalAction::RetryWithFreshCredentials},
        {403, R"({"kind":"Status","message":"forbidden","code":403})", true, "forbidden", RefusalAction::End},
        {429, R"({"kind":"Status","reason":"TooManyRequests","code":429})", true, "TooManyRequests",
         RefusalAction::Retry},
        {500, hostile_status, true,
         "bad \\x1b[2J\\x1b]0;title\\x07\\r\\n2026-01-01T00:00:00.000000000Z forged", RefusalAction::Retry},
        {503, "{}", true, "HTTP status 503", RefusalAction::Retry},
        // Not a Status: a failed request of any code, asked again after a back-off.
        {502, html, false, "HTTP status 502: 502 Bad Gateway", RefusalAction::Retry},
        {404, "<html><body>\n\n  Not here\x1b[0m  \n", false, "HTTP status 404: Not here\\x1b[0m",
         RefusalAction::Retry},
        {500, "", false, "HTTP status 500", RefusalAction::Retry},
        {500, std::string(5000, 'x'), false,
         "HTTP status 500: " + std::string(MAX_REFUSAL_TEXT, 'x') + "\u2026", RefusalAction::Retry},
    };
    for (const Case& c : cases) {
        const Refusal r = read_refusal(c.code, c.body);
        EXPECT_EQ(r.http_status, c.code);
        EXPECT_EQ(r.is_status, c.is_status) << c.body;
        EXPECT_EQ(r.text, c.text) << c.body;
        EXPECT_EQ(static_cast<int>(r.action), static_cast<int>(c.action)) << c.body;
    }
}

TEST(ContainerLifeTest, APodSaysWhetherItsContainerRunsAgain) {
    auto pod = [](std::string spec, std::string status, std::string metadata = "{}") {
        return R"({"kind":"Pod","metadata":)" + metadata + R"(,"spec":)" + spec + R"(,"status":)" + status +
               "}";
    };
    const std::string app = R"({"containers":[{"name":"app"}]})";
    const std::string app_never = R"({"restartPolicy":"Never","containers":[{"name":"app"}]})";
    const std::string app_on_failure = R"({"restartPolicy":"OnFailure","containers":[{"name":"app"}]})";
    auto with_state = [](const char* list, const char* state, const char* phase = "Running") {
        return fmt::format(R"({{"phase":"{}","{}":[{{"name":"app","state":{}}}]}})", phase, list, state);
    };
    const char* running = R"({"running":{"startedAt":"2026-12-16T10:00:00Z"}})";
    const char* completed = R"({"terminated":{"exitCode":0,"reason":"Completed"}})";
    const char* failed = R"({"terminated":{"exitCode":1,"reason":"Error"}})";
    const char* crash_loop = R"({"waiting":{"reason":"CrashLoopBackOff"}})";
    struct Case {
        const char* name;
        std::string json;
        bool ended;
        std::string reason;
    };
    const Case cases[] = {
        {"running", pod(app, with_state("containerStatuses", running)), false, ""},
        {"crash_loop_restarts", pod(app, with_state("containerStatuses", crash_loop)), false,
         "CrashLoopBackOff"},
        {"no_status_yet", pod(app, R"({"phase":"Pending"})"), false, ""},
        // Terminated: ended unless the restart policy brings it back.
        {"job_completed", pod(app_never, with_state("containerStatuses", completed, "Succeeded")), true,
         "Completed"},
        {"never_failed", pod(app_never, with_state("containerStatuses", failed, "Failed")), true, "Error"},
        {"on_failure_completed", pod(app_on_failure, with_state("containerStatuses", completed)), true,
         "Completed"},
        {"on_failure_failed_restarts", pod(app_on_failure, with_state("containerStatuses", failed)), false,
         "Error"},
        {"always_restarts", pod(app, with_state("containerStatuses", completed)), false, "Completed"},
        {"always_but_pod_done", pod(app, with_state("containerStatuses", failed, "Failed")), true, "Error"},
        {"always_but_pod_deleting",
         pod(app, with_state("containerStatuses", completed),
             R"({"deletionTimestamp":"2026-12-16T10:00:00Z"})"),
         true, "Completed"},
        // Init and ephemeral containers do not run again, a sidecar does.
        {"init_completed",
         pod(R"({"initContainers":[{"name":"app"}],"containers":[{"name":"main"}]})",
             with_state("initContainerStatuses", completed)),
         true, "Completed"},
        {"sidecar_restarts",
         pod(R"({"initContainers":[{"name":"app","restartPolicy":"Always"}],"containers":[{"name":"main"}]})",
             with_state("initContainerStatuses", failed)),
         false, "Error"},
        {"ephemeral_completed",
         pod(R"({"containers":[{"name":"main"}],"ephemeralContainers":[{"name":"app"}]})",
             with_state("ephemeralContainerStatuses", completed)),
         true, "Completed"},
        {"not_in_the_pod",
         pod(R"({"containers":[{"name":"other"}]})", with_state("containerStatuses", running)), true, ""},
    };
    for (const Case& c : cases) {
        auto life = parse_container_life(c.json, "app");
        ASSERT_TRUE(life) << c.name << ": " << life.error().to_string();
        EXPECT_EQ(life->ended, c.ended) << c.name;
        EXPECT_EQ(life->reason, c.reason) << c.name;
    }
    EXPECT_FALSE(parse_container_life("<html>", "app"));
    EXPECT_FALSE(parse_container_life("[1]", "app"));
}

}  // namespace
}  // namespace varneth

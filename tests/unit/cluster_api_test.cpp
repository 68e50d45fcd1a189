/*
 * Feeds literal JSON, response bodies, names and timestamps to the parsers and path builders of
 * cluster access and compares what comes back with exact expected values, so no server or plugin
 * is contacted. List bodies become pods or namespace names, failed responses become one readable
 * error, and names become request paths with their query. Most tests walk a local table of cases
 * and label each failure with its input. Fallible parsers return a value or an error; the presence
 * check comes first, because the later lines read the value or the error directly.
 */
#include <gtest/gtest.h>

#include "cluster/exec_credential.h"
#include "cluster/kube_api.h"
#include "cluster/kube_client.h"
#include "core/utf8.h"

namespace varneth {
namespace {

// The phase comes from the container states, not from the pod's own phase field. A termination
// with exit code 0, or with none given, counts as Succeeded, and the non-zero codes 1 and 137 as
// Terminating. With no status, an empty list or an entry without a known state, the phase stays
// Undefined.
TEST(PodPhaseTest, FollowsTheLastContainerState) {
    struct Case {
        const char* container_statuses;  // JSON of status.containerStatuses, or nullptr for no status
        PodPhase phase;
    };
    const Case cases[] = {
        {nullptr, PodPhase::Undefined},
        {"[]", PodPhase::Undefined},
        {R"([{"name":"a"}])", PodPhase::Undefined},
        {R"([{"state":{}}])", PodPhase::Undefined},
        {R"([{"state":{"waiting":{"reason":"ContainerCreating"}}}])", PodPhase::Pending},
        {R"([{"state":{"running":{}}}])", PodPhase::Running},
        {R"([{"state":{"terminated":{"exitCode":0}}}])", PodPhase::Succeeded},
        {R"([{"state":{"terminated":{"exitCode":1}}}])", PodPhase::Terminating},
        {R"([{"state":{"terminated":{}}}])", PodPhase::Succeeded},
        // Only the last entry counts.
        {R"([{"state":{"running":{}}},{"state":{"waiting":{}}}])", PodPhase::Pending},
        {R"([{"state":{"waiting":{}}},{"state":{"running":{}}}])", PodPhase::Running},
        {R"([{"state":{"running":{}}},{"state":{"terminated":{"exitCode":137}}}])", PodPhase::Terminating},
    };
    for (const auto& c : cases) {
        // Each status built here carries the meaningless phase "X", so a parser that read that
        // field could not give the expected results. For nullptr the status key is left out
        // altogether, which is a different input from an empty containerStatuses list.
        const std::string status =
            c.container_statuses
                ? std::string(R"(,"status":{"phase":"X","containerStatuses":)") + c.container_statuses + "}"
                : "";
        const std::string json = R"({"kind":"PodList","items":[{"metadata":{"name":"p"})" + status + "}]}";
        SCOPED_TRACE(json);
        // One pod per body: its item object is opened in the literal above and closed after the
        // optional status, so both forms stay well-formed JSON.
        auto pods = parse_pod_list(json);
        ASSERT_TRUE(pods.has_value()) << pods.error().to_string();
        ASSERT_EQ(pods->size(), 1u);
        EXPECT_EQ(pod_phase_text((*pods)[0].phase), pod_phase_text(c.phase));
    }
}

TEST(KubeListTest, MapsPodsInServerOrder) {
    const std::string json =
        R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[
      {"metadata":{"name":"zeta","namespace":"b","labels":{"app":"x"}},
       "spec":{"nodeName":"n","containers":[{"name":"app","image":"i"},{"image":"j","name":"side\u0063ar"}]},
       "status":{"containerStatuses":[{"state":{"running":{"startedAt":"x"}}}]}},
      {"metadata":{"generateName":"job-","namespace":"a"}},
      {"status":{},"metadata":{}},
      {"spec":{"containers":[]},"metadata":{"name":"alpha","namespace":"a"}}
    ]})";
    auto pods = parse_pod_list(json);
    ASSERT_TRUE(pods.has_value()) << pods.error().to_string();
    ASSERT_EQ(pods->size(), 4u);
    EXPECT_EQ((*pods)[0], (PodData{"zeta", "b", {"app", "sidecar"}, PodPhase::Running, false}));
    // Without a name, generateName stands in for it, here the bare prefix "job-".
    EXPECT_EQ((*pods)[1], (PodData{"job-", "a", {}, PodPhase::Undefined, false}));  // no spec: no containers
    EXPECT_EQ((*pods)[2], (PodData{"", "", {}, PodPhase::Undefined, false}));
    // "alpha" would come first if the list were sorted by name or by namespace and name; its last
    // place shows that the order of the items is kept.
    EXPECT_EQ((*pods)[3].name, "alpha");
}

TEST(KubeListTest, ReadsNamespaceNamesAndRejectsOtherBodies) {
    auto names = parse_namespace_names(
        R"({"kind":"NamespaceList","items":[{"metadata":{"name":"b"}},{"metadata":{"generateName":"gen-"}},{"metadata":{"name":"a"}}]})");
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "gen-", "a"}));
    // A null items value is an empty list, not an error: Go encodes a nil slice as null.
    auto empty = parse_namespace_names(R"({"kind":"NamespaceList","items":null})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // Both parsers must refuse the same bodies: an empty one, plain text, a top-level array, an
    // object of another kind without items, an item that is not an object, and JSON broken off in
    // the middle. A truncated answer must not pass for a shorter list.
    for (const char* bad :
         {"", "not json", "[1,2]", R"({"kind":"Status"})", R"({"items":[1]})", R"({"items":[{"metadata":)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_namespace_names(bad).has_value());
        EXPECT_FALSE(parse_pod_list(bad).has_value());
    }
}

TEST(KubeStatusTest, ParsesAnyObjectAndCarriesTheServerMessage) {
    auto s = parse_status(
        R"({"kind":"Status","status":"Failure","message":"pods is forbidden","reason":"Forbidden","code":403})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->code, 403);
    EXPECT_EQ(s->message, "pods is forbidden");
    EXPECT_EQ(s->reason, "Forbidden");
    // Absent fields are no error: an empty object parses, and its code stays 0. Callers can't take
    // success as proof that the server sent a Status.
    auto bare = parse_status("{}");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->code, 0);
    // The text must be a JSON object from its start. A log line that merely ends in an object,
    // after its timestamp, is not taken for a status, and neither is an array.
    EXPECT_FALSE(parse_status("2024-03-07T10:00:00Z {\"a\":1}").has_value());
    EXPECT_FALSE(parse_status("[]").has_value());

    // The error text is chosen in steps: the message of a Status body, used alone without the HTTP
    // code; otherwise the body itself; and only for an empty body the numeric status.
    EXPECT_EQ(status_error(403, R"({"kind":"Status","message":"pods is forbidden","code":403})").to_string(),
              "pods is forbidden");
    EXPECT_EQ(status_error(502, "").to_string(), "HTTP status 502");
    EXPECT_EQ(status_error(500, "upstream broke").to_string(), "upstream broke");
}

TEST(StatusErrorTest, LongBodyIsCutOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string body;
        std::string kept;  // before the ellipsis; empty: the whole body, no ellipsis
    };
    // The limit is 200 bytes, and a character that would cross it is dropped whole. After 197
    // letters a four-byte character fills bytes 198 to 201, so 197 bytes are kept; after 196
    // letters it ends at byte 200 and stays. The ellipsis is added after the cut and does not
    // count towards the 200.
    const std::string a197(197, 'a'), a198(198, 'a'), a199(199, 'a'), a200(200, 'a');
    const Case cases[] = {
        {"two_bytes_across_the_cut",
         a199 + "\xc3\xa9"
                "tail",
         a199},
        {"three_bytes_across_the_cut",
         a198 + "\xe2\x82\xac"
                "tail",
         a198},
        {"three_bytes_last_byte_past_the_cut",
         a199 + "\xe2\x82\xac"
                "tail",
         a199},
        {"four_bytes_across_the_cut",
         a197 + "\xf0\x9f\x94\x8e"
                "tail",
         a197},
        {"four_bytes_ending_at_the_cut",
         a197.substr(1) + "\xf0\x9f\x94\x8e"
                          "tail",
         a197.substr(1) + "\xf0\x9f\x94\x8e"},
        {"ascii_at_the_cut", a200 + "\xc3\xa9", a200},
        {"exactly_200_bytes", a198 + "\xc3\xa9", ""},
    };
    for (const auto& c : cases) {
        const std::string text = status_error(500, c.body).to_string();
        const std::string expected = c.kept.empty() ? c.body : c.kept + "…";
        EXPECT_EQ(text, expected) << c.name;
        // Checked apart from the expected text, so a table entry that itself splits a character
        // would be caught too.
        EXPECT_TRUE(is_valid_utf8(text)) << c.name;
    }
}

TEST(KubePathTest, BuildsTheExactRequests) {
    EXPECT_EQ(namespaces_path(), "/api/v1/namespaces");
    EXPECT_EQ(pods_path("shop"), "/api/v1/namespaces/shop/pods");
    EXPECT_EQ(pods_path(""), "/api/v1/pods");  // as kubectl asks: no empty path segment
    struct Case {
        const char* ns;
        const char* pod;
        const char* container;
        bool previous;
        // Gives sinceSeconds only for a current container without a since_time; the other two
        // forms leave it out.
        int64_t since;
        const char* path;
        // When not empty, it replaces sinceSeconds. With previous set, both are ignored and
        // tailLines=50000 bounds the answer instead, as the last case shows.
        const char* since_time = "";
    };
    // The comparison is of whole strings, so the order of the query parameters counts as well;
    // here it is alphabetical. Names are escaped before they are joined: the slashes of "p/../x"
    // become %2F and stay inside one path segment, and the & and = of "c&d=e" can't start another
    // parameter.
    const Case cases[] = {
        {"default", "web-1", "app", false, 1800,
         "/api/v1/namespaces/default/pods/web-1/"
         "log?container=app&follow=true&sinceSeconds=1800&timestamps=true"},
        {"shop", "checkout", "api", true, 1800,
         "/api/v1/namespaces/shop/pods/checkout/"
         "log?container=api&follow=true&previous=true&tailLines=50000&timestamps=true"},
        {"a b", "p/../x", "c&d=e", false, 5,
         "/api/v1/namespaces/a%20b/pods/p%2F..%2Fx/"
         "log?container=c%26d%3De&follow=true&sinceSeconds=5&timestamps=true"},
        // A reconnection resumes at the last line's own second.
        {"default", "web-1", "app", false, 1800,
         "/api/v1/namespaces/default/pods/web-1/"
         "log?container=app&follow=true&sinceTime=2026-12-16T10%3A00%3A07Z&timestamps=true",
         "2026-12-16T10:00:07Z"},
        {"default", "web-1", "app", true, 1800,
         "/api/v1/namespaces/default/pods/web-1/"
         "log?container=app&follow=true&previous=true&tailLines=50000&timestamps=true",
         "2026-12-16T10:00:07Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_path(c.ns, c.pod, c.container, c.previous, c.since, c.since_time), c.path);
}

TEST(ExecCredentialTest, ParsesTokensCertificatesAndExpiry) {
    // The version the caller expects. The credential must state the same one: v1beta1 is refused
    // below although its token is present.
    const std::string v1 = "client.authentication.k8s.io/v1";
    auto token = parse_exec_credential(
        R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"abc","expirationTimestamp":"2030-01-02T03:04:05Z"}})",
        v1);
    ASSERT_TRUE(token.has_value()) << token.error().to_string();
    EXPECT_EQ(token->token, "abc");
    ASSERT_TRUE(token->expiration.has_value());
    // The expected count is the timestamp in UTC seconds: 1893456000 for the start of 2030, plus
    // 86400 for one day, plus 11045 for 03:04:05.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(token->expiration->time_since_epoch()).count(),
              1893553445);
    auto cert = parse_exec_credential(
        R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientCertificateData":"C","clientKeyData":"K"}})",
        v1);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->client_certificate_pem, "C");
    // A missing expirationTimestamp leaves the expiry unset, whereas one that can't be parsed
    // makes the whole credential invalid, as the last bad case shows.
    EXPECT_FALSE(cert->expiration.has_value());

    struct Bad {
        const char* json;
        const char* message;
    };
    // Each entry breaks one rule, and its message must name that rule. A certificate alone is not
    // enough, since it can't be used for client authentication without its private key.
    const Bad bad[] = {
        {"token", "not a JSON ExecCredential"},
        {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"a"}})",
         "apiVersion 'client.authentication.k8s.io/v1beta1', expected 'client.authentication.k8s.io/v1'"},
        {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"})", "no status"},
        {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}})",
         "neither a token nor a client certificate"},
        {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientCertificateData":"C"}})",
         "without key"},
        {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"a","expirationTimestamp":"soon"}})",
         "invalid expirationTimestamp"},
    };
    for (const auto& b : bad) {
        auto r = parse_exec_credential(b.json, v1);
        ASSERT_FALSE(r.has_value()) << b.json;
        // Looks for the message as a part of the error, so the wording around it may change
        // freely.
        EXPECT_NE(r.error().to_string().find(b.message), std::string::npos) << r.error().to_string();
    }
}

TEST(Rfc3339Test, ParsesOffsetsAndFractions) {
    using namespace std::chrono;
    // Returns nanoseconds since the epoch, which lets the fraction of a second show, and -1 when
    // the text does not parse. None of the times below falls on -1.
    auto secs = [](std::string_view s) {
        auto t = parse_rfc3339(s);
        return t ? duration_cast<nanoseconds>(t->time_since_epoch()).count() : -1;
    };
    EXPECT_EQ(secs("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(secs("1970-01-01T01:00:00+01:00"), 0);
    EXPECT_EQ(secs("1970-01-01T00:00:01.5Z"), 1'500'000'000);
    // An offset is subtracted to get UTC, so -00:30 adds 1800 seconds to the 1709251199 of the
    // same clock time in UTC. The date is also a leap day.
    EXPECT_EQ(secs("2024-02-29T23:59:59-00:30"), 1709251199LL * 1'000'000'000 + 1800LL * 1'000'000'000);
    // Beyond the 64-bit nanosecond clock: "never" rather than an overflow.
    EXPECT_EQ(parse_rfc3339("2999-01-01T00:00:00Z"), std::chrono::system_clock::time_point::max());
    // Refused are an empty text, a date alone, month 13, a time without an offset, which would
    // leave the instant open, and characters after the end.
    for (const char* bad :
         {"", "2024-02-29", "2024-13-01T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00Zx"})
        EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
}

}  // namespace
}  // namespace varneth

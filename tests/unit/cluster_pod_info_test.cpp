// Pods as a rule follows them: lists and watch lines read into pods with every kind of
// container and the state of its current and last instance, and the rule's matching.

#include <gtest/gtest.h>

#include "cluster/follow_rule.h"
#include "cluster/pod_info.h"
#include "cluster/pod_watch.h"

namespace varneth {
namespace {

// Written so that shortcuts in the reader show up: the statuses list "sidecar" before "app" while
// the spec has them the other way round, "debug" has neither a container ID nor a restart count,
// and the status has no phase.
constexpr std::string_view POD = R"({"metadata":{"name":"web-1","namespace":"shop","uid":"u-1",
  "resourceVersion":"42","creationTimestamp":"2026-01-02T03:04:05Z","labels":{"app":"web","tier":"front"}},
 "spec":{"initContainers":[{"name":"migrate"}],"containers":[{"name":"app"},{"name":"sidecar"}],
         "ephemeralContainers":[{"name":"debug","targetContainerName":"app"}]},
 "status":{"initContainerStatuses":[{"name":"migrate","restartCount":0,"containerID":"c://m1",
             "state":{"terminated":{"exitCode":0,"reason":"Completed","startedAt":"2026-01-02T03:04:06Z",
                                    "finishedAt":"2026-01-02T03:04:07Z","containerID":"c://m1"}}}],
           "containerStatuses":[{"name":"sidecar","restartCount":0,"containerID":"c://s1",
                                  "state":{"running":{"startedAt":"2026-01-02T03:04:08Z"}}},
                                 {"name":"app","restartCount":3,"containerID":"c://a3",
                                  "state":{"waiting":{"reason":"CrashLoopBackOff"}},
                                  "lastState":{"terminated":{"exitCode":137,"reason":"OOMKilled",
                                     "startedAt":"2026-01-02T03:05:00Z","finishedAt":"2026-01-02T03:05:09.5Z",
                                     "containerID":"c://a3"}}}],
           "ephemeralContainerStatuses":[{"name":"debug","state":{"running":{"startedAt":"2026-01-02T03:06:00Z"}}}]}})";

// Dereferences the result unchecked, so pass it literals that parse_kube_time accepts. Times are
// nanoseconds since 1970.
int64_t at(const char* text) {
    return *parse_kube_time(text);
}

TEST(PodInfo, WatchLinesOfEveryKind) {
    // POD is the bare object, so the watch envelope is put around it here and the last "}" closes
    // that envelope.
    auto added = parse_watch_event(std::string(R"({"type":"ADDED","object":)") + std::string(POD) + "}");
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(added->type, WatchEventType::Added);
    const PodInfo& p = added->pod;
    EXPECT_EQ(p.name, "web-1");
    EXPECT_EQ(p.namespace_, "shop");
    EXPECT_EQ(p.uid, "u-1");
    EXPECT_EQ(p.resource_version, "42");
    EXPECT_EQ(p.labels, (Labels{{"app", "web"}, {"tier", "front"}}));
    EXPECT_EQ(p.created_at, at("2026-01-02T03:04:05Z"));
    // One init, two regular and one ephemeral container. An ASSERT, because the indexes below
    // would run past the end of a shorter vector.
    ASSERT_EQ(p.containers.size(), 4u);
    // Init, then regular in the order the pod declares them (statuses matched by name), then ephemeral.
    EXPECT_EQ(p.containers[0].name, "migrate");
    EXPECT_EQ(p.containers[0].kind, ContainerKind::Init);
    EXPECT_EQ(p.containers[0].state, ContainerState::Terminated);
    EXPECT_EQ(p.containers[0].terminated->reason, "Completed");
    EXPECT_EQ(p.containers[1].name, "app");
    // The first entry of containerStatuses is the running "sidecar". Matching by position instead
    // of by name would report Running here.
    EXPECT_EQ(p.containers[1].state, ContainerState::Waiting);
    EXPECT_EQ(p.containers[1].reason, "CrashLoopBackOff");
    EXPECT_EQ(p.containers[1].restart_count, 3);
    // A waiting state carries no container ID of its own. The ID comes from the status entry and
    // here equals that of the terminated last instance, so the two are one instance.
    EXPECT_EQ(p.containers[1].instance_id(), "c://a3");
    ASSERT_TRUE(p.containers[1].last_terminated);
    EXPECT_EQ(p.containers[1].last_terminated->exit_code, 137);
    EXPECT_EQ(p.containers[1].last_terminated->reason, "OOMKilled");
    // The half second has to survive: the time is kept in nanoseconds, not in whole seconds.
    EXPECT_EQ(p.containers[1].last_terminated->finished_at, at("2026-01-02T03:05:09.5Z"));
    EXPECT_EQ(p.containers[2].name, "sidecar");
    EXPECT_EQ(p.containers[2].state, ContainerState::Running);
    EXPECT_EQ(p.containers[2].started_at, at("2026-01-02T03:04:08Z"));
    EXPECT_EQ(p.containers[3].kind, ContainerKind::Ephemeral);
    EXPECT_EQ(p.containers[3].state, ContainerState::Running);
    // Without a container ID an instance is told apart by its restart count.
    EXPECT_EQ(p.containers[3].instance_id(), "restart#0");
    // The pod list's record: regular containers only; the last status (of "app") waits.
    EXPECT_EQ(p.pod_data().containers, (std::vector<std::string>{"app", "sidecar"}));
    // The fixture names no phase, and a pod without one counts as Pending.
    EXPECT_EQ(p.pod_data().phase, PodPhase::Pending);

    // A bookmark brings just a resource version to resume from. Its object has no name and a null
    // container list, and that must not make the line fail.
    auto bookmark = parse_watch_event(
        R"({"type":"BOOKMARK","object":{"kind":"Pod","metadata":{"resourceVersion":"77"},"spec":{"containers":null}}})");
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(bookmark->type, WatchEventType::Bookmark);
    EXPECT_EQ(bookmark->pod.resource_version, "77");

    // The raw string needs its own delimiter: the message ends in a parenthesis followed by a
    // quote, which would close a plain R"( literal early.
    auto gone = parse_watch_event(
        R"json({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"too old resource version: 5 (9)","reason":"Expired","code":410}})json");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->type, WatchEventType::Error);
    // The code comes from the Status object inside the event, not from the HTTP response. 410
    // means the requested resource version has expired.
    EXPECT_EQ(gone->code, 410);

    // In order: empty text, cut JSON, an array at the top, no object, an unknown event type, and
    // an object that is a string. They must come back as errors and not as half-filled events.
    for (const char* bad : {"", "{", "[]", R"({"type":"ADDED"})", R"({"type":"RENAMED","object":{}})",
                            R"({"type":"ADDED","object":"x"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_watch_event(bad));
    }
}

TEST(PodInfo, ListsCarryTheirResourceVersion) {
    auto list =
        parse_pod_list_info(std::string(R"({"kind":"PodList","metadata":{"resourceVersion":"9"},"items":[)") +
                            std::string(POD) + "]}");
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_EQ(list->resource_version, "9");
    ASSERT_EQ(list->pods.size(), 1u);
    // List items go through the same reading of containers as watch events, so the same pod gives
    // the same four.
    EXPECT_EQ(list->pods[0].containers.size(), 4u);
    // Null items count as an empty list, and a missing resource version is accepted. Missing
    // items, or an item that is no object, make the whole list fail in the two lines below.
    EXPECT_TRUE(parse_pod_list_info(R"({"metadata":{},"items":null})"));
    EXPECT_FALSE(parse_pod_list_info(R"({"metadata":{}})"));
    EXPECT_FALSE(parse_pod_list_info(R"({"items":[1]})"));
}

TEST(PodInfo, KubernetesTimes) {
    // Offsets are subtracted to reach UTC: 01:00 at +01:00 is 0, and 00:00 at -00:30 is 30 minutes
    // later, 1800 s or 1'800'000'000'000 ns. The refused texts lack a zone, have a space for the
    // T, a point without digits, a month 13, or text after the Z.
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:01.5Z", 1'500'000'000},
        {"1970-01-01T00:00:00.123456789123Z", 123'456'789},  // beyond nanoseconds: cut
        {"1970-01-01T01:00:00+01:00", 0},
        {"1970-01-01T00:00:00-00:30", 1'800'000'000'000},
        {"1970-01-01T00:00:00", std::nullopt},
        {"1970-01-01 00:00:00Z", std::nullopt},
        {"1970-01-01T00:00:00.Z", std::nullopt},
        {"1970-13-01T00:00:00Z", std::nullopt},
        {"1970-01-01T00:00:00Zx", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_kube_time(text), want);
    }
    // sinceTime in whole seconds, rounded down also before 1970.
    EXPECT_EQ(format_kube_time(1'999'999'999), "1970-01-01T00:00:01Z");
    // One nanosecond before 1970 belongs to second -1. Plain integer division would round towards
    // zero and give 1970-01-01T00:00:00Z, a time after the one asked for.
    EXPECT_EQ(format_kube_time(-1), "1969-12-31T23:59:59Z");
}

TEST(PodInfo, WatchAndListPaths) {
    // An empty namespace means the whole cluster, and an empty selector leaves the query out
    // altogether.
    EXPECT_EQ(pod_list_path("", ""), "/api/v1/pods");
    // The selector is percent-encoded, with a space as %20 and not as a plus sign. The comma and
    // the parentheses are encoded too.
    EXPECT_EQ(pod_list_path("shop", "app in (a,b)"),
              "/api/v1/namespaces/shop/pods?labelSelector=app%20in%20%28a%2Cb%29");
    // The paths are compared as text, so the order of the parameters is part of what is checked
    // here.
    EXPECT_EQ(pod_watch_path("", "!canary", "17", std::chrono::seconds(240)),
              "/api/v1/pods?labelSelector=%21canary&watch=1&resourceVersion=17&allowWatchBookmarks=true&"
              "timeoutSeconds=240");
}

TEST(FollowRule, MatchesPodsContainersAndStates) {
    FollowRule r;
    r.contexts = {"c"};
    r.pod_regex = "^web-";
    // The fixture pod has tier=front and no canary label, so both requirements hold. They are
    // joined by "and": adding a canary label below is enough to lose the match.
    r.label_selector = "tier in (front,back),!canary";
    r.container_regex = "app|side";
    // Anchored at both ends, so it takes out "sidecar" but leaves "side-log", which the container
    // expression finds through "side".
    r.exclude_regex = "^sidecar$";
    r.states = STATE_RUNNING | STATE_TERMINATED;
    auto c = CompiledRule::compile(r);
    ASSERT_TRUE(c) << c.error().to_string();
    // The event lives only inside the lambda, so the pod is copied out of it before it goes away.
    PodInfo pod = *[&] {
        auto ev = parse_watch_event(std::string(R"({"type":"ADDED","object":)") + std::string(POD) + "}");
        return std::optional<PodInfo>(ev->pod);
    }();
    EXPECT_TRUE(c->matches_pod(pod));
    PodInfo other = pod;
    other.name = "api-1";
    EXPECT_FALSE(c->matches_pod(other));
    // Back to the matching pod first, so that the label alone decides the next result and not the
    // name changed above.
    other = pod;
    other.labels.emplace_back("canary", "yes");
    EXPECT_FALSE(c->matches_pod(other));
    EXPECT_TRUE(c->matches_container_name("app"));
    EXPECT_TRUE(c->matches_container_name("side-log"));
    // The container expression matches this name as well; the exclusion has the last word.
    EXPECT_FALSE(c->matches_container_name("sidecar"));
    EXPECT_FALSE(c->matches_container_name("migrate"));
    EXPECT_TRUE(c->follows_state(ContainerState::Running));
    EXPECT_FALSE(c->follows_state(ContainerState::Waiting));
    EXPECT_TRUE(c->follows_state(ContainerState::Terminated));

    // One fault per rule, with the other fields left valid, so the start of the message shows
    // which check refused it. Designated initializers must follow the order in which FollowRule
    // declares its fields.
    const std::pair<FollowRule, const char*> bad[] = {
        {FollowRule{.contexts = {}}, "No context"},
        {FollowRule{.contexts = {"c"}, .states = 0}, "No container state"},
        {FollowRule{.contexts = {"c"}, .pod_regex = "("}, "Pod name expression"},
        {FollowRule{.contexts = {"c"}, .label_selector = "a in b"},
         "Label selector: unable to parse requirement"},
        {FollowRule{.contexts = {"c"}, .container_regex = "[x"}, "Container expression"},
        {FollowRule{.contexts = {"c"}, .exclude_regex = "*"}, "Exclusion"},
    };
    for (const auto& [rule, message] : bad) {
        SCOPED_TRACE(message);
        auto e = CompiledRule::compile(rule);
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().to_string().starts_with(message)) << e.error().to_string();
    }
}

TEST(FollowRule, TitlesAndStates) {
    // With a single context the title doesn't name it. The two contexts of the next rule are
    // listed at the end, and its empty fields are spelled out as "every pod" and "all namespaces".
    EXPECT_EQ(rule_title(FollowRule{.contexts = {"a"},
                                    .namespaces = {"shop"},
                                    .pod_regex = "checkout-.*",
                                    .label_selector = "app=checkout"}),
              "Follow checkout-.* [app=checkout] in shop");
    EXPECT_EQ(rule_title(FollowRule{.contexts = {"a", "b"}, .container_regex = "api"}),
              "Follow every pod / api in all namespaces on a, b");
    EXPECT_EQ(states_text(STATE_RUNNING | STATE_TERMINATED), "running,terminated");
    EXPECT_EQ(states_text(STATE_ALL), "all");
    // The names may come in any order, since they are combined as bits. Unknown names and the
    // empty name after a trailing comma are refused below.
    EXPECT_EQ(parse_states("waiting,running"), STATE_WAITING | STATE_RUNNING);
    EXPECT_EQ(parse_states("all"), STATE_ALL);
    EXPECT_FALSE(parse_states("sleeping"));
    EXPECT_FALSE(parse_states("running,"));
}

}  // namespace
}  // namespace varneth

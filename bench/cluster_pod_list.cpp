// Parsing a pod list of 10,000 pods (realistic JSON: labels, annotations, managed fields,
// several containers with env, ports, resources and probes, conditions and container
// statuses; tens of MB) into PodData records. Prints MB/s. Baseline in the same run: simdjson
// building its DOM of the same text without mapping anything.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fmt/format.h>

#include <string>

#include "cluster/kube_api.h"

using namespace varneth;

namespace {

// Builds one large Kubernetes pod list as JSON text and times two parsers on it. The text is put
// together from the bottom up: container and status fragments are joined into a pod, and the pods
// into the list. What varies comes from the pod and container numbers alone, so every run parses
// the same bytes. Both benchmarks share the one finished text, so their rates can be compared: the
// first maps it into records, the second stops at simdjson's DOM.
std::string container_json(int pod, int c) {
    return fmt::format(
        R"({{"name":"container-{1}","image":"registry.example.com/team/service-{0}:1.{1}.{0}","command":["/bin/server"],)"
        R"("args":["--port=8080","--log-level=info","--config=/etc/config/app.yaml"],)"
        R"("ports":[{{"name":"http","containerPort":8080,"protocol":"TCP"}},{{"name":"metrics","containerPort":9090,"protocol":"TCP"}}],)"
        R"("env":[{{"name":"POD_NAME","valueFrom":{{"fieldRef":{{"apiVersion":"v1","fieldPath":"metadata.name"}}}}}},)"
        R"({{"name":"POD_NAMESPACE","valueFrom":{{"fieldRef":{{"apiVersion":"v1","fieldPath":"metadata.namespace"}}}}}},)"
        R"({{"name":"DATABASE_URL","value":"postgres://db.internal:5432/app_{0}"}},{{"name":"FEATURE_FLAGS","value":"a,b,c,\"quoted\""}}],)"
        R"("resources":{{"limits":{{"cpu":"500m","memory":"512Mi"}},"requests":{{"cpu":"100m","memory":"128Mi"}}}},)"
        R"("volumeMounts":[{{"name":"config","mountPath":"/etc/config"}},{{"name":"kube-api-access-{0}","readOnly":true,"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount"}}],)"
        R"("livenessProbe":{{"httpGet":{{"path":"/healthz","port":8080,"scheme":"HTTP"}},"initialDelaySeconds":10,"timeoutSeconds":1,"periodSeconds":10,"successThreshold":1,"failureThreshold":3}},)"
        R"("terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","imagePullPolicy":"IfNotPresent"}})",
        pod, c);
}

std::string status_json(int pod, int c) {
    // The test for 7 comes before the test for 11, so a pod divisible by both, such as 77, gets
    // the waiting state. Pod 0 is waiting too, pod 11 is terminated and pod 1 is running. These
    // strings are not format templates, so their braces stay single: they enter the template below
    // as an argument, which fmt copies unchanged.
    const char* state =
        pod % 7 == 0
            ? R"({"waiting":{"reason":"CrashLoopBackOff","message":"back-off 5m0s restarting failed container"}})"
        : pod % 11 == 0
            ? R"({"terminated":{"exitCode":1,"reason":"Error","startedAt":"2026-12-15T10:00:00Z","finishedAt":"2026-12-15T10:05:00Z","containerID":"containerd://abc"}})"
            : R"({"running":{"startedAt":"2026-12-15T10:00:00Z"}})";
    return fmt::format(
        R"({{"name":"container-{1}","state":{2},"lastState":{{}},"ready":true,"restartCount":{0},)"
        R"("image":"registry.example.com/team/service-{0}:1.{1}.{0}","imageID":"registry.example.com/team/service@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("containerID":"containerd://fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210","started":true}})",
        pod % 5, c, state);
}

std::string pod_json(int i) {
    // Pods have one, two or three containers in turn: pod 0 has one, pod 1 two, pod 2 three, pod 3
    // one again. Over 10,000 pods that makes 19,999 containers.
    const int containers = 1 + i % 3;
    std::string spec_containers, statuses;
    for (int c = 0; c < containers; ++c) {
        // The comma goes before each element but the first, since JSON allows none after the last.
        // Both lists grow in step, so entry c of each carries the same container name.
        if (c) spec_containers += ',', statuses += ',';
        spec_containers += container_json(i, c);
        statuses += status_json(i, c);
    }
    // The index keeps names unique, while the other values wrap around: 40 namespaces of 250 pods
    // and 50 nodes of 200 pods. Pod 1234, for example, is in team-34 on node-34 with resource
    // version 101234. The address parts stay below 250 and so fit an octet; the uid's padding to
    // four digits holds up to pod 9999.
    return fmt::format(
        R"({{"metadata":{{"name":"service-{0}-7d9f8c6b5-x{0}","generateName":"service-{0}-7d9f8c6b5-","namespace":"team-{1}",)"
        R"("uid":"6f1c2a3b-{0:04}-4c5d-8e9f-0a1b2c3d4e5f","resourceVersion":"{2}","creationTimestamp":"2026-12-01T08:00:00Z",)"
        R"("labels":{{"app.kubernetes.io/name":"service-{0}","app.kubernetes.io/part-of":"shop","pod-template-hash":"7d9f8c6b5","tier":"backend"}},)"
        R"("annotations":{{"kubectl.kubernetes.io/restartedAt":"2026-12-01T08:00:00Z","prometheus.io/scrape":"true","prometheus.io/port":"9090"}},)"
        R"("ownerReferences":[{{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"service-{0}-7d9f8c6b5","uid":"11111111-2222-3333-4444-555555555555","controller":true,"blockOwnerDeletion":true}}],)"
        R"("managedFields":[{{"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1","time":"2026-12-01T08:00:00Z","fieldsType":"FieldsV1",)"
        R"("fieldsV1":{{"f:metadata":{{"f:generateName":{{}},"f:labels":{{".":{{}},"f:app":{{}}}}}},"f:spec":{{"f:containers":{{}}}}}}}}]}},)"
        R"("spec":{{"volumes":[{{"name":"config","configMap":{{"name":"service-{0}-config","defaultMode":420}}}}],"containers":[{3}],)"
        R"("restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst","serviceAccountName":"default",)"
        R"("nodeName":"node-{4}","securityContext":{{}},"schedulerName":"default-scheduler",)"
        R"("tolerations":[{{"key":"node.kubernetes.io/not-ready","operator":"Exists","effect":"NoExecute","tolerationSeconds":300}}],"priority":0}},)"
        R"("status":{{"phase":"Running","conditions":[{{"type":"Initialized","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T08:00:00Z"}},)"
        R"({{"type":"Ready","status":"True","lastProbeTime":null,"lastTransitionTime":"2026-12-01T08:00:05Z"}}],)"
        R"("hostIP":"10.0.0.{5}","podIP":"10.244.{5}.{6}","podIPs":[{{"ip":"10.244.{5}.{6}"}}],"startTime":"2026-12-01T08:00:00Z",)"
        R"("containerStatuses":[{7}],"qosClass":"Burstable"}}}})",
        i, i % 40, 100000 + i, spec_containers, i % 50, i % 250, i % 200, statuses);
}

// The static runs the lambda once, on the first call, and later calls return the same string.
// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, and without the static each call would build the text again.
const std::string& pod_list() {
    static const std::string text = [] {
        std::string out =
            R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"123456"},"items":[)";
        for (int i = 0; i < 10000; ++i) {
            if (i) out += ',';
            out += pod_json(i);
        }
        out += "]}";
        return out;
    }();
    return text;
}

void BM_ParsePodList(benchmark::State& state) {
    // Fetched before the timed loop, so building the text is not measured.
    const std::string& text = pod_list();
    size_t pods = 0;
    for (auto _ : state) {
        // The result is built and destroyed within one iteration, so freeing the records is part
        // of the measured time.
        auto list = parse_pod_list(text);
        if (!list) {
            // SkipWithError only marks the run as failed; the function has to leave the loop
            // itself.
            state.SkipWithError(list.error().to_string().c_str());
            return;
        }
        pods = list->size();
        benchmark::DoNotOptimize(list);
    }
    // Bytes over all iterations, from which the library works out the rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["pods"] = static_cast<double>(pods);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParsePodList)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline: simdjson's own DOM parse of the same text.
void BM_BaselineDomParse(benchmark::State& state) {
    const std::string& text = pod_list();
    // The parser lives outside the loop, so later iterations reuse its document buffers. An
    // element points into the parser's memory and is valid only until the next parse, which is
    // enough because doc is dropped in each iteration.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element doc;
        if (parser.parse(text).get(doc) != simdjson::SUCCESS) {
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineDomParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// Load run of a view that follows a rule: the simulated cluster's churn scenario (500 pods of
// 100 deployments, each rolled out every 30 s, 2 lines/s per container) followed for a while,
// then every container instance the server ran is compared with what the view stored.
//
//   bench_rule_churn [--seconds 300]
//
// Prints, every 10 s, the threads of this process, its resident memory, the lines stored and the
// follower's state, and at the end: instances complete, lines lost, duplicated or out of order,
// the thread count over the run, and the memory per stored line. Not part of the test run (it
// takes minutes); see docs/performance.md for figures.

#include <simdjson.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "cluster/kube_svc.h"
#include "core/memory.h"
#include "logs/log_store.h"
#include "logs/rule_follower.h"
#include "support/sim_cluster.h"
#include "support/stream_check.h"
#include "support/test_env.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

namespace {

// Linux keeps one directory per thread under /proc/self/task, so the count covers every thread of
// the process, the main one included.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The kernel gives VmRSS in kB, hence the division by 1024. stod skips the blanks after the colon
// and stops at the unit. Without such a line the result is 0.
double rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// One run of one container as the server reports it. The source string is also the key by which
// main finds the stored lines of that run, so both must be spelled alike.
struct Instance {
    std::string source;
    int64_t count = 0;
    bool finite = false;
    int64_t finished_ns = 0;  // server clock; 0 while running
    int64_t started_ns = 0;
};

// The current time and the start and end times come from the same server, so the age of an ended
// instance can be worked out without this process's clock.
struct ServerView {
    int64_t now_ns = 0;
    std::vector<Instance> instances;
};

// Asks the simulation for its containers, deleted ones included, because a rollout replaces pods
// whose lines still have to be accounted for. The parsed elements point into the parser's memory,
// so names are copied into strings before it goes away. Fields read without an error code throw if
// they are absent or of another type.
ServerView server_view(const test::SimCluster& sim) {
    const std::string json = sim.control_get("/sim/info?deleted=true");
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(json);
    ServerView v;
    v.now_ns = doc["serverNowNs"].get_int64();
    for (simdjson::dom::element c : doc["containers"].get_array()) {
        const std::string base = std::string(c["pod"].get_string().value()) + "/" +
                                 std::string(c["container"].get_string().value());
        for (simdjson::dom::element i : c["instances"].get_array()) {
            const int64_t n = i["instance"].get_int64();
            if (n < 0) continue;
            Instance s;
            // Instance 0 goes by the plain name and later ones carry their number: "pod/app", then
            // "pod/app run=1".
            s.source = n == 0 ? base : base + " run=" + std::to_string(n);
            s.count = i["countNow"].get_int64();
            s.finite = i["finite"].get_bool();
            int64_t f = 0;
            // Read with an error code, unlike the fields above: a value that is not an integer
            // leaves the time at 0 instead of throwing.
            if (i["finishedNs"].get_int64().get(f) == simdjson::SUCCESS) s.finished_ns = f;
            int64_t st = 0;
            if (i["startedNs"].get_int64().get(st) == simdjson::SUCCESS) s.started_ns = st;
            v.instances.push_back(std::move(s));
        }
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 300;
    // The bound i + 1 < argc guarantees a value after the option, so a trailing --seconds is
    // ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    std::printf("rule churn: churn.json (500 pods, a rollout of each deployment every 30 s), %d s\n",
                seconds);

    test::SimCluster sim(test::SimClusterOptions{"churn.json", {}, {"--flush-interval", "0.05"}});
    test::ScopedEnv env("KUBECONFIG", sim.kubeconfig().c_str());
    auto kube = *KubeSvc::create();

    FollowRule rule;
    rule.contexts = {sim.context()};
    rule.namespaces = {"churn"};
    rule.label_selector = "tier=churn";
    rule.since = 3600;
    auto compiled = CompiledRule::compile(rule);
    if (!compiled) {
        std::fprintf(stderr, "%s\n", compiled.error().to_string().c_str());
        return 1;
    }
    // Measured once the cluster service exists but before the view does, so that the later
    // difference is the view's share.
    const size_t threads_before = thread_count();
    const double rss_before = rss_mib();
    RuleStream stream = get_rule_stream(*kube, {}, std::move(*compiled), {});
    const auto start = Clock::now();
    // Opposite extremes, so the first sample replaces both. A run shorter than 10 s takes no
    // sample, leaves them unequal and therefore fails the verdict.
    size_t threads_min = SIZE_MAX, threads_max = 0;
    std::printf("%6s %8s %9s %10s %10s %10s %8s %8s\n", "t [s]", "threads", "RSS MiB", "lines", "following",
                "instances", "pods", "events");
    for (int t = 10; t <= seconds; t += 10) {
        // Waiting for a point counted from the start keeps the time spent on sampling from adding
        // up. With 25 s, samples fall at 10 and 20.
        std::this_thread::sleep_until(start + std::chrono::seconds(t));
        const size_t th = thread_count();
        threads_min = std::min(threads_min, th);
        threads_max = std::max(threads_max, th);
        std::printf("%6d %8zu %9.1f %10zu %10zu %10zu %8zu %8zu\n", t, th, rss_mib(), stream.model->size(),
                    stream.follower->following_now(), stream.follower->instances_seen(),
                    stream.follower->tracked_pods(), stream.follower->event_count());
        std::fflush(stdout);
    }

    // Instances that ended more than 20 s ago must be whole; newer ones may still be arriving.
    const ServerView server = server_view(sim);
    // Lines and memory are read together while the follower is still open, so that the bytes per
    // line relate figures of the same moment.
    const size_t lines_stored = stream.model->size();
    const double rss_end = rss_mib();
    stream.follower->close();
    std::map<std::string, std::vector<int64_t>> seqs;
    size_t program_rows = 0;
    {
        // Only plain numbers leave this block. The read view and the line references end with it
        // and cannot keep lines alive until memory is measured after closing.
        const auto data = stream.model->read();
        std::vector<LineRef> lines;
        for (const auto& r : data.lines()) {
            if (r->from_program())
                ++program_rows;
            else
                lines.push_back(r);
        }
        seqs = test::sequences(lines);
    }
    size_t lost_head = 0, lost_tail = 0, lost_middle = 0;
    std::vector<std::string> examples;
    size_t settled = 0, whole = 0, missing = 0, running_ok = 0, running = 0, lost = 0, duplicated = 0,
           misordered = 0;
    // Going by the server's list, not by what was stored, makes an instance without a single
    // stored line appear with an empty list.
    for (const Instance& i : server.instances) {
        const auto it = seqs.find(i.source);
        const std::vector<int64_t> got = it == seqs.end() ? std::vector<int64_t>{} : it->second;
        int64_t expected = 1;
        size_t dups = 0, disorder = 0;
        std::map<int64_t, int> seen;
        // Counts each copy beyond the first: 1, 2, 2, 2 gives two duplicates.
        for (int64_t s : got)
            if (++seen[s] > 1) ++dups;
        // Counts steps backwards between neighbours, not displaced lines: 4, 5, 6, 1, 2, 3 counts
        // once. Equal neighbours count as duplicates only.
        for (size_t k = 1; k < got.size(); ++k)
            if (got[k] < got[k - 1]) ++disorder;
        duplicated += dups;
        misordered += disorder;
        // The test for a finish time above 0 matters, since 0 stands for "still running" and would
        // otherwise look like a very old end.
        const bool old_enough =
            i.finite && i.finished_ns > 0 && server.now_ns - i.finished_ns > 20'000'000'000LL;
        if (old_enough) {
            ++settled;
            if (got.empty()) ++missing;
            std::string gaps;
            // With nothing received, first lies beyond the last line, so the whole instance counts
            // as lost at the head.
            const int64_t first = got.empty() ? i.count + 1 : *std::min_element(got.begin(), got.end());
            const int64_t last = got.empty() ? 0 : *std::max_element(got.begin(), got.end());
            // Example: of 10 lines, 3, 4, 7 and 8 arrived. Then 1 and 2 are lost at the head, 5
            // and 6 in the middle, 9 and 10 at the tail, and gaps reads " 1-2 5-6 9-10".
            for (int64_t s = 1; s <= i.count; ++s) {
                if (seen.contains(s)) continue;
                ++lost;
                // Where the lines went missing: before the first line received, after the last,
                // or between.
                if (s < first)
                    ++lost_head;
                else if (s > last)
                    ++lost_tail;
                else
                    ++lost_middle;
                if (s == 1 || seen.contains(s - 1)) gaps += fmt::format(" {}", s);
                if (s == i.count || seen.contains(s + 1)) gaps += fmt::format("-{}", s);
            }
            if (!gaps.empty() && examples.size() < 8) {
                examples.push_back(fmt::format("{} ({} lines, missing{})", i.source, i.count, gaps));
                // What the server sent of it, request by request.
                if (examples.size() <= 2 && std::getenv("VARNETH_CHURN_SENT"))
                    examples.back() += "\n    " + sim.control_get("/sim/sent?namespace=churn&pod=" +
                                                                  i.source.substr(0, i.source.find('/')));
            }
            if (static_cast<int64_t>(seen.size()) == i.count && dups == 0 && disorder == 0) ++whole;
        } else if (!i.finite) {
            // Finite instances that are unfinished or ended too recently fall in neither group,
            // though their duplicates and disorder were already counted above.
            ++running;
            // The numbers must run 1, 2, 3 and so on. Lines absent at the end do not count against
            // a running instance, as they may still be on their way, and an empty list passes too.
            bool prefix = true;
            for (int64_t s : got)
                prefix &= s == expected++;
            running_ok += prefix ? 1 : 0;
        }
    }
    std::printf(
        "\ninstances the server ran: %zu; ended over 20 s before the check: %zu, whole: %zu, never "
        "followed: %zu\n",
        server.instances.size(), settled, whole, missing);
    std::printf("running at the check: %zu, of which received from line 1 without a gap: %zu\n", running,
                running_ok);
    std::printf("lines of settled instances lost: %zu; lines duplicated: %zu; out of order: %zu\n", lost,
                duplicated, misordered);
    std::printf("  of them before the first line received: %zu, after the last: %zu, between: %zu\n",
                lost_head, lost_tail, lost_middle);
    for (const auto& e : examples)
        std::printf("  %s\n", e.c_str());
    std::printf("lines stored: %zu (and %zu rows of the program's own)\n", lines_stored, program_rows);
    std::printf("threads: %zu before the view, %zu to %zu while it ran\n", threads_before, threads_min,
                threads_max);
    // The divisor is at least 1, so a run that stored nothing does not divide by zero.
    std::printf(
        "RSS: %.1f MiB before the view, %.1f MiB at the end: %.0f bytes per stored line\n", rss_before,
        rss_end,
        (rss_end - rss_before) * 1024 * 1024 / static_cast<double>(std::max<size_t>(1, lines_stored)));
    stream.close();
    std::vector<std::shared_ptr<LogModel>> models{stream.model};
    (void)test::close_all(models);
    // Drops the stream's own references before free memory is released, so that what they held can
    // be part of it.
    stream = {};
    release_free_memory();
    std::printf("after closing the view: %zu threads, RSS %.1f MiB, %zu stores alive\n", thread_count(),
                rss_mib(), LogStore::live_stores());
    kube->shutdown();
    // Requiring a settled instance keeps a run that checked nothing from passing. The thread count
    // must be the same in every sample: following more instances over time may not cost more
    // threads.
    const bool ok = settled > 0 && whole == settled && lost == 0 && duplicated == 0 && misordered == 0 &&
                    running_ok == running && threads_max == threads_min;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

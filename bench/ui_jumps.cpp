// The cost of the log view's jumps (n/N to a search's next match, e/E to the next error) on
// large logs, in their worst cases: no line to land on at all, the only one far above, and
// 100,000 matches all above the start. Each is timed two ways in the same run: the walk the
// view used to make (a row-by-row walk of the table's rows, or a bounded walk and then a look-up
// of each match's row) and the jump filter the view keeps (its first build, then a jump once
// it is built, which is what every later key press costs).
//
//   bench_ui_jumps [lines...]   (default: 1000000 5000000)

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "logs/log_model.h"
#include "logs/row_filter.h"
#include "views/log_view_keys.h"

using namespace varneth;

namespace {

long long shown(std::optional<uint64_t> r) {
    return r ? static_cast<long long>(*r) : -1LL;
}

// The jump filter: its first build, then the jump once it is built (median of a few).
void time_jump(const char* what, const LogModel::ReadView& r, const RowFilterSpec& spec, uint64_t start,
               bool forward) {
    RowFilter jump;
    double t0 = bench::thread_cpu_ms();
    jump.update(*r.snapshot(), spec);
    auto found = jump.nearest_shown(start, forward);
    const double first = bench::thread_cpu_ms() - t0;
    constexpr int RUNS = 20;
    t0 = bench::thread_cpu_ms();
    for (int i = 0; i < RUNS; ++i) {
        jump.update(*r.snapshot(), spec);
        found = jump.nearest_shown(start, forward);
    }
    std::printf("  %-40s jump filter: first %8.2f ms, then %8.4f ms  (row %lld)\n", what, first,
                (bench::thread_cpu_ms() - t0) / RUNS, shown(found));
}

void run(size_t lines) {
    auto model = LogModel::create_manual({});
    const LineSinkPtr sink = model->sink("shop-7d9f8c6b5-x2kqp", "app");
    const char* levels[] = {"info", "info", "debug", "info", "warn", "info", "debug", "info"};
    const double tf = bench::thread_cpu_ms();
    for (size_t i = 0; i < lines; ++i) {
        const int64_t ms = static_cast<int64_t>(i) * 10;
        const int64_t sec = 1714816800 + ms / 1000;
        const int64_t day = sec % 86400;
        // No line at level Error; "first-of-all" only on the first line.
        std::string line = fmt::format(
            "2024-05-04T{:02}:{:02}:{:02}.{:03}000000Z level={} msg=\"{} request {}\" took={}", day / 3600,
            day / 60 % 60, day % 60, ms % 1000, levels[i % 8], i == 0 ? "first-of-all" : "GET", i, i % 977);
        if (sink->offer(line) == SinkStatus::Full) {
            model->pump();
            (void)sink->offer(line);
        }
    }
    model->pump();
    auto none = model->search(std::nullopt, "none", "no such text", std::nullopt);
    auto first = model->search(std::nullopt, "first", "first-of-all", std::nullopt);
    const uint64_t half = lines / 2;
    // 100,000 matches, all in the first half.
    auto above = model->search(std::nullopt, "above", "request [0-9]{1,5}\"", std::nullopt);
    model->pump();
    const auto r = model->read();
    std::printf("%zu lines (filled in %.0f ms CPU)\n", r.size(), bench::thread_cpu_ms() - tf);
    const uint64_t n = r.size();

    // e from the top with no error anywhere, E from the end with no error anywhere.
    for (const bool forward : {true, false}) {
        const RowSource& rows = r.lines();
        const double t0 = bench::thread_cpu_ms();
        std::optional<uint64_t> found;
        if (forward) {
            for (uint64_t k = 0; k < n && !found; ++k)
                if (const LineLevel l = rows.at(k).level(); !l.continuation && l.level >= LogLevel::Error)
                    found = k;
        } else {
            for (uint64_t k = n; k-- > 0 && !found;)
                if (const LineLevel l = rows.at(k).level(); !l.continuation && l.level >= LogLevel::Error)
                    found = k;
        }
        std::printf("  %-40s row walk:    %8.2f ms  (row %lld)\n",
                    forward ? "e, no error at all, from the top" : "E, no error at all, from the end",
                    bench::thread_cpu_ms() - t0, shown(found));
        RowFilterSpec spec;
        spec.min_level = LogLevel::Error;
        spec.fold = true;
        spec.log_lines_only = true;
        time_jump(forward ? "e, no error at all, from the top" : "E, no error at all, from the end", r, spec,
                  forward ? 0 : n - 1, forward);
    }

    struct Case {
        const char* what;
        Uuid search;
        uint64_t start;
        bool forward;
    };
    const Case cases[] = {
        {"n, no match at all, from the top", (*none)->id, 0, true},
        {"N, the only match is line 1, from the end", (*first)->id, n - 1, false},
        {"n, 100,000 matches all above the middle", (*above)->id, half, true},
    };
    for (const Case& c : cases) {
        const SearchItem* item = r.snapshot()->searches->find(c.search);
        const MatchRows matches = r.matches(c.search);
        const double t0 = bench::thread_cpu_ms();
        const auto found = find_match_row(
            r.lines(), matches, [&](uint64_t id) { return item->entry->contains(id); }, c.start, c.forward);
        std::printf("  %-40s walk+look-up:%8.2f ms  (row %lld, %llu matches)\n", c.what,
                    bench::thread_cpu_ms() - t0, shown(found),
                    static_cast<unsigned long long>(matches.size()));
        RowFilterSpec spec;
        spec.show = {c.search};
        spec.log_lines_only = true;
        time_jump(c.what, r, spec, c.start, c.forward);
    }
    model->close();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1'000'000, 5'000'000};
    for (const size_t s : sizes)
        run(s);
    return 0;
}

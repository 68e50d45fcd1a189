// Frame cost of the log view: a headless ImGui context draws a LogView over 1,000,000 stored
// lines with 10 active searches, scrolled to the middle and following the end, and prints the
// CPU time per frame (median, p95) and the growth of heap memory per frame. The baseline is an
// empty frame measured in the same run.
// Then the filter: a view over 1,000,000 logfmt lines with two field columns, unfiltered and
// filtered (a search's lines at level Warn or above), and the CPU time of building the filter
// over those lines and over five times as many, and of bringing it up to date after new lines.
//
//   bench_ui_logview [lines] [frames]

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "bench_clock.h"
#include "logs/log_model.h"
#include "logs/row_filter.h"
#include "ui/fonts.h"
#include "ui/ui_state.h"
#include "views/components/log_data_table.h"
#include "views/log_view.h"
#include "views/log_view_keys.h"

using namespace varneth;

namespace {

size_t heap_in_use() {
    return mallinfo2().uordblks;
}

struct Figures {
    double median_ms;
    double p95_ms;
    double bytes_per_frame;
};

Figures measure(ImGuiContext* ctx, const std::function<void()>& body, int frames) {
    auto frame = [&] {
        ImGui::SetCurrentContext(ctx);
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("tab", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
    };
    for (int i = 0; i < 30; ++i)
        frame();  // warm-up: windows, tables, glyphs
    std::vector<double> times;
    times.reserve(static_cast<size_t>(frames));
    const size_t heap_before = heap_in_use();
    for (int i = 0; i < frames; ++i) {
        const double t0 = bench::thread_cpu_ms();
        frame();
        times.push_back(bench::thread_cpu_ms() - t0);
    }
    const size_t heap_after = heap_in_use();
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times[times.size() * 95 / 100],
            (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / frames};
}

void print(const char* name, const Figures& f) {
    std::printf("%-34s median %7.3f ms  p95 %7.3f ms  heap growth %8.1f bytes/frame\n", name, f.median_ms,
                f.p95_ms, f.bytes_per_frame);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 600;

    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1600, 900);
    ui::install_fonts(ctx);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

    // A log model, filled through its queue and worker steps as a stream fills it.
    std::vector<SearchPtr> searches;
    const char* words[] = {"error",  "warn",  "timeout", "GET", "POST",
                           "user=7", "cache", "retry",   "db",  "slow"};
    for (int i = 0; i < 10; ++i) {
        auto re = Regex::compile(std::string("(?i)") + words[i]);
        searches.push_back(std::make_shared<Search>(
            Uuid::new_v4(), std::move(*re),
            SearchDisplay{words[i], Color32{static_cast<uint8_t>(25 * i), 120, 200, 255}, U'\u23FA'}));
    }
    auto model = LogModel::create_manual(searches);
    {
        const LineSinkPtr sink = model->sink("shop-7d9f8c6b5-x2kqp", "app");
        const double t0 = bench::thread_cpu_ms();
        for (size_t i = 0; i < lines; ++i) {
            const int64_t ms = static_cast<int64_t>(i) * 10;  // a hundred lines a second, all on one day
            const int64_t s = 1714816800 + ms / 1000;
            const int64_t day = s % 86400;
            std::string line =
                fmt::format("2024-05-04T{:02}:{:02}:{:02}.{:03}000000Z {} request {} took {} ms", day / 3600,
                            day / 60 % 60, day % 60, ms % 1000, words[i % 10], i, i % 977);
            if (sink->offer(line) == SinkStatus::Full) {
                model->pump();
                (void)sink->offer(line);
            }
        }
        model->pump();
        std::printf("filled %zu lines with 10 searches in %.0f ms CPU\n", model->size(),
                    bench::thread_cpu_ms() - t0);
    }

    AppCtx app_ctx(std::make_shared<AppConfig>(default_config()), nullptr);
    LoadPodsData request;
    request.pods.resize(1);
    request.pods[0].name = "shop-7d9f8c6b5-x2kqp";
    LogView view(app_ctx, request, model);
    auto draw_view = [&] {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        view.show(
            ImRect(p, ImVec2(p.x + ImGui::GetContentRegionAvail().x, p.y + ImGui::GetContentRegionAvail().y)),
            app_ctx);
    };

    print("baseline: empty frame", measure(
                                       ctx, [] {}, frames));

    view.follow = true;
    print("log view following the end", measure(ctx, draw_view, frames));

    // To the middle through the show-in-log path, as a findings table does.
    {
        const auto r = model->read();
        view.findings.show_in_log = ShowInLog{false, r[r.size() / 2]->id()};
    }
    print("log view scrolled to the middle", measure(ctx, draw_view, frames));
    std::printf("middle rows drawn: %llu..%llu\n", static_cast<unsigned long long>(view.first_visible_row),
                static_cast<unsigned long long>(view.last_visible_row));

    view.look.wrap = true;
    print("... wrapped", measure(ctx, draw_view, frames));
    view.follow = true;
    print("log view following the end, wrapped", measure(ctx, draw_view, frames));
    view.look.wrap = false;
    print("log view following the end, again unwrapped", measure(ctx, draw_view, frames));

    // n and N: the next match of a search from a row, on the 1,000,000 rows.
    {
        auto time_find = [&](const char* name, std::string_view query, uint64_t start, bool forward) {
            auto s = model->search(std::nullopt, name, query, std::nullopt);
            if (!s) return;
            model->pump();
            const auto r = model->read();
            const SearchItem* item = r.snapshot()->searches->find((*s)->id);
            const MatchRows matches = r.matches((*s)->id);
            std::optional<uint64_t> found;
            const double t0 = bench::thread_cpu_ms();
            constexpr int RUNS = 5;
            for (int i = 0; i < RUNS; ++i)
                found = find_match_row(
                    r.lines(), matches, [&](uint64_t id) { return item->entry->contains(id); }, start,
                    forward);
            std::printf("next match, %-44s %8.3f ms  (%llu matches, found row %lld)\n", name,
                        (bench::thread_cpu_ms() - t0) / RUNS, static_cast<unsigned long long>(matches.size()),
                        found ? static_cast<long long>(*found) : -1LL);
            model->remove_search((*s)->id);
        };
        const uint64_t mid = model->size() / 2;
        time_find("dense (1 in 10), found by the walk", "(?i)error", mid, true);
        time_find("rare (about 1,000), every match looked up", "took 976 ms", mid, true);
        time_find("100,000 matches all above: walk, then look-ups", "request [0-9]{1,5} ", mid, true);
    }

    view.show_timeline = true;
    print("... with the timeline shown", measure(ctx, draw_view, frames / 4));

    // A screen of lines of 10 MB each (one record on every row: the table's cost, not the
    // store's memory), beside a screen of short lines.
    {
        auto make = [](std::string text) {
            LogData::Fields f;
            f.stream = StreamIdentity::make("shop-7d9f8c6b5-x2kqp", "app");
            f.raw = std::move(text);
            return LogData::create(std::move(f));
        };
        std::string long_text;
        long_text.reserve(10'000'000);
        while (long_text.size() < 10'000'000)
            long_text += "GET /api/v1/items?page=42 200 ";
        const std::vector<LogDataPtr> short_rows(100, make("GET /api/v1/items?page=42 200"));
        const std::vector<LogDataPtr> long_rows(100, make(std::move(long_text)));
        LogDataTable table;
        print("table of short lines",
              measure(
                  ctx, [&] { table.show("bench", RecordRows(short_rows), std::nullopt); }, frames));
        print("table of 10 MB lines",
              measure(
                  ctx, [&] { table.show("bench", RecordRows(long_rows), std::nullopt); }, frames));
        table.wrap = true;
        print("table of 10 MB lines, wrapped",
              measure(
                  ctx, [&] { table.show("bench", RecordRows(long_rows), std::nullopt); }, frames));
    }

    // The filter: a model of structured (logfmt) lines with levels, two field columns shown,
    // the table filtered to the lines of one search at level Warn or above, against the same
    // view unfiltered; and what building the filter costs, first and after new lines.
    {
        auto fmodel = LogModel::create_manual({});
        const LineSinkPtr sink = fmodel->sink("shop-7d9f8c6b5-x2kqp", "app");
        const char* levels[] = {"info", "info", "debug", "info", "warn", "info", "error", "info"};
        auto fill = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                const int64_t ms = static_cast<int64_t>(i) * 10;
                const int64_t sec = 1714816800 + ms / 1000;
                const int64_t day = sec % 86400;
                std::string line = fmt::format(
                    "2024-05-04T{:02}:{:02}:{:02}.{:03}000000Z level={} msg=\"{} request {}\" took={}",
                    day / 3600, day / 60 % 60, day % 60, ms % 1000, levels[i % 8], words[i % 10], i, i % 977);
                if (sink->offer(line) == SinkStatus::Full) {
                    fmodel->pump();
                    (void)sink->offer(line);
                }
            }
            fmodel->pump();
        };
        fill(0, lines);
        auto timeout = fmodel->search(std::nullopt, "timeout", "timeout", std::nullopt);
        fmodel->pump();
        LogView fview(app_ctx, request, fmodel);
        fview.look.field_columns = {"level", "took"};
        auto draw = [&] {
            const ImVec2 p = ImGui::GetCursorScreenPos();
            fview.show(ImRect(p, ImVec2(p.x + ImGui::GetContentRegionAvail().x,
                                        p.y + ImGui::GetContentRegionAvail().y)),
                       app_ctx);
        };
        fview.follow = false;
        {
            const auto r = fmodel->read();
            fview.findings.show_in_log = ShowInLog{false, r[r.size() / 2]->id()};
        }
        print("2 field columns, filter off", measure(ctx, draw, frames));
        fview.filter_searches = true;
        fview.hidden_searches.clear();
        fview.min_level = LogLevel::Warn;
        (void)timeout;
        print("2 field columns, filter on", measure(ctx, draw, frames));
        std::printf("filtered rows: %llu of %zu\n", static_cast<unsigned long long>(fview.get_row_count()),
                    fmodel->size());

        RowFilterSpec spec;
        spec.show = {(*timeout)->id};
        spec.min_level = LogLevel::Warn;
        spec.context = 2;
        for (int round = 0; round < 2; ++round) {
            RowFilter filter;
            const auto r = fmodel->read();
            double t0 = bench::thread_cpu_ms();
            filter.update(*r.snapshot(), spec);
            std::printf("filter built over %zu lines: %.2f ms CPU (%zu leaves)\n", fmodel->size(),
                        bench::thread_cpu_ms() - t0, filter.recomputed());
            fill(fmodel->size(), fmodel->size() + 1000);
            const auto r2 = fmodel->read();
            t0 = bench::thread_cpu_ms();
            filter.update(*r2.snapshot(), spec);
            std::printf("... after 1,000 more lines: %.3f ms CPU (%zu leaves)\n", bench::thread_cpu_ms() - t0,
                        filter.recomputed());
            if (round == 0) fill(fmodel->size(), fmodel->size() + 4 * lines);  // then five times as many
        }
        fmodel->close();
    }

    model->close();
    ui::destroy_ui_state(ctx);
    ImGui::DestroyContext(ctx);
    return 0;
}

// What the system faces behind the embedded fonts cost, and when. Start-up builds the atlas from
// the embedded faces alone; the first line of a script they lack (CJK, Arabic, emoji) makes the
// program load fontconfig, look the characters up and rebuild the atlas between two frames. This
// prints the start-up atlas build, that first lookup and rebuild, and a rebuild with the system
// faces in (what a later change of scale costs), each the median of several rounds in fresh
// contexts (fontconfig itself loads once per process: that first round is printed apart), in CPU
// and wall time.
//
//   bench_ui_fonts [rounds]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <imgui.h>

#include "bench_clock.h"
#include "ui/fonts.h"
#include "ui/ui_state.h"
#include "ui/widgets.h"

using namespace varneth;

namespace {

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Cost {
    double cpu = 0;
    double wall = 0;
};

template <class F>
Cost measure(F&& f) {
    const double c0 = bench::thread_cpu_ms(), w0 = wall_ms();
    f();
    return {bench::thread_cpu_ms() - c0, wall_ms() - w0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Lines of the scripts the embedded faces lack.
constexpr const char* FOREIGN_LINES[] = {
    "\u65E5\u672C\u8A9E\u306E\u30ED\u30B0 \u4E2D\u6587\u65E5\u5FD7",
    "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
    "\U0001F600 \U0001F680 \U0001F525",
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> start_cpu, start_wall, first_cpu, first_wall, again_cpu, again_wall;
    size_t faces = 0;
    bool start_clean = true;
    for (int r = 0; r < rounds; ++r) {
        ImGuiContext* ctx = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1600, 900);
        io.DeltaTime = 1.0f / 60;
        const Cost start = measure([&] { ui::install_fonts(ctx); });
        ui::UiState& state = ui::ui_state(ctx);
        start_clean = start_clean && state.fallback_faces.empty();
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
        // A frame shows the lines (noting the characters the fonts lack); between this frame and
        // the next the program looks them up and rebuilds the atlas.
        ImGui::NewFrame();
        ImGui::Begin("lines");
        for (const char* line : FOREIGN_LINES)
            ui::label(line);
        ImGui::End();
        ImGui::Render();
        const Cost first = measure([&] { ui::apply_pending_glyphs(ctx); });
        faces = state.fallback_faces.size();
        const Cost again = measure([&] { ui::build_font_atlas(ctx, 1.0f); });
        start_cpu.push_back(start.cpu);
        start_wall.push_back(start.wall);
        first_cpu.push_back(first.cpu);
        first_wall.push_back(first.wall);
        again_cpu.push_back(again.cpu);
        again_wall.push_back(again.wall);
        ui::destroy_ui_state(ctx);
        ImGui::DestroyContext(ctx);
    }
    std::printf("median of %d rounds, each in a fresh context\n", rounds);
    std::printf("%-52s cpu %7.1f ms  wall %7.1f ms  (system faces: %s)\n", "start-up atlas (embedded faces)",
                median(start_cpu), median(start_wall), start_clean ? "none" : "SOME");
    std::printf("%-52s cpu %7.1f ms  wall %7.1f ms  (%zu system faces)\n",
                "first foreign lines of the process (fontconfig loads)", first_cpu[0], first_wall[0], faces);
    std::printf("%-52s cpu %7.1f ms  wall %7.1f ms\n", "first foreign lines of a context: lookup, rebuild",
                median(first_cpu), median(first_wall));
    std::printf("%-52s cpu %7.1f ms  wall %7.1f ms\n", "rebuild with the system faces in", median(again_cpu),
                median(again_wall));
    return start_clean ? 0 : 1;
}

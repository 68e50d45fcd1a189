// Varneth: the entry point. Sets up the diagnostic log and runs the application shell.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "app/varneth_app.h"
#include "app/view_factories.h"
#include "core/log.h"
#include "ui/glib_log.h"
#include "ui/icon.h"
#include "ui/resources.h"
#include "ui/shell.h"

namespace {
constexpr std::string_view LOG_TARGET = "varneth::main";
}

int main() {
    using namespace varneth;
    const auto started = std::chrono::steady_clock::now();
    auto guard = log::init();
    if (!guard)
        std::cerr << "Failed to init logger: " << log::escape_controls(guard.error().to_string()) << '\n';
    ui::install_glib_log_forwarding();

    auto icon = ui::decode_icon(ui::icon_png());
    if (!icon) {
        std::cerr << "Failed to load app icon\n";
        return 1;
    }

    ui::ShellOptions options;
    options.title = "Varneth";
    options.width = 1600;
    options.height = 800;
    options.icon = std::move(*icon);
    options.started = started;
    // The window test asks for a strip of every icon glyph.
    const char* sample = std::getenv("VARNETH_GLYPH_SAMPLE");
    const bool glyph_sample = sample && std::string_view(sample) == "1";
    // The application owns every thread it starts: when run_shell returns, all are joined.
    auto ran = ui::run_shell(
        std::move(options),
        [glyph_sample](ImGuiContext* ctx, KvStore* storage) -> Result<std::unique_ptr<ui::ShellApp>> {
            auto app = make_varneth_app(ctx, storage, make_view_factories());
            if (!app) return std::unexpected(std::move(app.error()));
            (*app)->set_show_glyph_sample(glyph_sample);
            return std::unique_ptr<ui::ShellApp>(std::move(*app));
        });
    if (!ran) {
        LOG_ERROR("Failed to run: {}", ran.error().to_string());
        std::cerr << "Failed to run: " << log::escape_controls(ran.error().to_string()) << '\n';
        return 1;
    }
    return 0;
}

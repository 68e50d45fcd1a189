// Varneth: the entry point. Sets up the diagnostic log and runs the application shell.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/varneth_app.h"
#include "app/view_factories.h"
#include "core/log.h"
#include "ui/fonts.h"
#include "ui/glib_log.h"
#include "ui/icon.h"
#include "ui/resources.h"
#include "ui/shell.h"

namespace {
constexpr std::string_view LOG_TARGET = "varneth::main";
}

int main(int argc, char** argv) {
    using namespace varneth;
    const auto started = std::chrono::steady_clock::now();
    // The command line is read before anything else: a bad argument opens no window.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command_line = parse_command_line(args);
    std::optional<FollowRule> rule;
    if (command_line && command_line->rule) {
        auto kubeconfig = load_kubeconfig();
        if (!kubeconfig) {
            command_line = std::unexpected(kubeconfig.error());
        } else if (auto resolved = resolve_rule(*command_line, *kubeconfig); !resolved) {
            command_line = std::unexpected(resolved.error());
        } else {
            rule = std::move(*resolved);
        }
    }
    if (!command_line) {
        std::cerr << "varneth: " << command_line.error().to_string() << "\n"
                  << "Try 'varneth --help' for more information.\n";
        return 2;
    }
    if (command_line->action == CommandLine::Action::Help) {
        std::cout << usage_text();
        return 0;
    }
    if (command_line->action == CommandLine::Action::Version) {
        std::cout << version_text();
        return 0;
    }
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
    options.prebuild_fonts = ui::build_initial_font_atlas;
    // The window test asks for a strip of every icon glyph.
    const char* sample = std::getenv("VARNETH_GLYPH_SAMPLE");
    const bool glyph_sample = sample && std::string_view(sample) == "1";
    // The application owns every thread it starts: when run_shell returns, all are joined.
    auto ran = ui::run_shell(
        std::move(options),
        [glyph_sample, rule](ImGuiContext* ctx, KvStore* storage) -> Result<std::unique_ptr<ui::ShellApp>> {
            auto app = make_varneth_app(ctx, storage, make_view_factories());
            if (!app) return std::unexpected(std::move(app.error()));
            (*app)->set_show_glyph_sample(glyph_sample);
            // The view of the command line opens with the first frame.
            if (rule) (*app)->ctx().publish(LoadLogs{rule_request(*rule)});
            return std::unique_ptr<ui::ShellApp>(std::move(*app));
        });
    if (!ran) {
        LOG_ERROR("Failed to run: {}", ran.error().to_string());
        std::cerr << "Failed to run: " << log::escape_controls(ran.error().to_string()) << '\n';
        return 1;
    }
    return 0;
}

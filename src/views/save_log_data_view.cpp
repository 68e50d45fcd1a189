#include "views/save_log_data_view.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <mutex>

#include "core/log.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::views::save_log_data_view";

// GTK 3 is loaded when the first save dialog opens, not at start: linked into the program it
// brought a hundred shared libraries whose loading delayed the window by a tenth of a second or
// more. GLib itself stays linked, so its log forwarding is in place before GTK arrives.
struct Gtk {
    decltype(&gtk_init_check) init_check = nullptr;
    decltype(&gtk_file_chooser_dialog_new) dialog_new = nullptr;
    decltype(&gtk_file_chooser_set_do_overwrite_confirmation) set_overwrite_confirmation = nullptr;
    decltype(&gtk_file_filter_new) filter_new = nullptr;
    decltype(&gtk_file_filter_set_name) filter_set_name = nullptr;
    decltype(&gtk_file_filter_add_pattern) filter_add_pattern = nullptr;
    decltype(&gtk_file_chooser_add_filter) add_filter = nullptr;
    decltype(&gtk_dialog_run) dialog_run = nullptr;
    decltype(&gtk_file_chooser_get_filename) get_filename = nullptr;
    decltype(&gtk_widget_destroy) widget_destroy = nullptr;
    decltype(&gtk_events_pending) events_pending = nullptr;
    decltype(&gtk_main_iteration) main_iteration = nullptr;
};

template <class F>
bool resolve(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    if (!out) LOG_ERROR("GTK 3 lacks {}", name);
    return out != nullptr;
}

// Loads GTK and opens its display once; null when either fails (logged once).
const Gtk* gtk() {
    static std::once_flag once;
    static Gtk g;
    static bool ok = false;
    std::call_once(once, [] {
        // Global, as when linked: modules GTK loads later find its symbols.
        void* lib = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (!lib) {
            LOG_ERROR("Cannot load GTK 3 for the save dialog: {}", dlerror());
            return;
        }
        ok = resolve(lib, "gtk_init_check", g.init_check) &&
             resolve(lib, "gtk_file_chooser_dialog_new", g.dialog_new) &&
             resolve(lib, "gtk_file_chooser_set_do_overwrite_confirmation", g.set_overwrite_confirmation) &&
             resolve(lib, "gtk_file_filter_new", g.filter_new) &&
             resolve(lib, "gtk_file_filter_set_name", g.filter_set_name) &&
             resolve(lib, "gtk_file_filter_add_pattern", g.filter_add_pattern) &&
             resolve(lib, "gtk_file_chooser_add_filter", g.add_filter) &&
             resolve(lib, "gtk_dialog_run", g.dialog_run) &&
             resolve(lib, "gtk_file_chooser_get_filename", g.get_filename) &&
             resolve(lib, "gtk_widget_destroy", g.widget_destroy) &&
             resolve(lib, "gtk_events_pending", g.events_pending) &&
             resolve(lib, "gtk_main_iteration", g.main_iteration);
        if (ok && !g.init_check(nullptr, nullptr)) {
            LOG_ERROR("Cannot open the display for the save dialog");
            ok = false;
        }
        // The library stays loaded: GTK cannot be unloaded once initialised.
    });
    return ok ? &g : nullptr;
}

}  // namespace

std::function<std::optional<std::string>()> SaveLogDataView::choose_path = gtk_choose_save_path;

std::optional<std::string> gtk_choose_save_path() {
    const Gtk* g = gtk();
    if (!g) return std::nullopt;
    GtkWidget* dialog = g->dialog_new("Save File", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                      GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    // The checked casts (GTK_FILE_CHOOSER, GTK_DIALOG) would need GTK's type functions as well;
    // the dialog is all three.
    auto* chooser = reinterpret_cast<GtkFileChooser*>(dialog);
    g->set_overwrite_confirmation(chooser, TRUE);
    GtkFileFilter* filter = g->filter_new();
    g->filter_set_name(filter, "Logfile");
    g->filter_add_pattern(filter, "*.log");
    g->add_filter(chooser, filter);
    std::optional<std::string> path;
    if (g->dialog_run(reinterpret_cast<GtkDialog*>(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = g->get_filename(chooser)) {
            path = name;
            g_free(name);
        }
    }
    g->widget_destroy(dialog);
    while (g->events_pending())
        g->main_iteration();
    return path;
}

void SaveLogDataView::save(const std::shared_ptr<LogModel>& model, ExportFields fields, ToastQueue& toasts) {
    const auto path = choose_path ? choose_path() : std::nullopt;
    if (!path) return;
    Promise<void> outcome;
    if (model) {
        outcome = model->save(*path, fields);
    } else {
        auto [sender, promise] = make_promise<void>();
        start_log_export(RuntimeHandle(), std::nullopt, *path, fields, std::move(sender));
        outcome = std::move(promise);
    }
    toasts.error_if_failed(std::move(outcome), "Failed to save the log to " + *path);
}

}  // namespace varneth

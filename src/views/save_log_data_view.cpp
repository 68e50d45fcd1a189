#include "views/save_log_data_view.h"

#include <gtk/gtk.h>

namespace varneth {

std::function<std::optional<std::string>()> SaveLogDataView::choose_path = gtk_choose_save_path;

std::optional<std::string> gtk_choose_save_path() {
    static const bool gtk_ok = gtk_init_check(nullptr, nullptr);
    if (!gtk_ok) return std::nullopt;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Save File", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Logfile");
    gtk_file_filter_add_pattern(filter, "*.log");
    gtk_file_chooser_add_filter(chooser, filter);
    std::optional<std::string> path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
            path = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
    return path;
}

void SaveLogDataView::save(const std::shared_ptr<LogModel>& model, ExportFields fields) {
    const auto path = choose_path ? choose_path() : std::nullopt;
    if (!path) return;
    if (model)
        model->save(*path, fields);
    else
        start_log_export(RuntimeHandle(), std::nullopt, *path, fields);
}

}  // namespace varneth

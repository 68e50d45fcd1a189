#pragma once
// "Save log to disk": the native save dialog on the GUI thread, then the chosen file is written
// in the background from the log view's model.

#include <functional>
#include <optional>
#include <string>

#include "core/toasts.h"
#include "logs/log_model.h"

namespace varneth {

struct SaveLogDataView {
    // Asks for the file name; nothing when cancelled or when the dialog cannot be shown.
    // Replaceable, so tests choose the path without a dialog.
    static std::function<std::optional<std::string>()> choose_path;

    // Blocks while the dialog is open; the writing goes on in the background. Without a model
    // (no log was ever loaded) the chosen file is left empty. A file that cannot be created or
    // written becomes an error notice in `toasts` naming the file and the reason.
    static void save(const std::shared_ptr<LogModel>& model, ExportFields fields, ToastQueue& toasts);
};

// The GTK 3 dialog: "Save File", Cancel and Save, overwrite confirmation, filter "Logfile".
std::optional<std::string> gtk_choose_save_path();

}  // namespace varneth

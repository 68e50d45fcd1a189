#pragma once
// Forwards GLib and GTK messages (g_log, g_warning, ...) into the diagnostic log, under the
// targets "glib", "gtk", "gdk" and so on.

#include <string>
#include <string_view>

namespace varneth::ui {

// Installs the forwarding once per process; later calls do nothing.
void install_glib_log_forwarding();

// The log target of a GLib log domain: "GLib-GObject" -> "glib", "Gtk" -> "gtk".
std::string glib_log_target(std::string_view domain);

}  // namespace varneth::ui

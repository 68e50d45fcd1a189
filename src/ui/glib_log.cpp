/*
 * Routes GLib's structured log output into the program's own log: once the writer is installed,
 * each record has its domain turned into a target and its flags into a level, and is emitted if
 * that pair is enabled.
 */
#include "ui/glib_log.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/log.h"

namespace varneth::ui {

namespace {

// Tests bits instead of comparing values, because GLib may add fatal or recursion flags; unmatched
// levels fall through to Debug.
log::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    return log::Level::Debug;
}

GLogWriterOutput write_to_log(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    std::string_view domain, message;
    for (gsize i = 0; i < n_fields; ++i) {
        const std::string_view key = fields[i].key;
        if (!fields[i].value) continue;
        const auto* text = static_cast<const char*>(fields[i].value);
        // A negative length marks a NUL-terminated value; otherwise exactly that many bytes count.
        const size_t len = fields[i].length < 0 ? std::char_traits<char>::length(text)
                                                : static_cast<size_t>(fields[i].length);
        if (key == "GLIB_DOMAIN") domain = std::string_view(text, len);
        if (key == "MESSAGE") message = std::string_view(text, len);
    }
    const std::string target = glib_log_target(domain);
    const log::Level level = level_of(flags);
    if (log::enabled(level, target)) log::emit(level, target, message);
    // Filtered messages count as handled too, not as failed writes.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

// "GLib-GIO" becomes "glib" and "Gtk" becomes "gtk", so one target covers a whole family.
std::string glib_log_target(std::string_view domain) {
    if (domain.empty()) return "glib";
    std::string lower(domain);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // "GLib-GObject", "GLib-GIO", "Gtk", "Gdk": the family before the dash.
    if (auto dash = lower.find('-'); dash != std::string::npos) lower.resize(dash);
    return lower;
}

void install_glib_log_forwarding() {
    static std::atomic<bool> installed{false};
    // GLib accepts a writer only once per process; the atomic exchange lets just the first caller
    // through, even across threads.
    if (installed.exchange(true)) return;
    g_log_set_writer_func(write_to_log, nullptr, nullptr);
}

}  // namespace varneth::ui

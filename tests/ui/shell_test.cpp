// Pieces of the window shell that run without a display: the stored window geometry, the icon,
// and GLib messages reaching the diagnostic log.

#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>

#include "core/log.h"
#include "support/test_env.h"
#include "ui/glib_log.h"
#include "ui/icon.h"
#include "ui/resources.h"
#include "ui/shell.h"

namespace varneth::ui_test {
namespace {

// The tests call the shell's helpers directly and check what comes back. A geometry is formatted
// and parsed and must return equal, while a wrong field count, letters, an inner space and zero,
// negative or oversized dimensions give no value; a negative position such as -20 is fine. The log
// test depends on its order: open a logger on a temporary directory, install it, forward GLib's
// messages, flush, then read the files.
TEST(WindowGeometry, ReadsBackWhatItWritesAndRejectsTheRest) {
    const ui::WindowGeometry g{-20, 35, 1600, 800};
    EXPECT_EQ(ui::parse_geometry(ui::format_geometry(g)), g);
    for (const char* bad :
         {"", "1,2,3", "1,2,3,4,5", "a,2,3,4", "1,2,0,4", "1,2,3,-4", "1,2,70000,4", "1, 2,3,4"}) {
        EXPECT_FALSE(ui::parse_geometry(bad)) << "'" << bad << "'";
    }
}

TEST(Icon, TheEmbeddedIconDecodesTo128Square) {
    auto icon = ui::decode_icon(ui::icon_png());
    ASSERT_TRUE(icon) << icon.error().to_string();
    EXPECT_EQ(icon->width, 128);
    EXPECT_EQ(icon->height, 128);
    EXPECT_EQ(icon->rgba.size(), 128u * 128u * 4u);
    // The first four bytes match the PNG signature and the rest do not, so a decoder that looked
    // no further than the prefix would be caught.
    const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(ui::decode_icon(junk));
}

TEST(GlibLog, TargetsNameTheLibraryFamily) {
    EXPECT_EQ(ui::glib_log_target("GLib-GObject"), "glib");
    EXPECT_EQ(ui::glib_log_target("GLib"), "glib");
    EXPECT_EQ(ui::glib_log_target("Gtk"), "gtk");
    EXPECT_EQ(ui::glib_log_target("Gdk"), "gdk");
    EXPECT_EQ(ui::glib_log_target(""), "glib");
}

TEST(GlibLog, MessagesReachTheLogUnderTheirTargets) {
    test::TempDir dir("varneth-glib-log");
    auto logger = log::Logger::open(log::LoggerOptions{
        .dir = dir.path(), .filter = log::Filter::parse("gtk=warn,glib=error"), .ansi = false});
    ASSERT_TRUE(logger);
    auto guard = log::install(*logger);
    ui::install_glib_log_forwarding();
    g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %s is odd", "w1");
    // Same level as the Gtk message above, but the filter holds glib to error: this warning is
    // dropped, while the critical one below gets through.
    g_log("GLib-GObject", G_LOG_LEVEL_WARNING, "filtered out");
    g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "assertion failed");
    (*logger)->flush();
    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        text += test::read_file(f.path());
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find("gtk: widget w1 is odd"), std::string::npos) << text;
    EXPECT_NE(text.find("glib: assertion failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos) << text;
}

}  // namespace
}  // namespace varneth::ui_test

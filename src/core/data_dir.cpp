/*
 * Picks the data directory from the environment, with the user's passwd entry as the last resort;
 * it only builds the path and creates nothing.
 */
#include "core/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace varneth {

Result<std::filesystem::path> user_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        std::filesystem::path p(xdg);
        if (p.is_absolute()) return p / "varneth";
    }
    std::filesystem::path home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home = pw->pw_dir;
    }
    // A relative HOME ends here too: the passwd entry is consulted only when HOME is unset or
    // empty.
    if (home.empty() || !home.is_absolute()) return make_error("Failed to get project dirs");
    return home / ".local" / "share" / "varneth";
}

}  // namespace varneth

// Varneth: the entry point. Sets up the diagnostic log and runs the application shell.

#include <iostream>

#include "config/config_store.h"
#include "config/kv_store.h"
#include "core/data_dir.h"
#include "core/log.h"

namespace {
constexpr std::string_view LOG_TARGET = "varneth::main";
}

int main() {
    using namespace varneth;
    auto guard = log::init();
    if (!guard) std::cerr << "Failed to init logger: " << guard.error().to_string() << '\n';

    auto dir = user_data_dir();
    std::optional<KvStore> storage;
    if (dir) storage = KvStore::open(*dir / KV_STORE_FILE);
    AppConfig config = load_config(storage ? &*storage : nullptr);
    LOG_INFO("Loaded configuration with {} saved searches", config.saved_searches.size());
    // The window shell is not wired in yet.
    std::cerr << "Varneth " VARNETH_VERSION ": the window is not available in this build yet\n";
    return 0;
}

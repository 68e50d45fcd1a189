#include "config/config_store.h"

namespace varneth {

AppConfig load_config(const KvStore* storage) {
    if (!storage) return default_config();
    const auto text = storage->get(CONFIG_KEY);
    if (!text) return default_config();
    auto parsed = read_config(*text);
    if (!parsed) return default_config();
    return std::move(*parsed);
}

void store_config(const AppConfig& config, KvStore& storage) {
    storage.set(std::string(CONFIG_KEY), write_config(config));
}

}  // namespace varneth

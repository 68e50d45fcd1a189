#pragma once
// Loading and saving the configuration under the key "config" of the shell's storage.

#include "config/app_config.h"
#include "config/kv_store.h"

namespace varneth {

inline constexpr std::string_view CONFIG_KEY = "config";

// The stored configuration, or the default one when there is no storage, no text under
// "config", or a text that cannot be read.
AppConfig load_config(const KvStore* storage);
// Serialises the configuration into the storage under "config".
void store_config(const AppConfig& config, KvStore& storage);

}  // namespace varneth

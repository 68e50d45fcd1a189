#pragma once
// Loading and saving the configuration under the key "config" of the shell's storage.

#include "config/app_config.h"
#include "config/kv_store.h"

namespace varneth {

inline constexpr std::string_view CONFIG_KEY = "config";

// The stored configuration, or the default one when there is no storage or no text under
// "config". A text that cannot be read gives the default configuration, and a saved search whose
// query does not compile is left out; either way the store's file is first kept as a backup, and
// an ERROR line and a notice for the user (in the storage's notices) say so. Also installs the
// merge of "config" that a save uses when another instance changed it too.
AppConfig load_config(KvStore* storage);
// Serialises the configuration into the storage under "config".
void store_config(const AppConfig& config, KvStore& storage);

// The merge of the stored texts of "config" (see merge_config); a text of theirs that cannot be
// read in full is reported as dropped, and ours wins where it cannot be read at all.
KvStore::Merged merge_config_texts(const KvStore::Value& base, const KvStore::Value& ours,
                                   const KvStore::Value& theirs);

}  // namespace varneth

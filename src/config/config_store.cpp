/*
 * Connects the configuration's text form with a key-value store: loading parses the stored text,
 * saving serialises it, and a merge function combines texts changed by two instances. Loading
 * registers that merge before it reads, so it is in place even when nothing is stored yet. Reading
 * is lenient, and whatever had to be left out is reported to the user or to the store.
 */
#include "config/config_store.h"

#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::config";

// The flag is only ever raised, never cleared, and absent text leaves it alone: having nothing
// stored is not a loss. A partly readable text still yields the rest of its configuration.
std::optional<AppConfig> read_lenient(const KvStore::Value& text, bool& dropped_any) {
    if (!text) return std::nullopt;
    std::vector<DroppedSearch> dropped;
    auto c = read_config(*text, &dropped);
    if (!c) {
        dropped_any = true;
        return std::nullopt;
    }
    dropped_any |= !dropped.empty();
    return std::move(*c);
}
}  // namespace

AppConfig load_config(KvStore* storage) {
    if (!storage) return default_config();
    storage->set_merge(std::string(CONFIG_KEY), merge_config_texts);
    const auto text = storage->get(CONFIG_KEY);
    if (!text) return default_config();
    std::vector<DroppedSearch> dropped;
    auto parsed = read_config(*text, &dropped);
    if (parsed && dropped.empty()) return std::move(*parsed);

    // Something is left out: keep what is on disk before a save replaces it.
    auto backup = storage->keep_backup();
    std::string kept;
    if (backup) {
        kept = fmt::format("the old file is kept as {}", backup->string());
    } else {
        kept = fmt::format("it could not be kept as a backup ({}), so the settings will not be saved",
                           backup.error().to_string());
        // Without a backup, a later save would destroy the only copy of what could not be read.
        storage->disable_saving("the configuration could not be kept as a backup");
    }
    if (!parsed) {
        LOG_ERROR("Failed to read the stored configuration ({}); {}", parsed.error(), kept);
        storage->add_notice(fmt::format(
            "The saved configuration could not be read ({}). Started with the default configuration; {}.",
            parsed.error().to_string(), kept));
        return default_config();
    }
    for (const auto& d : dropped) {
        LOG_ERROR("Left out the saved search '{}': {}; {}", d.name, d.reason, kept);
        storage->add_notice(fmt::format("The saved search \"{}\" could not be read and is left out ({}); {}.",
                                        d.name, d.reason, kept));
    }
    return std::move(*parsed);
}

void store_config(const AppConfig& config, KvStore& storage) {
    storage.set(std::string(CONFIG_KEY), write_config(config));
}

KvStore::Merged merge_config_texts(const KvStore::Value& base, const KvStore::Value& ours,
                                   const KvStore::Value& theirs) {
    bool ignored = false, dropped_theirs = false;
    const std::optional<AppConfig> o = read_lenient(ours, ignored);
    // With ours unreadable no merge is possible, so our text is kept unchanged and any text of
    // theirs counts as dropped.
    if (!o) return {ours, theirs.has_value()};
    const std::optional<AppConfig> t = read_lenient(theirs, dropped_theirs);
    if (!t) return {ours, dropped_theirs};
    // An unreadable base becomes a null pointer, which makes merge_config prefer our settings.
    const std::optional<AppConfig> b = read_lenient(base, ignored);
    return {write_config(merge_config(b ? &*b : nullptr, *o, *t)), dropped_theirs};
}

}  // namespace varneth

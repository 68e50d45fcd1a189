#pragma once
// The shell's key-value storage: string values by key in one file of the data directory
// ("config" holds the configuration, the shell keeps the window geometry). Saves replace the
// file atomically, so a crash or a full disk never leaves a truncated store.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace varneth {

class KvStore {
  public:
    // An unreadable or malformed file gives an empty store (and an ERROR line); a missing one an
    // empty store silently.
    static KvStore open(std::filesystem::path path);

    std::optional<std::string> get(std::string_view key) const;
    void set(std::string key, std::string value);
    void remove(std::string_view key);

    // Writes every entry to a temporary file beside the store, syncs it and renames it over the
    // store. On failure the stored file stays as it was.
    Result<void> flush() const;

    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

    static std::string serialize(const std::map<std::string, std::string, std::less<>>& entries);
    static Result<std::map<std::string, std::string, std::less<>>> parse(std::string_view text);

  private:
    std::filesystem::path path_;
    std::map<std::string, std::string, std::less<>> entries_;
};

// The store's file in the user data directory.
inline constexpr std::string_view KV_STORE_FILE = "app_state.kv";

}  // namespace varneth

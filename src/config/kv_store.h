#pragma once
// The shell's key-value storage: string values by key in one file of the data directory
// ("config" holds the configuration, the shell keeps the window geometry).
//
// Several instances of the program may share the file. A save writes only when something changed
// since this instance last loaded or saved, and merges under an advisory lock: it re-reads the
// file and keeps what other instances saved meanwhile (a three-way merge, by key, with a merge of
// its own for keys that hold structured values). Each save writes a temporary file of its own and
// renames it over the store, so readers see the old or the new store, never a part of one.
//
// A file that cannot be read is kept as a dated backup beside the store before anything is saved
// over it; a directory in the store's place is left alone and nothing is saved.

#include <sys/types.h>
#include <chrono>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace varneth {

class KvStore {
  public:
    using Entries = std::map<std::string, std::string, std::less<>>;
    using Value = std::optional<std::string>;  // nothing: the key is absent

    struct Merged {
        Value value;
        // A part of theirs could not be read and is not in the value: the file on disk is kept
        // as a backup before it is replaced.
        bool dropped_theirs = false;
    };
    // Merges one key that both this instance and another changed: base is the value this
    // instance last loaded or saved, ours its value now, theirs the value on disk.
    using MergeFn = std::function<Merged(const Value& base, const Value& ours, const Value& theirs)>;

    // A missing file gives an empty store silently. A file that cannot be read gives an empty
    // store, is kept as a backup and leaves a notice and an ERROR line; an empty file or a
    // directory leaves a notice too.
    static KvStore open(std::filesystem::path path);

    std::optional<std::string> get(std::string_view key) const;
    void set(std::string key, std::string value);
    void remove(std::string_view key);

    void set_merge(std::string key, MergeFn merge);

    // Whether the entries differ from what this instance last loaded or saved.
    bool changed() const { return entries_ != base_; }

    // When something changed: locks the store, re-reads and merges it, writes the result to a
    // temporary file beside the store, syncs it and renames it over the store. On failure the
    // stored file stays as it was and the next flush tries again.
    Result<void> flush();

    // Keeps the file now at the store's path as "<store>.broken-<UTC time>" beside it, never
    // replacing an earlier backup; asking again for the same file gives the same backup.
    Result<std::filesystem::path> keep_backup();

    // Set when a directory stands in the store's place or an unreadable file could not be kept:
    // nothing is saved over it.
    const std::optional<std::string>& saving_disabled() const { return saving_disabled_; }
    void disable_saving(std::string reason) { saving_disabled_ = std::move(reason); }

    // How long a flush waits for another instance's save to finish before it gives up (and the
    // next flush tries again).
    void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }

    // Texts for the user about the store (an unreadable file kept as a backup, ...), each taken
    // once.
    void add_notice(std::string text) { notices_.push_back(std::move(text)); }
    std::vector<std::string> take_notices() { return std::exchange(notices_, {}); }

    const std::filesystem::path& path() const { return path_; }
    const Entries& entries() const { return entries_; }

    static std::string serialize(const Entries& entries);
    // Takes LF or CRLF line ends.
    static Result<Entries> parse(std::string_view text);

  private:
    // As keep_backup; `fresh` tells whether this call made the backup.
    Result<std::filesystem::path> keep_backup(bool& fresh);

    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime_ns = 0;
        bool operator==(const FileId&) const = default;
    };

    std::filesystem::path path_;
    Entries entries_;
    Entries base_;  // as last loaded or saved by this instance
    std::map<std::string, MergeFn, std::less<>> merges_;
    std::optional<std::string> saving_disabled_;
    std::chrono::milliseconds lock_wait_{std::chrono::seconds(5)};
    std::vector<std::string> notices_;
    std::optional<std::pair<FileId, std::filesystem::path>> backup_;
};

// The three-way merge of a save: per key, the side that changed it since `base` wins; when both
// did, the key's merge function decides, or else ours. `dropped_theirs` is set when a merge
// function could not keep all of theirs.
KvStore::Entries merge_entries(const KvStore::Entries& base, const KvStore::Entries& ours,
                               const KvStore::Entries& theirs,
                               const std::map<std::string, KvStore::MergeFn, std::less<>>& merges,
                               bool& dropped_theirs);

// The store's file in the user data directory.
inline constexpr std::string_view KV_STORE_FILE = "app_state.kv";

}  // namespace varneth

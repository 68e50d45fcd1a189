#pragma once
// Where a log store keeps what does not fit its memory budget: the oldest text moves to
// append-only segment files in the user's cache directory ($XDG_CACHE_HOME/varneth when that is
// an absolute path, else ~/.cache/varneth), mapped into memory when read.
//
// Each process works in a directory of its own below it ("run-<pid>-<random>", mode 0700) and
// holds a lock on the file "lock" inside for as long as it runs. A directory whose lock nobody
// holds belongs to a process that is gone (the lock dies with its process, whatever the process
// id became since), and is removed: at the program's start and when the first store spills.
// Two running instances never touch each other's files. A store's files (mode 0600) are removed
// when the store is gone.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace varneth {

// The memory the stores may use before they move text to disk. Shared by every store of the
// process unless a store is given one of its own.
class MemoryBudget {
  public:
    explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
    void add(int64_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    int64_t used() const { return used_.load(std::memory_order_relaxed); }
    uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    void set_limit(uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
    bool over() const { return used() > static_cast<int64_t>(limit()); }

    // The process-wide budget, initially default_memory_budget().
    static const std::shared_ptr<MemoryBudget>& process();

  private:
    std::atomic<int64_t> used_{0};
    std::atomic<uint64_t> limit_;
};

// A quarter of the machine's memory, at most 4 GiB.
uint64_t default_memory_budget();

// $XDG_CACHE_HOME/varneth (absolute paths only), else $HOME/.cache/varneth.
Result<std::filesystem::path> spill_root();

// Removes the directories below `root` of processes that are gone; returns how many.
size_t clean_stale_spill_dirs(const std::filesystem::path& root);

// One process's own directory below a root, locked while the object lives and removed with it.
class SpillDir {
  public:
    // Makes `root` (0700) when missing, removes stale directories, then makes and locks a fresh
    // directory of this process.
    static Result<std::shared_ptr<SpillDir>> create(const std::filesystem::path& root);
    // The one of this process below spill_root(), made on first use.
    static Result<std::shared_ptr<SpillDir>> process();
    ~SpillDir();
    SpillDir(const SpillDir&) = delete;
    SpillDir& operator=(const SpillDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    SpillDir(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// One segment file, open for reading and appending; removed when the last user lets go.
class SegmentFile {
  public:
    SegmentFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~SegmentFile();
    SegmentFile(const SegmentFile&) = delete;
    SegmentFile& operator=(const SegmentFile&) = delete;
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    int fd_;
};

struct SpillPlace {
    std::shared_ptr<SegmentFile> file;
    off_t offset = 0;  // page aligned
};

// Appends blocks to a store's segment files, starting a new file every SEGMENT_BYTES.
class SpillWriter {
  public:
    static constexpr off_t SEGMENT_BYTES = off_t{1} << 30;

    // `dir`: where the files go; `keep`: what keeps that directory (the process's SpillDir),
    // may be null. `name`: the files' name stem.
    SpillWriter(std::filesystem::path dir, std::shared_ptr<const void> keep, std::string name);

    // Writes the parts one after the other at a page-aligned place. On failure (a full disk)
    // nothing stays written and the error says why.
    Result<SpillPlace> write(std::span<const std::string_view> parts);

  private:
    std::filesystem::path dir_;
    std::shared_ptr<const void> keep_;
    std::string name_;
    std::shared_ptr<SegmentFile> file_;
    off_t size_ = 0;
    int files_made_ = 0;
};

}  // namespace varneth

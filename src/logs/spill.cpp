/*
 * Gives a process a private, locked directory on disk and writes blocks of text into segment files
 * there. SpillDir::process() finds the root, has create() sweep out directories left by dead
 * processes, and keeps the new one for later calls. A SpillWriter then appends blocks and returns
 * each one's file and offset; the shared SegmentFile stays until the last SpillPlace and the
 * writer have let go of it. An flock held on an open descriptor is what tells a live directory
 * from a stale one.
 */
#include "logs/spill.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/log.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::logs::spill";
constexpr std::string_view RUN_PREFIX = "run-";
constexpr std::string_view LOCK_NAME = "lock";

std::string errno_text() {
    return std::strerror(errno);
}

// Makes `dir` with mode 0700 when missing; an existing one is left as it is unless it is ours
// to tighten.
Result<void> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    // A failure here is not reported, since the mkdir below then fails and gives the reason.
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return make_error("cannot make {}: {}", dir.string(), errno_text());
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return make_error("cannot read {}: {}", dir.string(), errno_text());
    if (!S_ISDIR(st.st_mode)) return make_error("{} is not a directory", dir.string());
    // An existing directory of ours with mode 0755 has 0055 left under the mask and is tightened;
    // one owned by another user is not touched.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) ::chmod(dir.c_str(), 0700);
    return {};
}

// True when nobody holds the lock of the directory (its process is gone). A directory without a
// lock file counts as gone only when its process id names no running process.
bool owner_gone(const std::filesystem::path& dir, std::string_view name) {
    const int fd = ::open((dir / LOCK_NAME).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // An flock belongs to the open file description, not to the process, so this attempt also
        // fails on a directory that this very process holds. LOCK_NB makes it answer at once.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);  // also gives the lock back
        return free;
    }
    // "run-<pid>-...": made but never locked (the process died in between), or not ours.
    const std::string_view rest = name.substr(RUN_PREFIX.size());
    // For "run-812-0a1b" the id is "812", and the directory is stale when /proc/812 does not
    // exist. A name without a plain number there is kept.
    const size_t dash = rest.find('-');
    const std::string pid(rest.substr(0, dash));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    return ::access(("/proc/" + pid).c_str(), F_OK) != 0;
}

}  // namespace

// ---- MemoryBudget ----

uint64_t default_memory_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    constexpr uint64_t MAX = uint64_t{4} << 30;
    // When the system does not tell its memory size, the cap itself is the budget. With 8 GiB the
    // result is 2 GiB; from 16 GiB on it is 4 GiB.
    if (pages <= 0 || page <= 0) return MAX;
    return std::min<uint64_t>(static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 4, MAX);
}

const std::shared_ptr<MemoryBudget>& MemoryBudget::process() {
    static const auto budget = std::make_shared<MemoryBudget>(default_memory_budget());
    return budget;
}

// ---- directories ----

Result<std::filesystem::path> spill_root() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "varneth";
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return make_error("no cache directory: HOME is not set");
    return std::filesystem::path(home) / ".cache" / "varneth";
}

size_t clean_stale_spill_dirs(const std::filesystem::path& root) {
    size_t removed = 0;
    std::error_code ec;
    // A root that is missing or unreadable sets ec and gives an empty loop, so the answer is 0.
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(RUN_PREFIX) || !entry.is_directory(ec)) continue;
        if (!owner_gone(entry.path(), name)) continue;
        std::error_code rm;
        std::filesystem::remove_all(entry.path(), rm);
        if (rm)
            LOG_ERROR("Failed to remove the stale cache directory {}: {}", entry.path().string(),
                      rm.message());
        else
            ++removed;
    }
    return removed;
}

Result<std::shared_ptr<SpillDir>> SpillDir::create(const std::filesystem::path& root) {
    if (auto r = make_private_dir(root); !r) return std::unexpected(r.error());
    clean_stale_spill_dirs(root);
    std::random_device rd;
    const auto path = root / fmt::format("{}{}-{:08x}{:08x}", RUN_PREFIX, ::getpid(), rd(), rd());
    // Unlike for the root, an existing directory is an error here, because it would belong to
    // somebody else.
    if (::mkdir(path.c_str(), 0700) != 0)
        return make_error("cannot make {}: {}", path.string(), errno_text());
    // Without O_CLOEXEC a program started from this process would inherit the descriptor and could
    // keep the lock held after this process has ended.
    const int fd = ::open((path / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Read before close() and remove_all(), which may change errno.
        const std::string why = errno_text();
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        return make_error("cannot lock {}: {}", path.string(), why);
    }
    return std::shared_ptr<SpillDir>(new SpillDir(path, fd));
}

Result<std::shared_ptr<SpillDir>> SpillDir::process() {
    static std::mutex mutex;
    static std::shared_ptr<SpillDir> dir;
    std::lock_guard lock(mutex);
    // A failure is not remembered: dir stays null and the next call tries again.
    if (dir) return dir;
    auto root = spill_root();
    if (!root) return std::unexpected(root.error());
    auto made = create(*root);
    if (!made) return std::unexpected(made.error());
    dir = *made;
    return dir;
}

SpillDir::~SpillDir() {
    std::error_code ec;
    // The files go while the lock is still held, so another process does not take the directory
    // for a stale one during the removal.
    std::filesystem::remove_all(path_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// ---- files ----

SegmentFile::~SegmentFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

SpillWriter::SpillWriter(std::filesystem::path dir, std::shared_ptr<const void> keep, std::string name)
    : dir_(std::move(dir)), keep_(std::move(keep)), name_(std::move(name)) {}

Result<SpillPlace> SpillWriter::write(std::span<const std::string_view> parts) {
    size_t total = 0;
    for (auto p : parts)
        total += p.size();
    // A block larger than SEGMENT_BYTES still goes into one piece, in a file of its own. The file
    // left behind lives on through the places that refer to it.
    if (!file_ || size_ + static_cast<off_t>(total) > SEGMENT_BYTES) {
        const auto path = dir_ / fmt::format("{}-{}.seg", name_, files_made_);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return make_error("cannot make {}: {}", path.string(), errno_text());
        ++files_made_;
        file_ = std::make_shared<SegmentFile>(path, fd);
        size_ = 0;
    }
    const off_t page = ::sysconf(_SC_PAGESIZE);
    // Rounds up to a whole page, because mmap takes no other offsets. With pages of 4096 bytes, a
    // size of 5000 gives 8192, and a size of 8192 stays 8192.
    const off_t start = (size_ + page - 1) / page * page;
    off_t at = start;
    for (auto p : parts) {
        while (!p.empty()) {
            const ssize_t n = ::pwrite(file_->fd(), p.data(), p.size(), at);
            if (n < 0 && errno == EINTR) continue;
            // pwrite may write less than asked, and the loop then goes on with the rest; a result
            // of 0 has to end it, or it would spin.
            if (n <= 0) {
                const std::string why = n < 0 ? errno_text() : std::string("no space left");
                // Give back what this block took, so a full disk keeps what it had.
                if (::ftruncate(file_->fd(), size_) != 0) {
                }
                return make_error("cannot write {}: {}", file_->path().string(), why);
            }
            p.remove_prefix(static_cast<size_t>(n));
            at += n;
        }
    }
    // Moved on only after the whole block is written, so a failed block's space is used again by
    // the next one.
    size_ = at;
    return SpillPlace{file_, start};
}

}  // namespace varneth

/*
 * Keeps a string-to-string map in a text file that several running instances may save to. Opening
 * reads and parses the file into the current entries and copies them as the base, the state that
 * later changes are measured against; get, set and remove then work in memory. A flush takes a
 * lock file, reads the disk again, merges base, own and disk entries key by key, and swaps the
 * result in through a temporary file and a rename. A file that cannot be parsed is kept under a
 * backup name before a save may replace it, and if that fails the save is refused.
 */
#include "config/kv_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/time_util.h"

namespace varneth {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view LOG_TARGET = "varneth::config::kv_store";
// Must match the first line of a file exactly, so changing this text makes existing stores count
// as unreadable: they get backed up and the program starts from defaults.
constexpr std::string_view HEADER = "varneth-kv 1";

// Tab separates key from value and a line feed ends the entry, so neither may appear raw; a raw
// carriage return at a line end would be stripped by parse. The backslash is doubled to keep
// decoding unambiguous: C:\new is stored as C:\\new and does not come back with a line feed in it.
void escape_into(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

// Inverse of escape_into. An unknown escape is an error instead of being passed through, so a
// damaged file is noticed and not loaded with altered values.
Result<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // Steps from the backslash to the letter after it; the loop's own increment then skips
        // that letter.
        if (++i >= s.size()) return make_error("dangling backslash");
        switch (s[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return make_error("unknown escape \\{}", s[i]);
        }
    }
    return out;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error("{}", std::strerror(errno));
        }
        // write may accept less than it was given, so the loop goes on with the rest: if 4096 of
        // 16384 bytes were taken, 12288 remain.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Sole owner of a file descriptor, with -1 meaning none. Early returns rely on it to close files,
// and for the store's lock file that close is also what gives up the lock.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // Swapping hands the old descriptor to the source object, which closes it when it is
    // destroyed.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up ownership so the caller can close the descriptor itself and see the result, without
    // a second close from the destructor.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Flushes the directory entry, since fsync on a file need not cover its name. This is best effort:
// failures are not reported. A bare file name has no parent path, so the current directory is
// used.
void sync_dir(const fs::path& file) {
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// What is at the store's path.
struct DiskState {
    // Empty means zero bytes. A file holding just the header line is Ok with no entries.
    enum class Kind { Missing, NotAFile, Empty, Unreadable, Ok };
    Kind kind = Kind::Missing;
    KvStore::Entries entries;
    std::string reason;  // NotAFile, Unreadable
};

DiskState read_disk(const fs::path& path) {
    DiskState d;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOENT alone counts as a missing store. Another failure, such as denied access, must not
        // pass for a first start, or existing settings could be overwritten.
        if (errno == ENOENT) return d;
        d.kind = DiskState::Kind::Unreadable;
        d.reason = std::strerror(errno);
        return d;
    }
    // Checked before opening, because opening a FIFO for reading would block until a writer
    // appears.
    if (!S_ISREG(st.st_mode)) {
        d.kind = DiskState::Kind::NotAFile;
        d.reason = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
        return d;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        d.kind = DiskState::Kind::Unreadable;
        d.reason = std::strerror(errno);
        return d;
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            d.kind = DiskState::Kind::Unreadable;
            d.reason = std::strerror(errno);
            return d;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    if (text.empty()) {
        d.kind = DiskState::Kind::Empty;
        return d;
    }
    auto parsed = KvStore::parse(text);
    if (!parsed) {
        d.kind = DiskState::Kind::Unreadable;
        d.reason = parsed.error().to_string();
        return d;
    }
    d.kind = DiskState::Kind::Ok;
    d.entries = std::move(*parsed);
    return d;
}

// Holds the advisory lock beside the store while one save re-reads, merges and replaces it.
Result<Fd> lock_store(const fs::path& path, std::chrono::milliseconds wait) {
    // The lock sits on its own file because a save replaces the store by rename. A lock on the
    // store itself would stay with the old inode, and the next instance could lock the new one at
    // the same time.
    const fs::path lock_path = path.string() + ".lock";
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return make_error("Failed to open {}: {}", lock_path.string(), std::strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // flock has no timeout, so this polls without blocking. The attempt comes before the
        // deadline check, so even a wait of zero tries once.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return make_error("Failed to lock {}: {}", lock_path.string(), std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline)
            return make_error("{} stayed locked by another instance for {} s", lock_path.string(),
                              std::chrono::duration<double>(wait).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// 0 or the errno of the failure; EEXIST when the target exists.
int copy_exclusive(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) return errno;
    char buf[16384];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (!write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)))) {
            // Zero means success to the caller, so a failed write must yield a nonzero code even
            // if errno was cleared meanwhile.
            err = errno ? errno : EIO;
            break;
        }
    }
    if (!err && ::fsync(out.get()) != 0) err = errno;
    // Removes the partial copy so it cannot be taken for a complete backup. An already existing
    // target is not touched, since that case returned above.
    if (err) ::unlink(to.c_str());
    return err;
}

// Fixed-width, zero-padded fields make names sort by time. The resolution is one second, so two
// backups can get the same stamp; keep_backup adds a number then.
std::string utc_stamp() {
    const CivilTime c = to_civil(DateTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch())));
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

// Turns an absent key into nullopt, so that the merge can treat adding, changing and removing a
// key as plain comparisons.
KvStore::Value value_of(const KvStore::Entries& entries, std::string_view key) {
    if (auto it = entries.find(key); it != entries.end()) return it->second;
    return std::nullopt;
}

}  // namespace

std::string KvStore::serialize(const Entries& entries) {
    std::string out(HEADER);
    out += '\n';
    for (const auto& [k, v] : entries) {
        escape_into(out, k);
        out += '\t';
        escape_into(out, v);
        out += '\n';
    }
    return out;
}

// Accepts what serialize writes, and the same with CRLF line ends. One bad line rejects the whole
// text, so callers never get part of a store. If a key occurs twice, the later line wins.
Result<KvStore::Entries> KvStore::parse(std::string_view text) {
    Entries entries;
    // Keys and values never hold a raw CR (it is written escaped), so a CR before a line feed is
    // the line end of a file that passed through a CRLF tool.
    auto line_at = [&](size_t pos, size_t end) {
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    size_t pos = text.find('\n');
    if (pos == std::string_view::npos || line_at(0, pos) != HEADER) return make_error("not a Varneth store");
    ++pos;
    size_t line_no = 1;
    while (pos < text.size()) {
        ++line_no;
        size_t end = text.find('\n', pos);
        // serialize ends each line with a line feed, so a missing one means the file was truncated
        // and the last value may be incomplete.
        if (end == std::string_view::npos) return make_error("line {} is cut short", line_no);
        const std::string_view line = line_at(pos, end);
        pos = end + 1;
        // The first raw tab is the separator, as tabs within a key are escaped. An empty value is
        // valid, but a line without a tab is not.
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return make_error("line {} has no value", line_no);
        auto key = unescape(line.substr(0, tab));
        auto value = unescape(line.substr(tab + 1));
        if (!key || !value) return make_error("line {} has a bad escape", line_no);
        entries.insert_or_assign(std::move(*key), std::move(*value));
    }
    return entries;
}

// Returns a store whatever is found on disk. Problems become log lines and notices, and saving is
// disabled where it would overwrite something that could not be kept.
KvStore KvStore::open(fs::path path) {
    KvStore store;
    store.path_ = std::move(path);
    const std::string where = store.path_.string();
    DiskState disk = read_disk(store.path_);
    switch (disk.kind) {
        case DiskState::Kind::Missing:
            break;
        case DiskState::Kind::Ok:
            store.entries_ = std::move(disk.entries);
            break;
        // There is no content to preserve, so no backup is made and saving stays enabled.
        case DiskState::Kind::Empty:
            LOG_ERROR("Failed to read app state {}: the file is empty", where);
            store.add_notice(fmt::format(
                "The saved settings in {} were empty. Started with the default settings.", where));
            break;
        case DiskState::Kind::NotAFile:
            LOG_ERROR("Failed to read app state {}: {}; settings will not be saved", where, disk.reason);
            store.add_notice(fmt::format(
                "The saved settings {} cannot be read: {}. Started with the default settings; they will not "
                "be saved there.",
                where, disk.reason));
            store.disable_saving(disk.reason);
            break;
        case DiskState::Kind::Unreadable: {
            // keep_backup also remembers which file it kept. A later flush that finds the same
            // file replaces it without a second backup or notice.
            auto backup = store.keep_backup();
            if (backup) {
                LOG_ERROR("Failed to read app state {}: {}; kept it as {}", where, disk.reason,
                          backup->string());
                store.add_notice(fmt::format(
                    "The saved settings could not be read ({}). Started with the default settings; the old "
                    "file is kept as {}.",
                    disk.reason, backup->string()));
            } else {
                LOG_ERROR(
                    "Failed to read app state {}: {}; failed to keep a backup: {}; settings will not be "
                    "saved",
                    where, disk.reason, backup.error());
                store.add_notice(fmt::format(
                    "The saved settings in {} could not be read ({}) nor kept as a backup ({}). Started with "
                    "the default settings; they will not be saved over that file.",
                    where, disk.reason, backup.error().to_string()));
                store.disable_saving("the unreadable store could not be kept as a backup");
            }
            break;
        }
    }
    // With base and entries equal, the loaded state counts as unchanged; later differences between
    // the two are this instance's own edits.
    store.base_ = store.entries_;
    return store;
}

std::optional<std::string> KvStore::get(std::string_view key) const {
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    return std::nullopt;
}

void KvStore::set(std::string key, std::string value) {
    entries_.insert_or_assign(std::move(key), std::move(value));
}

// Removing an absent key does nothing. A removal needs no marker: flush recognizes it by the key
// being in the base but not in the entries.
void KvStore::remove(std::string_view key) {
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

// The function is called when both sides changed the key to different results. It runs inside
// flush while the lock is held, so a slow one makes other instances wait.
void KvStore::set_merge(std::string key, MergeFn merge) {
    merges_.insert_or_assign(std::move(key), std::move(merge));
}

Result<fs::path> KvStore::keep_backup() {
    bool fresh = false;
    return keep_backup(fresh);
}

Result<fs::path> KvStore::keep_backup(bool& fresh) {
    fresh = false;
    if (path_.empty()) return make_error("the store has no file");
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return make_error("{}: {}", path_.string(), std::strerror(errno));
    // Device, inode, size and modification time identify the file's content. Adding a hard link
    // alters none of them, so the same file is recognized after its backup was made.
    const FileId id{st.st_dev, st.st_ino, st.st_size,
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    // Leaves fresh false, which tells flush that this file was already kept and needs no new
    // notice.
    if (backup_ && backup_->first == id) return backup_->second;
    const std::string stem = path_.string() + ".broken-" + utc_stamp();
    bool copy = false;  // where hard links are not supported
    for (int n = 1; n <= 100; ++n) {
        // The first name is the bare stem, then come stem-2, stem-3 and so on up to stem-100.
        const fs::path candidate = n == 1 ? fs::path(stem) : fs::path(fmt::format("{}-{}", stem, n));
        int err = 0;
        if (!copy) {
            // A hard link keeps the content without copying: the later rename gives the store's
            // path a new inode, while the backup name still leads to the old one. On an error
            // other than EEXIST, this candidate and later ones are copied instead.
            err = ::link(path_.c_str(), candidate.c_str()) == 0 ? 0 : errno;
            if (err && err != EEXIST) copy = true;
        }
        if (copy) err = copy_exclusive(path_, candidate);
        if (err == EEXIST) continue;
        if (err)
            return make_error("Failed to keep {} as {}: {}", path_.string(), candidate.string(),
                              std::strerror(err));
        sync_dir(candidate);
        backup_ = std::pair{id, candidate};
        fresh = true;
        return candidate;
    }
    return make_error("Failed to keep {}: too many backups named {}", path_.string(), stem);
}

// Three-way merge for each key found in any of the maps. With base 1, ours 1 and theirs 2 the
// result is 2; with base 1, ours 2 and theirs 1 it is 2. With base 1, ours 2 and theirs 3, the
// key's merge function decides, or ours wins if it has none.
KvStore::Entries merge_entries(const KvStore::Entries& base, const KvStore::Entries& ours,
                               const KvStore::Entries& theirs,
                               const std::map<std::string, KvStore::MergeFn, std::less<>>& merges,
                               bool& dropped_theirs) {
    // The views point into the keys of the three input maps, which must stay unmodified while this
    // set is in use.
    std::set<std::string_view> keys;
    for (const auto* m : {&base, &ours, &theirs})
        for (const auto& [k, v] : *m)
            keys.insert(k);
    KvStore::Entries out;
    for (std::string_view key : keys) {
        const KvStore::Value b = value_of(base, key), o = value_of(ours, key), t = value_of(theirs, key);
        KvStore::Value merged;
        // This instance did not touch the key, so the disk decides, including when another
        // instance removed it.
        if (o == b) {
            merged = t;
        } else if (auto it = merges.find(key); t != b && t != o && it != merges.end()) {
            KvStore::Merged m = it->second(b, o, t);
            dropped_theirs |= m.dropped_theirs;
            merged = std::move(m.value);
        } else {
            // Only this instance changed the key, both made the same change, or the key has no
            // merge of its own: ours wins.
            merged = o;
        }
        // No value means the key was removed, so it is left out of the result.
        if (merged) out.emplace(std::string(key), std::move(*merged));
    }
    return out;
}

Result<void> KvStore::flush() {
    if (path_.empty()) return make_error("the store has no file");
    if (saving_disabled_) return make_error("Not saving over {}: {}", path_.string(), *saving_disabled_);
    if (!changed()) return {};
    std::error_code ec;
    // Must come before locking, as the lock file is created in the same directory.
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    if (ec) return make_error("Failed to create {}: {}", path_.parent_path().string(), ec.message());
    auto lock = lock_store(path_, lock_wait_);
    if (!lock) return std::unexpected(lock.error());

    // What other instances saved since this one last loaded or saved.
    Entries theirs = base_;
    DiskState disk = read_disk(path_);
    switch (disk.kind) {
        // Nothing to merge from disk, so theirs stays equal to the base and the merge yields this
        // instance's entries in full.
        case DiskState::Kind::Missing:
        case DiskState::Kind::Empty:
            break;
        case DiskState::Kind::Ok:
            theirs = std::move(disk.entries);
            break;
        case DiskState::Kind::NotAFile:
            // Later calls are refused at the top. A failed backup below does not set this, so the
            // next flush tries again.
            saving_disabled_ = disk.reason;
            return make_error("Not saving over {}: {}", path_.string(), disk.reason);
        case DiskState::Kind::Unreadable: {
            bool fresh = false;
            auto backup = keep_backup(fresh);
            if (!backup)
                return wrap_error(backup.error(),
                                  fmt::format("Not saving over {} ({})", path_.string(), disk.reason));
            if (!fresh) break;  // the file found at start, told about then
            LOG_ERROR("Failed to read app state {}: {}; kept it as {}", path_.string(), disk.reason,
                      backup->string());
            add_notice(fmt::format("The saved settings had become unreadable ({}); the file is kept as {}.",
                                   disk.reason, backup->string()));
            break;
        }
    }
    bool dropped_theirs = false;
    const Entries merged = merge_entries(base_, entries_, theirs, merges_, dropped_theirs);
    if (bool fresh = false; dropped_theirs) {
        // The merge lost something that exists only in the file on disk, so that file must be kept
        // before the rename replaces it. If this fails, nothing is written.
        auto backup = keep_backup(fresh);
        if (!backup) return wrap_error(backup.error(), fmt::format("Not saving over {}", path_.string()));
        if (fresh) {
            LOG_ERROR("Parts of the app state {} saved by another instance could not be read; kept it as {}",
                      path_.string(), backup->string());
            add_notice(fmt::format(
                "Parts of the settings saved by another instance could not be read; the file is kept as {}.",
                backup->string()));
        }
    }

    // Placed beside the store because rename cannot cross file systems. mkostemp fills in the X
    // characters in place, so tmp then holds the real name.
    std::string tmp = path_.string() + ".tmp-XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return make_error("Failed to create a temporary file beside {}: {}", path_.string(),
                          std::strerror(errno));
    auto written = write_all(fd.get(), serialize(merged));
    // The data must reach the disk before the rename, or a crash could leave the store's name on
    // an incomplete file.
    if (written && ::fsync(fd.get()) != 0) written = make_error("{}", std::strerror(errno));
    if (written && ::close(fd.release()) != 0) written = make_error("{}", std::strerror(errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return wrap_error(written.error(), "Failed to write " + tmp);
    }
    // The rename replaces the store in one step, so a reader sees either the old file or the new
    // one.
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(tmp.c_str());
        return make_error("Failed to replace {}: {}", path_.string(), reason);
    }
    // Make the rename itself durable.
    sync_dir(path_);
    // Set to our entries, not to the merged ones, because entries_ does not take in what others
    // saved. If another instance added b=5, a base holding b would make the next flush read its
    // absence here as a removal and delete it.
    base_ = entries_;
    return {};
}

}  // namespace varneth

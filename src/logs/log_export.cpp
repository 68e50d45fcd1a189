/*
 * Saves a view of log lines to a text file on a background thread. `start_log_export` opens the
 * file on the caller's thread, so a bad path is reported through its return value, and then moves
 * the view and the descriptor into the task. There `write_log_file` walks the rows and
 * `write_record` sends each piece through `write_data`. A failed write travels back up as false,
 * ends the walk and decides what becomes of the partial file. The descriptor has one owner at a
 * time, the `ExportFile` it was last moved into.
 */
#include "logs/log_export.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::logs::log_export";
}

std::string format_log_date_time(DateTime t) {
    const CivilTime c = to_civil(t);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                                  c.minute, c.second);
    // Picks the shortest group of digits that loses nothing: 250'000'000 ns gives ".250",
    // 1'500'000 ns leaves a remainder in the first test and gives ".001500", and 7 ns gives
    // ".000000007".
    const uint32_t ns = c.nanosecond;
    if (ns == 0) {
    } else if (ns % 1'000'000 == 0) {
        out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
        out += fmt::format(".{:06}", ns / 1'000);
    } else {
        out += fmt::format(".{:09}", ns);
    }
    out += " UTC";
    return out;
}

ExportFile& ExportFile::operator=(ExportFile&& o) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

ExportFile::~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
}

int ExportFile::release() {
    const int fd = fd_;
    // -1 marks "nothing owned", so the destructor skips the close and the caller must close the
    // returned descriptor.
    fd_ = -1;
    return fd;
}

Result<ExportFile> create_export_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return make_error("{}", std::strerror(errno));
    return ExportFile(fd);
}

bool write_data(const ExportFile& file, std::string_view text) {
    while (!text.empty()) {
        // `write` may take only part of the text: if 4 of 10 bytes go out, the next round sends
        // the remaining 6.
        const ssize_t n = ::write(file.fd(), text.data(), text.size());
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            LOG_ERROR("Failed to write data: {}", std::strerror(errno));
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool write_record(const ExportFile& file, const LineRef& line, const ExportFields& fields) {
    if (fields.show_timestamp) {
        if (const auto t = line.date_time()) {
            if (!write_data(file, format_log_date_time(*t)) || !write_data(file, "\t")) return false;
        }
    }
    if (fields.show_context && (!write_data(file, line.context()) || !write_data(file, "\t"))) return false;
    if (fields.show_pod && (!write_data(file, line.pod()) || !write_data(file, "\t"))) return false;
    if (fields.show_container && (!write_data(file, line.container()) || !write_data(file, "\t\t")))
        return false;
    return write_data(file, line.data()) && write_data(file, "\n");
}

void write_log_file(const StoreView& lines, const std::string& path, ExportFile file, ExportFields fields,
                    const std::stop_token& stop) {
    LOG_INFO("Saving {} lines to file {}", lines.size(), path);
    bool stopped = false;
    bool failed = false;
    lines.for_each_row(0, lines.size(), nullptr, [&](uint64_t, const LineRef& line) {
        // Checked between records, so a stop request never cuts a record in half.
        if (stop.stop_requested()) {
            stopped = true;
            return false;
        }
        if (!write_record(file, line, fields)) {
            failed = true;
            return false;
        }
        return true;
    });
    // A stop keeps the records written so far; only a failed write goes on to the removal below.
    if (stopped) {
        LOG_ERROR("Saving to file {} stopped: the program is exiting", path);
        return;
    }
    if (failed) {
        // Only a file of our own making is removed (not a device the user named).
        struct stat st {};
        const bool regular = ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode);
        if (regular && ::unlink(path.c_str()) == 0)
            LOG_ERROR("Saving to file {} failed; the partial file was removed", path);
        else
            LOG_ERROR("Saving to file {} failed; the file is incomplete", path);
        return;
    }
    LOG_INFO("Done saving to file");
}

bool start_log_export(const RuntimeHandle& runtime, std::optional<StoreView> lines, const std::string& path,
                      ExportFields fields) {
    auto file = create_export_file(path);
    if (!file) {
        LOG_ERROR("Failed to write file: {}", file.error().to_string());
        return false;
    }
    if (!lines) return false;  // the empty file stays
    // The task owns everything it uses, as it can outlive this call; `mutable` lets it move the
    // file out.
    auto started = runtime.start_thread(
        "export",
        [lines = std::move(*lines), path, file = std::move(*file),
         fields](const std::stop_token& stop) mutable {
            write_log_file(lines, path, std::move(file), fields, stop);
        },
        AtShutdown::Finish);
    if (!started) {
        LOG_ERROR("Failed to write file: {}", started.error().to_string());
        return false;
    }
    return true;
}

}  // namespace varneth

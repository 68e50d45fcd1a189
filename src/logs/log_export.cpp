/*
 * Turns a view of log rows into a text file, from opening the file to reporting how the save
 * ended. start_log_export opens the file on the calling thread, so a bad path is reported at once,
 * then hands the descriptor and the view to a thread that runs write_log_file. That walks the rows
 * and passes each to write_record, which sends its pieces through write_data straight to the
 * descriptor, with no buffer between. Errors travel back up as Result values and end in one settle
 * call, whichever way the export went.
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
    const uint32_t ns = c.nanosecond;
    if (ns == 0) {
    } else if (ns % 1'000'000 == 0) {
        // 250'000'000 ns gives ".250"; 1'500'000 ns fails this test but passes the next one and
        // gives ".001500".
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
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

ExportFile::~ExportFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller now owns the descriptor; the -1 left behind keeps the destructor from closing it a
// second time.
int ExportFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Result<ExportFile> create_export_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec while the save runs. The
    // process umask narrows the 0666 mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return make_error("{}", std::strerror(errno));
    return ExportFile(fd);
}

Result<void> write_data(const ExportFile& file, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(file.fd(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Copied before logging, since later calls may change errno or the buffer strerror
            // returns.
            std::string reason = std::strerror(errno);
            LOG_ERROR("Failed to write data: {}", reason);
            return make_error(std::move(reason));
        }
        // A write may take only part: of 10 bytes with 4 taken, the next round sends the other 6.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> write_record(const ExportFile& file, const LineRef& line, const ExportFields& fields) {
    // Each field and its separator; the first failure ends the record.
    const auto field = [&](std::string_view text, std::string_view separator) -> Result<void> {
        if (auto r = write_data(file, text); !r) return r;
        return write_data(file, separator);
    };
    if (fields.show_timestamp) {
        // A line without a parsed time stamp gets neither the stamp nor its tab, so its record has
        // one column fewer.
        if (const auto t = line.date_time()) {
            if (auto r = field(format_log_date_time(*t), "\t"); !r) return r;
        }
    }
    if (fields.show_context) {
        if (auto r = field(line.context(), "\t"); !r) return r;
    }
    if (fields.show_pod) {
        if (auto r = field(line.pod(), "\t"); !r) return r;
    }
    if (fields.show_container) {
        if (auto r = field(line.container(), "\t\t"); !r) return r;
    }
    return field(line.data(), "\n");
}

Result<void> write_log_file(const StoreView& lines, const std::string& path, ExportFile file,
                            ExportFields fields, const std::stop_token& stop) {
    LOG_INFO("Saving {} lines to file {}", lines.size(), path);
    bool stopped = false;
    std::optional<Error> failed;
    // The callback returns only a bool, so stopped and failed carry the reason out. Stop is tested
    // between rows, so it doesn't cut a record in half.
    lines.for_each_row(0, lines.size(), nullptr, [&](uint64_t, const LineRef& line) {
        if (stop.stop_requested()) {
            stopped = true;
            return false;
        }
        if (auto r = write_record(file, line, fields); !r) {
            failed = std::move(r.error());
            return false;
        }
        return true;
    });
    if (stopped) {
        LOG_ERROR("Saving to file {} stopped: the program is exiting", path);
        return make_error("the program is exiting");
    }
    if (failed) {
        // Only a file of our own making is removed (not a device the user named).
        struct stat st {};
        // fstat asks about the open descriptor, while unlink goes by name, so path must still name
        // the file that was opened.
        const bool regular = ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode);
        const char* outcome = regular && ::unlink(path.c_str()) == 0 ? "the partial file was removed"
                                                                     : "the file is incomplete";
        LOG_ERROR("Saving to file {} failed; {}", path, outcome);
        return make_error("{}; {}", failed->to_string(), outcome);
    }
    LOG_INFO("Done saving to file");
    return {};
}

bool start_log_export(const RuntimeHandle& runtime, std::optional<StoreView> lines, const std::string& path,
                      ExportFields fields, PromiseSender<void> done, std::function<void()> on_done) {
    // Shared, so that it still answers when the thread cannot be started.
    auto outcome = std::make_shared<PromiseSender<void>>(std::move(done));
    // Copied into the thread's closure and also kept here for the early exits; each way out calls
    // it once. The result is set before on_done runs, so the callback can already see it.
    const auto settle = [outcome, on_done = std::move(on_done)](Result<void> result) {
        outcome->set(std::move(result));
        if (on_done) on_done();
    };
    auto file = create_export_file(path);
    if (!file) {
        LOG_ERROR("Failed to write file: {}", file.error().to_string());
        settle(std::unexpected(file.error()));
        return false;
    }
    // Only an absent view ends here; a present view with zero rows still starts the thread.
    if (!lines) {  // the empty file stays
        settle({});
        return false;
    }
    // The closure owns its view, path, file and fields, because the thread can outlive this call.
    // It is mutable so that the file can be moved out.
    auto started = runtime.start_thread(
        "export",
        [lines = std::move(*lines), path, file = std::move(*file), fields,
         settle](const std::stop_token& stop) mutable {
            settle(write_log_file(lines, path, std::move(file), fields, stop));
        },
        AtShutdown::Finish);
    if (!started) {
        LOG_ERROR("Failed to write file: {}", started.error().to_string());
        settle(std::unexpected(started.error()));
        return false;
    }
    return true;
}

}  // namespace varneth

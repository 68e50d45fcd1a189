#pragma once
// Writing the lines of a log view to a text file: one record per line, in store order, each
// "time<TAB>context<TAB>pod<TAB>container<TAB><TAB>text<LF>" with the optional fields left out. The writer
// runs on an owned thread of the runtime and writes the lines as they stood when the save began
// (a published view of the store), so lines that arrive meanwhile, even those sorted in among
// the stored ones, shift nothing; lines whose text has moved to disk are read from there.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/promise.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "logs/log_data.h"
#include "logs/log_store.h"

namespace varneth {

// Which optional fields a record carries.
struct ExportFields {
    bool show_timestamp = false;
    bool show_pod = false;
    bool show_container = false;
    bool show_context = false;  // before the pod, when a view reads several contexts
};

// "2023-05-01 12:00:03.250 UTC": the fraction only when it is not zero, in 3, 6 or 9 digits.
std::string format_log_date_time(DateTime t);

// An open file descriptor, closed when the owner goes.
class ExportFile {
  public:
    ExportFile() = default;
    explicit ExportFile(int fd) : fd_(fd) {}
    ExportFile(ExportFile&& o) noexcept : fd_(o.release()) {}
    ExportFile& operator=(ExportFile&& o) noexcept;
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;
    ~ExportFile();
    int fd() const { return fd_; }
    int release();

  private:
    int fd_ = -1;
};

// Creates the file, or truncates it when it exists. The error carries the system's reason.
Result<ExportFile> create_export_file(const std::string& path);

// Writes every byte of `text`. A failure is logged as "Failed to write data: <reason>" and
// returned with the system's reason.
Result<void> write_data(const ExportFile& file, std::string_view text);

// One record, piece by piece; stops at the first piece that could not be written.
Result<void> write_record(const ExportFile& file, const LineRef& line, const ExportFields& fields);

// The writing task. `path` only names the file in diagnostic lines. Stops early (with an ERROR)
// when `stop` is requested, and at the first write that fails (a full disk): that is logged once,
// and a partial regular file is removed, so no cut file passes for the log. The error says why
// and what became of the file ("No space left on device; the partial file was removed").
Result<void> write_log_file(const StoreView& lines, const std::string& path, ExportFile file,
                            ExportFields fields, const std::stop_token& stop = {});

// What the export does once the user chose `path`: create or truncate the file (an error is
// logged as "Failed to write file: <reason>"), then, when there are lines, write them on an owned
// thread of `runtime`. Without lines the file is left empty. Returns whether a writer started.
// `done` learns how the export ended: the file could not be created, the writing failed (the
// reason of write_log_file), or every line was written (or none was to be). `on_done` runs right
// after, on the thread that settled it (the window's repaint, so that the outcome is seen).
bool start_log_export(const RuntimeHandle& runtime, std::optional<StoreView> lines, const std::string& path,
                      ExportFields fields, PromiseSender<void> done = {}, std::function<void()> on_done = {});

}  // namespace varneth

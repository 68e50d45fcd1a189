#pragma once
// Checks of what a log view stored, through the sequence numbers the simulated cluster writes
// into every line ("POD/CONTAINER seq=NNNNNN"), and a capture of the diagnostic log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "logs/log_model.h"
#include "logs/log_store.h"
#include "support/test_env.h"

namespace varneth::test {

struct SeqTag {
    std::string source;  // pod/container, with " prev" for a previous instance, " run=K" for a restart
    int64_t seq = 0;
};
std::optional<SeqTag> seq_tag(std::string_view raw);

// Per source, the sequence numbers in row (store) order; lines without a tag under "". The
// program's own rows (notices) are no lines of the log and are left out.
std::map<std::string, std::vector<int64_t>> sequences(const RowSource& rows);
std::map<std::string, std::vector<int64_t>> sequences(std::span<const LineRef> rows);
std::map<std::string, std::vector<int64_t>> sequences(const LogStore& store);
std::map<std::string, std::vector<int64_t>> sequences(const LogModel& model);
size_t count_of(const LogStore& store, const std::string& source);
size_t count_of(const LogModel& model, const std::string& source);
// The texts of the program's own rows, in row order.
std::vector<std::string> notices(const LogModel& model);

// Closes every model, waits (at most `limit`) until their workers have ended, and drops them.
::testing::AssertionResult close_all(std::vector<std::shared_ptr<LogModel>>& models,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Nothing lost, duplicated or misordered: first, first + 1, ... with no gap.
::testing::AssertionResult contiguous_from(const std::vector<int64_t>& seqs, int64_t first);

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The process-wide diagnostic log, written into a temporary directory while the object lives.
class LogCapture {
  public:
    explicit LogCapture(std::string_view filter = "info");
    ~LogCapture();
    // Everything written so far.
    std::string text();
    size_t count(std::string_view needle);

  private:
    TempDir dir_;
    std::shared_ptr<log::Logger> logger_;
    log::Guard guard_;
};

}  // namespace varneth::test

#include "support/trace_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include "cluster/kubeconfig.h"
#include "core/data_dir.h"
#include "core/log.h"
#include "support/test_env.h"

namespace varneth::test {

namespace {

// Tests that capture the log install a logger of their own, and dropping it leaves no logger:
// the environment's logger is put back before every test.
class TraceLogListener : public ::testing::EmptyTestEventListener {
  public:
    explicit TraceLogListener(std::shared_ptr<log::Logger> logger) : logger_(std::move(logger)) {}
    void OnTestStart(const ::testing::TestInfo&) override { guards_.push_back(log::install(logger_)); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { logger_->flush(); }

  private:
    std::shared_ptr<log::Logger> logger_;
    // Kept to the end: dropping a guard stops the logger.
    std::vector<log::Guard> guards_;
};

}  // namespace

bool install_trace_log_from_env() {
    const char* spec = std::getenv(log::FILTER_ENV);
    if (!spec || !*spec) return false;
    auto dir = user_data_dir();
    if (!dir) {
        std::fprintf(stderr, "no user data directory: %s\n", dir.error().to_string().c_str());
        return false;
    }
    log::LoggerOptions options;
    options.dir = *dir / "logs";
    options.filter = log::Filter::parse(spec);
    options.ansi = false;
    auto logger = log::Logger::open(std::move(options));
    if (!logger) {
        std::fprintf(stderr, "cannot open the diagnostic log: %s\n", logger.error().to_string().c_str());
        return false;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new TraceLogListener(std::move(*logger)));
    return true;
}

void record_secret(std::string_view value) {
    const char* path = std::getenv("VARNETH_TEST_SECRETS_FILE");
    if (!path || !*path || value.empty()) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << value << '\n';
}

void record_sim_secrets(const std::filesystem::path& state_dir, std::string_view token,
                        std::string_view username, std::string_view password) {
    const char* path = std::getenv("VARNETH_TEST_SECRETS_FILE");
    if (!path || !*path) return;
    record_secret(token);
    record_secret(password);
    record_secret(base64_encode(std::string(username) + ":" + std::string(password)));
    // The token the server refuses is a credential all the same.
    const std::string bad = read_file(state_dir / "kubeconfig-bad-token");
    static const std::regex token_member(R"re("token"\s*:\s*"([^"]+)")re");
    std::smatch m;
    if (std::regex_search(bad, m, token_member)) record_secret(m[1].str());
    // Every base64 line of the client key's body.
    const std::string key = read_file(state_dir / "client.key");
    size_t start = 0;
    while (start < key.size()) {
        size_t end = key.find('\n', start);
        if (end == std::string::npos) end = key.size();
        const std::string line = key.substr(start, end - start);
        if (!line.empty() && !line.starts_with("-----")) record_secret(line);
        start = end + 1;
    }
}

}  // namespace varneth::test

#pragma once
// A child process for tests: started directly (no shell), its standard output readable line by
// line, killed and reaped when the object dies.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varneth::test {

class ChildProcess {
  public:
    // argv[0] is looked up in PATH. Standard error is inherited.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next line of standard output, or nothing on end of file or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Waits for a line that starts with `prefix` and returns it.
    std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout);
    void terminate();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
};

// Sends SIGTERM, waits up to `grace` for the child to exit, then SIGKILLs and reaps it; sets `pid`
// to -1. Nothing happens for a pid <= 0.
void stop_child(pid_t& pid, std::chrono::milliseconds grace);

// "key=value" fields of a line such as "READY port=123 ca=/x".
std::optional<std::string> field_of(const std::string& line, const std::string& key);

}  // namespace varneth::test

/*
 * Runs a helper program with its stdout connected to a pipe, and lets tests wait for lines it
 * prints. The constructor spawns the child, read_line and wait_for_line consume its output through
 * buffer_, and the destructor stops and reaps it. Waits are bounded by deadlines on the steady
 * clock.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace varneth::test {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    int fds[2];
    // O_CLOEXEC keeps the child from inheriting the raw pipe ends; the stdout copy made by dup2
    // does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawnp returns an error number instead of setting -1, hence the comparison with 0. A
    // pid_ of -1 turns terminate() into a no-op.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read() reports end of file once the child is gone,
    // instead of leaving readers to wait out their timeout.
    close(fds[1]);
    out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    terminate();
    if (out_fd_ >= 0) close(out_fd_);
}

void stop_child(pid_t& pid, std::chrono::milliseconds grace) {
    // kill() with 0 or -1 would signal a whole group of processes, so such values must never reach
    // it.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(20'000);
    }
    kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie remains.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

void ChildProcess::terminate() {
    stop_child(pid_, std::chrono::seconds(2));
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is searched before the deadline is checked, so a complete line is returned
        // even with a zero timeout. After reading "a\nb", the call returns "a" and keeps "b" for
        // the next one.
        if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = read_line(left);
        if (!line) return std::nullopt;
        // Lines without the prefix are dropped and cannot be read again later.
        if (line->starts_with(prefix)) return line;
    }
}

std::optional<std::string> field_of(const std::string& line, const std::string& key) {
    const std::string needle = key + "=";
    size_t pos = 0;
    while ((pos = line.find(needle, pos)) != std::string::npos) {
        // A key counts only at the start of a word: for "port" in "READY xport=1 port=8443", the
        // match at 7 is skipped and the one at 14 gives "8443".
        if (pos == 0 || line[pos - 1] == ' ') {
            const size_t start = pos + needle.size();
            const size_t end = line.find(' ', start);
            return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        pos += needle.size();
    }
    return std::nullopt;
}

}  // namespace varneth::test

/*
 * Spawns the log source with pipes on its stdin and stdout and blocks in the constructor until the
 * child prints one READY line. The key=value words of that line go into a map, which callers query
 * once ok() is true. The stdin pipe stays open for the object's lifetime, and closing it in the
 * destructor is what tells the child to end.
 */
#pragma once
// The fast log source (log_source.cpp) as a child of a benchmark: started on a free loopback
// port in a directory of its own, ended with the benchmark.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace varneth::bench {

class LogSourceChild {
  public:
    // Empty `ready()` when it did not start.
    explicit LogSourceChild(std::vector<std::string> extra_args) {
        dir_ = std::filesystem::temp_directory_path() / ("varneth-log-source-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::vector<std::string> argv{VARNETH_LOG_SOURCE, "--dir", dir_.string()};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's write end out of the child, which would otherwise hold its
        // own stdin open and never see end of file. The adddup2 copies on 0 and 1 lack the flag
        // and survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_fd_ = in[1];
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return;
        }
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        // The 120 s limit applies to each wait for a byte, not to the whole line.
        while (poll(&p, 1, 120000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        if (!line.starts_with("READY ")) return;
        std::istringstream words(line.substr(6));
        std::string kv;
        // Splits at the first '=', so "token=ab==" stores "ab==" under "token"; a word without '='
        // is skipped.
        while (words >> kv)
            if (auto eq = kv.find('='); eq != std::string::npos) ready_[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ~LogSourceChild() {
        // Must precede waitpid, which blocks until the child exits.
        if (stdin_fd_ >= 0) close(stdin_fd_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    LogSourceChild(const LogSourceChild&) = delete;
    LogSourceChild& operator=(const LogSourceChild&) = delete;

    bool ok() const { return !ready_.empty(); }
    // port, kubeconfig, context, url, ca, token, lines, bytes
    std::string get(const std::string& key) const {
        auto it = ready_.find(key);
        return it == ready_.end() ? std::string() : it->second;
    }
    pid_t pid() const { return pid_; }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::map<std::string, std::string> ready_;
};

}  // namespace varneth::bench

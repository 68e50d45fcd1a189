/*
 * Starts the Python cluster script with pipes on its standard input and output, waits for its
 * READY line, takes the ports, paths and context from it and then reads the credentials from
 * info.json. The write end of the input pipe stays open while the cluster is in use, because
 * closing it is the child's cue to exit. Control requests go through libcurl to the port from the
 * READY line, with a new handle for each call.
 */
#include "support/sim_cluster.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <stdexcept>

#include "support/child_process.h"
#include "support/test_env.h"
#include "support/trace_log.h"

namespace varneth::test {

namespace {

// libcurl may call this several times for one response, so it appends. Returning a number other
// than the bytes offered would make libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A missing key or a value that is not a string gives an empty string, not an exception. The text
// is copied because the view points into the parser's memory.
std::string json_string(simdjson::dom::element& doc, const char* key) {
    std::string_view v;
    if (doc[key].get(v) != simdjson::SUCCESS) return {};
    return std::string(v);
}

}  // namespace

std::filesystem::path sim_cluster_script() {
    return std::filesystem::path(VARNETH_SOURCE_DIR) / "tools" / "sim-cluster" / "sim_cluster.py";
}

SimCluster::SimCluster(SimClusterOptions options) {
    if (options.state_dir.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "varneth-sim-XXXXXX").string();
        // mkdtemp replaces the Xs in place, so tmpl holds the real path only after this call.
        // own_dir_ is set on this branch alone, which is why a directory given by the caller is
        // not removed later.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        own_dir_ = tmpl;
        options.state_dir = own_dir_;
    }
    std::filesystem::path scenario(options.scenario);
    // A relative path that exists from the working directory wins. Otherwise it is taken from the
    // source tree, so "basic.json" becomes tools/sim-cluster/scenarios/basic.json there.
    if (scenario.is_relative() && !std::filesystem::exists(scenario))
        scenario =
            std::filesystem::path(VARNETH_SOURCE_DIR) / "tools" / "sim-cluster" / "scenarios" / scenario;
    std::vector<std::string> argv{"python3",     sim_cluster_script().string(),
                                  "--scenario",  scenario.string(),
                                  "--state-dir", options.state_dir.string()};
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    argv.push_back("--exit-on-stdin-eof");
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the original pipe descriptors out of the child. If it inherited the
    // write end of its own input, it would never see end of file there. The copies that dup2 makes
    // as 0 and 1 survive the exec.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    // Once the parent's copy of the write end is closed, a child that dies early shows up as end
    // of file in the loop below, not as a wait of the full 60 seconds.
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
        close(out_pipe[0]);
        stop();
        throw std::runtime_error("could not start the simulated cluster");
    }
    pid_ = pid;
    // The first start makes certificates, which takes a moment on a busy machine.
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The line may arrive in several pieces, so reading goes on until a newline is in, the pipe
    // ends or the time is up.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd pfd{out_pipe[0], POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) continue;
        char buf[1024];
        const ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(out_pipe[0]);  // nothing else is ever written to standard output
    const auto nl = out.find('\n');
    if (nl == std::string::npos || !out.starts_with("READY ")) {
        stop();
        throw std::runtime_error("the simulated cluster printed no READY line");
    }
    const std::optional<std::string> line = out.substr(0, nl);
    auto field = [&](const char* key) {
        auto v = field_of(*line, key);
        if (!v) throw std::runtime_error(std::string("READY line without ") + key + ": " + *line);
        return *v;
    };
    port_ = std::stoi(field("port"));
    hang_port_ = std::stoi(field("hang_port"));
    ca_ = field("ca");
    context_ = field("context");
    state_dir_ = field("state");

    simdjson::dom::parser parser;
    simdjson::dom::element info;
    const std::string text = read_file(state_dir_ / "info.json");
    if (parser.parse(text).get(info) != simdjson::SUCCESS) throw std::runtime_error("unreadable info.json");
    token_ = json_string(info, "token");
    username_ = json_string(info, "username");
    password_ = json_string(info, "password");
    record_sim_secrets(state_dir_, token_, username_, password_);
}

void SimCluster::stop() {
    // Calling this twice is harmless: the descriptor is -1 by then, and stop_child ignores a pid
    // of -1. After a failed spawn pid_ is still -1, so only the pipe is closed.
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    stop_child(pid_, std::chrono::seconds(5));
}

SimCluster::~SimCluster() {
    stop();
    if (!own_dir_.empty()) {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::filesystem::remove_all(own_dir_, ec);
    }
}

std::filesystem::path SimCluster::kubeconfig(const std::string& variant) const {
    // "token" maps to plain "kubeconfig", while "basic" maps to "kubeconfig-basic".
    return state_dir_ / (variant == "token" ? std::string("kubeconfig") : "kubeconfig-" + variant);
}

std::string SimCluster::control_get(const std::string& path_and_query) const {
    return control("GET", path_and_query, "");
}

std::string SimCluster::control_post(const std::string& path_and_query, const std::string& body) const {
    return control("POST", path_and_query, body);
}

std::string SimCluster::control(const std::string& method, const std::string& path_and_query,
                                const std::string& body) const {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string out;
    const std::string url = server_url() + path_and_query;
    const std::string ca = ca_.string();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // An empty proxy string makes libcurl ignore proxy variables in the environment, so the
    // request goes straight to the loopback port.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps only the pointer, so body has to outlive curl_easy_perform. The explicit
        // size below means the length is not taken from a terminating zero.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // The transfer result is checked before the status, because the status stays 0 when no
    // response came.
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("sim control request failed: ") + curl_easy_strerror(rc));
    if (status != 200)
        throw std::runtime_error("sim control " + path_and_query + " answered " + std::to_string(status) +
                                 ": " + out);
    return out;
}

}  // namespace varneth::test

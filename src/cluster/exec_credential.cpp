/*
 * Gets cluster credentials by running an external plugin and shares each result between callers. A
 * request looks up a process-wide cache by plugin and cluster settings; a fresh credential is
 * answered at once, otherwise the callback is queued and the first caller starts a thread. That
 * thread runs the plugin, parses its JSON output, stores a success and answers the whole queue.
 * Invalidation compares generations, so that a late complaint about an old credential leaves a
 * newer one cached.
 */
#include "cluster/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/json_text.h"
#include "core/log.h"
#include "core/time_util.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::exec_credential";

// Counts attempts: it is raised before the spawn, so a plugin that cannot be started counts too.
std::atomic<uint64_t> plugin_runs{0};
std::atomic<int64_t> plugin_timeout_ms{EXEC_PLUGIN_TIMEOUT.count()};

// The result must carry its own quotes, since exec_info_json puts it straight after a colon.
std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

std::string trimmed(std::string_view s) {
    // The cast matters: isspace is undefined for negative values, which bytes above 127 are where
    // char is signed.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    return std::string(s);
}

// The hint is trimmed so that a line break at its end does not split off the closing parenthesis.
std::string with_hint(std::string message, const KubeExecConfig& exec) {
    if (!exec.install_hint.empty()) message += fmt::format(" ({})", trimmed(exec.install_hint));
    return message;
}

struct PluginOutput {
    bool timed_out = false;
    bool stopped = false;
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs the plugin without a shell, with stdin from /dev/null, collecting both outputs. A stop
// request (runtime shutdown) kills it.
Result<PluginOutput> run_plugin(const KubeExecConfig& exec, const std::string& exec_info,
                                const std::stop_token& stop) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of other child processes, whose copies of the write
    // end would hold back the end of file. The plugin's descriptors 1 and 2 are made by dup2,
    // which does not pass the flag on.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return make_error("pipe: {}", std::strerror(errno));
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return make_error("pipe: {}", std::strerror(errno));
    }
    std::vector<std::string> env_strings;
    std::map<std::string, std::string> overrides;
    for (const auto& [k, v] : exec.env)
        overrides[k] = v;
    // Set after the configured variables, so it wins over one of the same name there.
    overrides["KUBERNETES_EXEC_INFO"] = exec_info;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        // A variable that is overridden is left out here and added once below, so the plugin never
        // sees both values.
        if (eq != std::string_view::npos && overrides.contains(std::string(entry.substr(0, eq)))) continue;
        env_strings.emplace_back(entry);
    }
    for (const auto& [k, v] : overrides)
        env_strings.push_back(k + "=" + v);
    // The pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{exec.command};
    arg_strings.insert(arg_strings.end(), exec.args.begin(), exec.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // A process group of its own, so that a plugin that hangs is killed together with whatever it
    // started (a shell script's children would otherwise keep the pipes open).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) below
    // reach the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    plugin_runs.fetch_add(1, std::memory_order_relaxed);
    // The steady clock keeps the limit unaffected when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(plugin_timeout_ms.load(std::memory_order_relaxed));
    // The p variant searches PATH for a command without a slash. The error is the return value,
    // not errno, hence strerror(rc) below.
    const int rc = posix_spawnp(&pid, exec.command.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see the end of file and
    // each run would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return make_error("{}", with_hint(fmt::format("exec plugin '{}' could not be started: {}",
                                                      exec.command, std::strerror(rc)),
                                          exec));
    }
    PluginOutput result;
    // The stop request wakes the wait through a pipe of its own.
    int wake[2] = {-1, -1};
    // Without this pipe both ends are -1: poll skips the entry, the callback writes nothing, and a
    // stop is noticed when poll next returns. Non-blocking, so that the callback cannot hang in
    // write.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    std::stop_callback on_stop(stop, [fd = wake[1]] {
        if (fd >= 0) (void)!write(fd, "x", 1);
    });
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    char buf[8192];
    while (open_fds > 0) {
        // Rounded up, so a remainder of 0.4 ms waits 1 ms; rounded down it would be 0 and count as
        // a timeout too early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        // The byte in the wake pipe is never read; it only ends the poll, and this flag decides.
        if (stop.stop_requested()) {
            result.stopped = true;
            kill(-pid, SIGKILL);
            break;
        }
        // The cap keeps the value within int; with a longer limit the loop simply polls again.
        const int ready = poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up has to lead to a read as well, because only a read of 0 bytes closes the
            // descriptor and counts it off.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // Output past the cap is still read and dropped, so the plugin does not block on a
            // full pipe. The size is tested before appending, so a text can pass 1 MiB by up to
            // 8191 bytes.
            if (n > 0) {
                // An endless plugin output is cut off rather than kept.
                if (sinks[i]->size() < (1u << 20)) sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file or a real read error finishes this output; poll ignores an entry of
                // -1, and the loop ends when both are done.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Only a loop left early, such as by timeout or stop, still has open outputs here.
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) close(fds[i].fd);
    for (int fd : wake)
        if (fd >= 0) close(fd);
    int status = 0;
    // Reaps the child, also after a kill, so that no zombie remains; a signal only restarts the
    // wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported as shells do: SIGTERM (15) gives 143.
    result.exit_code =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return result;
}

// State of one key in the cache. Its mutex guards all the other fields, so a call for one plugin
// does not wait for another's.
struct CacheEntry {
    std::mutex mutex;
    // Stays here after it expires; whether it is fresh is tested at each request.
    std::optional<ExecCredentialData> credential;
    bool running = false;  // a plugin run is under way; callers wait for it
    std::vector<ExecCredentialCallback> waiters;
};

// Guards the map only, not the entries. Entries are never erased.
std::mutex cache_mutex;
std::map<std::string, std::shared_ptr<CacheEntry>> cache;
// Starts at 1, so invalidating with generation 0 discards no credential from a plugin run.
std::atomic<uint64_t> next_generation{1};

// Each part ends with a zero byte, so the arguments "ab", "c" and "a", "bc" give different keys;
// the byte 1 sets off the variables and the cluster from what precedes them.
std::string cache_key(const KubeExecConfig& exec, const KubeCluster& cluster) {
    std::string key = exec.api_version + '\0' + exec.command + '\0';
    for (const auto& a : exec.args)
        key += a + '\0';
    key += '\1';
    for (const auto& [k, v] : exec.env)
        key += k + '=' + v + '\0';
    key += '\1' + cluster.server + '\0' + cluster.tls_server_name + '\0' + cluster.certificate_authority +
           '\0' + cluster.certificate_authority_data + '\0' + cluster.exec_config_json;
    return key;
}

// Creates the entry on first use. The shared pointer lets a plugin thread keep using it without
// holding cache_mutex.
std::shared_ptr<CacheEntry> entry_for(const std::string& key) {
    std::lock_guard lock(cache_mutex);
    auto& e = cache[key];
    if (!e) e = std::make_shared<CacheEntry>();
    return e;
}

// One plugin run, from start to a credential or an error.
Result<ExecCredentialData> run_for_credential(const KubeExecConfig& exec, const std::string& exec_info,
                                              const std::stop_token& stop) {
    LOG_INFO("Running exec credential plugin '{}'", exec.command);
    auto output = run_plugin(exec, exec_info, stop);
    if (!output) return std::unexpected(output.error());
    // Stop and timeout are tested before the exit code: a plugin killed by SIGKILL has 128 + 9 =
    // 137 and would otherwise be reported as having failed by itself.
    if (output->stopped)
        return make_error("exec plugin '{}' was stopped: the program is shutting down", exec.command);
    if (output->timed_out) {
        const auto limit = std::chrono::duration<double>(std::chrono::milliseconds(plugin_timeout_ms.load()));
        return make_error("exec plugin '{}' did not finish within {} seconds", exec.command, limit.count());
    }
    if (output->exit_code != 0) {
        const std::string err = trimmed(output->err);
        return make_error("{}",
                          with_hint(fmt::format("exec plugin '{}' failed with exit code {}{}", exec.command,
                                                output->exit_code, err.empty() ? std::string() : ": " + err),
                                    exec));
    }
    auto cred = parse_exec_credential(output->out, exec.api_version);
    if (!cred) return wrap_error(cred.error(), fmt::format("exec plugin '{}'", exec.command));
    // Taken after the plugin has ended; exec_refresh_margin measures the lifetime from here.
    cred->obtained = std::chrono::system_clock::now();
    cred->generation = next_generation.fetch_add(1, std::memory_order_relaxed);
    return cred;
}

}  // namespace

// How long before its expiry a credential counts as stale. Half the lifetime is the upper bound:
// one that lives 60 s has a margin of at most 30 s. Without that bound a credential living shorter
// than EXEC_REFRESH_MARGIN would never be fresh, and every request would run the plugin.
std::chrono::system_clock::duration exec_refresh_margin(const ExecCredentialData& c) {
    if (!c.expiration) return {};
    const auto lifetime = *c.expiration - c.obtained;
    if (lifetime <= std::chrono::system_clock::duration::zero()) return {};
    return std::min<std::chrono::system_clock::duration>(EXEC_REFRESH_MARGIN, lifetime / 2);
}

bool exec_credential_fresh(const ExecCredentialData& c, std::chrono::system_clock::time_point now) {
    if (!c.expiration) return true;
    // parse_rfc3339 returns this value for times beyond the clock's range, so it means no expiry.
    if (*c.expiration == std::chrono::system_clock::time_point::max()) return true;
    return now < *c.expiration - exec_refresh_margin(c);
}

// Builds the value of KUBERNETES_EXEC_INFO. Empty settings are left out rather than sent as empty
// strings, and the cluster appears only if the configuration asks for it.
std::string exec_info_json(const KubeExecConfig& exec, const KubeCluster& cluster, std::string_view ca_pem) {
    std::string spec = "{\"interactive\":false";
    if (exec.provide_cluster_info) {
        spec += ",\"cluster\":{\"server\":" + json_escape(cluster.server);
        if (!cluster.tls_server_name.empty())
            spec += ",\"tls-server-name\":" + json_escape(cluster.tls_server_name);
        if (cluster.insecure_skip_tls_verify) spec += ",\"insecure-skip-tls-verify\":true";
        if (!ca_pem.empty()) spec += ",\"certificate-authority-data\":" + json_escape(base64_encode(ca_pem));
        if (!cluster.proxy_url.empty()) spec += ",\"proxy-url\":" + json_escape(cluster.proxy_url);
        // Inserted as it is, without escaping, so it must already be valid JSON.
        if (!cluster.exec_config_json.empty()) spec += ",\"config\":" + cluster.exec_config_json;
        spec += "}";
    }
    spec += "}";
    // The plugin has to answer with this same apiVersion, or parse_exec_credential refuses the
    // output.
    return "{\"apiVersion\":" + json_escape(exec.api_version) +
           ",\"kind\":\"ExecCredential\",\"spec\":" + spec + "}";
}

// Takes a date, a time, an optional fraction and a mandatory zone, and nothing after them.
// Malformed text gives nullopt, while a valid time outside the clock's range gives its max or min.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view s) {
    // Reads exactly n decimal digits and checks the length itself, so it may be called with a
    // position past the end.
    auto digits = [&](size_t pos, size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    // The length test comes before the separators are indexed: 19 characters reach up to the
    // seconds.
    if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
        !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
        s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec))
        return std::nullopt;
    // Second 60 is allowed for leap seconds and comes out as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // The first digit is worth 100 ms: ".25" gives 200000000 + 50000000 ns. After nine digits
        // the scale is 0, so further ones are accepted but add nothing.
        int64_t scale = 100000000;
        const size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
            return std::nullopt;
        // Minutes east of UTC, subtracted below: "12:00:00+02:00" gives 120 and ends as 10:00:00
        // UTC.
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        // A time without a zone is refused, as its instant would be ambiguous.
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset_minutes * 60;
    // The clock counts nanoseconds in 64 bits (years 1678 to 2262): later times are "never".
    constexpr int64_t LIMIT = 9'000'000'000LL;
    // An expiry in the year 9999, for example, ends here instead of overflowing the conversion to
    // nanoseconds.
    if (secs > LIMIT) return std::chrono::system_clock::time_point::max();
    if (secs < -LIMIT) return std::chrono::system_clock::time_point::min();
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
}

// The string views point into the parser's memory, which ends with this call, so the fields are
// copied into the result.
Result<ExecCredentialData> parse_exec_credential(std::string_view json, std::string_view api_version) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(json.data(), json.size()).get(doc) != simdjson::SUCCESS)
        return make_error("its output is not a JSON ExecCredential");
    std::string_view kind, version;
    if (doc["kind"].get(kind) != simdjson::SUCCESS || kind != "ExecCredential")
        return make_error("its output is not an ExecCredential");
    if (doc["apiVersion"].get(version) != simdjson::SUCCESS || version != api_version)
        return make_error("its ExecCredential has apiVersion '{}', expected '{}'", version, api_version);
    simdjson::dom::object status;
    if (doc["status"].get(status) != simdjson::SUCCESS) return make_error("its ExecCredential has no status");
    ExecCredentialData out;
    std::string_view text;
    // A field that is missing or not a string just stays empty; the checks at the end decide
    // whether enough was given.
    if (status["token"].get(text) == simdjson::SUCCESS) out.token = std::string(text);
    if (status["clientCertificateData"].get(text) == simdjson::SUCCESS)
        out.client_certificate_pem = std::string(text);
    if (status["clientKeyData"].get(text) == simdjson::SUCCESS) out.client_key_pem = std::string(text);
    // An empty timestamp counts as absent, so the credential does not expire. A malformed one is
    // an error, because taking it as absent would keep the credential forever.
    if (status["expirationTimestamp"].get(text) == simdjson::SUCCESS && !text.empty()) {
        out.expiration = parse_rfc3339(text);
        if (!out.expiration) return make_error("its ExecCredential has an invalid expirationTimestamp");
    }
    if (out.client_certificate_pem.empty() != out.client_key_pem.empty())
        return make_error(
            "its ExecCredential has a client certificate without key or a key without certificate");
    // The certificate stands for the key too, since the check above has made sure that they come
    // together.
    if (out.token.empty() && out.client_certificate_pem.empty())
        return make_error("its ExecCredential has neither a token nor a client certificate");
    return out;
}

// Calls `done` once with a credential or an error. This happens on the caller's thread, before the
// return, for a bad configuration, a fresh cached credential or a thread that cannot start;
// otherwise usually on the plugin thread.
void get_exec_credential(const RuntimeHandle& runtime, const KubeExecConfig& exec, const KubeCluster& cluster,
                         const std::string& ca_pem, ExecCredentialCallback done) {
    if (exec.api_version != "client.authentication.k8s.io/v1" &&
        exec.api_version != "client.authentication.k8s.io/v1beta1") {
        done(make_error("exec plugin '{}': unsupported apiVersion '{}'", exec.command, exec.api_version));
        return;
    }
    if (exec.command.empty()) {
        done(make_error("exec plugin: no command"));
        return;
    }
    auto entry = entry_for(cache_key(exec, cluster));
    {
        std::unique_lock lock(entry->mutex);
        const std::optional<ExecCredentialData>& cached = entry->credential;
        if (cached.has_value() && exec_credential_fresh(*cached, std::chrono::system_clock::now())) {
            // Copied and unlocked first, so that the callback can ask for or invalidate this
            // credential without deadlock.
            ExecCredentialData c = *cached;
            lock.unlock();
            done(std::move(c));
            return;
        }
        // Queueing and testing `running` share one lock with the thread's clearing of both, so no
        // callback is added to a queue that nobody will empty.
        entry->waiters.push_back(std::move(done));
        if (entry->running) return;
        entry->running = true;
    }
    // Holds copies, as the caller's references may be gone while the plugin runs.
    auto run = [entry, exec, info = exec_info_json(exec, cluster, ca_pem)](const std::stop_token& stop) {
        auto result = run_for_credential(exec, info, stop);
        std::vector<ExecCredentialCallback> waiters;
        {
            std::lock_guard lock(entry->mutex);
            // A failure is not cached: the old entry stays, and the next request that finds it
            // stale runs the plugin again.
            if (result) entry->credential = *result;
            entry->running = false;
            waiters.swap(entry->waiters);
        }
        for (auto& w : waiters)
            w(result);
    };
    auto thread = runtime.start_thread("exec_plugin", std::move(run));
    // The thread that would have cleared `running` does not exist, so it is done here; otherwise
    // later requests would queue forever. Others may have queued meanwhile and get the error too.
    if (!thread) {
        std::vector<ExecCredentialCallback> waiters;
        {
            std::lock_guard lock(entry->mutex);
            entry->running = false;
            waiters.swap(entry->waiters);
        }
        for (auto& w : waiters)
            w(wrap_error(thread.error(), fmt::format("exec plugin '{}' could not be started", exec.command)));
    }
}

// Drops the cached credential unless it is newer than the one complained about. If two requests
// fail with generation 3 and the first leads to generation 4, the second one's call leaves 4 in
// place.
void invalidate_exec_credential(const KubeExecConfig& exec, const KubeCluster& cluster, uint64_t generation) {
    auto entry = entry_for(cache_key(exec, cluster));
    std::lock_guard lock(entry->mutex);
    std::optional<ExecCredentialData>& cached = entry->credential;
    if (cached.has_value() && cached->generation <= generation) cached.reset();
}

// A run already under way keeps the deadline it computed at its start.
void set_exec_plugin_timeout(std::chrono::milliseconds timeout) {
    plugin_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

uint64_t exec_plugin_runs() {
    return plugin_runs.load(std::memory_order_relaxed);
}

}  // namespace varneth

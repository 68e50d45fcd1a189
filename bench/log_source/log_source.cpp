// A fast HTTPS log source for the benchmarks: it speaks as much of the Kubernetes API as kubectl
// needs to read a pod's log (/version, /api, /apis, /api/v1, the namespace and pod objects and
// lists) and serves pod logs from memory, so that the reader being measured, not the source, sets
// the pace. Every connection has a thread of its own and blocking TLS (OpenSSL).
//
//     varneth_log_source --dir DIR [--lines N] [--line-bytes B] [--chunk BYTES] [--tick-ms MS]
//
// What a log request gets depends on the pod's name:
//   bulk...   N pre-generated kubelet lines (time stamp, level, text; B bytes each), written in
//             HTTP chunks of BYTES, then the end of the body; with follow=true the connection
//             then stays open without a line, as a quiet container's would.
//   quiet...  follow: the connection stays open without a line.
//   tick...   follow: one new line (time stamp of now) every MS milliseconds, until closed.
// Any namespace, pod and container name is accepted; the pod object names one container "app".
// GET /stats answers {"log_streams_open": N, "log_streams_total": M}: log answers open now, and
// log requests so far.
//
// DIR receives the certificate authority, the server's key and certificate and a kubeconfig
// (context "log-source", a bearer token, the authority's data). Once listening on a free loopback
// port it prints one line on standard output,
//     READY port=P kubeconfig=PATH context=log-source url=URL ca=PATH token=T lines=N bytes=SIZE
// and serves until its standard input closes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../pipeline_lines.h"
#include "core/time_util.h"

// Acts as a small HTTPS server on the loopback address that answers like a Kubernetes API server
// and streams pod logs. At startup it makes its certificates, prepares the bulk log in memory,
// opens a listening socket and writes a kubeconfig, and only then announces itself on standard
// output. An acceptor thread gives each connection its own thread, which reads requests and
// answers them one after another until an answer says to close. All of them share one server
// object, whose only changing state is two atomic counters. The main thread just waits for
// standard input to end and then exits the process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Options {
    fs::path dir;
    size_t lines = 1'000'000;
    size_t line_bytes = 120;
    size_t chunk = 64 * 1024;
    int tick_ms = 1000;
};

const std::string TOKEN = "log-source-token";

// Runs a program found through PATH and waits for it. True only if it started, ended normally and
// returned 0; death by a signal counts as failure.
bool run(std::vector<std::string> argv) {
    // The argument vector is taken by value because posix_spawnp wants mutable char pointers. They
    // point into these strings, which live until the child has been waited for, and the list must
    // end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to /dev/null, so openssl's progress output does not mix with
    // this program's own messages.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Turns each group of three bytes into a 24-bit number and writes it as four 6-bit digits: "Man"
// becomes "TWFu". Empty input gives an empty string.
std::string base64(std::string_view in) {
    static constexpr char T[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size, because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], T[v & 63]};
    }
    // One or two bytes may remain. They are shifted to the top as if zeros followed, and '=' fills
    // the group to four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += {T[v >> 18], T[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {T[v >> 18], T[(v >> 12) & 63], T[(v >> 6) & 63], '='};
    }
    return out;
}

// An authority and a certificate for 127.0.0.1, made with the openssl command line.
bool make_certificates(const fs::path& dir) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it. The certificate must name the loopback address as an alternative
    // name, since clients compare that with the address in the URL.
    std::ofstream(dir / "server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
    const std::string d = dir.string();
    // The order matters: the authority first, then the server's key and signing request, then the
    // certificate signed with the authority's key. The && chain stops at the first failure. The
    // keys are written without a passphrase (-nodes), so nothing prompts for one.
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
                "/CN=Log Source CA"}) &&
           run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"}) &&
           run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
                d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
                d + "/server.ext"});
}

// The whole body of a bulk log in HTTP chunked encoding, without the closing chunk.
std::string make_bulk_wire(const Options& o, size_t& body_bytes) {
    std::string body;
    // The extra byte per line is for the newline.
    body.reserve(o.lines * (o.line_bytes + 1));
    for (size_t i = 0; i < o.lines; ++i) {
        body += varneth::bench::make_line(i, o.line_bytes);
        body += '\n';
    }
    body_bytes = body.size();
    std::string wire;
    // Reserves 16 bytes of framing per chunk, plus 16 for a shorter last one. A 64 KiB chunk needs
    // 9: "10000", CRLF, and the CRLF after the data.
    wire.reserve(body.size() + body.size() / o.chunk * 16 + 16);
    // Chunks are cut by size and may split a line. With the default options and lines of exactly
    // 120 bytes, the body is 121,000,000 bytes: 1846 full chunks and a last one of 20,544 bytes,
    // announced as "5040". With no lines nothing is written, which matters because a chunk of size
    // zero would end the body. The chunk size must not be 0, or the loop would never advance; main
    // sees to that.
    for (size_t at = 0; at < body.size(); at += o.chunk) {
        const size_t n = std::min(o.chunk, body.size() - at);
        wire += fmt::format("{:x}\r\n", n);
        wire.append(body, at, n);
        wire += "\r\n";
    }
    return wire;
}

struct Request {
    std::string method;
    std::string path;  // without the query
    std::string query;
};

// Returns the value of the first item whose key matches exactly, without percent-decoding. In
// "container=app&follow=true" the first item ends at 13, the search goes on at 14 and finds "true"
// for follow. A missing key and an empty value both give an empty string.
std::string query_value(std::string_view query, std::string_view key) {
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(at, end - at);
        // The '=' must come directly after the key, so that "follow" does not match a longer name
        // that starts with it.
        if (item.starts_with(key) && item.size() > key.size() && item[key.size()] == '=')
            return std::string(item.substr(key.size() + 1));
        at = end + 1;
    }
    return {};
}

std::vector<std::string> split_path(std::string_view p) {
    std::vector<std::string> parts;
    // Starts after the leading slash. "/api/v1/namespaces/default/pods/web/log" gives seven parts,
    // the counts that answer() tests. Two slashes in a row or a slash at the end give an empty
    // part.
    size_t at = 1;
    while (at <= p.size()) {
        size_t end = p.find('/', at);
        if (end == std::string_view::npos) end = p.size();
        parts.emplace_back(p.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// One instance serves all connection threads without a lock. That holds only as long as the
// options, the TLS context pointer and the prepared log are not changed after construction.
class Server {
  public:
    Server(Options o, SSL_CTX* ctx, std::string wire) : o_(std::move(o)), ctx_(ctx), wire_(std::move(wire)) {}

    // Runs on the connection's own thread and owns the socket from here on.
    void serve(int fd) {
        int one = 1;
        // Without this, Nagle's algorithm could hold back small writes such as single tick lines
        // until earlier data is acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // Kept across requests, because a read may already bring in the start of the next one.
            std::string buffer;
            Request r;
            while (read_request(ssl, buffer, r) && answer(ssl, fd, r)) {
            }
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        // SSL_free does not close a descriptor that was set with SSL_set_fd, so it is closed here.
        close(fd);
    }

  private:
    static bool write_all(SSL* ssl, std::string_view bytes) {
        // SSL_write takes its length as an int, so at most 1 MiB goes into each call and a log of
        // several gigabytes still works. An empty view succeeds without a call, which the bulk log
        // relies on when it has no lines.
        while (!bytes.empty()) {
            const int n =
                SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Reads up to the blank line that ends the headers and keeps only the method, path and query.
    // A request body is not expected. False means the connection ended, the headers grew past 1
    // MiB or the first line could not be split.
    static bool read_request(SSL* ssl, std::string& buffer, Request& r) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char tmp[4096];
            const int n = SSL_read(ssl, tmp, sizeof(tmp));
            if (n <= 0) return false;
            buffer.append(tmp, static_cast<size_t>(n));
            if (buffer.size() > 1 << 20) return false;
        }
        const std::string head = buffer.substr(0, end);
        // Removes just this request; bytes after it stay in the buffer for the next call.
        buffer.erase(0, end + 4);
        const size_t sp1 = head.find(' ');
        const size_t sp2 = head.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        r.method = head.substr(0, sp1);
        // For "GET /stats HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from position 4.
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        const size_t q = target.find('?');
        r.path = target.substr(0, q);
        r.query = q == std::string::npos ? "" : target.substr(q + 1);
        return true;
    }

    static bool send_json(SSL* ssl, int status, std::string_view body) {
        const char* reason = status == 200 ? "OK" : "Not Found";
        // The content length tells the client where the body ends, so the connection can carry
        // another request. The result is that of the write, and answer() passes it on to keep or
        // close the connection.
        return write_all(ssl,
                         fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: "
                                     "{}\r\n\r\n{}",
                                     status, reason, body.size(), body));
    }

    static std::string pod_json(const std::string& ns, const std::string& name) {
        // The name fills {0} and the namespace {1}, the reverse of the parameter order.
        return fmt::format(
            R"({{"kind":"Pod","apiVersion":"v1","metadata":{{"name":"{0}","namespace":"{1}","uid":"00000000-0000-0000-0000-000000000001","resourceVersion":"1","creationTimestamp":"2026-01-01T00:00:00Z"}},"spec":{{"containers":[{{"name":"app","image":"app:1"}}],"nodeName":"node-1"}},"status":{{"phase":"Running","containerStatuses":[{{"name":"app","ready":true,"restartCount":0,"image":"app:1","imageID":"","started":true,"state":{{"running":{{"startedAt":"2026-01-01T00:00:00Z"}}}}}}]}}}})",
            name, ns);
    }

    // False: close the connection.
    bool answer(SSL* ssl, int fd, const Request& r) {
        const std::vector<std::string> parts = split_path(r.path);
        // Fixed paths are compared whole, then the namespace routes are told apart by their number
        // of parts. The method is not looked at, and the query matters only for logs.
        if (r.path == "/stats")
            return send_json(ssl, 200,
                             fmt::format(R"({{"log_streams_open":{},"log_streams_total":{}}})", open_.load(),
                                         total_.load()));
        if (r.path == "/version")
            return send_json(
                ssl, 200,
                R"({"major":"1","minor":"32","gitVersion":"v1.32.0-log-source","gitCommit":"0000000000000000000000000000000000000000","gitTreeState":"clean","buildDate":"2026-01-01T00:00:00Z","goVersion":"go1.23.4","compiler":"gc","platform":"linux/amd64"})");
        if (r.path == "/api")
            return send_json(ssl, 200,
                             R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":[]})");
        if (r.path == "/apis")
            return send_json(ssl, 200, R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})");
        if (r.path == "/api/v1")
            return send_json(
                ssl, 200,
                R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":"v1","resources":[{"name":"namespaces","singularName":"namespace","namespaced":false,"kind":"Namespace","verbs":["get","list"],"shortNames":["ns"]},{"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["get","list"],"shortNames":["po"]},{"name":"pods/log","singularName":"","namespaced":true,"kind":"Pod","verbs":["get"]}]})");
        if (r.path == "/api/v1/namespaces")
            return send_json(
                ssl, 200,
                R"({"kind":"NamespaceList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[{"metadata":{"name":"default"}}]})");
        // Checking the size first makes parts[0] to parts[3] valid to read.
        if (parts.size() >= 4 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "namespaces") {
            const std::string& ns = parts[3];
            if (parts.size() == 4)
                return send_json(
                    ssl, 200,
                    fmt::format(R"({{"kind":"Namespace","apiVersion":"v1","metadata":{{"name":"{}"}}}})",
                                ns));
            if (parts.size() == 5 && parts[4] == "pods")
                return send_json(
                    ssl, 200,
                    fmt::format(
                        R"({{"kind":"PodList","apiVersion":"v1","metadata":{{"resourceVersion":"1"}},"items":[{}]}})",
                        pod_json(ns.empty() ? "default" : ns, "bulk")));
            // No pods are stored: whatever name is asked for is described as a running pod.
            if (parts.size() == 6 && parts[4] == "pods") return send_json(ssl, 200, pod_json(ns, parts[5]));
            if (parts.size() == 7 && parts[4] == "pods" && parts[6] == "log")
                return serve_log(ssl, fd, parts[5], r.query);
        }
        // Names the path a client asked for in vain, which shows which route a new client would
        // need.
        std::fprintf(stderr, "log source: no route for %s %s\n", r.method.c_str(), r.path.c_str());
        return send_json(
            ssl, 404,
            R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404})");
    }

    // Waits until the peer closes the connection (or sends anything), at most `ms` (-1: forever).
    // True when the connection is gone.
    static bool peer_gone(SSL* ssl, int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        // Bytes that OpenSSL has already decrypted no longer show up in poll, so they are asked
        // for first. A poll result of 0 means the time ran out with the connection still quiet.
        if (SSL_pending(ssl) == 0 && poll(&p, 1, ms) == 0) return false;
        char tmp[256];
        // Up to 256 bytes sent by the client are read and dropped, and the connection then counts
        // as still there.
        return SSL_read(ssl, tmp, sizeof(tmp)) <= 0;
    }

    bool serve_log(SSL* ssl, int fd, const std::string& pod, const std::string& query) {
        // Counted before the response header is written and taken back on whatever path stream_log
        // returns, so /stats covers the whole life of an answer. The benchmark of many streams
        // waits on this number.
        ++open_;
        ++total_;
        const bool ok = stream_log(ssl, fd, pod, query);
        --open_;
        return ok;
    }

    // True only when a complete body was sent, so that the connection can take another request. A
    // follow never gets the closing chunk and ends by closing the connection.
    bool stream_log(SSL* ssl, int fd, const std::string& pod, const std::string& query) {
        const bool follow = query_value(query, "follow") == "true";
        if (!write_all(ssl,
                       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return false;
        // Tick pods stream whether or not follow was asked for; the loop ends only when the peer
        // has gone or a write fails.
        if (pod.starts_with("tick")) {
            using Clock = std::chrono::steady_clock;
            const auto tick = std::chrono::milliseconds(o_.tick_ms);
            auto next = Clock::now() + tick;
            for (uint64_t seq = 1;; ++seq) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
                // Waiting for the next tick also watches for the client closing, so a closed
                // follow is noticed before its next line. Only a positive wait may reach poll,
                // because a negative one would block without limit.
                if (wait.count() > 0 && peer_gone(ssl, fd, static_cast<int>(wait.count()))) return false;
                // The next deadline counts from the last one, not from now, so small delays do not
                // add up. With a tick of 1000 ms, waking at 5003 for deadline 5000 sets the next
                // to 6000; getting here only at 6200 sets it to 7200.
                next += tick;
                if (Clock::now() > next) next = Clock::now() + tick;  // a late tick does not pile up
                const auto now = std::chrono::system_clock::now();
                std::string line = varneth::format_rfc3339(
                    varneth::DateTime(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch())),
                    9);
                line += fmt::format(" INFO  [{}/app seq={:06}] health check ok", pod, seq);
                // Pads short lines to the same length as the bulk lines are asked to have; longer
                // ones are not cut. The newline comes on top.
                if (line.size() < o_.line_bytes) line.append(o_.line_bytes - line.size(), '.');
                line += '\n';
                // Each line is a chunk of its own and so leaves at once. The size counts the
                // newline: a line of 120 bytes is announced as "79", which is 121 in hexadecimal.
                if (!write_all(ssl, fmt::format("{:x}\r\n{}\r\n", line.size(), line))) return false;
            }
        }
        // Names with neither prefix get no text at all, which is how a quiet pod comes about.
        if (pod.starts_with("bulk") && !write_all(ssl, wire_)) return false;
        // The chunk of size zero tells the client that the log is complete.
        if (!follow) return write_all(ssl, "0\r\n\r\n");
        // Blocks until the client closes or sends something. Either way the connection is closed
        // next, so the result is not needed.
        peer_gone(ssl, fd, -1);
        return false;
    }

    Options o_;
    SSL_CTX* ctx_;
    // Encoded once at startup, so that serving a bulk log costs only the TLS writes.
    std::string wire_;
    std::atomic<int> open_{0};   // log answers being written or held open
    std::atomic<int> total_{0};  // log requests answered
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Options come in pairs of name and value. The chunk size and the tick are raised to at least
    // 1, since a chunk of 0 would keep make_bulk_wire from ending and a tick of 0 would leave no
    // pause between lines.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--dir")
            o.dir = v;
        else if (k == "--lines")
            o.lines = std::stoul(v);
        else if (k == "--line-bytes")
            o.line_bytes = std::stoul(v);
        else if (k == "--chunk")
            o.chunk = std::max<size_t>(1, std::stoul(v));
        else if (k == "--tick-ms")
            o.tick_ms = std::max(1, std::atoi(v));
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (o.dir.empty()) {
        std::fprintf(stderr,
                     "usage: varneth_log_source --dir DIR [--lines N] [--line-bytes B] [--chunk BYTES] "
                     "[--tick-ms MS]\n");
        return 2;
    }
    // Writing to a connection the client has closed would otherwise end the whole process. With
    // the signal ignored the write fails, and only that connection's thread stops.
    signal(SIGPIPE, SIG_IGN);
    fs::create_directories(o.dir);
    if (!make_certificates(o.dir)) {
        std::fprintf(stderr, "log source: openssl could not make the certificates\n");
        return 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, (o.dir / "server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (o.dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    // Makes SSL_read go on after records that carry no application data. Without it such a record
    // could give a result of 0 or less, which read_request takes for the end of the connection.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);

    size_t body_bytes = 0;
    // Done before the READY line, so that no client waits for the log to be generated.
    std::string wire = make_bulk_wire(o, body_bytes);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The port stays 0, so the kernel picks a free one at bind, and getsockname then writes it
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 4096) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("log source: listen");
        return 1;
    }
    const int port = ntohs(addr.sin_port);
    const std::string url = fmt::format("https://127.0.0.1:{}", port);
    const fs::path kubeconfig = o.dir / "kubeconfig";
    // This temporary stream is closed at the end of the statement as well, so the file is complete
    // before READY names it. The authority's data field holds the PEM file in base64.
    std::ofstream(kubeconfig) << fmt::format(
        "apiVersion: v1\nkind: Config\nclusters:\n- name: log-source\n  cluster:\n    server: {}\n"
        "    certificate-authority-data: {}\nusers:\n- name: reader\n  user:\n    token: {}\n"
        "contexts:\n- name: log-source\n  context:\n    cluster: log-source\n    user: reader\n"
        "current-context: log-source\n",
        url, base64(read_file(o.dir / "ca.pem")), TOKEN);

    // The options are copied and the prepared log is moved, so from here only the server holds it.
    Server server(o, ctx, std::move(wire));
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    std::thread acceptor([&] {
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // After these errors accepting is tried again; others end the acceptor thread.
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
                return;
            }
            std::lock_guard lock(threads_mutex);
            // The descriptor is captured by value, since fd is gone when this iteration ends. The
            // thread object has to be kept, because destroying a std::thread that was neither
            // joined nor detached terminates the program.
            threads.emplace_back([&server, fd] { server.serve(fd); });
        }
    });

    std::printf("READY port=%d kubeconfig=%s context=log-source url=%s ca=%s token=%s lines=%zu bytes=%zu\n",
                port, kubeconfig.c_str(), url.c_str(), (o.dir / "ca.pem").c_str(), TOKEN.c_str(), o.lines,
                body_bytes);
    // Output to a pipe is buffered, so without the flush the parent process might never see the
    // READY line.
    std::fflush(stdout);
    char c;
    // The bytes read are ignored. The loop ends when the other end of standard input closes, which
    // also happens when the parent process dies.
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    // Connections may still be open: the process ends without waiting for them.
    std::fflush(stderr);
    // Skips the destructors: the thread objects are still joinable, and the server is still in use
    // by the connection threads.
    _exit(0);
}

/*
 * The builders here turn a few strings into kubeconfig text or an executable script, and
 * wait_result turns a promise into a plain Result. The readers ask the simulated cluster's control
 * endpoints for JSON on each call, parse it with simdjson and copy the values into structs that
 * outlive the parser. log_queries and last_sent_seq are filters over those structs. A field that
 * is absent or of another type keeps its default, and JSON that can't be parsed gives an empty
 * list, so a test should wait for or assert on content instead of taking an empty list as proof.
 */
#pragma once
// Helpers of the cluster integration tests: kubeconfig files, waiting on promises, and reading
// what the simulated cluster recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster/kube_client.h"
#include "cluster/kube_svc.h"
#include "core/promise.h"
#include "support/sim_cluster.h"
#include "support/test_env.h"

namespace varneth::test {

// Blocks the calling thread. A timeout comes back as an error Result, so a test that expects a
// failure should also check the error text, or a hang would pass for the failure it wanted.
template <class T>
Result<T> wait_result(Promise<T>& promise, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (!promise.wait_for(timeout))
        return make_error("the promise is still pending after {} s", timeout.count());
    // Reached only after wait_for reported completion, so there is a result to dereference.
    return *promise.result();
}

// Keeps order and duplicates, so comparing with a literal vector checks both.
inline std::vector<std::string> labels_of(const std::vector<NamespaceData>& list) {
    std::vector<std::string> out;
    for (const auto& n : list)
        out.push_back(n.label);
    return out;
}

inline PodData pod(std::string ns, std::string name, std::vector<std::string> containers) {
    PodData p;
    p.namespace_ = std::move(ns);
    p.name = std::move(name);
    p.containers = std::move(containers);
    return p;
}

// A loopback port nothing listens on (bound, then released).
inline int unused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zero-initialised sin_port asks the kernel for any free port, and getsockname reads back
    // which one it chose, in network byte order.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Whether something accepts connections on the loopback port.
inline bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On loopback a connect is normally refused at once when nobody listens. The kernel completes
    // the handshake from the listen backlog, so true means that a socket is listening, not that
    // the server has called accept.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A kubeconfig with one context `name` (JSON is valid YAML).
struct KubeconfigSpec {
    std::string name = "ctx";
    // Goes between quotes as it stands, so it must not hold a quote or a backslash.
    std::string server;
    // Written without a comma at either end; kubeconfig_text adds the one that separates it from
    // the server.
    std::string
        cluster_extra;  // more members of the cluster object, e.g. "\"insecure-skip-tls-verify\": true"
    // May stay empty, which gives the user object {}.
    std::string user;   // members of the user object
};

// One name serves as cluster, user, context and current-context, so the references inside the file
// resolve by construction. The fragments are spliced in verbatim: strings in them need quoted()
// first.
inline std::string kubeconfig_text(const KubeconfigSpec& s) {
    std::string cluster = "\"server\": \"" + s.server + "\"";
    // The comma depends on there being something after it, as a trailing one would not be valid
    // JSON. With server S and the extra member "a": true the object reads {"server": "S", "a":
    // true}.
    if (!s.cluster_extra.empty()) cluster += ", " + s.cluster_extra;
    return "{\"apiVersion\": \"v1\", \"kind\": \"Config\", \"current-context\": \"" + s.name +
           "\",\n \"clusters\": [{\"name\": \"" + s.name + "\", \"cluster\": {" + cluster +
           "}}],\n \"users\": [{\"name\": \"" + s.name + "\", \"user\": {" + s.user +
           "}}],\n \"contexts\": [{\"name\": \"" + s.name + "\", \"context\": {\"cluster\": \"" + s.name +
           "\", \"user\": \"" + s.name + "\"}}]}\n";
}

// Escapes just the quote and the backslash, which is enough for paths and tokens; control
// characters would pass through and break the JSON. The input a"b\c becomes "a\"b\\c".
inline std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The last API request the simulated cluster recorded.
struct RecordedRequest {
    std::string path;
    std::string query;
    std::string auth_method;  // token, basic, clientCertificate; empty when refused
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order received, secrets left out
};

// Keeps the order of the server's list. Each entry yields a record even if some of its fields are
// absent.
inline std::vector<RecordedRequest> recorded_requests(const SimCluster& sim) {
    const std::string json = sim.control_get("/sim/requests");
    // The elements and string_views below point into memory this parser owns, so it has to live
    // until the loop ends; the records hold copies.
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    std::vector<RecordedRequest> out;
    if (parser.parse(json).get(list) != simdjson::SUCCESS) return out;
    for (simdjson::dom::element r : list) {
        RecordedRequest rec;
        std::string_view text;
        if (r["path"].get(text) == simdjson::SUCCESS) rec.path = text;
        if (r["query"].get(text) == simdjson::SUCCESS) rec.query = text;
        // simdjson carries an error through chained lookups, so an entry without an auth object
        // fails here quietly and leaves auth_method empty.
        if (r["auth"]["method"].get(text) == simdjson::SUCCESS) rec.auth_method = text;
        int64_t status = 0;
        if (r["status"].get(status) == simdjson::SUCCESS) rec.status = status;
        simdjson::dom::array headers;
        // The headers come as an array of [name, value] pairs, which keeps repeated names and
        // their order, as a JSON object would not reliably do.
        if (r["headerList"].get(headers) == simdjson::SUCCESS) {
            for (simdjson::dom::element pair : headers) {
                std::string_view k, v;
                if (pair.at(0).get(k) == simdjson::SUCCESS && pair.at(1).get(v) == simdjson::SUCCESS)
                    rec.headers.emplace_back(std::string(k), std::string(v));
            }
        }
        out.push_back(std::move(rec));
    }
    return out;
}

// Names compare without regard to case, as HTTP requires. The result has one value per occurrence,
// so its size also tells whether a header was sent twice; it is empty when the header is absent.
inline std::vector<std::string> header_values(const RecordedRequest& r, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
        // Equal lengths also keep name[i] in range in the loop below.
        if (k.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < k.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(k[i])) !=
                std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        if (same) out.push_back(v);
    }
    return out;
}

// The queries of the log requests the simulated cluster answered for one container, in order.
inline std::vector<std::string> log_queries(const SimCluster& sim, const std::string& pod,
                                            const std::string& container) {
    std::vector<std::string> out;
    // The slash before the pod name makes the match exact: web-1 doesn't match a request for
    // my-web-1. The namespace is not compared.
    const std::string path = "/pods/" + escape_component(pod) + "/log";
    // The closing & keeps app from matching app2. It also means that container has to be the first
    // parameter of the query and be followed by another.
    const std::string param = "container=" + escape_component(container) + "&";
    for (const auto& r : recorded_requests(sim))
        if (r.path.ends_with(path) && r.query.starts_with(param)) out.push_back(r.query);
    return out;
}

// The log responses the simulated cluster sent for one container (see /sim/sent).
struct SentRecord {
    int64_t first_seq = 0, last_seq = 0, lines = 0, bytes = 0;
    int64_t instance = 0;
    std::string end;  // open, complete, closeAfter, dropped, clientGone, ...
};
inline std::vector<SentRecord> sent_records(const SimCluster& sim, const std::string& pod,
                                            const std::string& container) {
    const std::string json = sim.control_get("/sim/sent?pod=" + escape_component(pod) +
                                             "&container=" + escape_component(container));
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    std::vector<SentRecord> out;
    if (parser.parse(json).get(list) != simdjson::SUCCESS) return out;
    for (simdjson::dom::element r : list) {
        // A key that is absent or not an integer counts as 0.
        auto number = [&](const char* key) {
            int64_t v = 0;
            return r[key].get(v) == simdjson::SUCCESS ? v : int64_t{0};
        };
        SentRecord rec;
        rec.first_seq = number("firstSeq");
        rec.last_seq = number("lastSeq");
        rec.lines = number("lines");
        rec.bytes = number("bytes");
        rec.instance = number("instance");
        std::string_view end;
        if (r["end"].get(end) == simdjson::SUCCESS) rec.end = end;
        out.push_back(std::move(rec));
    }
    return out;
}

// The highest sequence number the server has sent of one container's current instance.
inline int64_t last_sent_seq(const SimCluster& sim, const std::string& pod, const std::string& container) {
    int64_t last = 0;
    // A response without lines has no last sequence number to speak of, so it is passed over. The
    // maximum is taken because a later response need not reach further than an earlier one; 0
    // means nothing was sent.
    for (const auto& r : sent_records(sim, pod, container))
        if (r.lines > 0) last = std::max(last, r.last_seq);
    return last;
}

// How many lines one container's current instance has written by now (/sim/info countNow).
inline int64_t count_now(const SimCluster& sim, const std::string& pod, const std::string& container) {
    // Returns -1 when the count can't be had, be it bad JSON, an unknown container or no count, so
    // that 0 still means a container that has written nothing yet.
    const std::string json = sim.control_get("/sim/info");
    simdjson::dom::parser parser;
    simdjson::dom::element info;
    if (parser.parse(json).get(info) != simdjson::SUCCESS) return -1;
    simdjson::dom::array list;
    if (info["containers"].get(list) != simdjson::SUCCESS) return -1;
    for (simdjson::dom::element c : list) {
        std::string_view p, n;
        if (c["pod"].get(p) != simdjson::SUCCESS || c["container"].get(n) != simdjson::SUCCESS) continue;
        // Pod and container name alone decide, and the first match is returned.
        if (p != pod || n != container) continue;
        int64_t count = -1;
        if (c["current"]["countNow"].get(count) != simdjson::SUCCESS) count = -1;
        return count;
    }
    return -1;
}

// This process's resident memory (VmRSS), in bytes.
inline size_t resident_bytes() {
    const std::string status = read_file("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    if (at == std::string::npos) return 0;
    // The label is 6 characters long; stoull skips the blanks after it and stops at the unit. The
    // kernel reports kB, so "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152.
    return static_cast<size_t>(std::stoull(status.substr(at + 6))) * 1024;
}

// An executable script (run directly, through its #! line).
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    // The body starts on the second line and must not bring a #! line of its own.
    write_file(path, "#!/bin/sh\n" + body);
    // Without the execute bit the kernel would refuse to run the file directly.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace varneth::test

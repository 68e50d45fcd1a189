#pragma once
// The simulated Kubernetes API server (tools/sim-cluster) as a child process for tests and
// benchmarks: started on a free loopback port, ready once it printed its READY line, stopped
// when the object dies.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace varneth::test {

struct SimClusterOptions {
    // A file name under tools/sim-cluster/scenarios, or a path.
    std::string scenario = "basic.json";
    // Where certificates, kubeconfigs and records go; empty: a fresh temporary directory,
    // removed afterwards.
    std::filesystem::path state_dir;
    std::vector<std::string> extra_args;  // e.g. {"--flush-interval", "0.01"}
};

class SimCluster {
  public:
    // Throws std::runtime_error when the server does not come up.
    explicit SimCluster(SimClusterOptions options = {});
    ~SimCluster();
    SimCluster(const SimCluster&) = delete;
    SimCluster& operator=(const SimCluster&) = delete;

    int port() const { return port_; }
    int hang_port() const { return hang_port_; }
    const std::string& context() const { return context_; }
    const std::filesystem::path& state_dir() const { return state_dir_; }
    const std::filesystem::path& ca_path() const { return ca_; }
    std::string server_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The kubeconfig of one credential variant: "token" (default), "basic", "cert", "cert-data",
    // "bad-token", "impersonate", "hang", "all".
    std::filesystem::path kubeconfig(const std::string& variant = "token") const;
    const std::string& token() const { return token_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

    // The /sim control endpoints (blocking, over TLS with the server's CA). Throws on failure.
    std::string control_get(const std::string& path_and_query) const;
    std::string control_post(const std::string& path_and_query, const std::string& body = "{}") const;

  private:
    std::string control(const std::string& method, const std::string& path_and_query,
                        const std::string& body) const;

    void stop();

    int pid_ = -1;
    int stdin_fd_ = -1;              // closing it ends the server, also when this process dies
    std::filesystem::path own_dir_;  // removed on destruction when we made it
    std::filesystem::path state_dir_;
    std::filesystem::path ca_;
    std::string context_;
    std::string token_;
    std::string username_;
    std::string password_;
    int port_ = 0;
    int hang_port_ = 0;
};

// The path of tools/sim-cluster/sim_cluster.py in the source tree.
std::filesystem::path sim_cluster_script();

}  // namespace varneth::test

#pragma once
// A plain-HTTP server on a loopback port whose every connection is answered by the test's own
// function, byte for byte: for answers a real server does not give on purpose (a body cut inside
// a chunk, bytes that are no TLS at all).

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varneth::test {

class RawHttpServer {
  public:
    // Runs on a thread of its own per connection, with the request head (up to the empty line;
    // for a TLS client, its first handshake bytes) and the number of the connection, counting from 0. The
    // connection is closed when it returns; a handler that keeps it open polls stopping().
    using Handler = std::function<void(int fd, const std::string& request, int index)>;

    explicit RawHttpServer(Handler handler);
    ~RawHttpServer();  // stops accepting, waits for every handler
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view scheme = "http") const;
    int connections() const { return connections_.load(); }
    bool stopping() const { return stopping_.load(); }

  private:
    void accept_loop();

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// Writes every byte; false when the peer has gone.
bool send_all(int fd, std::string_view bytes);

}  // namespace varneth::test

/*
 * Accepts loopback connections on one acceptor thread and gives each a worker thread, which reads
 * the request head, calls the test's handler unless the server is stopping, and closes the socket.
 * Both loops poll in 50 ms steps so that they notice stopping_. The destructor sets that flag,
 * then joins the acceptor and after it the workers.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace varneth::test {

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listen_fd_);
        throw std::runtime_error("cannot listen on a loopback port");
    }
    // Port 0 in the zeroed address let the kernel pick a free port; getsockname has filled in
    // which one.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
    stopping_ = true;
    acceptor_.join();
    // With the acceptor joined, workers_ can no longer grow and nothing polls listen_fd_ any more.
    close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (auto& t : workers_)
        t.join();
}

std::string RawHttpServer::url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

void RawHttpServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int index = connections_++;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd, index] {
            std::string request;
            char buf[4096];
            // End of file ends the loop too, so the handler may get a partial or even empty
            // request.
            while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
                if (request[0] == '\x16') break;  // a TLS handshake: no head will come
            }
            if (!stopping_) handler_(fd, request, index);
            close(fd);
        });
    }
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE. After a
        // short send the rest follows: 4 of 10 bytes taken leaves 6.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace varneth::test

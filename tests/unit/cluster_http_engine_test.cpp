#include "net/http_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime.h"

namespace varneth {
namespace {

using namespace std::chrono_literals;

// A loopback listener that completes TCP handshakes (through its backlog) and never answers.
class SilentListener {
  public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 64);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

struct DoneRecorder {
    std::mutex mutex;
    std::vector<Result<void>> results;
    std::function<void(Result<void>)> callback() {
        return [this](Result<void> r) {
            std::lock_guard lock(mutex);
            results.push_back(std::move(r));
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return results.size();
    }
    bool wait_for(size_t n, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (count() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return count() >= n;
    }
};

std::unique_ptr<HttpEngine> make_engine() {
    auto engine = HttpEngine::create();
    EXPECT_TRUE(engine.has_value());
    return std::move(*engine);
}

TEST(HttpEngineTest, CancelEndsAQuietTransferAtOnceAndOnlyOnce) {
    SilentListener server;
    auto rt = make_engine();
    DoneRecorder done;
    HttpRequest req;
    req.url = server.url();
    StreamCallbacks cb;
    cb.on_done = done.callback();
    StreamHandle handle = rt->stream(req, cb);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(done.count(), 0u);
    handle.cancel();
    ASSERT_TRUE(done.wait_for(1, 2s));
    handle.cancel();  // harmless after the end
    handle.resume();
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(done.count(), 1u);
    ASSERT_FALSE(done.results[0].has_value());
    EXPECT_EQ(done.results[0].error().to_string(), "Request cancelled");
    EXPECT_EQ(rt->active_transfers(), 0u);
}

TEST(HttpEngineTest, ATransferThatReceivesNothingFailsAfterItsIdleTimeout) {
    SilentListener server;
    auto rt = make_engine();
    DoneRecorder done;
    HttpRequest req;
    req.url = server.url();
    req.idle_timeout = 1s;
    StreamCallbacks cb;
    cb.on_done = done.callback();
    rt->stream(req, cb);
    ASSERT_TRUE(done.wait_for(1, 10s));
    ASSERT_FALSE(done.results[0].has_value());
    EXPECT_EQ(done.results[0].error().to_string(), "No data received for 1 seconds");
}

TEST(HttpEngineTest, ShutdownEndsEveryTransferWithAnErrorAndJoins) {
    SilentListener server;
    auto rt = make_engine();
    DoneRecorder done;
    for (int i = 0; i < 20; ++i) {
        HttpRequest req;
        req.url = server.url();
        StreamCallbacks cb;
        cb.on_done = done.callback();
        rt->stream(req, cb);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(done.count(), 0u);
    rt->shutdown();
    ASSERT_EQ(done.count(), 20u);
    for (auto& r : done.results)
        EXPECT_FALSE(r.has_value());
    // Requests after shutdown fail at once instead of hanging.
    DoneRecorder late;
    StreamCallbacks cb;
    cb.on_done = late.callback();
    HttpRequest req;
    req.url = server.url();
    rt->stream(req, cb);
    EXPECT_EQ(late.count(), 1u);
}

TEST(HttpEngineTest, ConnectTimeoutBoundsAConnectionThatNeverCompletes) {
    // The TLS handshake is part of connecting: a peer that accepts TCP and stays silent times out.
    SilentListener server;
    auto rt = make_engine();
    std::promise<Result<HttpResponse>> result;
    HttpRequest req;
    req.url = "https" + server.url().substr(4);
    req.connect_timeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    rt->fetch(req, [&](Result<HttpResponse> r) { result.set_value(std::move(r)); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto r = future.get();
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace varneth

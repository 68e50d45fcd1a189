#include "net/http_engine.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/runtime.h"
#include "support/raw_http_server.h"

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
    // No other limit could end it: only the connect timeout can, long before the idle one would.
    req.idle_timeout = 600s;
    const auto start = std::chrono::steady_clock::now();
    rt->fetch(req, [&](Result<HttpResponse> r) { result.set_value(std::move(r)); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
    auto r = future.get();
    EXPECT_FALSE(r.has_value());
    // Generous for a loaded machine; without the connect timeout this waits for the idle limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// A body of numbered lines, `bytes` long or a little more.
std::string numbered_body(size_t bytes, int stream = 0) {
    std::string body;
    for (int i = 0; body.size() < bytes; ++i)
        body += fmt::format("stream {} line {:08} of a body cut into many chunks\n", stream, i);
    return body;
}

// Answers every request with its body, cut into HTTP chunks of `chunk` bytes.
test::RawHttpServer::Handler chunked_answer(std::function<std::string(int index)> body_of, size_t chunk) {
    return [body_of = std::move(body_of), chunk](int fd, const std::string&, int index) {
        const std::string body = body_of(index);
        std::string wire =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += chunk) {
            const size_t n = std::min(chunk, body.size() - at);
            wire += fmt::format("{:x}\r\n", n);
            wire.append(body, at, n);
            wire += "\r\n";
        }
        wire += "0\r\n\r\n";
        test::send_all(fd, wire);
    };
}

TEST(HttpEngineTest, TransfersPausedOnEveryChunkAndResumedFromElsewhereDeliverEveryByteInOrder) {
    // Many streams at once, each paused after every chunk and resumed later from another thread,
    // some of them while their on_chunk is still running: each receives its body exactly.
    constexpr int STREAMS = 40;
    test::RawHttpServer server(chunked_answer([](int i) { return numbered_body(256 * 1024, i); }, 7000));
    auto rt = make_engine();
    struct Stream {
        std::mutex mutex;
        std::string received;
        StreamHandle handle;
        bool handle_set = false;
    };
    std::vector<std::unique_ptr<Stream>> streams;
    DoneRecorder done;
    std::mutex queue_mutex;
    std::vector<Stream*> to_resume;
    for (int i = 0; i < STREAMS; ++i) {
        auto st = std::make_unique<Stream>();
        Stream* raw = st.get();
        StreamCallbacks cb;
        cb.on_chunk = [raw, &queue_mutex, &to_resume](std::string_view chunk) {
            raw->received.append(chunk);
            std::lock_guard lock(queue_mutex);
            to_resume.push_back(raw);
            return ChunkAction::Pause;
        };
        cb.on_done = done.callback();
        HttpRequest req;
        req.url = server.url() + "/body";
        StreamHandle h = rt->stream(req, cb);
        {
            std::lock_guard lock(raw->mutex);
            raw->handle = h;
            raw->handle_set = true;
        }
        streams.push_back(std::move(st));
    }
    // The resumer: the order of resumes is shuffled, and each comes a little later.
    std::mt19937 random(7);
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (done.count() < STREAMS && std::chrono::steady_clock::now() < until) {
        std::vector<Stream*> batch;
        {
            std::lock_guard lock(queue_mutex);
            batch.swap(to_resume);
        }
        std::shuffle(batch.begin(), batch.end(), random);
        for (Stream* st : batch) {
            std::lock_guard lock(st->mutex);
            if (st->handle_set) {
                st->handle.resume();
            } else {
                std::lock_guard requeue(queue_mutex);
                to_resume.push_back(st);  // its first chunk came before stream() returned
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    }
    ASSERT_EQ(done.count(), static_cast<size_t>(STREAMS));
    for (auto& r : done.results)
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
    // Which connection served which stream is not known: compare the bodies as a set.
    std::multiset<std::string> expected, got;
    for (int i = 0; i < STREAMS; ++i) {
        expected.insert(numbered_body(256 * 1024, i));
        got.insert(streams[i]->received);
    }
    EXPECT_TRUE(expected == got);
    EXPECT_EQ(rt->active_transfers(), 0u);
}

TEST(HttpEngineTest, AResumeWhileOnChunkRunsCancelsItsPause) {
    // The consumer arranges its resume before it returns Pause (its room came back at once):
    // the transfer goes on without any further resume.
    const std::string body = numbered_body(512 * 1024);
    test::RawHttpServer server(chunked_answer([&](int) { return body; }, 4096));
    auto rt = make_engine();
    std::promise<StreamHandle> handle_promise;
    std::shared_future<StreamHandle> handle = handle_promise.get_future().share();
    std::string received;
    DoneRecorder done;
    StreamCallbacks cb;
    cb.on_chunk = [&](std::string_view chunk) {
        received.append(chunk);
        handle.get().resume();
        return ChunkAction::Pause;
    };
    cb.on_done = done.callback();
    HttpRequest req;
    req.url = server.url() + "/body";
    handle_promise.set_value(rt->stream(req, cb));
    ASSERT_TRUE(done.wait_for(1, 60s));
    ASSERT_TRUE(done.results[0].has_value()) << done.results[0].error().to_string();
    EXPECT_EQ(received, body);
}

TEST(HttpEngineTest, APausedTransferDoesNotTimeOutAndItsLimitStartsAgainOnResume) {
    // One chunk, then silence. Paused, the transfer outlives its idle limit many times over;
    // resumed, it fails once the limit has passed without data.
    test::RawHttpServer server([](int fd, const std::string&, int) {
        test::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
        for (int i = 0; i < 200; ++i) {  // holds the connection open, silent, for up to 10 s
            std::this_thread::sleep_for(50ms);
        }
    });
    auto rt = make_engine();
    std::promise<void> first_chunk;
    DoneRecorder done;
    StreamCallbacks cb;
    cb.on_chunk = [&](std::string_view) {
        first_chunk.set_value();
        return ChunkAction::Pause;
    };
    cb.on_done = done.callback();
    HttpRequest req;
    req.url = server.url() + "/quiet";
    req.idle_timeout = 300ms;
    StreamHandle h = rt->stream(req, cb);
    ASSERT_EQ(first_chunk.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(done.count(), 0u) << "a paused transfer timed out";
    const auto resumed = std::chrono::steady_clock::now();
    h.resume();
    ASSERT_TRUE(done.wait_for(1, 8s)) << "the idle limit did not start again on resume";
    EXPECT_GE(std::chrono::steady_clock::now() - resumed, 300ms);
    ASSERT_FALSE(done.results[0].has_value());
    EXPECT_EQ(done.results[0].error().to_string(), "No data received for 0.3 seconds");
}

TEST(HttpEngineTest, ManyShortRequestsAtOnceAllComplete) {
    // Sockets come and go quickly (descriptors are reused): every answer arrives whole.
    constexpr int REQUESTS = 120;
    test::RawHttpServer server(chunked_answer([](int i) { return numbered_body(3000 + 97 * i, i); }, 1000));
    auto rt = make_engine();
    std::mutex m;
    std::vector<std::string> bodies;
    std::vector<std::string> failures;
    std::atomic<int> finished{0};
    for (int i = 0; i < REQUESTS; ++i) {
        HttpRequest req;
        req.url = server.url() + "/" + std::to_string(i);
        rt->fetch(req, [&](Result<HttpResponse> r) {
            std::lock_guard lock(m);
            if (r && r->status == 200)
                bodies.push_back(std::move(r->body));
            else
                failures.push_back(r ? fmt::format("status {}", r->status) : r.error().to_string());
            ++finished;
        });
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (finished < REQUESTS && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(finished.load(), REQUESTS);
    EXPECT_TRUE(failures.empty()) << failures.front();
    std::multiset<std::string> expected, got(bodies.begin(), bodies.end());
    for (int i = 0; i < REQUESTS; ++i)
        expected.insert(numbered_body(3000 + 97 * i, i));
    EXPECT_TRUE(expected == got);
}

// The descriptors this process has open.
int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own
}

// Lets the process open only `spare` more descriptors while it lives.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = fcntl(0, F_DUPFD, 0);
        close(lowest_free);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    rlimit saved_{};
};

TEST(HttpEngineTest, OutOfDescriptorsTheEngineFailsClearlyLeaksNothingAndServesAgainAfter) {
    SilentListener server;
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour sanitizer beside it opens a pipe for each type it checks the first
    // time, which fails with every descriptor taken; the other builds run this test.
    GTEST_SKIP() << "needs a build without the undefined-behaviour sanitizer";
#endif
    make_engine()->shutdown();  // libcurl's global set-up, before any limit
    // Creating the engine: each descriptor it needs, missing in turn.
    struct Case {
        int spare;
        std::string_view error;
    };
    for (const Case& c : {Case{0, "could not create an epoll set"}, Case{1, "could not create an eventfd"}}) {
        SCOPED_TRACE(c.error);
        const int before = open_descriptors();
        {
            DescriptorLimit limit(c.spare);
            auto engine = HttpEngine::create();
            ASSERT_FALSE(engine.has_value());
            EXPECT_TRUE(engine.error().to_string().starts_with(c.error)) << engine.error().to_string();
        }
        EXPECT_EQ(open_descriptors(), before) << "descriptors left open by the failed start";
    }
    // A request that cannot open its socket fails at once; the engine serves the next one.
    auto rt = make_engine();
    DoneRecorder done;
    HttpRequest req;
    req.url = server.url();
    StreamCallbacks cb;
    cb.on_done = done.callback();
    {
        DescriptorLimit limit(0);
        rt->stream(req, cb);
        ASSERT_TRUE(done.wait_for(1, 10s));
    }
    ASSERT_FALSE(done.results[0].has_value());
    EXPECT_EQ(rt->active_transfers(), 0u);
    test::RawHttpServer answering(chunked_answer([](int) { return std::string("hello\n"); }, 100));
    std::promise<Result<HttpResponse>> result;
    req.url = answering.url() + "/after";
    rt->fetch(req, [&](Result<HttpResponse> r) { result.set_value(std::move(r)); });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto r = future.get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->body, "hello\n");
}

}  // namespace
}  // namespace varneth

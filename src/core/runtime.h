#pragma once
// The worker runtime on which all cluster work runs, away from the GUI thread:
//   - a small pool of worker threads for short tasks (client building, list parsing, workers);
//   - one timer thread (schedule_after);
//   - the HTTP engine: one transfer thread for every request and stream of the program.
// The number of threads never depends on the number of streams.
//
// Tasks must not wait for long: a task that would wait for the network or for room in a queue
// should instead hand a callback to the engine or to the queue and return.
//
// shutdown() (also run by the destructor) drops the tasks and timers not yet started (their
// promises fail), cancels every transfer (each on_done runs with an error) and joins every thread.
// The owner shuts the runtime down; tasks and callbacks hold it weakly and must never drop the
// last reference themselves.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/promise.h"
#include "core/result.h"

namespace varneth {

class HttpEngine;

namespace detail {
struct TimerShared;
}

// Cancels a scheduled function that has not started yet. Copyable.
class TimerHandle {
  public:
    TimerHandle() = default;
    TimerHandle(std::shared_ptr<detail::TimerShared> shared, uint64_t id)
        : shared_(std::move(shared)), id_(id) {}
    void cancel() const;

  private:
    std::shared_ptr<detail::TimerShared> shared_;
    uint64_t id_ = 0;
};

struct RuntimeOptions {
    size_t workers = 0;  // 0: the number of cores, at least 2 and at most 8
};

class Runtime {
  public:
    static Result<std::shared_ptr<Runtime>> create(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a worker thread. False (and the task is dropped) after shutdown.
    bool spawn(std::function<void()> task);
    // Runs `fn` on a worker thread after `delay`, unless cancelled first.
    TimerHandle schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);

    HttpEngine& http() { return *http_; }

    void shutdown();
    bool is_shut_down() const;
    size_t worker_count() const { return workers_.size(); }
    // True on one of this runtime's worker threads.
    bool on_worker_thread() const;

  private:
    Runtime() = default;
    void work();
    void time();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::shared_ptr<detail::TimerShared> timers_;
    std::thread timer_thread_;
    std::unique_ptr<HttpEngine> http_;
};

// Runs `fn` (returning Result<T>) on the runtime and returns its promise at once. Nothing joins
// or cancels the task; if the promise is dropped first, the result is discarded.
template <class T, class F>
Promise<T> spawn_async(Runtime& runtime, F fn) {
    auto [sender, promise] = make_promise<T>();
    auto shared_sender = std::make_shared<PromiseSender<T>>(std::move(sender));
    runtime.spawn([shared_sender, fn = std::move(fn)]() mutable { shared_sender->set(fn()); });
    return promise;
}

// Like spawn_async, for tasks that finish later through a callback: `fn` receives the sender
// and fulfils it whenever it is done (from any thread).
template <class T, class F>
Promise<T> spawn_async_with(Runtime& runtime, F fn) {
    auto [sender, promise] = make_promise<T>();
    auto shared_sender = std::make_shared<PromiseSender<T>>(std::move(sender));
    runtime.spawn([shared_sender, fn = std::move(fn)]() mutable { fn(std::move(*shared_sender)); });
    return promise;
}

}  // namespace varneth

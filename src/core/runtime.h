#pragma once
// The worker runtime on which background work runs, away from the GUI thread:
//   - a small pool of worker threads for short tasks (client building, list parsing);
//   - one timer thread (schedule_after), which also joins owned threads that have finished;
//   - owned threads (start_thread) for long-running work: a log view's worker, an export, the
//     update check. Each gets a stop token; the runtime joins it when it has finished, and at
//     shutdown asks it to stop and joins it.
// The number of threads never depends on the number of streams.
//
// Tasks must not wait for long: a task that would wait for the network or for room in a queue
// should instead hand a callback to the HTTP engine or to the queue and return.
//
// Ownership: the `Runtime` object owns every thread and is held only by its owner (the
// Kubernetes service, a test), which shuts it down. Tasks, timers and callbacks hold a
// `RuntimeHandle`, which owns no thread: it starts work while the runtime runs and fails after,
// so no thread of the runtime can ever be the one to destroy it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/promise.h"
#include "core/result.h"

namespace varneth {

namespace detail {
struct TimerShared;
struct RuntimeShared;
struct ThreadSlot;
}  // namespace detail

// How long shutdown waits for owned threads before it reports them (and still joins them).
inline constexpr std::chrono::milliseconds THREAD_STOP_DEADLINE{5000};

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

// When an owned thread is asked to stop at shutdown.
enum class AtShutdown : uint8_t {
    Stop,    // at once (workers, network checks): they end as soon as they see their stop token
    Finish,  // only once the deadline has passed (exports: a file half written helps nobody)
};

// One owned thread, seen from its starter. Copyable; the runtime joins the thread whatever the
// handles do.
class OwnedThread {
  public:
    OwnedThread() = default;
    explicit OwnedThread(std::shared_ptr<detail::ThreadSlot> slot) : slot_(std::move(slot)) {}
    // Asks the thread to stop (its stop token); does not wait.
    void request_stop() const;
    bool finished() const;
    // Waits until the thread's function has returned, at most `timeout`; true when it has.
    bool wait_finished(std::chrono::milliseconds timeout) const;
    bool valid() const { return slot_ != nullptr; }

  private:
    std::shared_ptr<detail::ThreadSlot> slot_;
};

struct RuntimeOptions {
    size_t workers = 0;  // 0: the number of cores, at least 2 and at most 8
};

// What tasks and callbacks keep of the runtime. Copyable; all operations fail after shutdown.
class RuntimeHandle {
  public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(std::shared_ptr<detail::RuntimeShared> shared) : shared_(std::move(shared)) {}

    // Runs `task` on a worker thread. False (and the task is dropped) after shutdown.
    bool spawn(std::function<void()> task) const;
    // Runs `fn` on a worker thread after `delay`, unless cancelled first.
    TimerHandle schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) const;
    // Starts an owned thread named `name` (at most 15 characters show in the system's tools).
    Result<OwnedThread> start_thread(std::string name,
                                     std::move_only_function<void(const std::stop_token&)> fn,
                                     AtShutdown at_shutdown = AtShutdown::Stop) const;
    bool is_shut_down() const;
    // True on one of the runtime's worker threads.
    bool on_worker_thread() const;
    explicit operator bool() const { return shared_ != nullptr; }

  private:
    std::shared_ptr<detail::RuntimeShared> shared_;
};

class Runtime {
  public:
    static Result<std::shared_ptr<Runtime>> create(RuntimeOptions options = {});
    // shutdown()
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    RuntimeHandle handle() const { return RuntimeHandle(shared_); }

    bool spawn(std::function<void()> task) { return handle().spawn(std::move(task)); }
    TimerHandle schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
        return handle().schedule_after(delay, std::move(fn));
    }
    Result<OwnedThread> start_thread(std::string name,
                                     std::move_only_function<void(const std::stop_token&)> fn,
                                     AtShutdown at_shutdown = AtShutdown::Stop) {
        return handle().start_thread(std::move(name), std::move(fn), at_shutdown);
    }

    // Takes no new work: drops the tasks and timers not yet started (their promises fail) and
    // asks the owned threads marked `AtShutdown::Stop` to stop. Returns at once.
    void close();
    // close(), then joins the pool and the timer thread, then every owned thread: those marked
    // `Finish` are asked to stop once `deadline` has passed, and any still running after it are
    // reported at ERROR and joined all the same. Must not be called from a thread of this runtime.
    void shutdown(std::chrono::milliseconds deadline = THREAD_STOP_DEADLINE);
    bool is_shut_down() const { return handle().is_shut_down(); }

    size_t worker_count() const;
    // True on one of this runtime's worker threads.
    bool on_worker_thread() const { return handle().on_worker_thread(); }
    // Owned threads started and not yet joined.
    size_t owned_threads() const;

  private:
    Runtime() = default;
    std::shared_ptr<detail::RuntimeShared> shared_;
    std::vector<std::jthread> workers_;
    std::jthread timer_thread_;
};

// Runs `fn` (returning Result<T>) on the runtime and returns its promise at once. Nothing joins
// or cancels the task; if the promise is dropped first, the result is discarded.
template <class T, class F>
Promise<T> spawn_async(const RuntimeHandle& runtime, F fn) {
    auto [sender, promise] = make_promise<T>();
    auto shared_sender = std::make_shared<PromiseSender<T>>(std::move(sender));
    runtime.spawn([shared_sender, fn = std::move(fn)]() mutable { shared_sender->set(fn()); });
    return promise;
}
template <class T, class F>
Promise<T> spawn_async(Runtime& runtime, F fn) {
    return spawn_async<T>(runtime.handle(), std::move(fn));
}

// Like spawn_async, for tasks that finish later through a callback: `fn` receives the sender
// and fulfils it whenever it is done (from any thread).
template <class T, class F>
Promise<T> spawn_async_with(const RuntimeHandle& runtime, F fn) {
    auto [sender, promise] = make_promise<T>();
    auto shared_sender = std::make_shared<PromiseSender<T>>(std::move(sender));
    runtime.spawn([shared_sender, fn = std::move(fn)]() mutable { fn(std::move(*shared_sender)); });
    return promise;
}
template <class T, class F>
Promise<T> spawn_async_with(Runtime& runtime, F fn) {
    return spawn_async_with<T>(runtime.handle(), std::move(fn));
}

}  // namespace varneth

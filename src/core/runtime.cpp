/*
 * Runs queued functions on a worker pool, passes due timers to that pool from one timer thread,
 * and tracks owned threads until they are joined. A task goes through push_task into a queue that
 * the work loops empty; a scheduled function waits in TimerShared until the time loop pushes it as
 * a task. An owned thread marks its slot finished and wakes the timer thread, which joins it.
 * `stopping` is set before anything is drained, so late calls are refused, and shutdown joins the
 * pool and the timer thread before it deals with the owned threads.
 */
#include "core/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::core::runtime";
}  // namespace

namespace detail {

// `mutex` guards every other field but `wake`. A timer is split in two: `due` orders ids by time
// (equal times are allowed) and `fns` holds the functions. Cancelling removes only the function;
// the id left in `due` is skipped when its time comes. Ids are not reused, so an old id cannot
// meet a newer function.
struct TimerShared {
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::chrono::steady_clock::time_point, uint64_t> due;
    std::map<uint64_t, std::function<void()>> fns;
    uint64_t next_id = 1;
    bool stopping = false;
    bool reap = false;  // an owned thread has finished and waits to be joined
};

// Shared by the runtime's list and the OwnedThread handles. `mutex` guards only `finished`, which
// `done` announces; `name` and `at_shutdown` are set before the thread starts and then only read.
struct ThreadSlot {
    std::string name;
    AtShutdown at_shutdown = AtShutdown::Stop;
    std::stop_source stop;  // the thread's stop token comes from here, so any handle may use it
    std::jthread thread;    // guarded by RuntimeShared::threads_mutex
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

// `mutex` guards `tasks` and `stopping`, `threads_mutex` guards `threads`. Where both are held,
// `threads_mutex` is taken first; keep that order, or two callers can deadlock. The timers have
// their own shared pointer so that a TimerHandle or an owned thread can hold them without holding
// this struct.
struct RuntimeShared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::shared_ptr<TimerShared> timers = std::make_shared<TimerShared>();
    std::mutex threads_mutex;
    std::vector<std::shared_ptr<ThreadSlot>> threads;
};

}  // namespace detail

namespace {

// Set once by each pool thread and only compared, never dereferenced, so on_worker_thread needs no
// lock.
thread_local const detail::RuntimeShared* current_runtime = nullptr;

void set_thread_name(const std::string& name) {
    // Linux refuses a thread name longer than 15 bytes plus the terminator, so "kubernetes-export"
    // is set as "kubernetes-expo".
    const std::string shown = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shown.c_str());
}

bool push_task(detail::RuntimeShared& shared, std::function<void()> task) {
    {
        std::lock_guard lock(shared.mutex);
        // A refused task is destroyed after the lock is released, since its captures may call back
        // into the runtime.
        if (shared.stopping) return false;
        shared.tasks.push_back(std::move(task));
    }
    shared.wake.notify_one();
    return true;
}

// Joins the owned threads that have finished. Returns at once for the others.
void reap_finished(detail::RuntimeShared& shared) {
    // Slots are moved out under the lock and joined after it, so start_thread and owned_threads
    // are not held up by a join.
    std::vector<std::shared_ptr<detail::ThreadSlot>> done;
    {
        std::lock_guard lock(shared.threads_mutex);
        auto& all = shared.threads;
        for (auto it = all.begin(); it != all.end();) {
            bool finished = false;
            {
                std::lock_guard slot_lock((*it)->mutex);
                finished = (*it)->finished;
            }
            if (finished && (*it)->thread.joinable()) {
                done.push_back(std::move(*it));
                it = all.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Their functions have returned: each join waits only for the thread's last instructions.
    for (auto& slot : done)
        slot->thread.join();
}

void work(detail::RuntimeShared& shared) {
    current_runtime = &shared;
    while (true) {
        // Declared inside the loop so that the task's captures are destroyed before the worker
        // waits again, and outside the lock.
        std::function<void()> task;
        {
            std::unique_lock lock(shared.mutex);
            shared.wake.wait(lock, [&] { return shared.stopping || !shared.tasks.empty(); });
            // Checked before the queue: once stopping, a worker leaves even if tasks remain, and
            // close drops those.
            if (shared.stopping) return;
            task = std::move(shared.tasks.front());
            shared.tasks.pop_front();
        }
        // An exception leaving a thread's function would end the process, so it is logged and the
        // worker goes on.
        try {
            task();
        } catch (const std::exception& e) {
            LOG_ERROR("A task failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("A task failed");
        }
    }
}

void time(detail::RuntimeShared& shared) {
    auto& t = *shared.timers;
    std::unique_lock lock(t.mutex);
    while (!t.stopping) {
        // Handled before the timers, with the lock released because reap_finished takes other
        // locks and joins. The flag is cleared first, so a thread that finishes during the reaping
        // sets it again and gets another round.
        if (t.reap) {
            t.reap = false;
            lock.unlock();
            reap_finished(shared);
            lock.lock();
            continue;
        }
        if (t.due.empty()) {
            // No predicate is needed: every wake, even a spurious one, goes back to the top, where
            // all state is read again.
            t.wake.wait(lock);
            continue;
        }
        auto first = t.due.begin();
        // A copy: the wait releases the lock, and the entry may be gone when it wakes.
        const auto when = first->first;
        if (when > std::chrono::steady_clock::now()) {
            // A new timer also wakes this wait, so one due sooner becomes the first entry on the
            // next round.
            t.wake.wait_until(lock, when);
            continue;
        }
        const uint64_t id = first->second;
        t.due.erase(first);
        auto it = t.fns.find(id);
        if (it == t.fns.end()) continue;  // cancelled
        auto fn = std::move(it->second);
        t.fns.erase(it);
        // push_task takes another mutex and may drop the function, whose captures could cancel a
        // timer and so need this lock.
        lock.unlock();
        push_task(shared, std::move(fn));
        lock.lock();
    }
}

}  // namespace

// ---- TimerHandle, OwnedThread ----

void TimerHandle::cancel() const {
    if (!shared_) return;
    std::function<void()> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->fns.find(id_);
        if (it == shared_->fns.end()) return;
        dropped = std::move(it->second);
        shared_->fns.erase(it);
    }
    // `dropped` is destroyed outside the lock: its captures may do anything.
}

void OwnedThread::request_stop() const {
    if (slot_) slot_->stop.request_stop();
}

bool OwnedThread::finished() const {
    if (!slot_) return true;
    std::lock_guard lock(slot_->mutex);
    return slot_->finished;
}

bool OwnedThread::wait_finished(std::chrono::milliseconds timeout) const {
    if (!slot_) return true;
    std::unique_lock lock(slot_->mutex);
    return slot_->done.wait_for(lock, timeout, [&] { return slot_->finished; });
}

// ---- RuntimeHandle ----

bool RuntimeHandle::spawn(std::function<void()> task) const {
    return shared_ && push_task(*shared_, std::move(task));
}

TimerHandle RuntimeHandle::schedule_after(std::chrono::steady_clock::duration delay,
                                          std::function<void()> fn) const {
    if (!shared_) return {};
    auto& timers = shared_->timers;
    uint64_t id = 0;
    {
        std::lock_guard lock(timers->mutex);
        if (timers->stopping) return {};
        id = timers->next_id++;
        timers->fns.emplace(id, std::move(fn));
        timers->due.emplace(std::chrono::steady_clock::now() + delay, id);
    }
    timers->wake.notify_one();
    return TimerHandle(timers, id);
}

Result<OwnedThread> RuntimeHandle::start_thread(std::string name,
                                                std::move_only_function<void(const std::stop_token&)> fn,
                                                AtShutdown at_shutdown) const {
    if (!shared_) return make_error("The runtime is shut down");
    auto slot = std::make_shared<detail::ThreadSlot>();
    slot->name = std::move(name);
    slot->at_shutdown = at_shutdown;
    // Held from before the thread starts until its slot is listed. A thread that finishes at once
    // is therefore still found by the reaping, which has to wait for this lock.
    std::lock_guard lock(shared_->threads_mutex);
    {
        std::lock_guard run_lock(shared_->mutex);
        // close sets `stopping` first and walks the thread list later under `threads_mutex`. So
        // either the flag is seen here, or the new slot is listed in time for close to ask it to
        // stop.
        if (shared_->stopping) return make_error("The runtime is shutting down");
    }
    try {
        // The slot outlives the thread: the runtime keeps it until the thread is joined.
        slot->thread = std::jthread([s = slot.get(), timers = shared_->timers, fn = std::move(fn)]() mutable {
            set_thread_name(s->name);
            try {
                fn(s->stop.get_token());
            } catch (const std::exception& e) {
                LOG_ERROR("Thread {} failed: {}", s->name, e.what());
            } catch (...) {
                LOG_ERROR("Thread {} failed", s->name);
            }
            fn = nullptr;  // its captures go before the thread counts as finished
            {
                std::lock_guard l(s->mutex);
                s->finished = true;
            }
            s->done.notify_all();
            {
                // Set after `finished`, so the timer thread that sees the flag also finds the slot
                // finished. The captured pointer keeps the timers valid here.
                std::lock_guard l(timers->mutex);
                timers->reap = true;
            }
            timers->wake.notify_one();
        });
    } catch (const std::system_error& e) {
        return make_error("could not start thread {}: {}", slot->name, e.what());
    }
    shared_->threads.push_back(slot);
    return OwnedThread(std::move(slot));
}

bool RuntimeHandle::is_shut_down() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->stopping;
}

bool RuntimeHandle::on_worker_thread() const {
    return shared_ && current_runtime == shared_.get();
}

// ---- Runtime ----

Result<std::shared_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<Runtime> rt(new Runtime());
    rt->shared_ = std::make_shared<detail::RuntimeShared>();
    size_t n = options.workers;
    // hardware_concurrency may return 0 when the count is unknown, which gives 2 workers; 16 cores
    // give 8.
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
    try {
        for (size_t i = 0; i < n; ++i)
            rt->workers_.emplace_back([s = rt->shared_.get()] {
                set_thread_name("worker");
                work(*s);
            });
        rt->timer_thread_ = std::jthread([s = rt->shared_.get()] {
            set_thread_name("timer");
            time(*s);
        });
    } catch (const std::system_error& e) {
        // Stops and joins the threads that did start before the failure.
        rt->shutdown();
        return make_error("could not start a thread: {}", e.what());
    }
    return rt;
}

Runtime::~Runtime() {
    shutdown();
}

// May be called again: nothing can be queued once the flags are set, so a second call finds the
// queues empty.
void Runtime::close() {
    if (!shared_) return;
    std::deque<std::function<void()>> dropped_tasks;
    std::map<uint64_t, std::function<void()>> dropped_timers;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        dropped_tasks.swap(shared_->tasks);
    }
    shared_->wake.notify_all();
    {
        std::lock_guard lock(shared_->timers->mutex);
        shared_->timers->stopping = true;
        dropped_timers.swap(shared_->timers->fns);
        shared_->timers->due.clear();
    }
    shared_->timers->wake.notify_all();
    {
        std::lock_guard lock(shared_->threads_mutex);
        for (auto& slot : shared_->threads)
            if (slot->at_shutdown == AtShutdown::Stop) slot->stop.request_stop();
    }
    // Dropping the tasks fails their promises; done last, outside every lock.
    dropped_tasks.clear();
    dropped_timers.clear();
}

void Runtime::shutdown(std::chrono::milliseconds deadline) {
    if (!shared_) return;
    close();
    // The pool and the timer thread go first; after that no reaping can join an owned thread at
    // the same time as the code below.
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    workers_.clear();
    if (timer_thread_.joinable()) timer_thread_.join();

    std::vector<std::shared_ptr<detail::ThreadSlot>> slots;
    {
        std::lock_guard lock(shared_->threads_mutex);
        slots.swap(shared_->threads);
    }
    if (slots.empty()) return;
    // One point in time serves all slots, so ten slow threads cost one deadline, not ten. A thread
    // that has already finished passes even when the time is over.
    auto wait_all = [&](std::chrono::steady_clock::time_point until) {
        for (auto& s : slots) {
            std::unique_lock lock(s->mutex);
            s->done.wait_until(lock, until, [&] { return s->finished; });
        }
    };
    wait_all(std::chrono::steady_clock::now() + deadline);
    // What was allowed to finish and has not: asked to stop now, with the same time again.
    bool asked = false;
    for (auto& s : slots) {
        std::lock_guard lock(s->mutex);
        if (!s->finished && s->at_shutdown == AtShutdown::Finish) {
            s->stop.request_stop();
            asked = true;
        }
    }
    if (asked) wait_all(std::chrono::steady_clock::now() + deadline);
    for (auto& s : slots) {
        bool finished = false;
        {
            std::lock_guard lock(s->mutex);
            finished = s->finished;
        }
        if (!finished) LOG_ERROR("Thread {} did not stop within {} ms", s->name, deadline.count());
        // Waits without limit: the thread uses its slot through a plain pointer, so the slot must
        // not go first.
        if (s->thread.joinable()) s->thread.join();
    }
}

size_t Runtime::worker_count() const {
    return workers_.size();
}

size_t Runtime::owned_threads() const {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->threads_mutex);
    return shared_->threads.size();
}

}  // namespace varneth

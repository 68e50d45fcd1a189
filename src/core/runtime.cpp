#include "core/runtime.h"

#include <algorithm>
#include <system_error>

#include "cluster/http_engine.h"
#include "core/log.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::core::runtime";
thread_local const Runtime* current_runtime = nullptr;
}  // namespace

namespace detail {
struct TimerShared {
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::chrono::steady_clock::time_point, uint64_t> due;
    std::map<uint64_t, std::function<void()>> fns;
    uint64_t next_id = 1;
    bool stopping = false;
};
}  // namespace detail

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

Result<std::shared_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
    std::shared_ptr<Runtime> rt(new Runtime());
    rt->timers_ = std::make_shared<detail::TimerShared>();
    auto http = HttpEngine::create();
    if (!http) return wrap_error(http.error(), "HTTP engine");
    rt->http_ = std::move(*http);
    size_t n = options.workers;
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
    try {
        for (size_t i = 0; i < n; ++i)
            rt->workers_.emplace_back([r = rt.get()] { r->work(); });
        rt->timer_thread_ = std::thread([r = rt.get()] { r->time(); });
    } catch (const std::system_error& e) {
        rt->shutdown();
        return make_error("could not start a thread: {}", e.what());
    }
    return rt;
}

Runtime::~Runtime() {
    shutdown();
}

bool Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

TimerHandle Runtime::schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    uint64_t id = 0;
    {
        std::lock_guard lock(timers_->mutex);
        if (timers_->stopping) return {};
        id = timers_->next_id++;
        timers_->fns.emplace(id, std::move(fn));
        timers_->due.emplace(std::chrono::steady_clock::now() + delay, id);
    }
    timers_->wake.notify_one();
    return TimerHandle(timers_, id);
}

bool Runtime::is_shut_down() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool Runtime::on_worker_thread() const {
    return current_runtime == this;
}

void Runtime::work() {
    current_runtime = this;
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            LOG_ERROR("A task failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("A task failed");
        }
    }
}

void Runtime::time() {
    auto& t = *timers_;
    std::unique_lock lock(t.mutex);
    while (!t.stopping) {
        if (t.due.empty()) {
            t.wake.wait(lock);
            continue;
        }
        auto first = t.due.begin();
        // A copy: the wait releases the lock, and the entry may be gone when it wakes.
        const auto when = first->first;
        if (when > std::chrono::steady_clock::now()) {
            t.wake.wait_until(lock, when);
            continue;
        }
        const uint64_t id = first->second;
        t.due.erase(first);
        auto it = t.fns.find(id);
        if (it == t.fns.end()) continue;  // cancelled
        auto fn = std::move(it->second);
        t.fns.erase(it);
        lock.unlock();
        spawn(std::move(fn));
        lock.lock();
    }
}

void Runtime::shutdown() {
    std::deque<std::function<void()>> dropped_tasks;
    std::map<uint64_t, std::function<void()>> dropped_timers;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && workers_.empty() && !timer_thread_.joinable()) return;
        stopping_ = true;
        dropped_tasks.swap(tasks_);
    }
    wake_.notify_all();
    if (timers_) {
        {
            std::lock_guard lock(timers_->mutex);
            timers_->stopping = true;
            dropped_timers.swap(timers_->fns);
            timers_->due.clear();
        }
        timers_->wake.notify_all();
    }
    // Transfers first: their on_done callbacks may still hand work to the (stopping) pool.
    if (http_) http_->shutdown();
    const auto self = std::this_thread::get_id();
    auto join = [&](std::thread& th) {
        if (!th.joinable()) return;
        if (th.get_id() == self)
            th.detach();  // the runtime was dropped by one of its own tasks
        else
            th.join();
    };
    join(timer_thread_);
    for (auto& w : workers_)
        join(w);
    workers_.clear();
    // Dropping the tasks fails their promises; done last, outside every lock.
    dropped_tasks.clear();
    dropped_timers.clear();
}

}  // namespace varneth

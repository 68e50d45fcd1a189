#pragma once
// A watch signal: one sender publishes a value, any number of receivers see the latest one.
//
// Receivers can wait for a change (`changed`) or register a callback (`on_change`) that runs on
// the sender's thread after every change and once more when the sender is dropped; the stream
// readers use the callback, since they run on the HTTP transfer thread and cannot wait.
// Sending fails when no receiver is left, and then the value is not changed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/result.h"

namespace varneth {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    std::condition_variable cv;
    T value;
    uint64_t version = 0;
    bool sender_alive = true;
    size_t receivers = 0;
    uint64_t next_callback = 1;
    std::map<uint64_t, std::shared_ptr<std::function<void()>>> callbacks;

    std::vector<std::shared_ptr<std::function<void()>>> callback_list() {
        std::vector<std::shared_ptr<std::function<void()>>> out;
        out.reserve(callbacks.size());
        for (auto& [id, cb] : callbacks)
            out.push_back(cb);
        return out;
    }
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
  public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { drop(); }

    Result<void> send(T value) {
        if (!state_) return make_error("channel closed");
        std::vector<std::shared_ptr<std::function<void()>>> cbs;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receivers == 0) return make_error("channel closed");
            state_->value = std::move(value);
            ++state_->version;
            cbs = state_->callback_list();
        }
        state_->cv.notify_all();
        for (auto& cb : cbs)
            (*cb)();
        return {};
    }

    size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    // Marks the sender gone and wakes every receiver.
    void drop() {
        if (!state_) return;
        std::vector<std::shared_ptr<std::function<void()>>> cbs;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            cbs = state_->callback_list();
        }
        state_->cv.notify_all();
        for (auto& cb : cbs)
            (*cb)();
        state_.reset();
    }

  private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) { attach(true); }
    WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { attach(false); }
    WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
    WatchReceiver& operator=(const WatchReceiver& o) {
        if (this != &o) {
            leave();
            state_ = o.state_;
            seen_ = o.seen_;
            attach(false);
        }
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& o) noexcept {
        if (this != &o) {
            leave();
            state_ = std::move(o.state_);
            seen_ = o.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { leave(); }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A value was sent since this receiver last looked (`borrow_and_update` or `changed`).
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    bool sender_alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_alive;
    }

    // Waits for a value not seen yet. Fails when the sender is gone; Timeout-free waits pass
    // no `timeout`. Returns false on a time-out.
    Result<bool> changed(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
        std::unique_lock lock(state_->mutex);
        auto ready = [&] { return state_->version != seen_ || !state_->sender_alive; };
        if (timeout) {
            if (!state_->cv.wait_for(lock, *timeout, ready)) return false;
        } else {
            state_->cv.wait(lock, ready);
        }
        if (state_->version != seen_) {
            seen_ = state_->version;
            return true;
        }
        return make_error("channel closed");
    }

    // Runs `callback` after every change and when the sender is dropped, on that thread.
    // Returns an id for `remove_callback`. Runs it at once when the sender is already gone.
    uint64_t on_change(std::function<void()> callback) {
        std::unique_lock lock(state_->mutex);
        const uint64_t id = state_->next_callback++;
        const bool gone = !state_->sender_alive;
        auto cb = std::make_shared<std::function<void()>>(std::move(callback));
        state_->callbacks.emplace(id, cb);
        lock.unlock();
        if (gone) (*cb)();
        return id;
    }

    void remove_callback(uint64_t id) {
        std::shared_ptr<std::function<void()>> doomed;  // destroyed after unlocking: it may hold receivers
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->callbacks.find(id); it != state_->callbacks.end()) {
            doomed = std::move(it->second);
            state_->callbacks.erase(it);
        }
    }

  private:
    void attach(bool fresh) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        if (fresh) seen_ = state_->version;
    }
    void leave() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
        state_.reset();  // after unlocking: this may free the mutex
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> rx(state);
    return {WatchSender<T>(state), std::move(rx)};
}

}  // namespace varneth

#pragma once
// A bounded multi-producer, single-consumer queue.
//
// Producers either wait for room (`send`, for callers that may block, such as the GUI thread
// adding a search) or try without waiting (`try_send`) and ask to be told when room appears
// (`notify_on_room`): the stream readers run as callbacks on the HTTP transfer thread, which must
// never block, so a reader that finds the queue full pauses its transfer and resumes it from
// that notification. The consumer takes every ready message in one batch.
//
// A send fails once the receiver is gone; the receiver sees the end of the queue once every
// sender is gone and nothing is left in it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/result.h"

namespace varneth {

inline constexpr std::string_view QUEUE_CLOSED_TEXT = "channel closed";

enum class TrySendError : uint8_t { Full, Closed };
enum class RecvStatus : uint8_t { Ok, Timeout, Closed };

namespace detail {
template <class T>
struct BoundedState {
    explicit BoundedState(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    const size_t capacity;
    size_t senders = 0;
    bool receiver_alive = true;
    bool interrupted = false;  // the receiver was asked to stop waiting
    bool urgent = false;       // a message came through send_urgent since the last receive
    uint64_t next_waiter = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> room_waiters;

    // Called with the lock held; the caller runs the returned callbacks after unlocking.
    std::vector<std::function<void()>> take_room_waiters() {
        std::vector<std::function<void()>> out;
        out.reserve(room_waiters.size());
        for (auto& [id, cb] : room_waiters)
            out.push_back(std::move(cb));
        room_waiters.clear();
        return out;
    }
};
}  // namespace detail

template <class T>
class BoundedSender {
  public:
    BoundedSender() = default;
    explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) { attach(); }
    BoundedSender(const BoundedSender& o) : state_(o.state_) { attach(); }
    BoundedSender(BoundedSender&& o) noexcept : state_(std::move(o.state_)) {}
    BoundedSender& operator=(const BoundedSender& o) {
        if (this != &o) {
            leave();
            state_ = o.state_;
            attach();
        }
        return *this;
    }
    BoundedSender& operator=(BoundedSender&& o) noexcept {
        if (this != &o) {
            leave();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~BoundedSender() { leave(); }

    // Waits while the queue is full. Fails when the receiver is gone.
    Result<void> send(T value) const {
        if (!state_) return make_error(std::string(QUEUE_CLOSED_TEXT));
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(
            lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
        if (!state_->receiver_alive) return make_error(std::string(QUEUE_CLOSED_TEXT));
        state_->items.push_back(std::move(value));
        lock.unlock();
        state_->not_empty.notify_one();
        return {};
    }

    // Never waits, even when the queue is full (for the few messages of a user's command, which
    // must neither block the caller nor wait behind a paced consumer): the message goes to the
    // end of the queue and wakes a receiver that waits in `wait_until`. Fails when the receiver
    // is gone.
    Result<void> send_urgent(T value) const {
        if (!state_) return make_error(std::string(QUEUE_CLOSED_TEXT));
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return make_error(std::string(QUEUE_CLOSED_TEXT));
            state_->items.push_back(std::move(value));
            state_->urgent = true;
        }
        state_->not_empty.notify_all();
        return {};
    }

    // Never waits. The value is moved from only on success.
    std::expected<void, TrySendError> try_send(T& value) const {
        if (!state_) return std::unexpected(TrySendError::Closed);
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return std::unexpected(TrySendError::Closed);
        if (state_->items.size() >= state_->capacity) return std::unexpected(TrySendError::Full);
        state_->items.push_back(std::move(value));
        lock.unlock();
        state_->not_empty.notify_one();
        return {};
    }

    // Calls `callback` once, on the receiver's thread, when the queue has room again or its
    // receiver is gone; at once (on this thread) when that is already so, returning 0.
    uint64_t notify_on_room(std::function<void()> callback) const {
        if (!state_) {
            callback();
            return 0;
        }
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive || state_->items.size() < state_->capacity) {
            lock.unlock();
            callback();
            return 0;
        }
        const uint64_t id = state_->next_waiter++;
        state_->room_waiters.emplace_back(id, std::move(callback));
        return id;
    }

    // Forgets a pending notification; true when it had not run yet.
    bool cancel_room_notification(uint64_t id) const {
        if (!state_ || id == 0) return false;
        std::function<void()> doomed;  // destroyed after unlocking: it may hold senders
        std::lock_guard lock(state_->mutex);
        auto& w = state_->room_waiters;
        for (auto it = w.begin(); it != w.end(); ++it) {
            if (it->first == id) {
                doomed = std::move(it->second);
                w.erase(it);
                return true;
            }
        }
        return false;
    }

    size_t len() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    size_t capacity() const { return state_ ? state_->capacity : 0; }

  private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void leave() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->not_empty.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
  public:
    BoundedReceiver() = default;
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    ~BoundedReceiver() { close(); }

    // Appends every ready message to `out`, at least one and at most `max`. Waits for the first
    // one at most `timeout` (forever when absent). Closed: empty and no sender left.
    RecvStatus recv_batch(std::vector<T>& out, size_t max,
                          std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
        if (!state_) return RecvStatus::Closed;
        std::unique_lock lock(state_->mutex);
        auto ready = [&] { return !state_->items.empty() || state_->senders == 0 || state_->interrupted; };
        if (timeout) {
            if (!state_->not_empty.wait_for(lock, *timeout, ready)) return RecvStatus::Timeout;
        } else {
            state_->not_empty.wait(lock, ready);
        }
        if (state_->items.empty() || state_->interrupted) return RecvStatus::Closed;
        state_->urgent = false;
        const size_t n = std::min(max == 0 ? size_t{1} : max, state_->items.size());
        for (size_t i = 0; i < n; ++i) {
            out.push_back(std::move(state_->items.front()));
            state_->items.pop_front();
        }
        auto waiters = state_->take_room_waiters();
        lock.unlock();
        state_->not_full.notify_all();
        for (auto& cb : waiters)
            cb();
        return RecvStatus::Ok;
    }

    // Sleeps until `deadline`, or less: until a message comes through send_urgent, or the queue
    // is interrupted or has no sender left.
    void wait_until(std::chrono::steady_clock::time_point deadline) {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait_until(
            lock, deadline, [&] { return state_->urgent || state_->interrupted || state_->senders == 0; });
    }

    // From any thread while the receiver lives: a waiting recv_batch, and every later one,
    // returns Closed at once.
    void interrupt() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->interrupted = true;
        }
        state_->not_empty.notify_all();
    }

    std::optional<T> try_recv() {
        std::vector<T> one;
        if (recv_batch(one, 1, std::chrono::steady_clock::duration::zero()) != RecvStatus::Ok)
            return std::nullopt;
        return std::move(one.front());
    }

    size_t len() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // Drops the receiving end: senders fail from now on and paused producers are woken.
    void close() {
        if (!state_) return;
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            waiters = state_->take_room_waiters();
        }
        state_->not_full.notify_all();
        for (auto& cb : waiters)
            cb();
        state_.reset();
    }

  private:
    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(size_t capacity) {
    auto state = std::make_shared<detail::BoundedState<T>>(capacity == 0 ? 1 : capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace varneth

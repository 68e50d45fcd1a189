#pragma once
// A bounded multi-producer, single-consumer queue.
//
// Producers either wait for room (`send`, for callers that may block, such as the GUI thread
// adding a search) or try without waiting (`try_send`) and ask to be told when room appears
// (`notify_on_room`): the stream readers run as callbacks on the HTTP transfer thread, which must
// never block, so a reader that finds the queue full pauses its transfer and resumes it from
// that notification. The consumer takes every ready message in one batch.
//
// Each message has a weight (by default 1): the log readers send one message per received chunk
// of lines, weighted by its lines, so that capacity, length and batch limits count lines. A
// message is taken while the queue's load is below its capacity, so the load may pass the
// capacity by one message.
//
// A send fails once the receiver is gone; the receiver sees the end of the queue once every
// sender is gone and nothing is left in it.

#include <algorithm>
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
// Gather: the message waits until the receiver gathers a batch (see recv_batch_when). Now: it
// wakes the receiver at once (commands that should not wait for a batch to fill).
enum class Urgency : uint8_t { Gather, Now };

namespace detail {
template <class T>
struct BoundedState {
    explicit BoundedState(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    struct Item {
        T value;
        size_t weight;
        bool urgent;
    };
    std::deque<Item> items;
    size_t load = 0;    // the sum of the weights of `items`
    size_t urgent = 0;  // urgent items in `items`
    const size_t capacity;
    // While the receiver waits: the load at which a sender wakes it (no wake-up per message while
    // it gathers a batch).
    size_t wake_load = SIZE_MAX;
    size_t senders = 0;
    bool receiver_alive = true;
    bool interrupted = false;  // the receiver was asked to stop waiting
    uint64_t next_waiter = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> room_waiters;

    bool full() const { return load >= capacity; }
    // Called with the lock held, after a push; true when the receiver is to be woken.
    bool push(T&& value, size_t weight, Urgency urgency) {
        const bool now = urgency == Urgency::Now;
        items.push_back(Item{std::move(value), weight, now});
        load += weight;
        urgent += now;
        return load >= wake_load || (now && wake_load != SIZE_MAX);
    }
    // Called with the lock held: moves at least one item and then more while the weight taken
    // stays below `max`; returns the weight taken.
    size_t take(std::vector<T>& out, size_t max) {
        size_t taken = 0;
        do {
            Item& item = items.front();
            out.push_back(std::move(item.value));
            taken += item.weight;
            urgent -= item.urgent;
            items.pop_front();
        } while (!items.empty() && taken < max);
        load -= taken;
        return taken;
    }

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
    Result<void> send(T value, size_t weight = 1, Urgency urgency = Urgency::Gather) const {
        if (!state_) return make_error(std::string(QUEUE_CLOSED_TEXT));
        std::unique_lock lock(state_->mutex);
        state_->not_full.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
        if (!state_->receiver_alive) return make_error(std::string(QUEUE_CLOSED_TEXT));
        const bool wake = state_->push(std::move(value), weight, urgency);
        lock.unlock();
        if (wake) state_->not_empty.notify_one();
        return {};
    }

    // Never waits, even when the queue is full (for the few messages of a user's command, which
    // must neither block the caller nor wait behind a paced consumer): the message goes to the
    // end of the queue and wakes the receiver at once, also one gathering a batch. Fails when the
    // receiver is gone.
    Result<void> send_urgent(T value) const {
        if (!state_) return make_error(std::string(QUEUE_CLOSED_TEXT));
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return make_error(std::string(QUEUE_CLOSED_TEXT));
        const bool wake = state_->push(std::move(value), 1, Urgency::Now);
        lock.unlock();
        if (wake) state_->not_empty.notify_one();
        return {};
    }

    // Never waits. The value is moved from only on success.
    std::expected<void, TrySendError> try_send(T& value, size_t weight = 1,
                                               Urgency urgency = Urgency::Gather) const {
        if (!state_) return std::unexpected(TrySendError::Closed);
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) return std::unexpected(TrySendError::Closed);
        if (state_->full()) return std::unexpected(TrySendError::Full);
        const bool wake = state_->push(std::move(value), weight, urgency);
        lock.unlock();
        if (wake) state_->not_empty.notify_one();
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
        if (!state_->receiver_alive || !state_->full()) {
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

    // The load: the weight of the messages in the queue.
    size_t len() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->load;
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

    // Appends the ready messages to `out`: at least one, and more while their weight stays below
    // `max`. Waits for the first one at most `timeout` (forever when absent). Closed: empty and
    // no sender left.
    RecvStatus recv_batch(std::vector<T>& out, size_t max,
                          std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> give_up;
        if (timeout) give_up = Clock::now() + *timeout;
        return recv_batch_when(out, max, 1, Clock::time_point::min(), give_up);
    }

    // Like recv_batch, but gathers: returns a batch as soon as the load reaches `enough` or an
    // urgent message is there, or at `ready_at` when anything is there by then; Timeout at
    // `give_up` (when given) with nothing taken. Senders wake the waiting receiver only when the load reaches
    // what it waits for, so gathering costs no wake-up per message. `taken`, when given, receives the batch's
    // weight.
    RecvStatus recv_batch_when(std::vector<T>& out, size_t max, size_t enough,
                               std::chrono::steady_clock::time_point ready_at,
                               std::optional<std::chrono::steady_clock::time_point> give_up,
                               size_t* taken = nullptr) {
        using Clock = std::chrono::steady_clock;
        if (!state_) return RecvStatus::Closed;
        enough = std::max<size_t>(enough, 1);
        std::unique_lock lock(state_->mutex);
        size_t weight = 0;
        while (true) {
            if (state_->interrupted) return RecvStatus::Closed;
            const auto now = Clock::now();
            if (!state_->items.empty() && (state_->load >= enough || state_->urgent > 0 || now >= ready_at)) {
                weight = state_->take(out, max == 0 ? 1 : max);
                break;
            }
            if (state_->items.empty() && state_->senders == 0) return RecvStatus::Closed;
            if (give_up && now >= *give_up) return RecvStatus::Timeout;
            // Before `ready_at` only a load of `enough` wakes it; after it, any message.
            std::optional<Clock::time_point> until = give_up;
            if (now < ready_at) {
                state_->wake_load = enough;
                until = until ? std::min(*until, ready_at) : ready_at;
            } else {
                state_->wake_load = 1;
            }
            if (until)
                state_->not_empty.wait_until(lock, *until);
            else
                state_->not_empty.wait(lock);
            state_->wake_load = SIZE_MAX;
        }
        auto waiters = state_->take_room_waiters();
        lock.unlock();
        state_->not_full.notify_all();
        for (auto& cb : waiters)
            cb();
        if (taken) *taken = weight;
        return RecvStatus::Ok;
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
        return state_->load;
    }

    size_t capacity() const { return state_ ? state_->capacity : 0; }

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

/*
 * Passes values from senders to a single receiver through a deque in a shared state that both ends
 * hold by shared pointer. `unbounded_channel` makes the state with one end of each kind; copying
 * the sender adds producers, while the receiver can only be moved. Neither end waits for a value
 * or for room: `send` appends at the back and `try_recv` takes from the front under one mutex, so
 * values leave in the order they were queued.
 */
#pragma once
// An unbounded multi-producer channel. A send fails once the receiver is gone; a receiver keeps
// what was queued after every sender is gone.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"

namespace varneth {

namespace detail {
template <class T>
struct UnboundedState {
    std::mutex mutex;
    std::deque<T> items;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender {
  public:
    UnboundedSender() = default;
    explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : state_(std::move(s)) {}

    // A sender without a state fails like one whose receiver is gone. The flag is read under the
    // same lock as the push, so nothing is queued once the receiver has closed.
    Result<void> send(T value) const {
        if (!state_) return make_error("sending on a closed channel");
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return make_error("sending on a closed channel");
        state_->items.push_back(std::move(value));
        return {};
    }

  private:
    std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
class UnboundedReceiver {
  public:
    UnboundedReceiver() = default;
    explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> s) : state_(std::move(s)) {}
    UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
    // The channel held until now is closed first, so its senders start to fail instead of queueing
    // values that nobody would take.
    UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    UnboundedReceiver(const UnboundedReceiver&) = delete;
    UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
    ~UnboundedReceiver() { close(); }

    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        return value;
    }

    size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

  private:
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }
    std::shared_ptr<detail::UnboundedState<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::UnboundedState<T>>();
    return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace varneth

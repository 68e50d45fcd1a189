#pragma once
// One-shot promises: a background task fulfils a PromiseSender once; the GUI thread polls the
// matching Promise every frame without ever waiting.
//
//     auto promise = spawn_async<std::vector<NamespaceData>>(runtime, [] { return list(); });
//     ...each frame:
//     switch (promise.state()) { case PromiseState::Ready: use(promise.value()); ... }
//
// A default-constructed Promise is in state None (nothing requested). A sender that is destroyed
// without a result (its task was dropped, e.g. at shutdown) fails the promise, so a view never
// spins forever. A promise dropped first simply discards the result when it arrives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"

namespace varneth {

enum class PromiseState : uint8_t { None, Pending, Ready, Failed };

namespace detail {
template <class T>
struct PromiseShared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
};
}  // namespace detail

template <class T>
class PromiseSender {
  public:
    PromiseSender() = default;
    explicit PromiseSender(std::shared_ptr<detail::PromiseShared<T>> s) : shared_(std::move(s)) {}
    PromiseSender(PromiseSender&&) noexcept = default;
    PromiseSender& operator=(PromiseSender&& other) noexcept {
        if (this != &other) {
            abandon();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    PromiseSender(const PromiseSender&) = delete;
    PromiseSender& operator=(const PromiseSender&) = delete;
    ~PromiseSender() { abandon(); }

    // Fulfils the promise; later calls are ignored.
    void set(Result<T> result) {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->result) shared_->result.emplace(std::move(result));
        }
        shared_->done.notify_all();
        shared_.reset();
    }

  private:
    void abandon() {
        if (shared_) set(make_error("The task ended without a result"));
    }
    std::shared_ptr<detail::PromiseShared<T>> shared_;
};

template <class T>
class Promise {
  public:
    Promise() = default;  // state None
    explicit Promise(std::shared_ptr<detail::PromiseShared<T>> s) : shared_(std::move(s)) {}

    PromiseState state() const {
        if (!shared_) return PromiseState::None;
        std::lock_guard lock(shared_->mutex);
        if (!shared_->result) return PromiseState::Pending;
        return shared_->result->has_value() ? PromiseState::Ready : PromiseState::Failed;
    }
    bool is_none() const { return !shared_; }
    bool is_pending() const { return state() == PromiseState::Pending; }

    // Only valid once state() says Ready (value) or Failed (error); the result never changes after.
    // (Deduced, so that a Promise<void> has one that returns nothing.)
    decltype(auto) value() { return *result_ref(); }
    decltype(auto) value() const {
        const Result<T>& r = result_ref();
        return *r;
    }
    const Error& error() const { return result_ref().error(); }
    // The whole result, once settled; nullptr while pending or none.
    const Result<T>* result() const {
        if (!shared_) return nullptr;
        std::lock_guard lock(shared_->mutex);
        return shared_->result ? &*shared_->result : nullptr;
    }

    // For tests and background callers only, never on the GUI thread.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        if (!shared_) return false;
        std::unique_lock lock(shared_->mutex);
        return shared_->done.wait_for(lock, timeout, [&] { return shared_->result.has_value(); });
    }

    void reset() { shared_.reset(); }

  private:
    Result<T>& result_ref() const {
        std::lock_guard lock(shared_->mutex);
        return *shared_->result;
    }
    std::shared_ptr<detail::PromiseShared<T>> shared_;
};

template <class T>
std::pair<PromiseSender<T>, Promise<T>> make_promise() {
    auto shared = std::make_shared<detail::PromiseShared<T>>();
    return {PromiseSender<T>(shared), Promise<T>(shared)};
}

}  // namespace varneth

#pragma once
// Notices that any view queues and the main window draws at the top-right corner.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/promise.h"

namespace varneth {

struct Toast {
    enum class Kind { Info, Error };
    Kind kind = Kind::Info;
    std::string text;
    double duration_s = 3.5;
    bool closable = false;
};

class ToastQueue {
  public:
    void add(Toast toast) { pending_.push_back(std::move(toast)); }
    void info(std::string text) { add(Toast{Toast::Kind::Info, std::move(text), 3.5, false}); }
    void error(std::string text) { add(Toast{Toast::Kind::Error, std::move(text), 3.5, false}); }
    // An error that stays 10 seconds and can be closed (an unreadable kubeconfig).
    void sticky_error(std::string text) { add(Toast{Toast::Kind::Error, std::move(text), 10.0, true}); }

    // The outcome of work that goes on in the background (an export): when it fails, an error
    // notice "<what>: <reason>"; nothing when it succeeds. Looked at by poll().
    void error_if_failed(Promise<void> outcome, std::string what) {
        awaited_.push_back(Awaited{std::move(outcome), std::move(what)});
    }
    // Turns the awaited outcomes that have settled into notices, without waiting for the others.
    void poll() {
        std::erase_if(awaited_, [this](const Awaited& a) {
            if (a.outcome.is_pending()) return false;
            if (const auto* r = a.outcome.result(); r && !r->has_value())
                error(a.what + ": " + r->error().to_string());
            return true;
        });
    }

    // The drawing side takes new notices from here.
    std::deque<Toast> take_pending() {
        poll();
        return std::exchange(pending_, {});
    }
    const std::deque<Toast>& pending() const { return pending_; }

  private:
    struct Awaited {
        Promise<void> outcome;
        std::string what;
    };
    std::deque<Toast> pending_;
    std::vector<Awaited> awaited_;
};

}  // namespace varneth

#pragma once
// Notices that any view queues and the main window draws at the top-right corner.

#include <deque>
#include <string>
#include <utility>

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

    // The drawing side takes new notices from here.
    std::deque<Toast> take_pending() { return std::exchange(pending_, {}); }
    const std::deque<Toast>& pending() const { return pending_; }

  private:
    std::deque<Toast> pending_;
};

}  // namespace varneth

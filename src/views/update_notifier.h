#pragma once
// Once per run: ask the maker's web server for the current version and, when it is another one
// that the user has not chosen to skip, offer the download page in a small window.

#include <functional>
#include <memory>
#include <string>

#include <imgui.h>

#include "cluster/version_check.h"
#include "config/app_config.h"
#include "core/promise.h"
#include "core/runtime.h"

namespace varneth {

class UpdateNotifier {
  public:
    using CheckFn = std::function<Result<VersionInfo>(const std::stop_token&)>;
    using OpenUrlFn = std::function<void(const std::string& url)>;

    // `check` runs on an owned thread "update_check" of `runtime`, which stops it (through its
    // stop token) when the notifier goes or the program exits; by default the real version check.
    // `open_url` opens the download page; by default the system web browser.
    UpdateNotifier(RuntimeHandle runtime, std::shared_ptr<AppConfig> config, CheckFn check = {},
                   OpenUrlFn open_url = {});
    ~UpdateNotifier();
    UpdateNotifier(const UpdateNotifier&) = delete;
    UpdateNotifier& operator=(const UpdateNotifier&) = delete;

    // Once per frame on the GUI thread: starts the check on the first call, then polls it and
    // draws the notice when one is due.
    void show(ImGuiContext* ctx);

    // The two buttons.
    void skip_version();
    void remind_later() { open_ = false; }

    bool open() const { return open_; }
    PromiseState check_state() const { return check_.state(); }
    // Whether the notice is due this frame (the check found a version to announce).
    bool due() const;

  private:
    RuntimeHandle runtime_;
    OwnedThread thread_;
    std::shared_ptr<AppConfig> config_;
    CheckFn check_fn_;
    OpenUrlFn open_url_;
    Promise<VersionInfo> check_;
    bool open_ = true;
};

// Starts `xdg-open url` directly (no shell) and does not wait for it; nothing is left to reap.
void open_in_browser(const std::string& url);

}  // namespace varneth

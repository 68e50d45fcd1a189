#pragma once
// The application object the shell drives: the menu bar, the shortcuts, the dock of views and
// the toast notices.

#include <memory>

#include "config/kv_store.h"
#include "ui/shell.h"
#include "ui/toasts_ui.h"
#include "views/app_ctx.h"
#include "views/log_main_view.h"
#include "views/update_notifier.h"

namespace varneth {

class VarnethApp final : public ui::ShellApp {
  public:
    // Members are destroyed in reverse order: the dock with its views first, then the context,
    // then the application's own subscription.
    VarnethApp(Subscription subscription, std::unique_ptr<AppCtx> ctx, std::unique_ptr<LogMainView> log_main);

    void update(ImGuiContext* ctx, ui::ShellFrame& frame) override;
    void save(KvStore& storage) override;

    AppCtx& ctx() { return *ctx_; }
    // Draws every icon glyph over the window (for the window test).
    void set_show_glyph_sample(bool on) { show_glyph_sample_ = on; }
    LogMainView& log_main() { return *log_main_; }

  private:
    void handle_view_shortcuts();
    void show_menu_bar();

    Subscription subscription_;
    std::unique_ptr<AppCtx> ctx_;
    std::unique_ptr<UpdateNotifier> update_notifier_;
    std::unique_ptr<LogMainView> log_main_;
    ui::ToastsView toasts_;
    bool exit_requested_ = false;
    bool show_glyph_sample_ = false;
};

// The application factory: configuration, fonts, theme, context, subscriptions 1 to 4 and the
// initial dock. `factories` makes the views of each kind. Fails with "Could not create runtime"
// when the worker runtime cannot start.
Result<std::unique_ptr<VarnethApp>> make_varneth_app(ImGuiContext* ctx, KvStore* storage,
                                                     ViewFactories factories);

}  // namespace varneth

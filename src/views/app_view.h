#pragma once
// The interface of every dockable view, and the adapter through which the dock draws them.

#include <memory>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "views/app_ctx.h"
#include "views/app_msg.h"

namespace varneth {

class AppView {
  public:
    virtual ~AppView() = default;
    virtual ViewType view_type() const = 0;
    // Draws the view into the tab's available rectangle (the current ImGui window).
    virtual void show(const ImRect& area, AppCtx& ctx) = 0;
    virtual std::string title() const = 0;
    // Asked when the user closes the tab; false keeps it.
    virtual bool on_close(AppCtx& ctx) {
        (void)ctx;
        return true;
    }
    // Views take their messages from their own subscription while drawing; this drops it.
    virtual void update(AppMsg msg) { (void)msg; }
};

using AppViewBox = std::unique_ptr<AppView>;

// Handed to the dock for one drawing pass.
class TabViewer {
  public:
    explicit TabViewer(AppCtx& ctx) : ctx_(ctx) {}
    std::string title(AppViewBox& view) { return view->title(); }
    void ui(AppViewBox& view, const ImRect& area) { view->show(area, ctx_); }
    // Announces the close on the bus, then lets the view decide.
    bool on_close(AppViewBox& view) {
        ctx_.publish(ViewClosed{view->view_type()});
        return view->on_close(ctx_);
    }

  private:
    AppCtx& ctx_;
};

}  // namespace varneth

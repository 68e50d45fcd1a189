#pragma once
// What the logs area shows before any log is open. It never closes.

#include "views/app_view.h"

namespace varneth {

class LogsPlaceholderView final : public AppView {
  public:
    ViewType view_type() const override { return ViewType::LogsPlaceholder; }
    void show(const ImRect& area, AppCtx& ctx) override;
    std::string title() const override { return "Logs"; }
    bool on_close(AppCtx&) override { return false; }
};

}  // namespace varneth

#pragma once
// A view that holds a tab's place until the real view of its kind is wired in: it has the kind,
// title, subscription and closing rule of that view and draws nothing but an optional label.

#include <optional>

#include "views/app_view.h"

namespace varneth {

class StandInView final : public AppView {
  public:
    // With `ctx`, the view takes a subscription of its own (as the context, pod and log views do).
    StandInView(ViewType type, std::string title, AppCtx* ctx, std::string label = {});

    ViewType view_type() const override { return type_; }
    void show(const ImRect& area, AppCtx& ctx) override;
    std::string title() const override { return title_; }
    // Unsubscribes; a log view closes only while another log view remains.
    bool on_close(AppCtx& ctx) override;

    const std::optional<Subscription>& subscription() const { return subscription_; }
    int shown_frames() const { return shown_frames_; }

  private:
    ViewType type_;
    std::string title_;
    std::string label_;
    std::optional<Subscription> subscription_;
    int shown_frames_ = 0;
};

}  // namespace varneth

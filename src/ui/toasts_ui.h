#pragma once
// Draws the toast notices of a ToastQueue, stacked at the top-right corner of the window:
// margin 8 x 8, spacing 8, padding 10 x 10, sliding in and out at animation speed 4.

#include <cstdint>
#include <vector>

#include <imgui.h>

#include "core/toasts.h"

namespace varneth::ui {

inline constexpr float TOAST_MARGIN = 8.0f;
inline constexpr float TOAST_SPACING = 8.0f;
inline constexpr float TOAST_PADDING = 10.0f;
inline constexpr float TOAST_ANIMATION_SPEED = 4.0f;  // of the slide, per second

class ToastsView {
  public:
    // Takes the new notices from the queue and draws every live one.
    void show(ToastQueue& queue);

    struct Live {
        Toast toast;
        uint64_t id = 0;
        double shown_at = 0.0;  // time the notice came in
        float visible = 0.0f;   // 0 hidden .. 1 fully in
        bool closing = false;
        float height = 0.0f;  // last drawn height
    };
    const std::vector<Live>& live() const { return live_; }

  private:
    std::vector<Live> live_;
    uint64_t next_id_ = 0;
};

}  // namespace varneth::ui

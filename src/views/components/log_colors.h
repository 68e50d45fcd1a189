#pragma once
// Colours of searches (stored with premultiplied alpha) as ImGui colours (straight alpha).

#include <algorithm>

#include <imgui.h>

#include "config/app_config.h"

namespace varneth {

inline ImU32 color_u32(Color32 c) {
    if (c.a == 0) return IM_COL32(0, 0, 0, 0);
    if (c.a == 255) return IM_COL32(c.r, c.g, c.b, 255);
    auto un = [&](uint8_t v) { return static_cast<unsigned>(std::min(255, (v * 255 + c.a / 2) / c.a)); };
    return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}

}  // namespace varneth

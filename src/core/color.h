#pragma once
// A colour as four bytes.

#include <cstdint>

namespace varneth {

// Colour bytes red, green, blue, alpha (premultiplied alpha).
struct Color32 {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Color32&) const = default;
};

}  // namespace varneth

#pragma once
// The window icon, decoded from the PNG compiled into the program.

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

namespace varneth::ui {

struct IconData {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width x height x 4
};

Result<IconData> decode_icon(std::span<const unsigned char> png);

}  // namespace varneth::ui

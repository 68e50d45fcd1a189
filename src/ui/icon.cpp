/*
 * Compiles a private, PNG-only copy of stb_image without file access into this unit and wraps it
 * in a function that turns PNG bytes in memory into RGBA pixels.
 */
#include "ui/icon.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace varneth::ui {

Result<IconData> decode_icon(std::span<const unsigned char> png) {
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, STBI_rgb_alpha);
    if (!pixels) return make_error("{}", stbi_failure_reason() ? stbi_failure_reason() : "cannot decode PNG");
    // Four bytes per pixel whatever the PNG holds, because STBI_rgb_alpha was asked for: 128 x 128
    // gives 65536 bytes.
    IconData icon{w, h, std::vector<uint8_t>(pixels, pixels + static_cast<size_t>(w) * h * 4)};
    stbi_image_free(pixels);
    return icon;
}

}  // namespace varneth::ui

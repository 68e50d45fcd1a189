// The stored configuration text: any bytes must give a configuration or a clean error, and a
// configuration that was read must survive writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = varneth::read_config(text);
    if (!config) return 0;
    const std::string written = varneth::write_config(*config);
    auto again = varneth::read_config(written);
    if (!again || !(*again == *config)) std::abort();
    return 0;
}

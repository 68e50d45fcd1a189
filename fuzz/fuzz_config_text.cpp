// The stored configuration text: any bytes must give a configuration or a clean error, and a
// configuration that was read must survive writing and reading back unchanged. Read leaving out
// the searches whose query does not compile, a text the strict reading takes comes out the same
// with nothing left out, and what it gives round-trips too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = varneth::read_config(text);
    std::vector<varneth::DroppedSearch> dropped;
    auto lenient = varneth::read_config(text, &dropped);
    if (config && (!lenient || !dropped.empty() || !(*lenient == *config))) std::abort();
    if (!lenient) return 0;
    const std::string written = varneth::write_config(*lenient);
    auto again = varneth::read_config(written);
    if (!again || !(*again == *lenient)) std::abort();
    return 0;
}

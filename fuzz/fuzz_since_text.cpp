// The look-back field: any typed text gives a value inside the control's range and on its grid,
// and the text shown for that value reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cluster/since_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varneth;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int64_t seconds = since_from_text(text);
    if (seconds < SINCE_MIN || seconds > SINCE_MAX || (seconds - SINCE_MIN) % SINCE_STEP != 0) std::abort();
    if (since_from_text(format_since(seconds)) != seconds) std::abort();
    return 0;
}

// Text from outside on its way into the diagnostic log: whatever the bytes, the escaped text is
// UTF-8 without a control character, so it cannot split a record or drive a terminal, and
// escaping it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = varneth::log::escape_controls(text);
    for (size_t i = 0; i < escaped.size();) {
        char32_t c = 0;
        const size_t n = varneth::decode_utf8(escaped, i, c);
        if (n == 0 || c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) std::abort();
        i += n;
    }
    if (varneth::log::escape_controls(escaped) != escaped) std::abort();
    return 0;
}

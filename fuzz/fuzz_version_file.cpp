// The version file: any body, in any declared charset, decodes to UTF-8 and parses or fails
// cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cluster/version_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static constexpr std::string_view CONTENT_TYPES[] = {
        "", "text/plain; charset=utf-8", "text/plain; charset=iso-8859-1", "text/plain; charset=shift_jis"};
    const std::string_view ct = CONTENT_TYPES[size % 4];
    const std::string text = varneth::decode_body(bytes, ct);
    (void)varneth::parse_version_file(text);
    return 0;
}

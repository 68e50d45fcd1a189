// The key-value storage file: any bytes parse or fail cleanly; what parses round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/kv_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = varneth::KvStore::parse(text);
    if (!entries) return 0;
    auto again = varneth::KvStore::parse(varneth::KvStore::serialize(*entries));
    if (!again || *again != *entries) std::abort();
    return 0;
}

/*
 * Trims the heap through glibc, chosen at compile time.
 */
#include "core/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varneth {

bool release_free_memory() {
#if defined(__GLIBC__)
    // Padding 0 leaves no spare space at the heap top.
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

}  // namespace varneth

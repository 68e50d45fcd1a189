#pragma once
// Returning freed heap memory to the system.

namespace varneth {

// glibc keeps the pages of freed blocks in its arenas for reuse; after a large structure is gone
// (a closed log view's lines), this hands the free pages back, so the resident size falls again.
// Returns true when memory was released. A no-op elsewhere.
bool release_free_memory();

}  // namespace varneth

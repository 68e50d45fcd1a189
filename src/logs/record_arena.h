#pragma once
// Memory for the records of one log store, cut from large chunks instead of one heap block per
// line: a view with millions of lines spends most of its time in the allocator and in first
// touches of fresh pages otherwise. Chunks after the first ask for transparent huge pages, so
// one page fault serves thousands of records.
//
// A record may outlive its store (a match list, the detail window or an export still holds it),
// so a chunk counts the records cut from it and goes back to the system when the last of them is
// freed and the arena has moved on to another chunk.
//
// `allocate` is for the store's single writer; `free` may run on any thread.

#include <cstddef>

namespace varneth {

class RecordArena {
  public:
    RecordArena() = default;
    ~RecordArena();
    RecordArena(const RecordArena&) = delete;
    RecordArena& operator=(const RecordArena&) = delete;

    // Space for `bytes` (8-byte aligned), or nullptr when the size is too large for a chunk or
    // the system has no memory to map: the caller then uses the heap.
    void* allocate(size_t bytes);
    // Gives back what `allocate` returned.
    static void free(void* p, size_t bytes);

    // Largest block served from a chunk; larger records come from the heap.
    static constexpr size_t MAX_BLOCK = 64 * 1024;

    // Chunks of all arenas that are still mapped (for tests: every chunk goes back once its
    // records and its arena are gone).
    static size_t mapped_chunks();

  private:
    struct Chunk;
    Chunk* current_ = nullptr;
    size_t chunks_made_ = 0;
};

}  // namespace varneth

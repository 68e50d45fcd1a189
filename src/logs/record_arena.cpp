#include "logs/record_arena.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VARNETH_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VARNETH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VARNETH_POISON(p, n) ((void)(p), (void)(n))
#define VARNETH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace varneth {

namespace {
// The size of a transparent huge page on x86-64; chunks are aligned to it, so the chunk of a
// block is found by masking the block's address.
constexpr size_t CHUNK_SIZE = size_t{2} << 20;
constexpr size_t ALIGN = 8;

size_t round_up(size_t n) {
    return (n + ALIGN - 1) & ~(ALIGN - 1);
}

std::atomic<size_t> mapped{0};
}  // namespace

struct RecordArena::Chunk {
    // Blocks still in use, plus one while the arena still cuts from this chunk.
    std::atomic<uint64_t> live{1};
    char* next = nullptr;
    char* end = nullptr;

    static Chunk* map(bool huge) {
        // Map twice the size to find an aligned chunk inside, then give back the rest.
        void* raw = mmap(nullptr, 2 * CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return nullptr;
        const auto start = reinterpret_cast<uintptr_t>(raw);
        const uintptr_t aligned = (start + CHUNK_SIZE - 1) & ~(CHUNK_SIZE - 1);
        if (aligned > start) munmap(raw, aligned - start);
        const uintptr_t tail = start + 2 * CHUNK_SIZE - (aligned + CHUNK_SIZE);
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + CHUNK_SIZE), tail);
        void* mem = reinterpret_cast<void*>(aligned);
        // Best effort: without huge pages the chunk still works, page by page.
        if (huge) madvise(mem, CHUNK_SIZE, MADV_HUGEPAGE);
        mapped.fetch_add(1, std::memory_order_relaxed);
        auto* c = new (mem) Chunk();
        c->next = static_cast<char*>(mem) + round_up(sizeof(Chunk));
        c->end = static_cast<char*>(mem) + CHUNK_SIZE;
        VARNETH_POISON(c->next, static_cast<size_t>(c->end - c->next));
        return c;
    }

    void release() {
        if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            VARNETH_UNPOISON(this, CHUNK_SIZE);
            this->~Chunk();
            munmap(this, CHUNK_SIZE);
            mapped.fetch_sub(1, std::memory_order_relaxed);
        }
    }
};

size_t RecordArena::mapped_chunks() {
    return mapped.load(std::memory_order_relaxed);
}

RecordArena::~RecordArena() {
    if (current_) current_->release();
}

void* RecordArena::allocate(size_t bytes) {
    bytes = round_up(bytes);
    if (bytes > MAX_BLOCK) return nullptr;
    if (!current_ || static_cast<size_t>(current_->end - current_->next) < bytes) {
        // A view with a few lines keeps to small pages; one that grows gets huge ones.
        Chunk* fresh = Chunk::map(chunks_made_ > 0);
        if (!fresh) return nullptr;
        ++chunks_made_;
        if (current_) current_->release();
        current_ = fresh;
    }
    char* p = current_->next;
    current_->next += bytes;
    // Relaxed: the count only has to be exact when it reaches zero, which the acq_rel
    // decrements order.
    current_->live.fetch_add(1, std::memory_order_relaxed);
    VARNETH_UNPOISON(p, bytes);
    return p;
}

void RecordArena::free(void* p, size_t bytes) {
    VARNETH_POISON(p, round_up(bytes));
    auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~(CHUNK_SIZE - 1));
    chunk->release();
}

}  // namespace varneth

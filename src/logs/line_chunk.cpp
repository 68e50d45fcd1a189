/*
 * Keeps a chunk's lines in anonymous memory while they are written, and later reads them from a
 * mapped stretch of a file. The writer works through raw pointers into the memory backing; readers
 * go through backing_, whose pin holds the memory or the mapping for as long as they read. Appends
 * come first, then seal; spill swaps the backing and clears the writer's pointers, so nothing may
 * be appended after it.
 */
#include "logs/line_chunk.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace varneth {

namespace {

std::atomic<size_t> mapped_buffers{0};
std::atomic<size_t> mapped_files{0};

size_t page_size() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Anonymous memory, touched only as it is written.
char* map_memory(size_t bytes, bool huge) {
    void* p =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Best effort: a chunk written from start to end fills whole huge pages.
    if (huge) ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<char*>(p);
}

// Room for all 65536 headers of 12 bytes, 786432 bytes, is mapped at once; pages not yet written
// take no memory, so a chunk of few lines costs little.
constexpr size_t HEADER_BYTES = size_t{Chunk::MAX_LINES} * sizeof(LineHeader);

class MemoryBacking final : public ChunkBacking {
  public:
    explicit MemoryBacking(size_t text_capacity)
        : text_capacity_(text_capacity),
          text_(map_memory(text_capacity, text_capacity >= (size_t{2} << 20))),
          headers_(reinterpret_cast<LineHeader*>(map_memory(HEADER_BYTES, false))) {
        mapped_buffers.fetch_add(1, std::memory_order_relaxed);
    }
    ~MemoryBacking() override {
        ::munmap(text_, text_capacity_);
        ::munmap(headers_, HEADER_BYTES);
        mapped_buffers.fetch_sub(1, std::memory_order_relaxed);
    }
    // The pin shares ownership of the backing itself, so the memory outlives a spill until the
    // last reader lets go.
    ChunkPin pin(const std::shared_ptr<const ChunkBacking>& self) const override {
        return ChunkPin{self, text_, headers_};
    }
    bool spilled() const override { return false; }
    char* text() const { return text_; }
    LineHeader* headers() const { return headers_; }

  private:
    size_t text_capacity_;
    char* text_;
    LineHeader* headers_;
};

struct Mapping {
    Mapping(void* a, size_t n) : addr(a), len(n) { mapped_files.fetch_add(1, std::memory_order_relaxed); }
    ~Mapping() {
        ::munmap(addr, len);
        mapped_files.fetch_sub(1, std::memory_order_relaxed);
    }
    // A copy would unmap the same range twice.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    void* addr;
    size_t len;
};

class FileBacking final : public ChunkBacking {
  public:
    FileBacking(SpillPlace place, size_t length, size_t headers_at)
        : place_(std::move(place)), length_(length), headers_at_(headers_at) {}

    // The lock lets overlapping readers share one mapping. A failed mmap gives an empty pin, which
    // tests false, so check it before reading.
    ChunkPin pin(const std::shared_ptr<const ChunkBacking>&) const override {
        std::lock_guard lock(mutex_);
        auto mapping = mapping_.lock();
        if (!mapping) {
            void* p = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, place_.file->fd(), place_.offset);
            if (p == MAP_FAILED) return {};
            mapping = std::make_shared<Mapping>(p, length_);
            mapping_ = mapping;
        }
        const char* base = static_cast<const char*>(mapping->addr);
        return ChunkPin{mapping, base, reinterpret_cast<const LineHeader*>(base + headers_at_)};
    }
    bool spilled() const override { return true; }

  private:
    SpillPlace place_;
    size_t length_;
    size_t headers_at_;
    mutable std::mutex mutex_;
    // Shared by the readers of the moment; unmapped when the last lets go, so text read from
    // disk does not stay resident.
    mutable std::weak_ptr<Mapping> mapping_;
};

}  // namespace

size_t mapped_chunk_buffers() {
    return mapped_buffers.load(std::memory_order_relaxed);
}

size_t mapped_spilled_chunks() {
    return mapped_files.load(std::memory_order_relaxed);
}

Chunk::Chunk(uint64_t first_id, size_t text_capacity) : first_id_(first_id) {
    // Rounded up to whole pages: with 4096-byte pages, 10000 becomes 12288.
    text_capacity_ = (text_capacity + page_size() - 1) / page_size() * page_size();
    auto memory = std::make_shared<MemoryBacking>(text_capacity_);
    text_ = memory->text();
    headers_ = memory->headers();
    backing_.store(std::move(memory), std::memory_order_release);
}

Chunk::~Chunk() = default;

// Checks no bounds: has_room(raw.size()) must hold first. With 10 bytes used, "abc" goes to
// 10..12, its line feed to 13 (the header's end), and the next line starts at 14.
void Chunk::append(std::string_view raw, LineHeader header) {
    if (!raw.empty()) std::memcpy(text_ + text_used_, raw.data(), raw.size());
    header.end = static_cast<uint32_t>(text_used_ + raw.size());
    text_[header.end] = '\n';
    text_used_ += raw.size() + 1;
    headers_[count_++] = header;
}

void Chunk::seal() {
    // A chunk that ran out of line headers before its text was full: its last huge page would
    // stay resident whole, up to 2 MiB for nothing.
    if (!text_) return;
    // Rounding up spares the page holding the last text, and madvise needs a page-aligned start.
    const size_t used = (text_used_ + page_size() - 1) / page_size() * page_size();
    if (used < text_capacity_) ::madvise(text_ + used, text_capacity_ - used, MADV_DONTNEED);
}

bool Chunk::spilled() const {
    return backing_.load(std::memory_order_acquire)->spilled();
}

Result<void> Chunk::spill(SpillWriter& writer) {
    static constexpr char ZEROS[16] = {};
    // Pads the text to a multiple of 16 so the mapped headers are aligned: 37 bytes of text put
    // them at 48, after 11 zeros.
    const size_t headers_at = (text_used_ + 15) / 16 * 16;
    const std::string_view parts[] = {
        {text_, text_used_},
        {ZEROS, headers_at - text_used_},
        {reinterpret_cast<const char*>(headers_), size_t{count_} * sizeof(LineHeader)},
    };
    auto place = writer.write(parts);
    // On failure nothing has changed yet: the chunk stays readable from memory.
    if (!place) return std::unexpected(place.error());
    const size_t length = headers_at + size_t{count_} * sizeof(LineHeader);
    // The release store pairs with the acquire load in pin(), so a reader that sees the new
    // backing sees it fully built.
    backing_.store(std::make_shared<FileBacking>(std::move(*place), length, headers_at),
                   std::memory_order_release);
    text_ = nullptr;
    headers_ = nullptr;
    return {};
}

}  // namespace varneth

#pragma once
// The text of a store's lines, in chunks of consecutive lines (by arrival): each line's raw text
// followed by a line feed, one after the other, so a search reads a chunk as one block; and per
// line a 12-byte header that says where its text ends and where its `data` is. A line's text
// starts right after the line feed of the one before it.
//
// A chunk is written by the store's writer while it is the newest, then never changes. Its
// memory can move to a segment file (spilled); readers reach the text through a pin, which keeps
// whatever holds it (the memory, or a mapping of the file) alive while they read, so a chunk
// spilled meanwhile never pulls the text away under a reader.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/shared_slot.h"
#include "logs/spill.h"

namespace varneth {

struct LineHeader {
    enum : uint8_t {
        HAS_DATE_TIME = 1,  // the line's own time stamp parsed
        FROM_PROGRAM = 2,   // a row of the program's own, never matched by searches
        NON_ASCII = 4,      // the text holds a byte above 0x7F
        HAS_LF = 8,         // the text holds a line feed (never from a reader)
        DATA_RANGE = 16,    // `data` indexes the store's table of data ranges
    };
    uint32_t end = 0;     // where the raw text ends in the chunk's text: the place of its line feed
    uint32_t data = 0;    // where `data` starts in the raw text (it runs to its end), or see DATA_RANGE
    uint16_t stream = 0;  // index into the store's streams
    uint8_t flags = 0;
    uint8_t program_row = 0;  // a ProgramRow for FROM_PROGRAM rows; the line's LineLevel::pack() otherwise
};
static_assert(sizeof(LineHeader) == 12);

// Where the raw text of line `i` of a chunk starts, and the text itself.
inline uint32_t line_begin(const LineHeader* headers, uint32_t i) {
    return i == 0 ? 0 : headers[i - 1].end + 1;
}
inline std::string_view line_text(const char* text, const LineHeader* headers, uint32_t i) {
    const uint32_t begin = line_begin(headers, i);
    return std::string_view(text + begin, headers[i].end - begin);
}

// Readable text and headers of one chunk, and what keeps them so.
struct ChunkPin {
    std::shared_ptr<const void> keep;
    const char* text = nullptr;
    const LineHeader* headers = nullptr;
    explicit operator bool() const { return keep != nullptr; }
};

class ChunkBacking {
  public:
    virtual ~ChunkBacking() = default;
    virtual ChunkPin pin(const std::shared_ptr<const ChunkBacking>& self) const = 0;
    virtual bool spilled() const = 0;
};

class Chunk {
  public:
    static constexpr size_t TEXT_BYTES = size_t{8} << 20;
    static constexpr uint32_t MAX_LINES = 65536;

    // Room for `text_capacity` bytes of text (line feeds included) and MAX_LINES lines. Fails
    // (bad_alloc) when the system has no memory to map.
    Chunk(uint64_t first_id, size_t text_capacity);
    ~Chunk();
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    uint64_t first_id() const { return first_id_; }

    // ---- the writer ----
    bool has_room(size_t text_bytes) const {
        return count_ < MAX_LINES && text_used_ + text_bytes + 1 <= text_capacity_;
    }
    // Appends the text and a line feed, and the header (whose end is filled in here).
    void append(std::string_view raw, LineHeader header);
    // The writer is done with the chunk: the memory its text did not use goes back.
    void seal();
    uint32_t count() const { return count_; }
    size_t text_used() const { return text_used_; }
    // Bytes in memory for the lines so far (text, line feeds and headers).
    size_t resident_bytes() const { return text_used_ + size_t{count_} * sizeof(LineHeader); }
    // Writes the chunk (which must be complete) through `writer` and reads it from the file from
    // now on; the memory goes once no reader holds it.
    Result<void> spill(SpillWriter& writer);
    bool spilled() const;

    // ---- readers ----
    ChunkPin pin() const {
        const auto b = backing_.load(std::memory_order_acquire);
        return b->pin(b);
    }

  private:
    const uint64_t first_id_;
    size_t text_capacity_;
    char* text_ = nullptr;  // the writer's view of the memory backing
    LineHeader* headers_ = nullptr;
    size_t text_used_ = 0;
    uint32_t count_ = 0;
    SharedSlot<const ChunkBacking> backing_;
};

// Mapped chunks of all stores (tests check that everything goes back).
size_t mapped_chunk_buffers();
// Spilled chunks mapped from their files right now (tests check how many scans map at once).
size_t mapped_spilled_chunks();

}  // namespace varneth

#pragma once
// The set of lines a search matched, as one bit per line id in blocks of 65,536 lines (8 KiB),
// a block made only when it gets its first line: 1/8 byte a line however many lines match, and
// nothing for stretches without a match.
//
// Bits are atomic words, so a reader may test lines below a published count while a writer sets
// later ones, and several threads may set bits of different lines at once. Each block counts
// its lines, which makes the k-th line of the set quick to find.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace varneth {

class MatchBits {
  public:
    static constexpr unsigned BLOCK_BITS = 16;
    static constexpr size_t BLOCK = size_t{1} << BLOCK_BITS;
    static constexpr size_t WORDS = BLOCK / 64;
    static constexpr size_t MAX_BLOCKS = size_t{1} << 16;  // 2^32 lines

    MatchBits();
    ~MatchBits();
    MatchBits(const MatchBits&) = delete;
    MatchBits& operator=(const MatchBits&) = delete;

    // Any thread; returns whether the bit was new.
    bool set(uint64_t id);
    bool test(uint64_t id) const;
    // Lines in the set (as far as the setters have gone).
    uint64_t count() const;
    // The k-th line of the set in id order (k from 0), if there are that many.
    std::optional<uint64_t> select(uint64_t k) const;
    // The first line of the set at or after `from`, if any below `end`.
    std::optional<uint64_t> next(uint64_t from, uint64_t end) const;
    size_t bytes() const { return blocks_made_.load(std::memory_order_relaxed) * sizeof(Block); }

  private:
    struct Block {
        std::atomic<uint64_t> words[WORDS];
        std::atomic<uint32_t> count;
    };
    Block* block(size_t b) const { return table_[b].load(std::memory_order_acquire); }
    Block* make_block(size_t b);

    std::atomic<Block*>* table_;
    std::atomic<size_t> blocks_made_{0};
    // One past the highest block made, so scans stop early.
    std::atomic<size_t> block_end_{0};
};

}  // namespace varneth

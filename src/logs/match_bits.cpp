/*
 * Keeps a set of ids as a bitmap that several threads can add to without a lock. A fixed table
 * points to blocks of bits, made on first use and kept until the destructor, so a block pointer
 * once read stays valid. Each block counts its set bits, which lets counting and selecting pass
 * over whole blocks. Scans end at block_end_, raised only after a block is in the table, so
 * results may lag behind running setters.
 */
#include "logs/match_bits.h"

#include <bit>
#include <new>

namespace varneth {

MatchBits::MatchBits() {
    // calloc: only the pages of the table that get blocks are ever touched.
    table_ = static_cast<std::atomic<Block*>*>(std::calloc(MAX_BLOCKS, sizeof(std::atomic<Block*>)));
    if (!table_) throw std::bad_alloc();
}

// No other thread may use the set by now, hence the relaxed loads. Blocks never made are null,
// which free accepts.
MatchBits::~MatchBits() {
    const size_t end = block_end_.load(std::memory_order_relaxed);
    for (size_t b = 0; b < end; ++b)
        std::free(table_[b].load(std::memory_order_relaxed));
    std::free(table_);
}

MatchBits::Block* MatchBits::make_block(size_t b) {
    auto* fresh = static_cast<Block*>(std::calloc(1, sizeof(Block)));
    if (!fresh) throw std::bad_alloc();
    Block* expected = nullptr;
    if (!table_[b].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        std::free(fresh);  // another setter made it first
        return expected;
    }
    blocks_made_.fetch_add(1, std::memory_order_relaxed);
    size_t end = block_end_.load(std::memory_order_relaxed);
    // Raises the end but never lowers it: for b = 7 it goes from 3 to 8, yet stays at 10 if
    // another setter got there first.
    while (end < b + 1 && !block_end_.compare_exchange_weak(end, b + 1, std::memory_order_release)) {
    }
    return fresh;
}

bool MatchBits::set(uint64_t id) {
    const size_t b = id >> BLOCK_BITS;
    Block* blk = block(b);
    if (!blk) blk = make_block(b);
    const size_t bit = id & (BLOCK - 1);
    const uint64_t mask = uint64_t{1} << (bit & 63);
    // fetch_or returns the word as it was, so of several threads setting one id just one sees the
    // bit clear and counts it.
    if (blk->words[bit >> 6].fetch_or(mask, std::memory_order_relaxed) & mask) return false;
    blk->count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool MatchBits::test(uint64_t id) const {
    const size_t b = id >> BLOCK_BITS;
    if (b >= MAX_BLOCKS) return false;
    const Block* blk = block(b);
    if (!blk) return false;
    const size_t bit = id & (BLOCK - 1);
    return (blk->words[bit >> 6].load(std::memory_order_relaxed) >> (bit & 63)) & 1;
}

uint64_t MatchBits::count() const {
    uint64_t n = 0;
    const size_t end = block_end_.load(std::memory_order_acquire);
    for (size_t b = 0; b < end; ++b)
        if (const Block* blk = block(b)) n += blk->count.load(std::memory_order_relaxed);
    return n;
}

// k counts from 0. With 3 and 5 ids in the first two blocks, k = 4 becomes 1 in the second; in a
// word 0b10110, clearing one low bit leaves 0b10100, so bit 2 is the answer.
std::optional<uint64_t> MatchBits::select(uint64_t k) const {
    const size_t end = block_end_.load(std::memory_order_acquire);
    for (size_t b = 0; b < end; ++b) {
        const Block* blk = block(b);
        if (!blk) continue;
        const uint32_t c = blk->count.load(std::memory_order_relaxed);
        if (k >= c) {
            k -= c;
            continue;
        }
        for (size_t w = 0; w < WORDS; ++w) {
            uint64_t word = blk->words[w].load(std::memory_order_relaxed);
            const auto pc = static_cast<uint64_t>(std::popcount(word));
            if (k >= pc) {
                k -= pc;
                continue;
            }
            for (; k > 0; --k)
                word &= word - 1;
            return (uint64_t{b} << BLOCK_BITS) + w * 64 + static_cast<uint64_t>(std::countr_zero(word));
        }
        return std::nullopt;  // a setter is between its bit and its count
    }
    return std::nullopt;
}

std::optional<uint64_t> MatchBits::next(uint64_t from, uint64_t end_id) const {
    const size_t end = block_end_.load(std::memory_order_acquire);
    for (size_t b = from >> BLOCK_BITS; b < end && (uint64_t{b} << BLOCK_BITS) < end_id; ++b) {
        const Block* blk = block(b);
        if (!blk) continue;
        const uint64_t base = uint64_t{b} << BLOCK_BITS;
        size_t w = from > base ? (from - base) >> 6 : 0;
        for (; w < WORDS; ++w) {
            uint64_t word = blk->words[w].load(std::memory_order_relaxed);
            const uint64_t word_base = base + w * 64;
            // If from lies 5 past the word's start, bits 0 to 4 are cleared.
            if (from > word_base) word &= ~uint64_t{0} << (from - word_base);
            if (word == 0) continue;
            const uint64_t id = word_base + static_cast<uint64_t>(std::countr_zero(word));
            // Ids are met in rising order, so a first hit at or past end_id means the range has
            // none.
            return id < end_id ? std::optional<uint64_t>(id) : std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace varneth

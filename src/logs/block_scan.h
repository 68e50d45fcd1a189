#pragma once
// A search over stored lines, one chunk at a time: the chunk's text is one block of lines, each
// followed by a line feed, read front to back with the literal prefilter and RE2 as the
// expression's BlockPlan says. It reports exactly the lines RE2 matches one by one (program rows
// never).

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/regex.h"
#include "logs/line_chunk.h"

namespace varneth {

// What one thread needs to scan with one expression: its own compiled copy (RE2 serialises
// threads on a shared one) and its literal finder.
class BlockScanner {
  public:
    explicit BlockScanner(const Regex& regex);
    // The lines [0, count) of a pinned chunk; hit(i) for every line i that matches, ascending.
    void scan(const ChunkPin& pin, uint32_t count, const std::function<void(uint32_t)>& hit);

  private:
    bool line_matches(std::string_view raw);
    Regex regex_;
    BlockPlan plan_;
    LiteralSet literals_;
    MatchText text_;
};

}  // namespace varneth

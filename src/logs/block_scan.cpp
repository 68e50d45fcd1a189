#include "logs/block_scan.h"

#include <re2/re2.h>

namespace varneth {

BlockScanner::BlockScanner(const Regex& regex) {
    // A copy of its own, so that threads scanning side by side share no automaton.
    auto own = Regex::compile(regex.source());
    if (own)
        regex_ = std::move(*own);
    else
        regex_ = regex;
    plan_ = regex_.block_plan();
    if (plan_.kind == BlockPlan::Kind::Multiline && !regex_.multiline())
        plan_.kind = BlockPlan::Kind::PerLine;
    if (plan_.kind == BlockPlan::Kind::Literals || plan_.kind == BlockPlan::Kind::Prefilter)
        literals_ = LiteralSet(plan_.literals, plan_.fold_case);
}

bool BlockScanner::line_matches(std::string_view raw) {
    text_.reset(raw);
    return regex_.is_match(text_);
}

void BlockScanner::scan(const ChunkPin& pin, uint32_t count, const std::function<void(uint32_t)>& hit) {
    if (count == 0) return;
    const LineHeader* h = pin.headers;
    const char* base = pin.text;
    const auto raw = [&](uint32_t i) { return line_text(base, h, i); };

    if (plan_.kind == BlockPlan::Kind::PerLine) {
        for (uint32_t i = 0; i < count; ++i)
            if (!(h[i].flags & LineHeader::FROM_PROGRAM) && line_matches(raw(i))) hit(i);
        return;
    }

    // Lines that the block pass cannot decide go to RE2 on their own.
    uint8_t must_check = 0;
    switch (plan_.kind) {
        case BlockPlan::Kind::Literals:
            must_check = plan_.fold_case ? LineHeader::NON_ASCII : 0;
            break;
        case BlockPlan::Kind::Prefilter:
            must_check = LineHeader::NON_ASCII;
            break;
        default:
            must_check = LineHeader::HAS_LF;
            break;
    }
    const std::string_view block(base, size_t{h[count - 1].end} + 1);
    uint32_t next = 0;  // the first line not decided yet
    // Lines [next, upto) hold no candidate: only those the pass cannot judge may still match.
    const auto settle_until = [&](uint32_t upto) {
        if (must_check != 0)
            for (uint32_t i = next; i < upto; ++i)
                if ((h[i].flags & must_check) && !(h[i].flags & LineHeader::FROM_PROGRAM) &&
                    line_matches(raw(i)))
                    hit(i);
        next = upto;
    };
    // The line holding byte `at` (at or after line `next`); its line feed counts as its own.
    const auto line_of = [&](size_t at) {
        uint32_t i = next;
        while (i + 1 < count && h[i].end < at)
            ++i;
        return i;
    };

    const re2::RE2* multi = regex_.multiline();
    size_t pos = 0;
    while (next < count) {
        size_t at = 0;
        size_t end = 0;  // of the match (Multiline)
        if (plan_.kind == BlockPlan::Kind::Multiline) {
            re2::StringPiece m;
            if (!multi->Match(re2::StringPiece(block.data(), block.size()), pos, block.size(),
                              RE2::UNANCHORED, &m, 1))
                break;
            at = static_cast<size_t>(m.data() - block.data());
            end = at + m.size();
        } else {
            at = literals_.find(block, pos);
            if (at == std::string_view::npos) break;
        }
        const uint32_t line = line_of(at);
        settle_until(line);
        const LineHeader& l = h[line];
        if (!(l.flags & LineHeader::FROM_PROGRAM)) {
            // A literal hit, or a block match that stays within one line, is that line's own match.
            const bool within_line = plan_.kind == BlockPlan::Kind::Multiline &&
                                     !(l.flags & LineHeader::HAS_LF) && end <= size_t{l.end};
            if (plan_.kind == BlockPlan::Kind::Literals || within_line || line_matches(raw(line))) hit(line);
        }
        next = line + 1;
        if (next < count) pos = line_begin(h, next);
    }
    settle_until(count);
}

}  // namespace varneth

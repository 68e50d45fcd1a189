#pragma once
// The log view's keys: one table of what each key does, which the key map window lists and the
// buttons' hover texts quote.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "logs/log_data.h"

namespace varneth {

enum class ViewKey : uint8_t {
    Timeline,
    Follow,
    Search,
    NextMatch,
    FirstLast,
    Pages,
    Lines,
    Select,
    Copy,
    RowMenu,
    Bookmark,
    NextBookmark,
    NextError,
    NextWarning,
    Wrap,
    GoToTime,
    CloseDetails,
    KeyMap,
};

struct KeyHelp {
    ViewKey key;
    const char* keys;  // as the user presses them: "ALT + T"
    const char* text;  // what they do
};

// Every key of the log view, in the order the key map lists them.
std::span<const KeyHelp> view_keys();
const KeyHelp& key_help(ViewKey key);
// "Follow logs [ALT + X]": a button's hover text.
std::string key_hover(ViewKey key);

// How many rows n and N look at one by one before they look up every match's row instead.
inline constexpr uint64_t MATCH_WALK_ROWS = 1 << 16;

// The nearest row at or after `start` (`forward`), or at or before it, whose line `is_match`
// (a bit test by line id). `matches` holds the matching lines' ids in any order. Costs at most
// MATCH_WALK_ROWS bit tests plus, when the walk found none, one `row_of` per match; with few
// matches only the latter.
std::optional<uint64_t> find_match_row(const RowSource& rows, const RowSource& matches,
                                       const std::function<bool(uint64_t)>& is_match, uint64_t start,
                                       bool forward);

}  // namespace varneth
